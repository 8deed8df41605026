#pragma once
// What the storage benchmarks share: a scratch directory and synthetic coins.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "chain/chain_state.h"
#include "chain/transaction_rules.h"
#include "config/config.h"
#include "support/chain_builder.h"

namespace orv::bench {

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orv-bench-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Commits do not replay, so synthetic coins (one per distinct txid) stand for a real UTXO set
// of that size.
inline void add_synthetic_utxos(chain::UtxoSet& utxos, size_t count) {
  utxos.reserve(utxos.size() + count);
  for (size_t i = 0; i < count; ++i) {
    chain::OutPoint outpoint;
    for (size_t b = 0; b < 8; ++b) outpoint.txid[b] = static_cast<uint8_t>(i >> (8 * b));
    outpoint.txid[31] = 0x5A;
    chain::CoinRecord coin;
    coin.tx_out.value = 5000 + i;
    coin.tx_out.script_pubkey = {0x76, 0xA9, 0x14, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10,
                                 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 0x88, 0xAC};
    coin.height = 1;
    utxos.emplace(outpoint, coin);
  }
}

// A regtest chain of genesis and `blocks` empty blocks, with `coins` synthetic coins besides
// its own.
inline chain::ChainState chain_with_synthetic_utxos(const config::Config& config, size_t blocks,
                                                    size_t coins) {
  test::ChainBuilder builder(config);
  (void)builder.mine_empty_blocks(blocks, test::fixed_key(1));
  chain::ChainState chain;
  chain.network = config.network.name;
  chain.blocks = std::make_shared<std::vector<chain::Block>>(builder.blocks());
  chain.utxos = std::make_shared<chain::UtxoSet>(builder.utxos());
  add_synthetic_utxos(*chain.utxos, coins);
  return chain;
}

}  // namespace orv::bench
