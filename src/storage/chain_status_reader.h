#pragma once
// The quick status of a data directory's committed chain, without loading the chain: from
// the engine's committed state, else a still-fresh "chain-status.json", else one bounded
// pass over the legacy "chain.json".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "storage/chain_status.h"
#include "storage/opened_chain.h"
#include "util/result.h"

namespace orv::storage {

enum class ChainStatusSource { FastChainEngine, StatusFile, StreamScan };

// "fast-chain-engine-metadata", "chain-status-metadata", "bounded-memory-stream-scan".
std::string_view chain_status_source_name(ChainStatusSource source);

struct ChainStatusReading {
  FastChainStatus status;
  ChainStatusSource source = ChainStatusSource::FastChainEngine;
  // The engine commit the status was computed from; nothing for the other sources.
  std::optional<ZadCommitSummary> commit;
};

// Whether a reading brings "chain-status.json" up to date. A server that only reads leaves
// that to the processes that commit.
enum class StatusFileWrites { kRefresh, kNever };

// Tries the three sources in order; prints at most one warning line on standard error.
// Takes no lock; with kRefresh rewrites "chain-status.json" from the engine, or after an
// undisturbed scan. The engine's coins are dropped as they are read: the status needs none.
Result<ChainStatusReading> read_chain_status(const config::Config& config,
                                             StatusFileWrites writes = StatusFileWrites::kRefresh);

// Summary of a legacy chain file read in chunks, holding at most one block at a time.
struct LegacyScanSummary {
  std::optional<std::string> network;
  uint64_t block_count = 0;
  std::optional<chain::BlockHeader> last_header;
  uint64_t last_tx_count = 0;
};

// Scans the open file `fd` (named `path` in errors) from its current position.
Result<LegacyScanSummary> scan_legacy_chain_fd(int fd, const std::filesystem::path& path);
// The same over an in-memory text, for the fuzzer.
Result<LegacyScanSummary> scan_legacy_chain_text(std::string_view text);

}  // namespace orv::storage
