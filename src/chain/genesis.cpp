/*
 * Derives the first block from configuration values alone, with no clock or stored data involved.
 * The coinbase is built first, its txid then becomes the header's merkle root, and the finished
 * block is the one entry pushed into a new chain. A genesis_bits value that does not parse ends
 * both public functions with that error.
 */
#include "chain/genesis.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "chain/epochs.h"
#include "chain/transaction_rules.h"
#include "records/hashing.h"

namespace orv::chain {
namespace {

constexpr std::string_view kGenesisScriptPrefix = "ORV genesis:";

Transaction genesis_coinbase(const std::string& network_name) {
  TxIn input;
  input.previous_output = OutPoint::null();
  input.signature_script.assign(kGenesisScriptPrefix.begin(), kGenesisScriptPrefix.end());
  // The name follows the prefix with no separator or length: "mainnet" gives a script of 12 + 7 =
  // 19 bytes.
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
  // Computed before the coinbase is moved into the block, which leaves the local transaction
  // unusable.
  const Hash32 txid = compute_txid(coinbase);
  ORV_ASSIGN_OR_RETURN(const uint32_t bits,
                       config::parse_config_integer(config.consensus.genesis_bits));
  Block block;
  block.header.version = config.consensus.version;
  block.header.prev_block_hash = Hash32{};
  // With a single transaction its txid serves directly as the root.
  block.header.merkle_root = txid;
  block.header.time = config.consensus.genesis_time;
  block.header.bits = bits;
  block.header.nonce = config.consensus.genesis_nonce;
  block.transactions.push_back(std::move(coinbase));
  return block;
}

Result<ChainState> new_chain_from_genesis(const config::Config& config) {
  ChainState chain;
  chain.network = config.network.name;
  ORV_ASSIGN_OR_RETURN(Block genesis, build_genesis_block(config));
  chain.blocks->push_back(std::move(genesis));
  return chain;
}

}  // namespace orv::chain
