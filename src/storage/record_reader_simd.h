/*
 * Converts simdjson DOM elements into typed members and reports a mismatch as a Status with a JSON
 * error text. read_record walks an object or array and hands each known member, by index, to a
 * callback, which calls the scalar and list readers here. The first error ends the walk and leaves
 * earlier members filled, so a caller must discard the record on failure.
 */
#pragma once
// Readers of the storage records' members inside a simdjson DOM document, shared by the
// commit-file and persisted-chain readers. Pulls in simdjson: include only in .cpp files.

#include <array>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>

#include "chain/records_json_simd.h"
#include "records/records.h"
#include "util/json_errors.h"
#include "util/json_record.h"
#include "util/result.h"

namespace orv::storage::json_read {

using Element = simdjson::dom::element;

// simdjson types an integer that fits int64_t as INT64 and only larger ones as UINT64, so 5 takes
// the second branch and 2^63 the first. Fractions and other types are type errors. max is
// inclusive: for u32, 4294967295 passes and 4294967296 is an invalid value. out changes only on
// success.
inline Status read_uint(Element v, uint64_t max, std::string_view type_name, uint64_t& out) {
  uint64_t x = 0;
  if (v.type() == simdjson::dom::element_type::UINT64) {
    x = v.get_uint64().value_unsafe();
  } else if (v.type() == simdjson::dom::element_type::INT64) {
    const int64_t i = v.get_int64().value_unsafe();
    if (i < 0) return Error(json_invalid_value(describe_json_integer(i), type_name));
    x = static_cast<uint64_t>(i);
  } else {
    return Error(json_invalid_type(chain::describe_json_value(v), type_name));
  }
  if (x > max) return Error(json_invalid_value(describe_json_unsigned(x), type_name));
  out = x;
  return {};
}

inline Status read_u32(Element v, uint32_t& out) {
  uint64_t x = 0;
  ORV_TRY(read_uint(v, std::numeric_limits<uint32_t>::max(), "u32", x));
  out = static_cast<uint32_t>(x);
  return {};
}

inline Status read_u64(Element v, uint64_t& out) {
  return read_uint(v, std::numeric_limits<uint64_t>::max(), "u64", out);
}

inline Status read_string(Element v, std::string& out) {
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS)
    return Error(json_invalid_type(chain::describe_json_value(v), "a string"));
  // Copies the text, because the view points into the parser's storage.
  out.assign(s);
  return {};
}

inline Status read_hash(Element v, chain::Hash32& out) {
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS)
    return Error(json_invalid_type(chain::describe_json_value(v), "a string"));
  ORV_ASSIGN_OR_RETURN(out, chain::parse_hash32_hex(s));
  return {};
}

template <typename R>
inline Status read_chain_record(Element v, R& out) {
  ORV_ASSIGN_OR_RETURN(out, chain::record_from_simdjson<R>(v));
  return {};
}

template <typename F>
inline Status read_list(Element v, F&& read_one) {
  simdjson::dom::array array;
  if (v.get_array().get(array) != simdjson::SUCCESS)
    return Error(json_invalid_type(chain::describe_json_value(v), "a sequence"));
  for (Element e : array) ORV_TRY(read_one(e));
  return {};
}

template <typename R>
inline Status read_chain_list(Element v, std::vector<R>& out) {
  out.clear();
  return read_list(v, [&](Element e) -> Status {
    // Each element is read in place at the back of the vector, so a failure leaves the unfinished
    // one there.
    out.emplace_back();
    return read_chain_record(e, out.back());
  });
}

// Object or array form of a record whose members are named in `fields`; `read_field(i, v)`
// reads member i.
template <size_t N, typename F>
inline Status read_record(Element v, std::string_view record_name,
                   const std::array<std::string_view, N>& fields, F&& read_field) {
  // seen keeps one bit per member in a uint32_t, so a 33rd member would have no bit.
  static_assert(N <= 32);
  if (v.type() == simdjson::dom::element_type::OBJECT) {
    uint32_t seen = 0;
    const simdjson::dom::object object = v.get_object().value_unsafe();
    for (simdjson::dom::key_value_pair kv : object) {
      size_t i = 0;
      while (i < N && fields[i] != kv.key) ++i;
      // Unknown keys are skipped, even when repeated; the duplicate check covers the named members
      // only.
      if (i == N) continue;
      if (seen & (1u << i)) return Error(json_duplicate_field(fields[i]));
      seen |= 1u << i;
      ORV_TRY(read_field(i, kv.value));
    }
    // With four members a complete object leaves seen at 15 (binary 1111). The first clear bit in
    // the order of fields names the missing member, whatever order the keys came in.
    for (size_t i = 0; i < N; ++i) {
      if (!(seen & (1u << i))) return Error(json_missing_field(fields[i]));
    }
    return {};
  }
  if (v.type() == simdjson::dom::element_type::ARRAY) {
    size_t count = 0;
    const simdjson::dom::array array = v.get_array().value_unsafe();
    for (Element e : array) {
      const size_t i = count++;
      // For N = 4, a fifth element fails here after four were read, while an array of three ends
      // the loop and fails the length check below.
      if (i >= N) return Error("trailing characters");
      ORV_TRY(read_field(i, e));
    }
    if (count != N)
      return Error(
          json_invalid_length(count, fmt::format("struct {} with {} elements", record_name, N)));
    return {};
  }
  return Error(json_invalid_type(chain::describe_json_value(v), fmt::format("struct {}", record_name)));
}

// The same for a record with a field table: the members are the table's, in its order.
template <typename R, typename F>
inline Status read_table_record(Element v, F&& read_field) {
  using Table = JsonRecord<R>;
  // Built at compile time from the table, so index i passed to read_field is also the member's
  // position in kFields.
  static constexpr auto kNames = [] {
    std::array<std::string_view, Table::kFields.size()> names{};
    for (size_t i = 0; i < names.size(); ++i) names[i] = Table::kFields[i].name;
    return names;
  }();
  return read_record(v, Table::kName, kNames, std::forward<F>(read_field));
}

}  // namespace orv::storage::json_read
