#pragma once
// Consensus values that depend only on the network and the height: the protocol epoch and
// its block version, the block subsidy and the mainnet fork-safety checkpoint.

#include <cstdint>
#include <string>
#include <string_view>

#include "records/records.h"
#include "util/result.h"

namespace orv::config {
struct Config;
}

namespace orv::chain {

// HF120: mainnet blocks from here carry version 2.
inline constexpr uint32_t kProtocolEpoch2Height = 24000;
// HF133: mainnet blocks from here carry version 3 (ASERT and the median-time rule start too).
inline constexpr uint32_t kProtocolEpoch3Height = 100000;

inline constexpr uint32_t kForkSafetyCheckpointHeight = 10367;
// Deployment setting: the hash of mainnet block 10367 on the canonical branch, in digest
// order. Replace it with the real block's hash when the canonical chain is fixed.
inline constexpr std::string_view kForkSafetyCheckpointHash =
    "a156f5fbe186e43bc3776788d77531433e0f89400ccfd98d13469c25f8de4e37";

// The hash block 10367 of the main network must have: kForkSafetyCheckpointHash, unless the
// process environment names another (a synthetic main-network chain under test).
std::string fork_safety_checkpoint_hash();

// Succeeds at once except on "mainnet" at the checkpoint height, where the hash must match.
Status check_fork_safety_checkpoint(std::string_view network, uint32_t height,
                                    const Hash32& block_hash);

// "Protocol Epoch 1", "Protocol Epoch 2" or "Protocol Epoch 3".
std::string_view protocol_epoch_name(std::string_view network, uint32_t height);

// Header version required at `height`: 2 and 3 in the mainnet epochs, else consensus.version.
uint32_t expected_block_version(const config::Config& config, uint32_t height);

// Subsidy in atoms: none for genesis, then initial_subsidy_atoms halved every
// subsidy_halving_interval blocks, block 1 being the first rewarded one.
uint64_t block_subsidy(const config::Config& config, uint32_t height);

}  // namespace orv::chain
