// The decoder of the peer messages. A message is refused on the first of: a syntax error
// anywhere in the text, a 128th level of nesting, anything about the "type" member, then
// the kind's fields in the order the members come (unknown members ignored), then the first
// missing field in declaration order.
//
// simdjson reads well-formed messages; the strict reader of util words every refusal with
// its position, and has the last word whenever simdjson refuses a text, so the two can only
// differ in speed.

#include <simdjson.h>

#include <memory>
#include <mutex>

#include "chain/records_json_simd.h"
#include "p2p/wire/wire_fields.h"
#include "p2p/wire/wire_decode_strict.h"
#include "util/json_dom.h"

namespace orv::p2p {
namespace {

using namespace wire_fields;
using simdjson::dom::element;
using simdjson::dom::element_type;

// Nesting the decoder accepts; the outermost object is the first level.
constexpr size_t kMaxWireDepth = 127;
static_assert(kWireTextPadding >= simdjson::SIMDJSON_PADDING);

// The fast path only has to be right about messages it accepts: every refusal is left to
// the strict reader, which words it. So these readers only say yes or no.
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
template <typename R>
  requires std::is_same_v<R, chain::Block> || std::is_same_v<R, chain::Transaction> ||
           std::is_same_v<R, chain::IndexedHeader>
bool read_value(element v, R& out) {
  if (v.type() != element_type::OBJECT) return false;
  Result<R> r = chain::record_from_simdjson<R>(v);
  if (!r.ok()) return false;
  out = std::move(r).value();
  return true;
}
template <typename R>
bool read_fields(simdjson::dom::object object, R& out);
bool read_value(element v, P2PObservedPeer& out) {
  simdjson::dom::object object;
  return v.get_object().get(object) == simdjson::SUCCESS && read_fields(object, out);
}
template <typename T>
bool read_value(element v, std::vector<T>& out) {
  simdjson::dom::array array;
  if (v.get_array().get(array) != simdjson::SUCCESS) return false;
  out.clear();
  for (element e : array) {
    out.emplace_back();
    if (!read_value(e, out.back())) return false;
  }
  return true;
}

template <typename R>
bool read_fields(simdjson::dom::object object, R& out) {
  constexpr size_t n = field_count<R>();
  uint32_t seen = 0;
  for (simdjson::dom::key_value_pair kv : object) {
    size_t i = field_index<R>(kv.key);
    if (i == n) continue;
    if (seen & (1u << i)) return false;
    seen |= 1u << i;
    if (!with_field<bool>(i, out, [&](auto& member) { return read_value(kv.value, member); })) return false;
  }
  return seen == (uint32_t{1} << n) - 1;
}

template <size_t I>
std::optional<WireMessage> read_kind(size_t index, simdjson::dom::object object) {
  if constexpr (I < kWireMessageKinds) {
    if (index != I) return read_kind<I + 1>(index, object);
    std::variant_alternative_t<I, WireMessage> kind;
    if (!read_fields(object, kind)) return std::nullopt;
    return WireMessage(std::in_place_index<I>, std::move(kind));
  } else {
    return std::nullopt;
  }
}

std::optional<WireMessage> read_fast(element root) {
  simdjson::dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
  std::optional<size_t> kind;
  for (simdjson::dom::key_value_pair kv : object) {
    if (kv.key != "type") continue;
    std::string_view name;
    if (kind || kv.value.get_string().get(name) != simdjson::SUCCESS) return std::nullopt;
    auto it = std::find(kWireMessageTypeNames.begin(), kWireMessageTypeNames.end(), name);
    if (it == kWireMessageTypeNames.end()) return std::nullopt;
    kind = static_cast<size_t>(it - kWireMessageTypeNames.begin());
  }
  if (!kind) return std::nullopt;
  return read_kind<0>(*kind, object);
}

simdjson::dom::parser new_parser() {
  simdjson::dom::parser parser;
  if (parser.allocate(4096, kMaxWireDepth) != simdjson::SUCCESS) {
    // Out of memory: parse() allocates again and reports it.
  }
  return parser;
}

// A parser keeps memory for about ten times the largest text it has read, and its first
// pass over fresh memory costs many times the parse itself (every page faults in). So
// every thread keeps a parser for texts up to 1 MiB, and the process keeps a few parsers
// for larger ones (a chain answer), lent to one reader at a time: memory stays bounded
// however many connections read at once, and a reader that finds none idle builds its own.
constexpr size_t kKeptParserLimit = size_t{1} << 20;
constexpr size_t kKeptLargeParsers = 2;

class LargeParsers {
 public:
  std::unique_ptr<simdjson::dom::parser> take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        auto parser = std::move(idle_.back());
        idle_.pop_back();
        return parser;
      }
    }
    return std::make_unique<simdjson::dom::parser>(new_parser());
  }
  void give_back(std::unique_ptr<simdjson::dom::parser> parser) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < kKeptLargeParsers) idle_.push_back(std::move(parser));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<simdjson::dom::parser>> idle_;
};

LargeParsers& large_parsers() {
  static LargeParsers* parsers = new LargeParsers;  // never destroyed: threads may outlive main
  return *parsers;
}

// The fast path over a padded text, with the strict reader's word on every refusal.
Result<WireMessage> read_padded(std::string_view text) {
  // simdjson skips a leading byte order mark, which the strict reader refuses, and its
  // document does not tell -0 (a float to the strict reader) from 0: leave both to it.
  if ((!text.empty() && static_cast<unsigned char>(text[0]) == 0xEF) ||
      text.find("-0") != std::string_view::npos)
    return read_wire_message_strict(text);
  thread_local simdjson::dom::parser kept = new_parser();
  std::unique_ptr<simdjson::dom::parser> borrowed;
  simdjson::dom::parser* parser = &kept;
  if (text.size() > kKeptParserLimit) {
    borrowed = large_parsers().take();
    parser = borrowed.get();
  }
  std::optional<WireMessage> fast;
  element root;
  if (parser->parse(text.data(), text.size(), false).get(root) == simdjson::SUCCESS)
    fast = read_fast(root);
  if (borrowed) large_parsers().give_back(std::move(borrowed));
  if (!fast) return read_wire_message_strict(text);
  return std::move(*fast);
}

}  // namespace

Result<WireMessage> read_wire_message_in_place(std::string_view text) { return read_padded(text); }

Result<WireMessage> read_wire_message(std::string_view text) {
  thread_local std::string padded;
  padded.reserve(text.size() + kWireTextPadding);
  padded.assign(text);
  Result<WireMessage> message = read_padded(padded);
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
      if (!read_value(kv.value, *peers)) return Error("invalid peer registry entry");
    }
    if (!peers) return Error("missing field `peers`");
    return std::move(*peers);
  });
}

}  // namespace orv::p2p
