#pragma once
// The fields of the RPC server's mining jobs that the miner relies on, checked one by one.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.h"

namespace orv::rpc_miner {

inline constexpr size_t kHeaderPrefixBytes = 76;
inline constexpr size_t kTargetBytes = 32;

struct MiningTemplate {
  std::string job_id;
  std::string mode = "unknown";
  std::string payout_label;
  // The 80-byte header without its nonce, which follows least significant byte first.
  std::array<uint8_t, kHeaderPrefixBytes> header_prefix{};
  // Big-endian; a hash meets it when its reversed digest is not above it.
  std::array<uint8_t, kTargetBytes> target{};
  // The low 32 bits of the job's height.
  uint32_t height = 0;
  uint64_t expires_at_unix = 0;
};

// The first missing or malformed field ends the reading with its error.
Result<MiningTemplate> read_mining_template(const nlohmann::json& job);

// The jobs of a template-batch answer: its "templates" array, or the answer itself as one
// job (a server asked for one job answers with the bare job). Never empty.
Result<std::vector<MiningTemplate>> templates_from_answer(const nlohmann::json& answer);

}  // namespace orv::rpc_miner
