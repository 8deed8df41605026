/*
 * Answers height-dependent consensus questions from the network name, the height and the
 * configuration. Epoch names and block versions test the highest activation height first, and a
 * network other than mainnet falls through to the last return. The checkpoint hash is read from
 * the environment at each call, so the check and its error message use the value current at that
 * moment.
 */
#include "chain/epochs.h"

#include <fmt/format.h>

#include "config/config.h"
#include "util/environment.h"
#include "util/text.h"

namespace orv::chain {

namespace {

bool is_mainnet(std::string_view network) { return network == "mainnet"; }

}  // namespace

std::string fork_safety_checkpoint_hash() {
  const std::shared_ptr<const Environment> env = environment();
  if (!env->fork_safety_checkpoint_hash.empty()) return env->fork_safety_checkpoint_hash;
  return std::string(kForkSafetyCheckpointHash);
}

Status check_fork_safety_checkpoint(std::string_view network, uint32_t height,
                                    const Hash32& block_hash) {
  if (!is_mainnet(network) || height != kForkSafetyCheckpointHeight) return {};
  // The comparison is on text, so an override has to use the byte order and letter case that
  // hex_encode writes.
  const std::string got = hex_encode(block_hash.data(), block_hash.size());
  const std::string expected = fork_safety_checkpoint_hash();
  if (got == expected) return {};
  return Error(fmt::format(
      "fork-safety checkpoint mismatch at #{}: expected {}, got {}. Stop mining and "
      "resync/repair from the canonical branch.",
      height, expected, got));
}

std::string_view protocol_epoch_name(std::string_view network, uint32_t height) {
  if (is_mainnet(network)) {
    if (height >= kProtocolEpoch3Height) return "Protocol Epoch 3";
    if (height >= kProtocolEpoch2Height) return "Protocol Epoch 2";
  }
  return "Protocol Epoch 1";
}

uint32_t expected_block_version(const config::Config& config, uint32_t height) {
  if (is_mainnet(config.network.name)) {
    if (height >= kProtocolEpoch3Height) return 3;
    if (height >= kProtocolEpoch2Height) return 2;
  }
  return config.consensus.version;
}

uint64_t block_subsidy(const config::Config& config, uint32_t height) {
  const uint64_t interval = config.consensus.subsidy_halving_interval;
  // Validation refuses a zero interval; paying nothing is the side that cannot mint coins.
  if (height == 0 || interval == 0) return 0;
  // Subtracting one gives block 1 a full first interval: with an interval of 100, blocks 1 to 100
  // have 0 halvings and block 101 has 1. Height 0 has returned already, so this cannot wrap.
  const uint64_t halvings = (uint64_t{height} - 1) / interval;
  // Shifting a 64-bit integer by 64 or more is undefined, so later halvings pay zero explicitly.
  return halvings < 64 ? config.consensus.initial_subsidy_atoms >> halvings : 0;
}

}  // namespace orv::chain
