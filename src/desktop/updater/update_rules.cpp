#include "desktop/updater/update_rules.h"

#include <fmt/format.h>

#include "desktop/base/formatters.h"
#include "util/json_reader.h"
#include "util/text.h"

namespace orv::desktop::updater {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_hex_digit(char c) { return hex_digit_value(static_cast<unsigned char>(c)) >= 0; }

bool has_space_or_control(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0xFFFD;
    size_t len = decode_utf8_at(text, i, cp);
    if (len == 0) {
      len = 1;  // an invalid byte is refused later as a host character
      cp = 0xFFFD;
    }
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || is_unicode_white_space(cp)) return true;
    i += len;
  }
  return false;
}

Result<uint16_t> parse_port(std::string_view text, std::string_view label) {
  Result<uint16_t> port = parse_u16(text);
  if (!port.ok()) return std::move(port).error().context(fmt::format("{} contains an invalid HTTPS port", label));
  if (*port == 0) return Error(fmt::format("{} contains an invalid HTTPS port", label));
  return port;
}

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

}  // namespace

std::vector<uint32_t> parse_version_numbers(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::vector<uint32_t> numbers;
  size_t i = 0;
  while (i < text.size()) {
    if (!is_ascii_digit(text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && is_ascii_digit(text[end])) ++end;
    Result<uint32_t> value = parse_u32(text.substr(i, end - i));
    numbers.push_back(value.ok() ? *value : 0);
    i = end;
  }
  return numbers;
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  // Only the numbers count, so "1.8.6rc2" orders above "1.8.6" (its 2 is a fourth number);
  // published manifests rely on this order, so it stays.
  std::vector<uint32_t> x = parse_version_numbers(a);
  std::vector<uint32_t> y = parse_version_numbers(b);
  const size_t n = std::max(x.size(), y.size());
  x.resize(n, 0);
  y.resize(n, 0);
  for (size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return x[i] <=> y[i];
  }
  return std::strong_ordering::equal;
}

std::string sanitize_file_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) out.push_back(is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' ? c : '_');
  if (out.empty()) return "unknown";
  return out;
}

Result<std::string> parse_https_url(std::string_view text, std::string_view label) {
  text = trim_white_space(text);
  const size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return Error(fmt::format("{} must be an absolute HTTPS URL", label));
  if (ascii_lower(text.substr(0, scheme_end)) != "https") return Error(fmt::format("{} must use HTTPS", label));
  std::string_view rest = text.substr(scheme_end + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find_first_of("@\\") != std::string_view::npos ||
      has_space_or_control(authority)) {
    return Error(fmt::format("{} contains an invalid HTTPS authority", label));
  }
  std::string host;
  uint16_t port = 443;
  if (authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error(fmt::format("{} contains an invalid IPv6 authority", label));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error("invalid HTTPS IPv6 port separator");
      ORV_ASSIGN_OR_RETURN(port, parse_port(after.substr(1), label));
    }
    const std::string_view inner = authority.substr(1, close - 1);
    bool valid = !inner.empty();
    for (char c : inner) valid = valid && (is_hex_digit(c) || c == ':' || c == '.');
    if (!valid) return Error(fmt::format("{} contains an invalid IPv6 host", label));
    host = "[" + std::string(inner) + "]";
  } else {
    const size_t colon = authority.find(':');
    if (colon != std::string_view::npos && authority.find(':', colon + 1) != std::string_view::npos) {
      return Error(fmt::format("{} must bracket an IPv6 host", label));
    }
    host = ascii_lower(authority.substr(0, colon));
    bool valid = !host.empty() && host.front() != '.' && host.back() != '.' &&
                 host.find("..") == std::string::npos;
    for (char c : host) valid = valid && (is_ascii_alnum(c) || c == '-' || c == '.');
    if (!valid) return Error(fmt::format("{} contains an invalid HTTPS host", label));
    if (colon != std::string_view::npos) {
      ORV_ASSIGN_OR_RETURN(port, parse_port(authority.substr(colon + 1), label));
    }
  }
  return fmt::format("https://{}:{}", host, port);
}

