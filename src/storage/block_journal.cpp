#include "storage/block_journal.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "chain/epochs.h"
#include "chain/genesis.h"
#include "chain/records_json.h"
#include "records/hashing.h"
#include "storage/storage_counters.h"

namespace orv::storage {
namespace {

constexpr size_t kReadBufferBytes = 8 * 1024;
// No block line is shorter than this (the smallest header alone takes more), so the up-front
// reservation follows the journal's real size, not a count the pointer merely claims.
constexpr uint64_t kMinBlockLineBytes = 128;

// Checks one line and appends its block; `prev_hash` carries the last block's header hash.
class JournalChecker {
 public:
  JournalChecker(const config::Config& config, chain::Block genesis, size_t reserve)
      : config_(config), mainnet_(config.network.name == "mainnet"), genesis_(std::move(genesis)) {
    blocks_.reserve(reserve);
  }

  Status add_line(std::string_view line) {
    storage_counters().process_bytes_read.fetch_add(line.size(), std::memory_order_relaxed);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) return Error("empty Zori Rorev Avuroz block journal record");

    const size_t i = blocks_.size();
    auto parsed = chain::record_from_json_text<chain::Block>(line);
    if (!parsed.ok()) {
      return std::move(parsed).error().context(fmt::format("parse block journal record #{}", i));
    }
    chain::Block block = std::move(parsed).value();

    const uint32_t expected = expected_version(i);
    if (block.header.version != expected) {
      return Error(
          fmt::format("Zori Rorev Avuroz block version mismatch at #{}: expected {}, got {}", i,
                      expected, block.header.version));
    }
    if (i == 0) {
      if (block != genesis_) return Error("Zori Rorev Avuroz genesis mismatch");
    } else if (block.header.prev_block_hash != prev_hash_) {
      return Error(fmt::format("Zori Rorev Avuroz hash-link mismatch at #{}", i));
    }
    prev_hash_ = chain::block_header_hash(block.header);
    if (mainnet_ && i == chain::kForkSafetyCheckpointHeight) checkpoint_hash_ = prev_hash_;
    blocks_.push_back(std::move(block));
    return {};
  }

  Result<std::vector<chain::Block>> finish(const FastStoragePointer& pointer,
                                           const FastStorageState& state) {
    const uint64_t expected_count = uint64_t{pointer.committed_height} + 1;
    if (blocks_.size() != expected_count) {
      return Error(fmt::format("Zori Rorev Avuroz block count mismatch: expected {}, got {}",
                               expected_count, blocks_.size()));
    }
    if (prev_hash_ != pointer.tip_hash || prev_hash_ != state.tip_hash) {
      return Error("Zori Rorev Avuroz tip hash mismatch");
    }
    if (blocks_.back().header != pointer.tip_header) {
      return Error("Zori Rorev Avuroz tip header mismatch");
    }
    if (mainnet_ && blocks_.size() > chain::kForkSafetyCheckpointHeight &&
        chain::hash32_to_hex(checkpoint_hash_) != chain::kForkSafetyCheckpointHash) {
      return Error("Zori Rorev Avuroz fork-safety checkpoint mismatch");
    }
    return std::move(blocks_);
  }

 private:
  uint32_t expected_version(size_t height) const {
    if (mainnet_ && height >= chain::kProtocolEpoch3Height) return 3;
    if (mainnet_ && height >= chain::kProtocolEpoch2Height) return 2;
    return config_.consensus.version;
  }

  const config::Config& config_;
  const bool mainnet_;
  const chain::Block genesis_;
  std::vector<chain::Block> blocks_;
  chain::Hash32 prev_hash_{};
  chain::Hash32 checkpoint_hash_{};
};

}  // namespace

Result<std::vector<chain::Block>> deserialize_block_journal(const config::Config& config,
                                                            const FastStoragePointer& pointer,
                                                            const FastStorageState& state,
                                                            platform::FileHandle file) {
  ORV_ASSIGN_OR_RETURN(const platform::FileInfo info, file.stat());
  const uint64_t limit = pointer.journal_bytes;
  if (info.size < limit) {
    return Error(fmt::format("Zori Rorev Avuroz journal is shorter than committed prefix: {} < {}",
                             info.size, limit));
  }

  const uint64_t reserve =
      std::min<uint64_t>(uint64_t{pointer.committed_height} + 1, limit / kMinBlockLineBytes + 1);
  ORV_ASSIGN_OR_RETURN(chain::Block genesis, chain::build_genesis_block(config));
  JournalChecker checker(config, std::move(genesis), static_cast<size_t>(reserve));

  char buffer[kReadBufferBytes];
  std::string line;
  uint64_t consumed = 0;
  while (consumed < limit) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, limit - consumed));
    ORV_ASSIGN_OR_RETURN(const size_t got, file.read({buffer, want}));
    // The metadata promised at least `limit` bytes; a file cut short meanwhile is short.
    if (got == 0) {
      return Error(fmt::format(
          "Zori Rorev Avuroz journal is shorter than committed prefix: {} < {}", consumed, limit));
    }
    consumed += got;
    std::string_view chunk(buffer, got);
    while (!chunk.empty()) {
      const size_t lf = chunk.find('\n');
      if (lf == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      if (line.empty()) {
        ORV_TRY(checker.add_line(chunk.substr(0, lf + 1)));
      } else {
        line.append(chunk.substr(0, lf + 1));
        ORV_TRY(checker.add_line(line));
        line.clear();
      }
      chunk.remove_prefix(lf + 1);
    }
  }
  // The committed prefix may end without its final LF.
  if (!line.empty()) ORV_TRY(checker.add_line(line));
  return checker.finish(pointer, state);
}

}  // namespace orv::storage
