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

Status read_strict(JsonReader& r, uint32_t& out, const WireRecordReaders&) {
  ORV_ASSIGN_OR_RETURN(out, r.read_u32());
  return {};
}
Status read_strict(JsonReader& r, uint64_t& out, const WireRecordReaders&) {
  ORV_ASSIGN_OR_RETURN(out, r.read_u64());
  return {};
}
Status read_strict(JsonReader& r, std::string& out, const WireRecordReaders&) {
  ORV_ASSIGN_OR_RETURN(std::string_view v, r.read_string());
  out.assign(v);
  return {};
}
// Chain records are read from their exact text by the caller's record readers, which word
// their errors as the strict reader does.
template <typename R>
  requires std::is_same_v<R, chain::Block> || std::is_same_v<R, chain::Transaction> ||
           std::is_same_v<R, chain::IndexedHeader>
Status read_strict(JsonReader& r, R& out, const WireRecordReaders& records) {
  ORV_ASSIGN_OR_RETURN(std::string_view raw, r.raw_value());
  Result<R> record = records.read<R>(raw);
  if (!record.ok()) return Error(without_position(record.error().full_text()));
  out = std::move(record).value();
  return {};
}

template <typename R>
Status read_fields_strict(JsonReader& r, R& out, const WireRecordReaders& records);

Status read_strict(JsonReader& r, P2PObservedPeer& out, const WireRecordReaders& records) {
  ORV_ASSIGN_OR_RETURN(JsonKind kind, r.peek_kind());
  if (kind != JsonKind::kObject) return r.type_mismatch("struct P2PObservedPeer");
  ORV_TRY(r.begin_object());
  return read_fields_strict(r, out, records);
}
// Lists are walked element by element, so that a record reader only ever sees one record.
template <typename T>
Status read_strict(JsonReader& r, std::vector<T>& out, const WireRecordReaders& records) {
  ORV_ASSIGN_OR_RETURN(JsonKind kind, r.peek_kind());
  if (kind != JsonKind::kArray) return r.type_mismatch("a sequence");
  ORV_TRY(r.begin_array());
  out.clear();
  for (;;) {
    ORV_ASSIGN_OR_RETURN(bool more, r.next_element());
    if (!more) return {};
    out.emplace_back();
    ORV_TRY(read_strict(r, out.back(), records));
  }
}

// The members of an object already opened.
template <typename R>
Status read_fields_strict(JsonReader& r, R& out, const WireRecordReaders& records) {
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
    ORV_TRY(with_field<Status>(i, out, [&](auto& member) { return read_strict(r, member, records); }));
  }
  for (size_t i = 0; i < n; ++i)
    if (!(seen & (1u << i))) return r.error(json_missing_field(names[i]));
  return {};
}

// Every field name of every kind, once: a member is kept for later only under one of these.
template <size_t... I>
std::vector<std::string_view> collect_member_names(std::index_sequence<I...>) {
  std::vector<std::string_view> out;
  auto add = [&](const auto& names) {
    for (std::string_view name : names)
      if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  };
  (add(field_names<std::variant_alternative_t<I, WireMessage>>()), ...);
  return out;
}
const std::vector<std::string_view>& member_names() {
  static const std::vector<std::string_view> names =
      collect_member_names(std::make_index_sequence<kWireMessageKinds>());
  return names;
}

// A member of the message object waiting for the kind to be known: which name and where its
// value lies in the text. Only views are kept, and at most two members per name (a second
// one is the duplicate that ends the reading), so however many members a peer sends, what
// is held stays a few hundred bytes; members no kind reads are only walked over.
struct SetAside {
  size_t name;
  std::string_view raw;
};
constexpr size_t kMembersKeptPerName = 2;

template <size_t I>
Result<WireMessage> read_kind(size_t index, const std::vector<SetAside>& members, size_t depth,
                              const WireRecordReaders& records) {
  if constexpr (I < kWireMessageKinds) {
    if (index != I) return read_kind<I + 1>(index, members, depth, records);
    using K = std::variant_alternative_t<I, WireMessage>;
    constexpr size_t n = field_count<K>();
    constexpr auto names = field_names<K>();
    K kind;
    uint32_t seen = 0;
    for (const SetAside& m : members) {
      size_t i = field_index<K>(member_names()[m.name]);
      if (i == n) continue;
      if (seen & (1u << i)) return Error(json_duplicate_field(names[i]));
      seen |= 1u << i;
      // The value sat one level below the message object.
      JsonReader r(m.raw, kMaxWireDepth - depth);
      r.omit_positions();
      ORV_TRY(with_field<Status>(i, kind, [&](auto& member) { return read_strict(r, member, records); }));
    }
    for (size_t i = 0; i < n; ++i)
      if (!(seen & (1u << i))) return Error(json_missing_field(names[i]));
    return WireMessage(std::in_place_index<I>, std::move(kind));
  } else {
    return Error("unknown variant");  // unreachable: the index comes from the name table
  }
}

