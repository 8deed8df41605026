#pragma once
// Field tables: one table per record lists its members in declaration order and drives both
// its reader and its writer, so the two cannot drift apart.
//
//   template <> struct JsonRecord<WalletKey> {
//     static constexpr std::string_view kName = "WalletKey";
//     static constexpr std::array kFields = {json_field<&WalletKey::address>("address"), ...};
//   };
//
// Reading accepts the record as an object (members by name in any order, unknown members
// skipped, a member given twice refused, a required member missing refused) or as an array of
// its values in declaration order (at least kMinArrayLength of them, the default being all,
// never more: a longer array is an invalid length, or "trailing characters" at the first
// extra element when kExtraElementsTrail is set). Writing gives the object form in
// declaration order, as text (JsonWriter) or as a value tree (JsonTreeWriter, whose objects
// sort their keys); every codec writes through either. Nesting is the records' own, which is
// fixed; skipped members are walked by the reader without recursion.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/json_errors.h"
#include "util/json_reader.h"
#include "util/json_tree_writer.h"
#include "util/json_writer.h"

namespace orv {

// How one value type reads and writes. Records (types with a JsonRecord table) use the
// primary template; scalar and container types are specialised below, and a record file may
// specialise it for its own value types (hashes as hexadecimal text, for instance).
template <typename T, typename = void>
struct JsonCodec;

template <typename Rec>
struct JsonRecord;

template <typename Rec>
struct JsonField {
  std::string_view name;
  Status (*read)(JsonReader&, Rec&);
  void (*write)(JsonWriter&, const Rec&);
  void (*tree)(JsonTreeWriter&, const Rec&);
  bool required = true;  // in the object form; an absent member keeps its default
};

namespace json_record_detail {
template <auto Member>
struct MemberOf;
template <typename Rec, typename T, T Rec::*Member>
struct MemberOf<Member> {
  using Record = Rec;
  using Type = T;
};
template <typename Rec, typename = void>
struct MinArrayLength {
  static constexpr size_t value = JsonRecord<Rec>::kFields.size();
};
template <typename Rec>
struct MinArrayLength<Rec, std::void_t<decltype(JsonRecord<Rec>::kMinArrayLength)>> {
  static constexpr size_t value = JsonRecord<Rec>::kMinArrayLength;
};
template <typename Rec, typename = void>
struct ExtraElementsTrail : std::false_type {};
template <typename Rec>
struct ExtraElementsTrail<Rec, std::void_t<decltype(JsonRecord<Rec>::kExtraElementsTrail)>>
    : std::bool_constant<JsonRecord<Rec>::kExtraElementsTrail> {};
}  // namespace json_record_detail

// The member `Member` under `name`, read and written by `Codec`.
template <auto Member,
          typename Codec = JsonCodec<typename json_record_detail::MemberOf<Member>::Type>>
constexpr JsonField<typename json_record_detail::MemberOf<Member>::Record> json_field(
    std::string_view name) {
  using Rec = typename json_record_detail::MemberOf<Member>::Record;
  return {name, [](JsonReader& r, Rec& rec) -> Status { return Codec::read(r, rec.*Member); },
          [](JsonWriter& w, const Rec& rec) { Codec::write(w, rec.*Member); },
          [](JsonTreeWriter& w, const Rec& rec) { Codec::write(w, rec.*Member); }, true};
}

// The same, but an absent member in the object form keeps the record's default.
template <auto Member,
          typename Codec = JsonCodec<typename json_record_detail::MemberOf<Member>::Type>>
constexpr JsonField<typename json_record_detail::MemberOf<Member>::Record> json_optional_field(
    std::string_view name) {
  auto field = json_field<Member, Codec>(name);
  field.required = false;
  return field;
}

template <typename Rec>
Status read_json_record(JsonReader& r, Rec& out) {
  using Table = JsonRecord<Rec>;
  constexpr size_t n = Table::kFields.size();
  constexpr size_t min_array = json_record_detail::MinArrayLength<Rec>::value;
  ORV_ASSIGN_OR_RETURN(JsonKind kind, r.peek_kind());
  if (kind == JsonKind::kObject) {
    ORV_TRY(r.begin_object());
    std::array<bool, n> seen{};
    std::string_view key;
    for (;;) {
      ORV_ASSIGN_OR_RETURN(bool more, r.next_member(key));
      if (!more) break;
      size_t i = 0;
      while (i < n && Table::kFields[i].name != key) ++i;
      if (i == n) {
        ORV_TRY(r.skip_value());
        continue;
      }
      if (seen[i]) {
        ORV_TRY(r.expect_colon());
        return r.error(json_duplicate_field(Table::kFields[i].name));
      }
      seen[i] = true;
      ORV_TRY(Table::kFields[i].read(r, out));
    }
    for (size_t i = 0; i < n; ++i) {
      if (!seen[i] && Table::kFields[i].required)
        return r.error(json_missing_field(Table::kFields[i].name));
    }
    return {};
  }
  const std::string name = "struct " + std::string(Table::kName);
  if (kind == JsonKind::kArray) {
    ORV_TRY(r.begin_array());
    size_t count = 0;
    for (;;) {
      ORV_ASSIGN_OR_RETURN(bool more, r.next_element());
      if (!more) break;
      if (count < n) {
        ORV_TRY(Table::kFields[count].read(r, out));
      } else if constexpr (json_record_detail::ExtraElementsTrail<Rec>::value) {
        return r.peek_error("trailing characters");
      } else {
        ORV_TRY(r.skip_value());
      }
      ++count;
    }
    if (count < min_array || count > n)
      return r.error(json_invalid_length(count, name + " with " + std::to_string(n) + " elements"));
    return {};
  }
  return r.type_mismatch(name);
}

// The fields are unrolled so that each member's writer is a direct call the compiler can
// inline: records are written far more often than read (journals, state files, relays).
template <typename Writer, typename Rec>
void write_json_record(Writer& w, const Rec& record) {
  constexpr const auto& fields = JsonRecord<Rec>::kFields;
  w.begin_object();
  [&]<size_t... I>(std::index_sequence<I...>) {
    if constexpr (std::is_same_v<Writer, JsonTreeWriter>) {
      ((w.key(fields[I].name), fields[I].tree(w, record)), ...);
    } else {
      ((w.key(fields[I].name), fields[I].write(w, record)), ...);
    }
  }(std::make_index_sequence<fields.size()>{});
  w.end_object();
}

// As write_json_record, except that `stream(w, name)` may write the value of the member `name`
// itself and return true: for a member whose value comes from elsewhere than the record, such
// as lines copied from a journal, or is written in pieces that the caller spills to a file.
template <typename Rec, typename Stream>
void write_json_record_streaming(JsonWriter& w, const Rec& record, Stream&& stream) {
  w.begin_object();
  for (const auto& field : JsonRecord<Rec>::kFields) {
    w.key(field.name);
    if (!stream(w, field.name)) field.write(w, record);
  }
  w.end_object();
}

// A whole document holding one value of type T, white space around it allowed.
template <typename T>
Result<T> read_json_document(std::string_view text, size_t max_depth = kJsonNoDepthLimit) {
  JsonReader r(text, max_depth);
  T out{};
  ORV_TRY(JsonCodec<T>::read(r, out));
  ORV_TRY(r.finish());
  return out;
}

template <typename T, typename>
struct JsonCodec {
  static Status read(JsonReader& r, T& out) { return read_json_record(r, out); }
  template <typename Writer>
  static void write(Writer& w, const T& v) {
    write_json_record(w, v);
  }
};

template <typename T>
struct JsonCodec<T, std::enable_if_t<std::is_unsigned_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr std::string_view name() {
    if constexpr (sizeof(T) == 1) return "u8";
    if constexpr (sizeof(T) == 2) return "u16";
    if constexpr (sizeof(T) == 4) return "u32";
    return "u64";
  }
  static Status read(JsonReader& r, T& out) {
    ORV_ASSIGN_OR_RETURN(uint64_t v, r.read_unsigned(static_cast<T>(~T{0}), name()));
    out = static_cast<T>(v);
    return {};
  }
  template <typename Writer>
  static void write(Writer& w, T v) {
    w.value_uint(v);
  }
};

