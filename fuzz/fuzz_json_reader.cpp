// The strict JSON reader over arbitrary bytes. Every input ends in a value or a located error,
// never a crash or a deep stack; the same bytes fed in small chunks give the same walk and
// the same error text as one buffer, and a raw value read back gives the same walk again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_reader.h"

namespace {

constexpr size_t kDepth = 127;

// A transcript of the walk: one token per value and per container end; errors end it.
struct Walk {
  std::string tokens;
  std::string error;  // empty when the document was read
  bool operator==(const Walk&) const = default;
};

Walk walk(orv::JsonReader& r) {
  std::string out;
  std::vector<bool> objects;  // innermost container last
  auto fail = [&](const orv::Error& e) {
    const std::string text = e.full_text();
    return Walk{out, text.empty() ? "?" : text};
  };
  for (;;) {
    auto kind = r.peek_kind();
    if (!kind.ok()) return fail(kind.error());
    if (*kind == orv::JsonKind::kObject || *kind == orv::JsonKind::kArray) {
      const bool object = *kind == orv::JsonKind::kObject;
      auto s = object ? r.begin_object() : r.begin_array();
      if (!s.ok()) return fail(s.error());
      objects.push_back(object);
      out += object ? '{' : '[';
    } else {
      auto v = r.read_scalar();
      if (!v.ok()) return fail(v.error());
      out += orv::describe_json_scalar(*v);
      out += ' ';
    }
    // Close what ended; stop before the next value.
    for (;;) {
      if (objects.empty()) {
        auto s = r.finish();
        if (!s.ok()) return fail(s.error());
        return Walk{out, ""};
      }
      orv::Result<bool> more = false;
      if (objects.back()) {
        std::string_view key;
        more = r.next_member(key);
        if (more.ok() && *more) out += "k" + std::string(key) + ":";
      } else {
        more = r.next_element();
      }
      if (!more.ok()) return fail(more.error());
      if (*more) break;
      out += objects.back() ? '}' : ']';
      objects.pop_back();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  orv::JsonReader whole(text, kDepth);
  const Walk expected = walk(whole);
  if (!expected.error.empty() && expected.error.find(" at line ") == std::string::npos)
    std::abort();

  // The chunk size comes from the input so that every split gets tried.
  const size_t chunk = size == 0 ? 1 : 1 + data[0] % 7;
  size_t pos = 0;
  orv::JsonReader chunked(
      [&](char* dest, size_t capacity) -> orv::Result<size_t> {
        const size_t n = std::min({capacity, chunk, size - pos});
        std::memcpy(dest, data + pos, n);
        pos += n;
        return n;
      },
      kDepth, chunk);
  if (walk(chunked) != expected) std::abort();

  // A value's raw text reads back to the same walk.
  orv::JsonReader raw_reader(text, kDepth);
  auto raw = raw_reader.raw_value();
  if (raw.ok() && raw_reader.finish().ok()) {
    std::string copy(*raw);
    orv::JsonReader again(copy, kDepth);
    if (walk(again) != expected) std::abort();
  }
  return 0;
}
