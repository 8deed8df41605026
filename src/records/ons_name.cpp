/*
 * Brings a name to its single canonical spelling by reducing it to a bare label, checking that,
 * and putting the suffix back.
 */
#include "records/ons_name.h"

#include <fmt/format.h>

#include "util/text.h"

namespace orv::protocols {

Result<std::string> normalize_ons_name(std::string_view name, size_t max_label_chars) {
  std::string_view body = trim_white_space(name);
  while (!body.empty() && body.back() == '.') body.remove_suffix(1);
  std::string label(body);
  for (char& c : label) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  constexpr std::string_view kSuffix = ".orv";
  // Relies on the lower-casing and dot removal above: "Alice.ORV." is "alice.orv" by now and
  // becomes "alice".
  if (label.size() >= kSuffix.size() &&
      std::string_view(label).substr(label.size() - kSuffix.size()) == kSuffix) {
    label.resize(label.size() - kSuffix.size());
  }
  // Reached by ".orv" alone as well as by blank input.
  if (label.empty()) return Error("ONS name is empty");
  if (label.size() > max_label_chars)
    return Error(fmt::format("ONS label too long; max {} chars", max_label_chars));
  // Also refuses inner dots: "a.orv.orv" loses one suffix and fails here on the dot in "a.orv".
  for (char c : label) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok) return Error("ONS accepts only latin letters a-z and digits 0-9");
  }
  return label + std::string(kSuffix);
}

}  // namespace orv::protocols
