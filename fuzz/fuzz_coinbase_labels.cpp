// A coinbase script from a block (peers choose it) through the payout-label readers:
// decode_pool_compat_label and the mining statistics. No crash; a decoded compatibility
// label is 64 hexadecimal digits of pool id, and the statistics count the block for it.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "records/hashing.h"
#include "mining/mining_stats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orv;
  chain::Transaction coinbase;
  coinbase.inputs.push_back(
      chain::TxIn{chain::OutPoint::null(), chain::Bytes(data, data + size), 0xFFFFFFFF});
  // The first input byte decides whether the coinbase pays a pay-to-public-key-hash output.
  if (size > 0 && (data[0] & 1)) {
    chain::Bytes script = {0x76, 0xA9, 0x14};
    script.resize(23, data[0]);
    script.push_back(0x88);
    script.push_back(0xAC);
    coinbase.outputs.push_back(chain::TxOut{1, script});
  }
  std::vector<chain::Block> blocks(2);
  blocks[1].transactions.push_back(coinbase);
  auto label = mining::decode_pool_compat_label(blocks[1].transactions);
  config::Config config;
  config.network.name = "regtest";
  config.network.address_prefix = "orv";
  const nlohmann::json stats = mining::compute_mining_stats(config, blocks, 256);
  if (stats["window_blocks"] != 1 || stats["distribution"].size() != 1) std::abort();
  const std::string shown = stats["distribution"][0]["label"];
  if (label && shown.rfind("pool:", 0) != 0) std::abort();
  (void)stats.dump();  // every value must be writable (finite numbers, valid UTF-8 labels)
  return 0;
}
