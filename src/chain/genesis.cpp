#include "chain/genesis.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "chain/epochs.h"
#include "chain/hashing.h"
#include "chain/transaction_rules.h"

namespace orv::chain {
namespace {

constexpr std::string_view kGenesisScriptPrefix = "ORV genesis:";

Transaction genesis_coinbase(const std::string& network_name) {
  TxIn input;
  input.previous_output = OutPoint::null();
  input.signature_script.assign(kGenesisScriptPrefix.begin(), kGenesisScriptPrefix.end());
  input.signature_script.insert(input.signature_script.end(), network_name.begin(),
                                network_name.end());
  input.sequence = 0xFFFFFFFF;
  Transaction tx;
  tx.version = 1;
  tx.inputs.push_back(std::move(input));
  tx.locktime = 0;
  return tx;
}

}  // namespace

Result<Block> build_genesis_block(const config::Config& config) {
  Transaction coinbase = genesis_coinbase(config.network.name);
  const Hash32 txid = compute_txid(coinbase);
  ORV_ASSIGN_OR_RETURN(const uint32_t bits,
                       config::parse_config_integer(config.consensus.genesis_bits));
  Block block;
  block.header.version = config.consensus.version;
  block.header.prev_block_hash = Hash32{};
  block.header.merkle_root = txid;
  block.header.time = config.consensus.genesis_time;
  block.header.bits = bits;
  block.header.nonce = config.consensus.genesis_nonce;
  block.transactions.push_back(std::move(coinbase));
  return block;
}

Result<storage::ChainState> new_chain_from_genesis(const config::Config& config) {
  storage::ChainState chain;
  chain.network = config.network.name;
  ORV_ASSIGN_OR_RETURN(Block genesis, build_genesis_block(config));
  chain.blocks->push_back(std::move(genesis));
  return chain;
}

Result<storage::ChainState> verify_network_genesis(storage::PersistedChainState persisted,
                                                   const config::Config& config) {
  if (persisted.network != config.network.name) return Error("network mismatch");
  if (persisted.blocks.empty()) return Error("empty persisted chain");
  ORV_ASSIGN_OR_RETURN(const Block genesis, build_genesis_block(config));
  if (persisted.blocks.front() != genesis) return Error("genesis mismatch");

  const std::vector<Block>& blocks = persisted.blocks;
  const size_t n = blocks.size();
  if (config.network.name == "mainnet" && n > kForkSafetyCheckpointHeight) {
    const std::string got =
        hash32_to_hex(block_header_hash(blocks[kForkSafetyCheckpointHeight].header));
    if (got != kForkSafetyCheckpointHash) {
      return Error(fmt::format("fork-safety checkpoint mismatch at #{}: expected {}, got {}",
                               kForkSafetyCheckpointHeight, kForkSafetyCheckpointHash, got));
    }
  }

  const size_t first_link =
      std::max<size_t>(n > kRecentLinksChecked ? n - kRecentLinksChecked : 0, 1);
  for (size_t i = first_link; i < n; ++i) {
    if (block_header_hash(blocks[i - 1].header) != blocks[i].header.prev_block_hash) {
      return Error(fmt::format("recent chain link mismatch at #{}", i));
    }
  }

  auto utxos = std::make_shared<UtxoSet>();
  utxos->reserve(persisted.utxos.size());
  for (PersistedUtxo& entry : persisted.utxos) {
    if (!utxos->emplace(entry.outpoint, std::move(entry.coin)).second) {
      return Error("duplicate persisted UTXO");
    }
  }

  storage::ChainState chain;
  chain.network = std::move(persisted.network);
  chain.blocks = std::make_shared<std::vector<Block>>(std::move(persisted.blocks));
  chain.utxos = std::move(utxos);
  chain.mempool = std::make_shared<std::vector<Transaction>>(std::move(persisted.mempool));
  return chain;
}

}  // namespace orv::chain
