#pragma once
// Field tables of the chain records for the strict reader and the table-driven writer: the
// members of each record in declaration order. Hashes are 64 hexadecimal digits (either case
// when read), scripts arrays of byte values. An array form longer than the record is
// "trailing characters"; unknown members nest without limit.

#include <array>

#include "records/records.h"
#include "util/json_record.h"
#include "util/text.h"

namespace orv {

template <>
struct JsonCodec<chain::Hash32> {
  static Status read(JsonReader& r, chain::Hash32& out) {
    ORV_ASSIGN_OR_RETURN(std::string_view text, r.read_string());
    Result<chain::Hash32> hash = chain::parse_hash32_hex(text);
    if (!hash.ok()) return r.error(hash.error().full_text());
    out = *hash;
    return {};
  }
  template <typename Writer>
  static void write(Writer& w, const chain::Hash32& v) {
    w.value_hex(v.data(), v.size());
  }
};

// A block's shared transaction list reads and writes as the vector it holds.
template <typename T>
struct JsonCodec<chain::SharedList<T>> {
  static Status read(JsonReader& r, chain::SharedList<T>& out) {
    return JsonCodec<std::vector<T>>::read(r, out.edit());
  }
  template <typename Writer>
  static void write(Writer& w, const chain::SharedList<T>& v) {
    JsonCodec<std::vector<T>>::write(w, v.items());
  }
};

// Scripts: read as any list of u8, written with the writer's byte-array form.
template <>
struct JsonCodec<chain::Bytes> {
  static Status read(JsonReader& r, chain::Bytes& out) {
    ORV_ASSIGN_OR_RETURN(JsonKind kind, r.peek_kind());
    if (kind != JsonKind::kArray) return r.type_mismatch("a sequence");
    return r.read_u8_array(out);
  }
  template <typename Writer>
  static void write(Writer& w, const chain::Bytes& v) {
    w.value_byte_array(v.data(), v.size());
  }
};

#define ORV_CHAIN_RECORD(Type, ...)                                  \
  template <>                                                       \
  struct JsonRecord<chain::Type> {                                  \
    using R = chain::Type;                                          \
    static constexpr std::string_view kName = #Type;                \
    static constexpr bool kExtraElementsTrail = true;               \
    static constexpr std::array kFields = {__VA_ARGS__};            \
  };

ORV_CHAIN_RECORD(BlockHeader, json_field<&R::version>("version"),
                 json_field<&R::prev_block_hash>("prev_block_hash"),
                 json_field<&R::merkle_root>("merkle_root"), json_field<&R::time>("time"),
                 json_field<&R::bits>("bits"), json_field<&R::nonce>("nonce"))
ORV_CHAIN_RECORD(OutPoint, json_field<&R::txid>("txid"), json_field<&R::vout>("vout"))
ORV_CHAIN_RECORD(TxIn, json_field<&R::previous_output>("previous_output"),
                 json_field<&R::signature_script>("signature_script"),
                 json_field<&R::sequence>("sequence"))
ORV_CHAIN_RECORD(TxOut, json_field<&R::value>("value"),
                 json_field<&R::script_pubkey>("script_pubkey"))
ORV_CHAIN_RECORD(Transaction, json_field<&R::version>("version"),
                 json_field<&R::inputs>("inputs"), json_field<&R::outputs>("outputs"),
                 json_field<&R::locktime>("locktime"))
ORV_CHAIN_RECORD(Block, json_field<&R::header>("header"),
                 json_field<&R::transactions>("transactions"))
ORV_CHAIN_RECORD(CoinRecord, json_field<&R::tx_out>("tx_out"), json_field<&R::height>("height"),
                 json_field<&R::is_coinbase>("is_coinbase"))
ORV_CHAIN_RECORD(PersistedUtxo, json_field<&R::outpoint>("outpoint"),
                 json_field<&R::coin>("coin"))
ORV_CHAIN_RECORD(IndexedHeader, json_field<&R::height>("height"), json_field<&R::hash>("hash"),
                 json_field<&R::header>("header"))

#undef ORV_CHAIN_RECORD

}  // namespace orv
