// The fast path (simdjson) and the strict reader over the same bytes: both accept the same
// documents with the same values, so that a simdjson failure re-read by the strict reader
// always finds an error to word, and a document the strict reader accepts reads the same on
// the fast path.

#include <simdjson.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_reader.h"

namespace {

// simdjson's own nesting limit; the strict reader takes the same one here.
constexpr size_t kDepth = simdjson::DEFAULT_MAX_DEPTH;

bool same_number(const orv::JsonNumber& n, simdjson::dom::element e) {
  using T = simdjson::dom::element_type;
  switch (n.type) {
    case orv::JsonNumber::Type::kUnsigned:
      if (e.type() == T::UINT64) return e.get_uint64().value_unsafe() == n.u;
      if (e.type() == T::INT64) return e.get_int64().value_unsafe() == static_cast<int64_t>(n.u);
      return false;
    case orv::JsonNumber::Type::kNegative:
      return e.type() == T::INT64 && e.get_int64().value_unsafe() == n.i;
    case orv::JsonNumber::Type::kFloat:
      // -0 is an integer to simdjson and a float to the strict reader.
      if (n.f == 0 && std::signbit(n.f) && e.type() == T::INT64)
        return e.get_int64().value_unsafe() == 0;
      return e.type() == T::DOUBLE && e.get_double().value_unsafe() == n.f;
  }
  return false;
}

// Compares the strict reader's next value with `e`; false on any difference.
bool same_value(orv::JsonReader& r, simdjson::dom::element e, size_t depth) {
  using T = simdjson::dom::element_type;
  if (depth > kDepth) return false;
  auto kind = r.peek_kind();
  if (!kind.ok()) return false;
  switch (*kind) {
    case orv::JsonKind::kObject: {
      if (e.type() != T::OBJECT || !r.begin_object().ok()) return false;
      simdjson::dom::object object = e.get_object().value_unsafe();
      auto it = object.begin();
      std::string_view key;
      for (;;) {
        auto more = r.next_member(key);
        if (!more.ok()) return false;
        if (!*more) return it == object.end();
        if (it == object.end() || (*it).key != key) return false;
        if (!same_value(r, (*it).value, depth + 1)) return false;
        ++it;
      }
    }
    case orv::JsonKind::kArray: {
      if (e.type() != T::ARRAY || !r.begin_array().ok()) return false;
      simdjson::dom::array array = e.get_array().value_unsafe();
      auto it = array.begin();
      for (;;) {
        auto more = r.next_element();
        if (!more.ok()) return false;
        if (!*more) return it == array.end();
        if (it == array.end() || !same_value(r, *it, depth + 1)) return false;
        ++it;
      }
    }
    default: break;
  }
  auto v = r.read_scalar();
  if (!v.ok()) return false;
  switch (v->kind) {
    case orv::JsonKind::kNull: return e.type() == T::NULL_VALUE;
    case orv::JsonKind::kBool: return e.type() == T::BOOL && e.get_bool().value_unsafe() == v->boolean;
    case orv::JsonKind::kString: return e.type() == T::STRING && e.get_string().value_unsafe() == v->string;
    case orv::JsonKind::kNumber: return same_number(v->number, e);
    default: return false;
  }
}

// Reads the document; true when it holds a whole number beyond the 64-bit integers (a
// float to the strict reader, refused by simdjson). The records never carry one.
bool strict_read(std::string_view text, bool& wide_integer) {
  orv::JsonReader r(text, kDepth);
  std::vector<bool> objects;
  wide_integer = false;
  for (;;) {
    auto kind = r.peek_kind();
    if (!kind.ok()) return false;
    if (*kind == orv::JsonKind::kObject || *kind == orv::JsonKind::kArray) {
      const bool object = *kind == orv::JsonKind::kObject;
      if (!(object ? r.begin_object() : r.begin_array()).ok()) return false;
      objects.push_back(object);
    } else {
      auto v = r.read_scalar();
      if (!v.ok()) return false;
      if (v->kind == orv::JsonKind::kNumber && v->number.type == orv::JsonNumber::Type::kFloat &&
          std::fabs(v->number.f) >= 9.2e18 && std::nearbyint(v->number.f) == v->number.f)
        wide_integer = true;
    }
    for (;;) {
      if (objects.empty()) return r.finish().ok();
      orv::Result<bool> more = false;
      if (objects.back()) {
        std::string_view key;
        more = r.next_member(key);
      } else {
        more = r.next_element();
      }
      if (!more.ok()) return false;
      if (*more) break;
      objects.pop_back();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  bool wide_integer = false;
  const bool strict_ok = strict_read(text, wide_integer);
  // The same verdict by the reader's own skip.
  orv::JsonReader skipper(text, kDepth);
  orv::Status skipped = skipper.skip_value();
  if (skipped.ok()) skipped = skipper.finish();
  if (skipped.ok() != strict_ok) std::abort();

  simdjson::dom::parser parser;
  simdjson::padded_string padded(text);
  simdjson::dom::element root;
  const simdjson::error_code code = parser.parse(padded).get(root);

  // Integers beyond 64 bits are floats to the strict reader and refused by simdjson; the
  // records never carry them, so such documents are outside the comparison.
  if (code == simdjson::NUMBER_ERROR && strict_ok && wide_integer) return 0;
  if ((code == simdjson::SUCCESS) != strict_ok) std::abort();
  if (code != simdjson::SUCCESS) return 0;
  orv::JsonReader again(text, kDepth);
  if (!same_value(again, root, 1) || !again.finish().ok()) std::abort();
  return 0;
}
