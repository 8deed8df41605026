#pragma once
// Release archives are signed by the publisher: an Ed25519 signature over a short statement
// that names the channel, the version and the archive's SHA-256. The statement and its
// signature sit beside the staged archive in a detached signature file ("<archive>.sig"), and
// the key that must have made it is pinned in the build (the key itself, never a name).

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace orv::desktop::updater {

// The publisher key this program trusts, 64 hex digits: the build's pin, or in tests the
// value of ORV_TEST_UPDATE_PUBLISHER_KEY.
std::string pinned_publisher_key();

// The signed text.
std::string release_statement(std::string_view channel, std::string_view version, std::string_view sha256);
// The detached signature file's text: the statement and "signature: <hex>".
std::string signature_file_text(std::string_view channel, std::string_view version,
                                std::string_view sha256, std::string_view signature_hex);
std::filesystem::path signature_path_of(const std::filesystem::path& archive);

// What the signature check found, in the terms of the signer decision table.
struct InstallerSignatureInfo {
  std::string version;           // the statement's version ("" without a statement)
  std::string signature_status;  // "Valid", "NotSigned", "NotTrusted", "HashMismatch", "UnknownError"
  std::string signer;            // "ed25519:<key hex>" when Valid, else ""
};

// Reads `archive`'s detached signature file and checks it against `pinned_key_hex` and the
// archive's digest. A missing file is "NotSigned"; an unreadable archive is an error.
Result<InstallerSignatureInfo> check_installer_signature(const std::filesystem::path& archive,
                                                         std::string_view pinned_key_hex);

// The signer expected of an accepted archive for a pinned key.
std::string expected_installer_signer(std::string_view pinned_key_hex);
// The decision table: only a Valid signature by the pinned key is accepted.
Status check_installer_signer(std::string_view signature_status, std::string_view signer,
                              std::string_view expected_signer, bool official);

// Verifies an Ed25519 signature (raw 64 bytes as hex) of `message` under a raw public key
// (32 bytes as hex). False for any malformed input.
bool verify_ed25519(std::string_view public_key_hex, std::string_view message, std::string_view signature_hex);

}  // namespace orv::desktop::updater
