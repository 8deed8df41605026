/*
 * Takes a configuration from a path to a checked record. load_config reads the bytes under the
 * size cap, refuses text that is not UTF-8 and passes the rest to parse_config_text, which builds
 * the TOML tree, fills a Config from it and has finish_config force and check the values. The
 * first step that fails ends the load.
 */
#include "config/load_config.h"

#include "config/config_reader.h"
#include "config/toml_document.h"
#include "config/validate.h"
#include "platform/file_ops.h"

namespace orv::config {
namespace {

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    // 0xC0 and 0xC1 could only begin overlong two-byte forms, so excluding them here lets the
    // overlong test below cover just lengths 3 and 4.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(bytes[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and code points beyond U+10FFFF are not UTF-8.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

Result<std::string> read_file_bytes(const std::string& path) {
  return platform::file_ops().read_file(path, kMaxConfigFileBytes);
}

}  // namespace

Result<Config> load_config(const std::string& path) {
  Result<std::string> bytes = read_file_bytes(path);
  if (!bytes.ok()) return Error("failed to read " + path).caused_by(bytes.error());
  if (!is_valid_utf8(*bytes)) {
    return Error("failed to read " + path).caused_by(Error("stream did not contain valid UTF-8"));
  }
  return parse_config_text(*bytes);
}

Result<Config> parse_config_text(std::string_view text) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    text.remove_prefix(kByteOrderMark.size());
  }
  ORV_ASSIGN_OR_RETURN(TomlDocument doc, parse_toml_document(text));
  ORV_ASSIGN_OR_RETURN(Config config, deserialize_config(doc));
  // Changes `config` in place, so it must run before the return.
  ORV_TRY(finish_config(config));
  return config;
}

}  // namespace orv::config
