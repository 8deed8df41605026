/*
 * Builds the URLs of the published chain files and reads a tail's size back out of such a URL.
 * Each list function checks the network first, then joins host, network and path through url_of.
 * The host is looked up anew for every URL, so no list depends on an earlier call.
 */
#include "sync/official/official_files.h"

#include <array>
#include <cstdlib>

namespace orv {
namespace sync {
namespace {

bool has_official_files(std::string_view network) {
  return network == "mainnet" || network == "testnet";
}

// Checks the characters, not the form. Colon and brackets admit a port or an IPv6 literal, as in
// "[::1]:8443"; '/', '@', '?' and '#' are refused, so the value cannot reach into the path or add
// a user part.
bool is_plain_host(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

std::string url_of(std::string_view network, std::string_view path) {
  return "https://" + official_download_host() + "/" + std::string(network) + "/" +
         std::string(path);
}

// Digits with one optional leading "+", at most 4294967295.
std::optional<uint32_t> parse_tail_digits(std::string_view digits) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Tested after every digit, so value is below 2^32 before the next multiplication and the
    // 64-bit sum cannot wrap, however long the text is.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

std::string official_download_host() {
  // Read here and nowhere else, so that one variable moves every official URL at once.
  const char* value = std::getenv(kOfficialDownloadHostVariable.data());
  if (value != nullptr && is_plain_host(value)) return value;
  return std::string(kOfficialDownloadHost);
}

std::vector<std::string> official_tip_url(std::string_view network) {
  if (!has_official_files(network)) return {};
  return {url_of(network, "snapshots/tip.json")};
}

std::vector<std::string> official_tail_urls(std::string_view network) {
  if (!has_official_files(network)) return {};
  std::vector<std::string> urls;
  for (std::string_view size : {"64", "256", "1024", "2048", "4096"}) {
    urls.push_back(url_of(network, "snapshots/tail-" + std::string(size) + ".json"));
  }
  return urls;
}

std::vector<std::string> official_full_snapshot_urls(std::string_view network) {
  if (!has_official_files(network)) return {};
  return {url_of(network, "snapshots/chain.json"), url_of(network, "canonical-chain.json")};
}

uint32_t tail_size_from_url(std::string_view url) {
  constexpr std::string_view kPrefix = "tail-";
  constexpr std::string_view kSuffix = ".json";
  for (;;) {
    const size_t slash = url.find('/');
    const std::string_view piece = url.substr(0, slash);
    // The length test keeps the subtraction below from wrapping. "tail-.json" passes it with no
    // digits and is then refused by the parser.
    if (piece.size() >= kPrefix.size() + kSuffix.size() && piece.starts_with(kPrefix) &&
        piece.ends_with(kSuffix)) {
      const std::string_view digits =
          piece.substr(kPrefix.size(), piece.size() - kPrefix.size() - kSuffix.size());
      // A piece whose digits do not parse does not end the search: "tail-x.json/tail-64.json"
      // gives 64.
      if (std::optional<uint32_t> size = parse_tail_digits(digits)) return *size;
    }
    if (slash == std::string_view::npos) return UINT32_MAX;
    url.remove_prefix(slash + 1);
  }
}

}  // namespace sync
}  // namespace orv
