// The strict decoder, on the pull reader of util. The message object is read member by
// member; "type" is checked where it stands (its errors carry the position), the other
// members are set aside as raw text until the object is closed, then matched to the kind's
// fields in the order they came (those errors carry no position).

#include "p2p/wire/wire_decode_strict.h"

#include <fmt/format.h>

#include "chain/records_json.h"
#include "p2p/wire/peer_text.h"
#include "p2p/wire/wire_fields.h"
#include "util/json_errors.h"
#include "util/json_reader.h"
#include "util/json_record.h"

namespace orv::p2p {
namespace {

using namespace wire_fields;

constexpr size_t kMaxWireDepth = 127;
// An unknown kind name is quoted in the error; a peer may send any length.
constexpr size_t kNameCap = 64;

const std::string& unknown_variant_expected() {
  static const std::string text = [] {
    std::string out = "one of ";
    for (size_t i = 0; i < kWireMessageTypeNames.size(); ++i) {
      if (i) out += ", ";
      out += fmt::format("`{}`", kWireMessageTypeNames[i]);
    }
    return out;
  }();
  return text;
}

// A field's errors name no place; a position inside the record's own text would only mislead.
std::string without_position(std::string text) {
  size_t at = text.rfind(" at line ");
  if (at == std::string::npos) return text;
  size_t column = text.find(" column ", at);
  if (column == std::string::npos) return text;
  for (size_t i = at + 9; i < text.size(); ++i) {
    if (i >= column && i < column + 8) continue;
    if (text[i] < '0' || text[i] > '9') return text;
  }
  text.resize(at);
  return text;
}

Status read_strict(JsonReader& r, uint32_t& out) {
  ORV_ASSIGN_OR_RETURN(out, r.read_u32());
  return {};
}
Status read_strict(JsonReader& r, uint64_t& out) {
  ORV_ASSIGN_OR_RETURN(out, r.read_u64());
  return {};
}
Status read_strict(JsonReader& r, std::string& out) {
  ORV_ASSIGN_OR_RETURN(std::string_view v, r.read_string());
  out.assign(v);
  return {};
}
// Chain records are read by their own readers, which word their errors the same way.
template <typename R>
  requires std::is_same_v<R, chain::Block> || std::is_same_v<R, chain::Transaction> ||
           std::is_same_v<R, chain::IndexedHeader>
Status read_strict(JsonReader& r, R& out) {
  ORV_ASSIGN_OR_RETURN(std::string_view raw, r.raw_value());
  Result<R> record = chain::record_from_json_text<R>(raw);
  if (!record.ok()) return Error(without_position(record.error().full_text()));
  out = std::move(record).value();
  return {};
}

template <typename R>
Status read_fields_strict(JsonReader& r, R& out);

Status read_strict(JsonReader& r, P2PObservedPeer& out) {
  ORV_ASSIGN_OR_RETURN(JsonKind kind, r.peek_kind());
  if (kind != JsonKind::kObject) return r.type_mismatch("struct P2PObservedPeer");
  ORV_TRY(r.begin_object());
  return read_fields_strict(r, out);
}
template <typename T>
Status read_strict(JsonReader& r, std::vector<T>& out) {
  ORV_ASSIGN_OR_RETURN(JsonKind kind, r.peek_kind());
  if (kind != JsonKind::kArray) return r.type_mismatch("a sequence");
  ORV_TRY(r.begin_array());
  out.clear();
  for (;;) {
    ORV_ASSIGN_OR_RETURN(bool more, r.next_element());
    if (!more) return {};
    out.emplace_back();
    ORV_TRY(read_strict(r, out.back()));
  }
}

// The members of an object already opened.
template <typename R>
Status read_fields_strict(JsonReader& r, R& out) {
  constexpr size_t n = field_count<R>();
  constexpr auto names = field_names<R>();
  uint32_t seen = 0;
  std::string_view key;
  for (;;) {
    ORV_ASSIGN_OR_RETURN(bool more, r.next_member(key));
    if (!more) break;
    size_t i = field_index<R>(key);
    if (i == n) {
      ORV_TRY(r.skip_value());
      continue;
    }
    if (seen & (1u << i)) return r.error(json_duplicate_field(names[i]));
    seen |= 1u << i;
    ORV_TRY(with_field<Status>(i, out, [&](auto& member) { return read_strict(r, member); }));
  }
  for (size_t i = 0; i < n; ++i)
    if (!(seen & (1u << i))) return r.error(json_missing_field(names[i]));
  return {};
}

struct SetAside {
  std::string key;
  std::string raw;
};

template <size_t I>
Result<WireMessage> read_kind(size_t index, const std::vector<SetAside>& members, size_t depth) {
  if constexpr (I < kWireMessageKinds) {
    if (index != I) return read_kind<I + 1>(index, members, depth);
    using K = std::variant_alternative_t<I, WireMessage>;
    constexpr size_t n = field_count<K>();
    constexpr auto names = field_names<K>();
    K kind;
    uint32_t seen = 0;
    for (const SetAside& m : members) {
      size_t i = field_index<K>(m.key);
      if (i == n) continue;
      if (seen & (1u << i)) return Error(json_duplicate_field(names[i]));
      seen |= 1u << i;
      // The value sat one level below the message object.
      JsonReader r(m.raw, kMaxWireDepth - depth);
      r.omit_positions();
      ORV_TRY(with_field<Status>(i, kind, [&](auto& member) { return read_strict(r, member); }));
    }
    for (size_t i = 0; i < n; ++i)
      if (!(seen & (1u << i))) return Error(json_missing_field(names[i]));
    return WireMessage(std::in_place_index<I>, std::move(kind));
  } else {
    return Error("unknown variant");  // unreachable: the index comes from the name table
  }
}

}  // namespace

Result<WireMessage> read_wire_message_strict(std::string_view text) {
  JsonReader r(text, kMaxWireDepth);
  ORV_ASSIGN_OR_RETURN(JsonKind kind, r.peek_kind());
  // The positional (array) form is not accepted: nothing in the system sends it.
  if (kind != JsonKind::kObject) return r.type_mismatch("internally tagged enum WireMessage");
  ORV_TRY(r.begin_object());
  std::optional<size_t> type;
  std::vector<SetAside> members;
  std::string_view key;
  for (;;) {
    ORV_ASSIGN_OR_RETURN(bool more, r.next_member(key));
    if (!more) break;
    if (key == "type") {
      if (type) return r.error(json_duplicate_field("type"));
      ORV_ASSIGN_OR_RETURN(JsonKind tag_kind, r.peek_kind());
      if (tag_kind != JsonKind::kString) return r.type_mismatch("variant identifier");
      ORV_ASSIGN_OR_RETURN(std::string_view name, r.read_string("variant identifier"));
      auto it = std::find(kWireMessageTypeNames.begin(), kWireMessageTypeNames.end(), name);
      if (it == kWireMessageTypeNames.end())
        return r.error(fmt::format("unknown variant `{}`, expected {}", sanitize_peer_text(name, kNameCap),
                                    unknown_variant_expected()));
      type = static_cast<size_t>(it - kWireMessageTypeNames.begin());
      continue;
    }
    std::string name(key);
    ORV_ASSIGN_OR_RETURN(std::string_view raw, r.raw_value());
    members.push_back(SetAside{std::move(name), std::string(raw)});
  }
  if (!type) return r.error(json_missing_field("type"));
  ORV_ASSIGN_OR_RETURN(WireMessage message, read_kind<0>(*type, members, 1));
  ORV_TRY(r.finish());
  return message;
}

}  // namespace orv::p2p
