#pragma once
// Official snapshot files made at test time from chains the chain builder mines: tip records,
// tails and full snapshots in the published formats, on a testnet-named configuration with
// the builder's easy rules.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chain/chain_state.h"
#include "config/config.h"
#include "records/records.h"
#include "support/chain_builder.h"

namespace orv::test {

// A fresh directory removed with the object.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// regtest_test_config() named `network` (official files exist for "testnet" and "mainnet").
config::Config official_test_config(std::string_view network = "testnet");

struct TipFields {
  std::string network = "testnet";
  uint32_t height = 0;
  std::string tip_hash;
  std::optional<std::string> chain_sha256;
  std::optional<uint64_t> published_at_unix;
};
std::string tip_json(const TipFields& tip);

// The tip record describing `blocks` (height and tip hash), published now on the system clock,
// with the digest of `snapshot` when given.
TipFields tip_of(std::string_view network, const std::vector<chain::Block>& blocks,
                 const std::string* snapshot = nullptr);

// A tail of blocks[from..] of `blocks`.
std::string tail_json(std::string_view network, const std::vector<chain::Block>& blocks,
                      size_t from);
// The same with every member given.
std::string tail_json_raw(std::string_view network, uint32_t start_height, uint32_t tip_height,
                          std::string_view tip_hash, const std::vector<chain::Block>& blocks);

// The full snapshot of the builder's chain.
std::string snapshot_json(std::string_view network, const ChainBuilder& builder);

// Lowercase hex SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);
// Lowercase hex header hash of the last block.
std::string tip_hex(const std::vector<chain::Block>& blocks);

}  // namespace orv::test
