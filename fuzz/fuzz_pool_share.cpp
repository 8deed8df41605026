// The pool share decoder over arbitrary signature script bytes. A decoded share must come
// from a share-shaped transaction whose script is framed as "POOLSHARE1|" with eight pieces;
// its canonical text must decode to the same share with the same key; an added trailing "|"
// or an output must stop it decoding; and recording it in a share index must keep the
// index's first-pool rule; the work hash of the share's values is the same on the producer's
// fast path; and the same bytes read as a coinbase script name a pool only when they carry
// "POOLBLOCK1|" and that pool's 64 digits.

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "chain/transaction_rules.h"
#include "protocols/pools/pool_context.h"
#include "protocols/pools/pool_block.h"
#include "protocols/pools/pool_share.h"
#include "records/hashing.h"
#include "records/markers.h"

namespace {

using namespace orv;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

chain::Transaction share_shaped(std::vector<uint8_t> script) {
  chain::Transaction tx;
  tx.version = chain::kPoolShareTxVersion;
  tx.inputs.push_back(chain::TxIn{chain::OutPoint::null(), std::move(script), 0xFFFFFFFF});
  return tx;
}

std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// The pool a coinbase script names is written after the first "POOLBLOCK1|" in it.
void check_coinbase_reader(const std::vector<uint8_t>& script) {
  chain::Transaction coinbase;
  coinbase.version = 1;
  coinbase.inputs.push_back(chain::TxIn{chain::OutPoint::null(), script, 0xFFFFFFFF});
  const std::vector<chain::Transaction> txs = {coinbase};
  const std::optional<chain::Hash32> id = protocols::coinbase_pool_block_id(txs);
  if (!id) return;
  const std::string tag = "POOLBLOCK1|";
  const auto at = std::search(script.begin(), script.end(), tag.begin(), tag.end());
  check(at != script.end());
  std::string rest(at + static_cast<std::ptrdiff_t>(tag.size()), script.end());
  for (char& c : rest) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  check(rest.find(chain::hash32_to_hex(*id)) != std::string::npos);
  // The writer's form reads back to the same pool.
  const std::vector<chain::Transaction> written = {chain::Transaction{
      1, {chain::TxIn{chain::OutPoint::null(), protocols::pool_block_coinbase_script(1, 2, *id), 0xFFFFFFFF}}, {}, 0}};
  check(protocols::coinbase_pool_block_id(written) == id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> script(data, data + size);
  check_coinbase_reader(script);
  chain::Transaction tx = share_shaped(script);
  const std::optional<protocols::PoolShare> share = protocols::decode_pool_share_marker(tx);

  // A share with an output is an ordinary transaction, never a share.
  chain::Transaction with_output = tx;
  with_output.outputs.push_back(chain::TxOut{0, {0x51}});
  check(!protocols::decode_pool_share_marker(with_output));

  if (!share) return 0;
  const std::string tag = "POOLSHARE1|";
  check(size >= tag.size() && std::equal(tag.begin(), tag.end(), data));
  check(protocols::is_valid_utf8(script));

  // A trailing "|" makes a ninth piece.
  std::vector<uint8_t> trailing = script;
  trailing.push_back('|');
  check(!protocols::decode_pool_share_marker(share_shaped(trailing)));

  // The canonical text of the decoded fields is the same share under the same key.
  const std::string canonical = fmt::format(
      "POOLSHARE1|{}|{}|{}|{}|{}|{}|{}", chain::hash32_to_hex(share->pool_id), share->miner_address,
      share->parent_height, chain::hash32_to_hex(share->parent_hash), share->nonce,
      share->public_key_hex, share->signature_hex);
  const std::optional<protocols::PoolShare> again =
      protocols::decode_pool_share_marker(share_shaped(bytes_of(canonical)));
  check(again && *again == *share);
  check(protocols::pool_share_key(*again) == protocols::pool_share_key(*share));

  // The producer's fast path hashes the same message.
  const protocols::ShareWorkHasher hasher(share->pool_id, share->miner_address,
                                          share->parent_height, share->parent_hash);
  check(hasher.hash(share->nonce) ==
        protocols::pool_share_work_hash(share->pool_id, share->miner_address,
                                        share->parent_height, share->parent_hash, share->nonce));

  // The first pool recorded for a miner stays; both pools list the miner.
  protocols::PoolShareIndex index = protocols::new_pool_share_index();
  protocols::index_pool_share(index, *share);
  protocols::PoolShare other = *share;
  other.pool_id[0] ^= 0xFF;
  protocols::index_pool_share(index, other);
  check(index.miner_pools.at(share->miner_address) == share->pool_id);
  check(index.pool_miners.at(share->pool_id).count(share->miner_address) == 1);
  check(index.pool_miners.at(other.pool_id).count(share->miner_address) == 1);
  return 0;
}
