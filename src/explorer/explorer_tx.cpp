/*
 * Turns a transaction into the JSON view that the explorer's answers embed, and looks one up by
 * txid. transaction_view_json first describes the outputs and sums them, then derives the fee from
 * the outputs the index knows for the inputs, then writes one row per input. explorer_transaction
 * searches the confirmed transactions through the index and falls back to the mempool, wrapping
 * the same view in either case. Data that can't be resolved shows as null and doesn't fail the
 * view.
 */
#include "explorer/explorer_tx.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "explorer/explorer_outputs.h"
#include "explorer/explorer_views.h"
#include "protocols/pools/pool_share.h"
#include "records/address.h"
#include "records/amount.h"
#include "records/hashing.h"
#include "util/text.h"

namespace orv::explorer {

using nlohmann::json;

namespace {

json pool_share_json(const std::optional<protocols::PoolShare>& share) {
  if (!share) return nullptr;
  return json{{"miner_address", share->miner_address},
              {"nonce", share->nonce},
              {"parent_hash", chain::hash32_to_hex(share->parent_hash)},
              {"parent_height", share->parent_height},
              {"pool_id", chain::hash32_to_hex(share->pool_id)}};
}

// A pool share also has a single null input, so its version has to be ruled out here or it would
// pass for a coinbase.
bool is_coinbase_shape(const chain::Transaction& tx) {
  return tx.version != chain::kPoolShareTxVersion && tx.inputs.size() == 1 &&
         tx.inputs.front().previous_output.is_null();
}

// Stricter than the version alone: a share has one null input and no outputs at all.
bool is_pool_share_shape(const chain::Transaction& tx) {
  return tx.version == chain::kPoolShareTxVersion && tx.inputs.size() == 1 &&
         tx.inputs.front().previous_output.is_null() && tx.outputs.empty();
}

// Writes one of three row forms. Share and coinbase rows leave out the prev_ members altogether,
// while an ordinary row has them all, with null for what the index doesn't know.
json input_row(const config::Config& config, const ExplorerIndex& index, const chain::TxIn& input,
               size_t vin, bool pool_share_form, const json& share) {
  json row{{"sequence", input.sequence},
           {"signature_script_hex", hex_encode(input.signature_script)},
           {"vin", vin}};
  const chain::OutPoint& prev = input.previous_output;
  // Must come before the null test below, since a share's input is null too and would be marked as
  // a coinbase. The share itself may still be null when its marker didn't decode.
  if (pool_share_form) {
    row["coinbase"] = false;
    row["pool_share"] = share;
    return row;
  }
  if (prev.is_null()) {
    row["coinbase"] = true;
    return row;
  }
  row["coinbase"] = false;
  row["prev_txid"] = chain::hash32_to_hex(prev.txid);
  row["prev_vout"] = prev.vout;
  row["previous_output"] = outpoint_text(prev.txid, prev.vout);
  // The address and the value are resolved separately: an output found without a key hash has a
  // value but a null address.
  const IndexedOutput* found = index.output(OutKey{prev.txid, prev.vout});
  row["prev_address"] =
      found && found->key_hash ? json(address_text(config, *found->key_hash)) : json(nullptr);
  row["prev_value_atoms"] = found ? json(found->value) : json(nullptr);
  row["prev_value_orv"] = found ? json(orv_amount_text(found->value)) : json(nullptr);
  return row;
}

}  // namespace

json transaction_view_json(const config::Config& config, const std::vector<chain::Block>& blocks,
                           const ExplorerIndex& index, const chain::Transaction& tx,
                           std::optional<uint32_t> height) {
  const chain::Hash32 txid = chain::compute_txid(tx);
  json outputs = json::array();
  uint64_t output_sum = 0;
  for (size_t j = 0; j < tx.outputs.size(); ++j) {
    outputs.push_back(describe_transaction_outputs_json(config, txid, index, j, tx.outputs[j]));
    output_sum = saturating_add(output_sum, tx.outputs[j].value);
  }

  const bool coinbase = is_coinbase_shape(tx);
  // Stays empty, and is shown as null, for a coinbase and whenever an input can't be resolved.
  std::optional<uint64_t> fee;
  if (!coinbase) {
    uint64_t input_sum = 0;
    bool all_found = true;
    for (const chain::TxIn& input : tx.inputs) {
      const chain::OutPoint& prev = input.previous_output;
      const IndexedOutput* found = prev.is_null() ? nullptr : index.output(OutKey{prev.txid, prev.vout});
      // One unknown input voids the fee, since a partial sum would understate it. Inputs of 70 and
      // 50 with outputs of 110 give a fee of 10; if the 50 is unknown, the fee is null. A null
      // input, as in a pool share, counts as unknown.
      if (!found) {
        all_found = false;
        break;
      }
      input_sum = saturating_add(input_sum, found->value);
    }
    // Outputs worth more than the inputs give 0, because the unsigned difference would wrap to a
    // huge fee.
    if (all_found) fee = input_sum > output_sum ? input_sum - output_sum : 0;
  }

  // Decoded once and used twice: as the transaction's own pool_share member and in the input row
  // of a share.
  const json share = pool_share_json(protocols::decode_pool_share_marker(tx));
  const bool share_form = is_pool_share_shape(tx);
  json inputs = json::array();
  for (size_t i = 0; i < tx.inputs.size(); ++i)
    inputs.push_back(input_row(config, index, tx.inputs[i], i, share_form, share));

  return json{
      {"coinbase", coinbase},
      {"confirmations", height ? json(confirmations_at(blocks.size(), *height)) : json(nullptr)},
      {"fee_atoms", fee ? json(*fee) : json(nullptr)},
      {"fee_orv", fee ? json(orv_amount_text(*fee)) : json(nullptr)},
      {"height", height ? json(*height) : json(nullptr)},
      {"input_count", tx.inputs.size()},
      {"inputs", std::move(inputs)},
      {"locktime", tx.locktime},
      {"output_count", tx.outputs.size()},
      {"output_sum_atoms", output_sum},
      {"output_sum_orv", orv_amount_text(output_sum)},
      {"outputs", std::move(outputs)},
      {"pool_share", share},
      {"raw_hex", hex_encode(chain::serialize_transaction_canonical(tx))},
      {"txid", chain::hash32_to_hex(txid)},
      {"version", tx.version},
  };
}

Result<json> explorer_transaction(const config::Config& config, const ExplorerChainView& view,
                                  const std::string& txid) {
  const std::vector<chain::Block>& blocks = *view.chain->blocks;
  // Only the shown form of a txid can match: exact bytes, no trimming, no case folding.
  if (is_hash_text(txid)) {
    // Dereferenced without a test, which relies on is_hash_text having passed the text just above.
    const chain::Hash32 wanted = *chain::parse_hash32_hex(txid);
    // Confirmed transactions are tried first, so a txid present in both a block and the mempool is
    // reported as confirmed.
    auto place = view.index->find_transaction(wanted);
    // The bounds only keep an index of another chain from reading past this one's lists.
    if (place && place->height < blocks.size() &&
        place->position < blocks[place->height].transactions.size()) {
      const chain::Block& block = blocks[place->height];
      return json{{"block_hash", chain::hash32_to_hex(chain::block_header_hash(block.header))},
                  {"confirmations", confirmations_at(blocks.size(), place->height)},
                  {"height", place->height},
                  {"network", config.network.name},
                  {"status", "confirmed"},
                  {"tx", transaction_view_json(config, blocks, *view.index,
                                               block.transactions[place->position], place->height)}};
    }
    // Nothing is looked up by txid here: each mempool transaction is hashed in turn until one
    // matches, so a miss costs a pass over the whole mempool.
    for (const chain::Transaction& tx : *view.chain->mempool) {
      if (chain::compute_txid(tx) != wanted) continue;
      // Has no block_hash or height member. Confirmations are 0 at this level but null inside the
      // embedded view, which was given no height.
      return json{{"confirmations", 0},
                  {"network", config.network.name},
                  {"status", "mempool"},
                  {"tx", transaction_view_json(config, blocks, *view.index, tx, std::nullopt)}};
    }
  }
  // Malformed text and an unknown txid end in the same error.
  return Error("transaction not found");
}

}  // namespace orv::explorer
