// The encoder of the peer messages: compact JSON, "type" first, then the kind's fields in
// declaration order. Text goes to the sink in pieces cut between list elements.

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "chain/block_texts.h"
#include "chain/records_json.h"
#include "chain/signature_check_queue.h"
#include "p2p/wire/wire_fields.h"
#include "util/json_writer.h"

namespace orv::p2p {
namespace {

using namespace wire_fields;

// Pieces are handed on once they pass this size; small enough to stay in cache, large enough
// that the sink is called rarely.
constexpr size_t kPieceBytes = 16 * 1024;

// A list of blocks holding this many inputs and outputs (about a megabyte of text) is encoded
// on several threads: a catch-up's first chain message is hundreds of full blocks, and the
// peer waiting for it has nothing else to do until it has it all.
constexpr size_t kSpreadCoins = 4096;

bool worth_spreading(std::span<const chain::Block> blocks) {
  size_t coins = 0;
  for (const chain::Block& block : blocks) {
    for (const chain::Transaction& tx : block.transactions) coins += tx.inputs.size() + tx.outputs.size();
    if (coins >= kSpreadCoins) return true;
  }
  return false;
}

class Encoder {
 public:
  explicit Encoder(const WireTextSink& sink) : sink_(sink), writer_(text_) {}

  JsonWriter& writer() { return writer_; }

  Status maybe_spill() {
    if (text_.size() < kPieceBytes) return {};
    return spill();
  }
  Status spill() {
    if (text_.empty()) return {};
    Status s = sink_(text_);
    text_.clear();
    return s;
  }

  void value(uint32_t v) { writer_.value_uint(v); }
  void value(uint64_t v) { writer_.value_uint(v); }
  void value(const std::string& v) { writer_.value_string(v); }
  void value(const chain::Block& v) { chain::write_json(writer_, v); }
  void value(const chain::Transaction& v) { chain::write_json(writer_, v); }
  void value(const chain::IndexedHeader& v) { chain::write_json(writer_, v); }
  void value(const P2PObservedPeer& v) {
    writer_.begin_object();
    (void)fields(v);  // a peer entry has no lists, so nothing can fail
    writer_.end_object();
  }
  template <typename T>
  Status list(std::span<const T> items) {
    if constexpr (std::is_same_v<T, chain::Block>) {
      if (worth_spreading(items)) return spread_list(items);
    }
    writer_.begin_array();
    for (const T& item : items) {
      value(item);
      ORV_TRY(maybe_spill());
    }
    writer_.end_array();
    return {};
  }

  // list() of many blocks, the same text: each job writes its blocks as one writer would, the
  // comma before each but the list's first included, and the jobs' texts go to the sink in
  // order, each as one piece (no copy into the writer's text).
  Status spread_list(std::span<const chain::Block> blocks) {
    // As many threads as a replay checks signatures on, the caller one of them.
    const unsigned helpers = chain::signature_check_queue()->threads() - 1;
    writer_.begin_array();
    bool first = true;
    ORV_TRY(chain::write_block_texts(
        blocks, helpers, "orv-wire-encode",
        [&](std::string& out, size_t i) {
          if (i != 0) out.push_back(',');
          JsonWriter one(out);
          chain::write_json(one, blocks[i]);
        },
        [&](std::span<std::string> texts) -> Status {
          for (const std::string& text : texts) {
            if (std::exchange(first, false)) {
              // The list's first element, through the writer, so that it knows the list has one.
              writer_.value_raw(text);
              continue;
            }
            ORV_TRY(spill());
            ORV_TRY(sink_(text));
          }
          return {};
        }));
    writer_.end_array();
    return {};
  }

  template <typename R>
  Status fields(const R& record) {
    Status status;
    std::apply(
        [&](const auto&... f) {
          ((status.ok() ? (void)(status = member(f.name, record.*(f.member))) : (void)0), ...);
        },
        Table<R>::kFields);
    return status;
  }

 private:
  template <typename M>
  Status member(std::string_view name, const M& v) {
    writer_.key(name);
    if constexpr (requires { v.begin(); typename M::value_type; } &&
                  !std::is_same_v<M, std::string>) {
      return list(std::span<const typename M::value_type>(v));
    } else {
      value(v);
      return {};
    }
  }

  const WireTextSink& sink_;
  std::string text_;
  JsonWriter writer_;
};

template <typename K>
Status encode_kind(const K& kind, size_t index, Encoder& e) {
  e.writer().begin_object();
  e.writer().key("type");
  e.writer().value_string(kWireMessageTypeNames[index]);
  ORV_TRY(e.fields(kind));
  e.writer().end_object();
  return e.spill();
}

}  // namespace

Status encode_wire_message_to(const WireMessage& message, const WireTextSink& sink) {
  Encoder e(sink);
  return std::visit([&](const auto& kind) { return encode_kind(kind, message.index(), e); },
                    message);
}

std::string encode_wire_message(const WireMessage& message) {
  std::string out;
  (void)encode_wire_message_to(message, [&](std::string_view piece) -> Status {
    out.append(piece);
    return {};
  });
  return out;
}

Status encode_chain_message_to(uint32_t start_height, std::span<const chain::Block> blocks,
                               const WireTextSink& sink) {
  Encoder e(sink);
  JsonWriter& w = e.writer();
  w.begin_object();
  w.key("type");
  w.value_string("chain");
  w.key("start_height");
  w.value_uint(start_height);
  w.key("blocks");
  ORV_TRY(e.list(blocks));
  w.end_object();
  return e.spill();
}

}  // namespace orv::p2p
