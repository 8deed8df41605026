#pragma once
// The updater's pure rules: version order, the HTTPS addresses it accepts, the update manifest
// and the names it stages files under. No I/O here.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace orv::desktop::updater {

// The numbers of a version text: leading lower-case "v"s dropped, split at every character
// that is not an ASCII digit, empty pieces skipped; a piece beyond 32 bits counts as 0.
std::vector<uint32_t> parse_version_numbers(std::string_view text);
// Numeric order of two version texts, the shorter padded with zeros.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

// Letters, digits, "-", "." and "_" stay; every other byte becomes "_"; empty: "unknown".
std::string sanitize_file_component(std::string_view text);

// The origin "https://<lower-case host>:<port>" of an absolute HTTPS address, or an error whose
// text starts with `label`. Path, query and fragment are not examined.
Result<std::string> parse_https_url(std::string_view text, std::string_view label);

// The manifest of an update as the server published it, every text trimmed.
struct UpdateManifest {
  std::string version;
  std::string url;
  std::string sha256;  // lower-cased
  std::string channel;
  std::string network;
  std::string published_at;
  std::string signature;  // publisher signature, hex
  std::optional<uint64_t> size;
  std::optional<uint64_t> bytes;
  // Size of the manifest document itself.
  uint64_t document_bytes = 0;

  // `size`, else `bytes`; 0 (or none) imposes no expectation.
  std::optional<uint64_t> expected_size() const { return size ? size : bytes; }
};

inline constexpr uint64_t kMaxManifestBytes = uint64_t{1} << 20;
inline constexpr uint64_t kMaxInstallerBytes = uint64_t{1} << 30;
inline constexpr std::string_view kExpectedUpdateChannel = "mainnet-windows-x64";
inline constexpr std::string_view kExpectedUpdateNetwork = "mainnet";

// Reads the manifest document: a key whose value is not a string reads as empty, a size that
// is not a non-negative integer as absent, other keys are ignored. Fails with
// "parse update manifest JSON" and the reader's reason.
Result<UpdateManifest> parse_update_manifest(std::string_view text);
// The manifest's own rules, in order; the installer's origin when they hold.
Result<std::string> check_update_manifest(const UpdateManifest& manifest);
// "manifest|channel|version|sha256|published_at|document bytes".
std::string manifest_update_signature(const UpdateManifest& manifest);

// A URL whose part before the first "?" or "#" ends in ".json" (any case) names a manifest;
// any other is fetched as an installer directly.
bool is_manifest_url(std::string_view url);

// Staged names under the updater folder.
std::string staged_archive_name(std::string_view version, std::string_view sha256);
std::string staged_legacy_archive_name(std::string_view version, std::string_view sha256);
// "<stem>-<pid>-<unix ms>-<counter>.<extension>", the stem sanitised.
std::string temp_file_name(std::string_view stem, std::string_view extension, uint32_t pid,
                           uint64_t unix_ms, uint64_t counter);

}  // namespace orv::desktop::updater