template <>
struct JsonCodec<bool> {
  static Status read(JsonReader& r, bool& out) {
    ORV_ASSIGN_OR_RETURN(out, r.read_bool());
    return {};
  }
  template <typename Writer>
  static void write(Writer& w, bool v) {
    w.value_bool(v);
  }
};

template <>
struct JsonCodec<std::string> {
  static Status read(JsonReader& r, std::string& out) {
    ORV_ASSIGN_OR_RETURN(std::string_view v, r.read_string());
    out.assign(v);
    return {};
  }
  template <typename Writer>
  static void write(Writer& w, const std::string& v) {
    w.value_string(v);
  }
};

// null reads as none and none writes as null.
template <typename T>
struct JsonCodec<std::optional<T>> {
  static Status read(JsonReader& r, std::optional<T>& out) {
    ORV_ASSIGN_OR_RETURN(JsonKind kind, r.peek_kind());
    if (kind == JsonKind::kNull) {
      ORV_TRY(r.read_scalar());
      out.reset();
      return {};
    }
    T value{};
    ORV_TRY(JsonCodec<T>::read(r, value));
    out = std::move(value);
    return {};
  }
  template <typename Writer>
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      JsonCodec<T>::write(w, *v);
    } else {
      w.value_null();
    }
  }
};

template <typename T>
struct JsonCodec<std::vector<T>> {
  static Status read(JsonReader& r, std::vector<T>& out) {
    ORV_ASSIGN_OR_RETURN(JsonKind kind, r.peek_kind());
    if (kind != JsonKind::kArray) return r.type_mismatch("a sequence");
    ORV_TRY(r.begin_array());
    out.clear();
    for (;;) {
      ORV_ASSIGN_OR_RETURN(bool more, r.next_element());
      if (!more) return {};
      out.emplace_back();
      ORV_TRY(JsonCodec<T>::read(r, out.back()));
    }
  }
  template <typename Writer>
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const T& e : v) JsonCodec<T>::write(w, e);
    w.end_array();
  }
};

}  // namespace orv
