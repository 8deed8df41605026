#include "desktop/updater/release_signature.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "desktop/updater/staging.h"
#include "desktop/updater/update_rules.h"
#include "platform/file_ops.h"
#include "util/text.h"

namespace orv::desktop::updater {
namespace {

constexpr uint64_t kMaxSignatureFileBytes = 16 * 1024;
constexpr std::string_view kStatementTitle = "ORV-Rure release";

std::optional<std::vector<uint8_t>> hex_bytes(std::string_view hex, size_t size) {
  if (hex.size() != size * 2) return std::nullopt;
  Result<std::vector<uint8_t>> bytes = hex_decode(hex);
  if (!bytes.ok()) return std::nullopt;
  return std::move(bytes).value();
}

bool is_key_hex(std::string_view text) { return hex_bytes(text, 32).has_value(); }

// "name: value" of one line, or nothing.
std::optional<std::string_view> field(std::string_view line, std::string_view name) {
  if (!line.starts_with(name) || line.substr(name.size()).substr(0, 2) != ": ") return std::nullopt;
  return line.substr(name.size() + 2);
}

struct ParsedSignatureFile {
  std::string channel, version, sha256, signature;
};

std::optional<ParsedSignatureFile> parse_signature_file(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // every line ends with a line feed
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  if (lines.size() != 5 || lines[0] != kStatementTitle) return std::nullopt;
  auto channel = field(lines[1], "channel");
  auto version = field(lines[2], "version");
  auto sha256 = field(lines[3], "sha256");
  auto signature = field(lines[4], "signature");
  if (!channel || !version || !sha256 || !signature) return std::nullopt;
  return ParsedSignatureFile{std::string(*channel), std::string(*version), std::string(*sha256),
                             std::string(*signature)};
}

}  // namespace

std::string pinned_publisher_key() {
  // Tests sign with a key of their own; the variable cannot come from a download.
  if (const char* test_key = std::getenv("ORV_TEST_UPDATE_PUBLISHER_KEY"); test_key && is_key_hex(test_key)) {
    return test_key;
  }
  return ORV_UPDATE_PUBLISHER_KEY;
}

std::string release_statement(std::string_view channel, std::string_view version, std::string_view sha256) {
  return fmt::format("{}\nchannel: {}\nversion: {}\nsha256: {}\n", kStatementTitle, channel, version, sha256);
}

std::string signature_file_text(std::string_view channel, std::string_view version,
                                std::string_view sha256, std::string_view signature_hex) {
  return release_statement(channel, version, sha256) + fmt::format("signature: {}\n", signature_hex);
}

std::filesystem::path signature_path_of(const std::filesystem::path& archive) {
  std::filesystem::path sig = archive;
  sig += ".sig";
  return sig;
}

bool verify_ed25519(std::string_view public_key_hex, std::string_view message, std::string_view signature_hex) {
  const auto key = hex_bytes(public_key_hex, 32);
  const auto signature = hex_bytes(signature_hex, 64);
  if (!key || !signature) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature->data(), signature->size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

Result<InstallerSignatureInfo> check_installer_signature(const std::filesystem::path& archive,
                                                         std::string_view pinned_key_hex) {
  InstallerSignatureInfo info;
  const std::filesystem::path sig_path = signature_path_of(archive);
  platform::FileOps& ops = platform::file_ops();
  Result<bool> exists = platform::path_exists(ops, sig_path);
  if (exists.ok() && !*exists) {
    info.signature_status = "NotSigned";
    return info;
  }
  Result<std::string> text = ops.read_file(sig_path, kMaxSignatureFileBytes);
  if (!text.ok()) return std::move(text).error().context(fmt::format("read update signature {}", sig_path.string()));
  std::optional<ParsedSignatureFile> parsed = parse_signature_file(*text);
  if (!parsed) {
    info.signature_status = "UnknownError";
    return info;
  }
  info.version = std::string(trim_white_space(parsed->version));
  if (!verify_ed25519(pinned_key_hex, release_statement(parsed->channel, parsed->version, parsed->sha256),
                      parsed->signature)) {
    info.signature_status = "NotTrusted";
    return info;
  }
  ORV_ASSIGN_OR_RETURN(std::string digest, sha256_file_hex(archive));
  if (digest != parsed->sha256 || parsed->channel != kExpectedUpdateChannel) {
    info.signature_status = "HashMismatch";
    return info;
  }
  info.signature_status = "Valid";
  info.signer = expected_installer_signer(pinned_key_hex);
  return info;
}

std::string expected_installer_signer(std::string_view pinned_key_hex) {
  return fmt::format("ed25519:{}", pinned_key_hex);
}

Status check_installer_signer(std::string_view status, std::string_view signer,
                              std::string_view expected_signer, bool official) {
  // An unsigned archive is refused from every origin alike: whoever controls the official
  // host or its certificate would otherwise run code on every client. `official` therefore
  // no longer changes the answer.
  (void)official;
  if (status == "Valid") {
    if (!expected_signer.empty() && signer.find(expected_signer) != std::string_view::npos) return {};
    return Error(fmt::format("Downloaded installer signer mismatch: {}", signer));
  }
  return Error(fmt::format("Downloaded installer signature is {}; expected a Valid pinned signature", status));
}

}  // namespace orv::desktop::updater