Result<chain::Block> strict_block(std::string_view raw) { return chain::record_from_json_text<chain::Block>(raw); }
Result<chain::Transaction> strict_transaction(std::string_view raw) {
  return chain::record_from_json_text<chain::Transaction>(raw);
}
Result<chain::IndexedHeader> strict_header(std::string_view raw) {
  return chain::record_from_json_text<chain::IndexedHeader>(raw);
}

}  // namespace

const WireRecordReaders kStrictWireRecordReaders{strict_block, strict_transaction, strict_header};

uint64_t wire_kind_byte_limit(size_t kind) {
  switch (kind) {
    // Lists that can be long but whose records are small and counted: the registry's
    // records, each a few short texts.
    case variant_index<msg::PeerList>():
      return kPeerListFrameBytes;
    // Blocks, chains, headers, transactions and the mempool: only the frame limit.
    case variant_index<msg::Headers>():
    case variant_index<msg::Chain>():
    case variant_index<msg::Block>():
    case variant_index<msg::SubmitBlock>():
    case variant_index<msg::Tx>():
    case variant_index<msg::SubmitTx>():
    case variant_index<msg::Mempool>():
      return UINT64_MAX;
    // Everything else is a few numbers and short texts (version, acknowledgements, ping,
    // the official seeds of an addr answer), and must already fit a probe's frame.
    default:
      return kSmallWireFrameBytes;
  }
}

Result<WireMessage> read_wire_message_with(std::string_view text, const WireRecordReaders& records) {
  JsonReader r(text, kMaxWireDepth);
  ORV_ASSIGN_OR_RETURN(JsonKind kind, r.peek_kind());
  // The positional (array) form is not accepted: nothing in the system sends it.
  if (kind != JsonKind::kObject) return r.type_mismatch("internally tagged enum WireMessage");
  ORV_TRY(r.begin_object());
  std::optional<size_t> type;
  std::vector<SetAside> members;
  std::vector<uint8_t> kept(member_names().size(), 0);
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
    const auto& names = member_names();
    const size_t name = static_cast<size_t>(std::find(names.begin(), names.end(), key) - names.begin());
    if (name == names.size() || kept[name] == kMembersKeptPerName) {
      ORV_TRY(r.skip_value());
      continue;
    }
    ++kept[name];
    ORV_ASSIGN_OR_RETURN(std::string_view raw, r.raw_value());
    members.push_back(SetAside{name, raw});
  }
  if (!type) return r.error(json_missing_field("type"));
  // Refused before any field is decoded: the bytes a kind may take bound what decoding it
  // costs, whatever the frame limit.
  if (text.size() > wire_kind_byte_limit(*type)) return Error(std::string(kMessageTooLarge));
  ORV_ASSIGN_OR_RETURN(WireMessage message, read_kind<0>(*type, members, 1, records));
  ORV_TRY(r.finish());
  return message;
}

template <typename T>
Status read_wire_field_strict(std::string_view raw, size_t depth, T& out) {
  JsonReader r(raw, kMaxWireDepth - depth);
  r.omit_positions();
  ORV_TRY(read_strict(r, out, kStrictWireRecordReaders));
  return r.finish();
}
template Status read_wire_field_strict(std::string_view, size_t, uint32_t&);
template Status read_wire_field_strict(std::string_view, size_t, uint64_t&);
template Status read_wire_field_strict(std::string_view, size_t, std::string&);
template Status read_wire_field_strict(std::string_view, size_t, std::vector<std::string>&);
template Status read_wire_field_strict(std::string_view, size_t, std::vector<P2PObservedPeer>&);

Result<WireMessage> read_wire_message_strict(std::string_view text) {
  return read_wire_message_with(text, kStrictWireRecordReaders);
}

}  // namespace orv::p2p
