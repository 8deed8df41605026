// The length of the compact JSON form without writing it. The member names come from the
// field tables that drive the writer; the shapes of the values are the codecs'.

#include <array>

#include "chain/records_json.h"
#include "chain/records_json_fields.h"

namespace orv::chain {
namespace {

// Braces, every quoted member name with its colon and the commas between members.
template <typename Record>
size_t object_frame() {
  static const size_t frame = [] {
    const auto& fields = JsonRecord<Record>::kFields;
    size_t n = 2 + (fields.size() - 1);
    for (const auto& field : fields) n += field.name.size() + 3;
    return n;
  }();
  return frame;
}

size_t uint_size(uint64_t v) {
  size_t digits = 1;
  while (v >= 10) {
    v /= 10;
    ++digits;
  }
  return digits;
}

constexpr size_t kHashSize = 2 + 64;

// Scripts are arrays of byte values: 1 to 3 digits each, commas between, brackets around.
size_t byte_array_size(const Bytes& bytes) {
  if (bytes.empty()) return 2;
  size_t n = 2 + (bytes.size() - 1);
  for (uint8_t b : bytes) n += b < 10 ? 1 : b < 100 ? 2 : 3;
  return n;
}

template <typename T, typename Size>
size_t list_size(const std::vector<T>& items, Size size) {
  if (items.empty()) return 2;
  size_t n = 2 + (items.size() - 1);
  for (const T& item : items) n += size(item);
  return n;
}

size_t outpoint_size(const OutPoint& v) {
  return object_frame<OutPoint>() + kHashSize + uint_size(v.vout);
}

size_t txin_size(const TxIn& v) {
  return object_frame<TxIn>() + outpoint_size(v.previous_output) +
         byte_array_size(v.signature_script) + uint_size(v.sequence);
}

size_t txout_size(const TxOut& v) {
  return object_frame<TxOut>() + uint_size(v.value) + byte_array_size(v.script_pubkey);
}

}  // namespace

size_t compact_json_size(const BlockHeader& v) {
  return object_frame<BlockHeader>() + uint_size(v.version) + 2 * kHashSize + uint_size(v.time) +
         uint_size(v.bits) + uint_size(v.nonce);
}

size_t compact_json_size(const Transaction& v) {
  return object_frame<Transaction>() + uint_size(v.version) + list_size(v.inputs, txin_size) +
         list_size(v.outputs, txout_size) + uint_size(v.locktime);
}

size_t compact_json_size(const Block& v) {
  return object_frame<Block>() + compact_json_size(v.header) +
         list_size(v.transactions.items(), [](const Transaction& tx) { return compact_json_size(tx); });
}

}  // namespace orv::chain