Result<UpdateManifest> parse_update_manifest(std::string_view text) {
  UpdateManifest m;
  m.document_bytes = text.size();
  auto parse = [&]() -> Status {
    // A manifest is flat; nesting beyond this is not one.
    JsonReader r(text, 64);
    ORV_ASSIGN_OR_RETURN(JsonKind kind, r.peek_kind());
    if (kind != JsonKind::kObject) return r.type_mismatch("an object");
    ORV_TRY(r.begin_object());
    for (;;) {
      std::string_view key;
      ORV_ASSIGN_OR_RETURN(bool more, r.next_member(key));
      if (!more) break;
      std::string* text_field = key == "version"        ? &m.version
                                : key == "url"          ? &m.url
                                : key == "sha256"       ? &m.sha256
                                : key == "channel"      ? &m.channel
                                : key == "network"      ? &m.network
                                : key == "published_at" ? &m.published_at
                                : key == "signature"    ? &m.signature
                                                        : nullptr;
      std::optional<uint64_t>* size_field = key == "size" ? &m.size : key == "bytes" ? &m.bytes : nullptr;
      if (text_field == nullptr && size_field == nullptr) {
        ORV_TRY(r.skip_value());
        continue;
      }
      ORV_ASSIGN_OR_RETURN(JsonKind value_kind, r.peek_kind());
      if (value_kind == JsonKind::kArray || value_kind == JsonKind::kObject) {
        ORV_TRY(r.skip_value());
        if (text_field) text_field->clear();
        if (size_field) size_field->reset();
        continue;
      }
      ORV_ASSIGN_OR_RETURN(JsonScalar value, r.read_scalar());
      if (text_field) {
        *text_field = value.kind == JsonKind::kString ? trimmed(value.string) : std::string();
      } else if (value.kind == JsonKind::kNumber && value.number.type == JsonNumber::Type::kUnsigned) {
        *size_field = value.number.u;
      } else {
        size_field->reset();
      }
    }
    return r.finish();
  };
  if (Status parsed = parse(); !parsed.ok()) {
    return std::move(parsed).error().context("parse update manifest JSON");
  }
  m.sha256 = ascii_lower(m.sha256);
  return m;
}

Result<std::string> check_update_manifest(const UpdateManifest& m) {
  if (m.version.empty()) return Error("Update manifest is missing version");
  if (m.url.empty()) return Error("Update manifest is missing installer URL");
  ORV_ASSIGN_OR_RETURN(std::string installer_origin, parse_https_url(m.url, "Update installer URL"));
  bool digest_ok = m.sha256.size() == 64;
  for (char c : m.sha256) digest_ok = digest_ok && is_hex_digit(c);
  if (!digest_ok) return Error("Update manifest must contain a 64-character SHA256 digest");
  if (m.channel != kExpectedUpdateChannel) {
    return Error(fmt::format("Update manifest channel mismatch: {}, expected {}", m.channel, kExpectedUpdateChannel));
  }
  if (m.network != kExpectedUpdateNetwork) {
    return Error(fmt::format("Update manifest network mismatch: {}, expected {}", m.network, kExpectedUpdateNetwork));
  }
  return installer_origin;
}

std::string manifest_update_signature(const UpdateManifest& m) {
  return fmt::format("manifest|{}|{}|{}|{}|{}", m.channel, m.version, m.sha256, m.published_at, m.document_bytes);
}

bool is_manifest_url(std::string_view url) {
  const std::string path = ascii_lower(url.substr(0, url.find_first_of("?#")));
  return path.size() >= 5 && path.ends_with(".json");
}

std::string staged_archive_name(std::string_view version, std::string_view sha256) {
  return fmt::format("ORV-Rure-{}-{}.tar.gz", sanitize_file_component(version), sha256.substr(0, 12));
}

std::string staged_legacy_archive_name(std::string_view version, std::string_view sha256) {
  return fmt::format("ORV-Rure-legacy-{}-{}.tar.gz", sanitize_file_component(version), sha256.substr(0, 12));
}

std::string temp_file_name(std::string_view stem, std::string_view extension, uint32_t pid,
                           uint64_t unix_ms, uint64_t counter) {
  while (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  return fmt::format("{}-{}-{}-{}.{}", sanitize_file_component(stem), pid, unix_ms, counter, extension);
}

}  // namespace orv::desktop::updater
