/*
 * Builds wallets and chain states in memory, so that a test can state exactly which coins exist
 * and who owns them. Keys become wallet entries, and a snapshot object owns the chain state that
 * its methods fill. Nothing is validated on the way in, which lets tests set up odd states such as
 * a coin above the tip.
 */
#pragma once
// Wallet keys made from the fixed test keys (plain secrets) and hand-made chain snapshots
// for coin selection and signing tests.

#include <string>
#include <vector>

#include "records/address.h"
#include "records/hashing.h"
#include "chain/script.h"
#include "chain/chain_state.h"
#include "support/chain_builder.h"
#include "util/text.h"
#include "wallet/wallet_file.h"

namespace orv::wallet::testing {

// The prefix changes only the address text; the key pair stays the same, so a test can make an
// entry that belongs to another network.
inline WalletKey wallet_key_for(const test::TestKey& key, const std::string& prefix = "orv") {
  WalletKey out;
  out.address = chain::address_to_string(key.address(prefix));
  out.public_key_hex = hex_encode(key.public_key.data(), key.public_key.size());
  out.secret_key_hex = hex_encode(key.secret.data(), key.secret.size());
  out.label = "test";
  return out;
}

// The pointers must not be null and are read only during the call. The default index is stored
// unchecked, so it may be absent or past the last key.
inline WalletFile wallet_of(const std::vector<const test::TestKey*>& keys,
                            std::optional<uint64_t> default_index = 0) {
  WalletFile wallet;
  wallet.network = "regtest";
  for (const test::TestKey* key : keys) wallet.keys.push_back(wallet_key_for(*key));
  wallet.default_index = default_index;
  return wallet;
}

// A snapshot whose tip is at `tip_height` (blocks are placeholders) and whose UTXO set the
// test fills with add_coin.
class Snapshot {
 public:
  explicit Snapshot(uint32_t tip_height = 0, bool empty = false) {
    chain_.network = "regtest";
    // Heights start at 0, so a tip at 50 needs 51 blocks. Widening before adding 1 keeps the
    // largest height from wrapping to 0. An empty chain has no blocks at all, unlike a tip at 0.
    if (!empty) chain_.mutable_blocks().resize(size_t{tip_height} + 1);
  }
  chain::OutPoint add_coin(const test::TestKey& owner, uint64_t value, uint32_t height = 0,
                           bool coinbase = false) {
    return add_script_coin(owner.p2pkh(), value, height, coinbase);
  }
  chain::OutPoint add_script_coin(chain::Bytes script, uint64_t value, uint32_t height = 0,
                                  bool coinbase = false) {
    chain::OutPoint op;
    // Takes the two low bytes of the counter before it is advanced. Beyond 65536 coins these bytes
    // repeat, but the output index holds the full counter and keeps each outpoint distinct.
    op.txid[0] = static_cast<uint8_t>(next_);
    op.txid[1] = static_cast<uint8_t>(next_ >> 8);
    // Keeps the id from being all zero, even for the first coin, whose counter bytes are both 0.
    op.txid[31] = 0xC0;
    op.vout = next_++;
    chain_.mutable_utxos()[op] = chain::CoinRecord{chain::TxOut{value, std::move(script)}, height,
                                                   coinbase};
    return op;
  }
  // Only the input matters here, so the transaction has no outputs or signature. The coin stays in
  // the UTXO set, and code under test must consult the mempool to see that it is taken.
  void spend_in_mempool(const chain::OutPoint& op) {
    chain::Transaction tx;
    tx.version = 1;
    tx.inputs.push_back(chain::TxIn{op, {}, 0xFFFFFFFF});
    chain_.mutable_mempool().push_back(tx);
  }
  // The reference is valid only as long as the snapshot lives.
  chain::ChainState& chain() { return chain_; }

 private:
  chain::ChainState chain_;
  uint32_t next_ = 0;
};

}  // namespace orv::wallet::testing
