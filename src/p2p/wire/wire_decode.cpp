// The decoder of the peer messages. A message is refused on the first of: a syntax error
// anywhere in the text, a 128th level of nesting, anything about the "type" member, a text
// longer than its kind may be, then the kind's fields in the order the members come (unknown
// members ignored), then the first missing field in declaration order.
//
// The message object is walked by the strict reader of util, which builds nothing for the
// members no kind reads; each chain record is read on its own by simdjson, and the strict
// record reader has the last word whenever simdjson refuses one, so the two decoders can
// only differ in speed. Memory therefore follows the records decoded, not the frame.

#include <simdjson.h>

#include "chain/records_json.h"
#include "chain/records_json_simd.h"
#include "p2p/wire/wire_fields.h"
#include "p2p/wire/wire_decode_strict.h"
#include "util/json_dom.h"

namespace orv::p2p {
namespace {

using namespace wire_fields;
using simdjson::dom::element;
using simdjson::dom::element_type;

// Nesting the record parser accepts; the message walk has already bounded it.
constexpr size_t kMaxWireDepth = 127;
static_assert(kWireTextPadding >= simdjson::SIMDJSON_PADDING);

// A parser keeps memory for about ten times the largest text it has read, and its first pass
// over fresh memory costs many times the parse itself (every page faults in). So every
// thread keeps a parser for records up to 256 KiB, and a larger record is read by the strict
// reader, which builds only the record: no parser ever grows past that, whatever a peer sends.
constexpr size_t kKeptParserLimit = size_t{256} << 10;

simdjson::dom::parser new_parser() {
  simdjson::dom::parser parser;
  if (parser.allocate(4096, kMaxWireDepth) != simdjson::SUCCESS) {
    // Out of memory: parse() allocates again and reports it.
  }
  return parser;
}

// The fast reader only has to be right about records it accepts: every refusal is left to
// the strict record reader, which words it.
template <typename R>
Result<R> read_record_fast(std::string_view raw) {
  // simdjson's document does not tell -0 (a float to the strict reader) from 0.
  if (raw.size() > kKeptParserLimit || raw.find("-0") != std::string_view::npos)
    return chain::record_from_json_text<R>(raw);
  thread_local simdjson::dom::parser parser = new_parser();
  element root;
  if (parser.parse(raw.data(), raw.size(), false).get(root) == simdjson::SUCCESS &&
      root.type() == element_type::OBJECT) {
    Result<R> record = chain::record_from_simdjson<R>(root);
    if (record.ok()) return record;
  }
  return chain::record_from_json_text<R>(raw);
}

// Only for texts followed by kWireTextPadding readable bytes.
const WireRecordReaders kPaddedRecordReaders{read_record_fast<chain::Block>,
                                             read_record_fast<chain::Transaction>,
                                             read_record_fast<chain::IndexedHeader>};

bool read_value(element v, uint32_t& out) {
  uint64_t x;
  if (v.get_uint64().get(x) != simdjson::SUCCESS || v.type() == element_type::DOUBLE ||
      x > 0xFFFFFFFFu)
    return false;
  out = static_cast<uint32_t>(x);
  return true;
}
bool read_value(element v, uint64_t& out) {
  return v.type() != element_type::DOUBLE && v.get_uint64().get(out) == simdjson::SUCCESS;
}
bool read_value(element v, std::string& out) {
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS) return false;
  out.assign(s);
  return true;
}
bool read_value(element v, P2PObservedPeer& out) {
  simdjson::dom::object object;
  if (v.get_object().get(object) != simdjson::SUCCESS) return false;
  constexpr size_t n = field_count<P2PObservedPeer>();
  uint32_t seen = 0;
  for (simdjson::dom::key_value_pair kv : object) {
    size_t i = field_index<P2PObservedPeer>(kv.key);
    if (i == n) continue;
    if (seen & (1u << i)) return false;
    seen |= 1u << i;
    if (!with_field<bool>(i, out, [&](auto& member) { return read_value(kv.value, member); })) return false;
  }
  return seen == (uint32_t{1} << n) - 1;
}

}  // namespace

Result<WireMessage> read_wire_message_in_place(std::string_view text) {
  return read_wire_message_with(text, kPaddedRecordReaders);
}

Result<WireMessage> read_wire_message(std::string_view text) {
  thread_local std::string padded;
  padded.reserve(text.size() + kWireTextPadding);
  padded.assign(text);
  Result<WireMessage> message = read_wire_message_in_place(padded);
  if (padded.capacity() > kKeptParserLimit) padded = std::string();
  return message;
}

Result<std::vector<P2PObservedPeer>> read_peer_registry_text(std::string_view text) {
  return with_json_dom(text, [](simdjson::error_code code, element root)
                                 -> Result<std::vector<P2PObservedPeer>> {
    simdjson::dom::object object;
    if (code != simdjson::SUCCESS || root.get_object().get(object) != simdjson::SUCCESS)
      return Error("peer registry is not a JSON object");
    std::optional<std::vector<P2PObservedPeer>> peers;
    for (simdjson::dom::key_value_pair kv : object) {
      if (kv.key != "peers") continue;
      if (peers) return Error("duplicate field `peers`");
      peers.emplace();
      simdjson::dom::array array;
      if (kv.value.get_array().get(array) != simdjson::SUCCESS) return Error("invalid peer registry entry");
      for (element e : array)
        if (!read_value(e, peers->emplace_back())) return Error("invalid peer registry entry");
    }
    if (!peers) return Error("missing field `peers`");
    return std::move(*peers);
  });
}

}  // namespace orv::p2p
