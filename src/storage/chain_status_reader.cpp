/*
 * Answers a status request from the cheapest source that can be used. If an engine pointer exists,
 * the committed state is loaded and summarised; if that fails and "chain.json" exists, or there is
 * no pointer, the legacy path runs. There, a stored status is accepted when its recorded size and
 * modification time match "chain.json", and otherwise the file is scanned as a stream. The scan
 * keeps a count and the last header, from which the tip is derived. Stored statuses are a cache:
 * failing to read or write one does not fail the request.
 */
#include "storage/chain_status_reader.h"

#include <fmt/format.h>

#include <array>
#include <bitset>
#include <cerrno>
#include <cstdio>
#include <functional>

#include "chain/records_json_fields.h"
#include "platform/file_ops.h"
#include "records/hashing.h"
#include "storage/commit.h"
#include "storage/data_dir.h"
#include "storage/state_file.h"
#include "storage/zad_files.h"
#include "storage/zad_reader.h"
#include "util/json_reader.h"
#include "util/warning.h"

namespace orv::storage {
namespace {

constexpr size_t kScanBufferBytes = 8192;

// The closure keeps its own position and a view of the text, so the text must outlive the reader.
// Asked for 8192 bytes at a time, a 10,000-byte text gives 8192, then 1808, then 0 at its end.
JsonReader::Source text_refill(std::string_view text) {
  return [text, at = size_t{0}](char* out, size_t n) mutable -> Result<size_t> {
    const size_t take = std::min(n, text.size() - at);
    std::copy_n(text.data() + at, take, out);
    at += take;
    return take;
  };
}

// Borrows the descriptor: reading starts at its current position, and closing it stays with
// whoever opened it.
JsonReader::Source fd_refill(int fd) {
  return [fd](char* out, size_t n) -> Result<size_t> {
    return platform::file_ops().read(fd, {out, n});
  };
}

// ---- the legacy chain scan ----------------------------------------------------------------

// Blocks are read straight from the file's text, one at a time, so errors name their place
// in the file and only the current block is held.
Status scan_blocks(JsonReader& r, LegacyScanSummary& summary) {
  ORV_ASSIGN_OR_RETURN(JsonKind kind, r.peek_kind());
  if (kind != JsonKind::kArray) return r.type_mismatch("the persisted blocks array");
  ORV_TRY(r.begin_array());
  chain::Block block;
  for (;;) {
    ORV_ASSIGN_OR_RETURN(bool more, r.next_element());
    if (!more) return ok_status();
    ORV_TRY(JsonCodec<chain::Block>::read(r, block));
    // Checked before the increment, since an unsigned counter would wrap to 0 and a huge chain
    // would look empty.
    if (summary.block_count == UINT64_MAX) return r.error("block count overflow");
    ++summary.block_count;
    // Overwritten for each block, so after the last element these describe the tip. They are
    // copies because the next read reuses the block.
    summary.last_header = block.header;
    summary.last_tx_count = block.transactions.size();
  }
}

Result<LegacyScanSummary> scan_legacy_chain(JsonReader& r, const std::string& path) {
  LegacyScanSummary summary;
  // The lambda gathers every early return of the parse into one status, so the path is added to
  // the error in a single place.
  Status body = [&]() -> Status {
    ORV_ASSIGN_OR_RETURN(JsonKind kind, r.peek_kind());
    if (kind != JsonKind::kObject) return r.type_mismatch("a persisted ORV chain object");
    ORV_TRY(r.begin_object());
    std::string_view key;
    for (;;) {
      ORV_ASSIGN_OR_RETURN(bool more, r.next_member(key));
      if (!more) return ok_status();
      if (key == "network") {
        ORV_ASSIGN_OR_RETURN(std::string_view network, r.read_string());
        // Copied because the summary outlives the reader that handed out the view.
        summary.network = std::string(network);
      } else if (key == "blocks") {
        ORV_TRY(scan_blocks(r, summary));
      } else {
        // Other members are passed over without being kept. A missing "network" or "blocks" is no
        // error at this point; status_from_scan refuses such a summary.
        ORV_TRY(r.skip_value());
      }
    }
  }();
  if (!body.ok()) return Error(fmt::format("stream-scan {}", path)).caused_by(body.error());
  Status finished = r.finish();
  if (!finished.ok())
    return Error(fmt::format("finish stream-scan {}", path)).caused_by(finished.error());
  return summary;
}

Result<FastChainStatus> status_from_scan(const LegacyScanSummary& summary,
                                         const config::Config& config,
                                         const ChainFileFacts& facts) {
  if (!summary.network) return Error("chain.json missing network");
  if (*summary.network != config.network.name) {
    return Error(fmt::format("network mismatch: chain={}, config={}", *summary.network,
                             config.network.name));
  }
  // Must come before the subtractions below, where a count of 0 would wrap to the largest 64-bit
  // value.
  if (summary.block_count == 0) return Error("chain has no blocks");
  // A count of 4,294,967,296 gives height 4,294,967,295, the last that fits; one block more is
  // refused instead of being cut down by the cast.
  if (summary.block_count - 1 > UINT32_MAX) return Error("chain height exceeds u32");
  if (!summary.last_header) return Error("chain has no tip header");
  FastChainStatus s = tip_chain_status(*summary.network, static_cast<uint32_t>(summary.block_count - 1),
                                       chain::block_header_hash(*summary.last_header), *summary.last_header,
                                       summary.last_tx_count, facts);
  s.storage_engine = "legacy-chain-json";
  // The legacy format has one file, so its size serves as both the state and the journal figure.
  // Generation, revision, mempool and recent blocks keep their defaults.
  s.primary_state_bytes = facts.bytes;
  s.journal_bytes = facts.bytes;
  return s;
}

Result<FastChainStatus> stream_scan(const config::Config& config, const DataDirPaths& paths,
                                    StatusFileWrites writes) {
  const std::string path = paths.chain_json.string();
  platform::FileOps& ops = platform::file_ops();
  ORV_ASSIGN_OR_RETURN(int fd, ops.open_read(paths.chain_json, kMaxChainJsonBytes).with_context([&] {
    return fmt::format("open {}", path);
  }));
  // Taken from the open descriptor, not the path, so the facts belong to the very file being
  // scanned even if another is renamed over it meanwhile.
  Result<platform::FileInfo> opened = ops.stat(fd);
  if (!opened.ok()) {
    ops.close(fd);
    return Error(fmt::format("metadata {}", path)).caused_by(opened.error());
  }
  const ChainFileFacts facts = chain_file_facts(*opened);
  // The result is held rather than returned at once, so that the descriptor is closed after a
  // failed scan too. The inner scope also ends the reader before its descriptor goes.
  Result<LegacyScanSummary> summary = [&] {
    JsonReader reader(fd_refill(fd), kJsonNoDepthLimit, kScanBufferBytes);
    return scan_legacy_chain(reader, path);
  }();
  ops.close(fd);
  if (!summary.ok()) return std::move(summary).error();
  ORV_ASSIGN_OR_RETURN(FastChainStatus status, status_from_scan(*summary, config, facts));

  // A file replaced during the scan may have given a mixed answer: report it, never store it.
  Result<platform::FileInfo> after = ops.stat(paths.chain_json);
  // Size and both parts of the modification time must equal those taken before the scan. A failed
  // write is ignored: the status is still returned, and a later request can scan again.
  if (writes == StatusFileWrites::kRefresh && after.ok() && chain_file_facts(*after) == facts) {
    (void)write_state_file_atomic(paths.chain_status_json,
                                  serialize_chain_status(status, JsonLayout::kPretty));
  }
  return status;
}

// Every reason to distrust the stored status, from a missing file to a parse error, gives nullopt,
// which sends the caller to the full scan.
std::optional<FastChainStatus> fresh_status_file(const config::Config& config,
                                                 const DataDirPaths& paths,
                                                 const ChainFileFacts& facts) {
  platform::FileOps& ops = platform::file_ops();
  if (!ops.stat(paths.chain_status_json).ok()) return std::nullopt;
  Result<std::string> text = ops.read_file(paths.chain_status_json, kMaxStatusFileBytes);
  if (!text.ok()) return std::nullopt;
  Result<FastChainStatus> status = read_chain_status_json(*text);
  if (!status.ok()) return std::nullopt;
  const FastChainStatus& s = *status;
  // Freshness rests on metadata alone; "chain.json" is not opened here. An equal size with a
  // modification time one nanosecond apart already counts as stale.
  if (s.schema_version != 1 || s.network != config.network.name ||
      s.chain_file_bytes != facts.bytes ||
      s.chain_file_modified_unix_secs != facts.modified_unix_secs ||
      s.chain_file_modified_subsec_nanos != facts.modified_subsec_nanos) {
    return std::nullopt;
  }
  return std::move(status).value();
}

}  // namespace

std::string_view chain_status_source_name(ChainStatusSource source) {
  switch (source) {
    case ChainStatusSource::FastChainEngine:
      return "fast-chain-engine-metadata";
    case ChainStatusSource::StatusFile:
      return "chain-status-metadata";
    case ChainStatusSource::StreamScan:
      return "bounded-memory-stream-scan";
  }
  // Reached by a value outside the enumerators. The switch has no default, so compilers that warn
  // about unhandled enumerators can point out a new source without a name.
  return "";
}

Result<LegacyScanSummary> scan_legacy_chain_fd(int fd, const std::filesystem::path& path) {
  JsonReader reader(fd_refill(fd), kJsonNoDepthLimit, kScanBufferBytes);
  return scan_legacy_chain(reader, path.string());
}

Result<LegacyScanSummary> scan_legacy_chain_text(std::string_view text) {
  JsonReader reader(text_refill(text), kJsonNoDepthLimit, kScanBufferBytes);
  return scan_legacy_chain(reader, "chain.json");
}

Result<ChainStatusReading> read_chain_status(const config::Config& config,
                                             StatusFileWrites writes) {
  const DataDirPaths paths = data_dir_paths(config.node.data_dir);
  platform::FileOps& ops = platform::file_ops();

  if (zad_pointer_exists(paths)) {
    // May settle on the previous commit when the current one cannot be used; the reading still
    // counts as the engine's, with a warning that names the recovered height and tip.
    Result<CommittedZadState> committed = load_zad_state_head_with_fallback(paths, config);
    if (committed.ok()) {
      const CommittedZadState& c = *committed;
      if (c.recovered_from_previous) {
        warn(fmt::format(
            "status-fast recovered the last valid PREVIOUS Zori Rorev Avuroz commit at #{} ({})",
            c.state.committed_height, chain::hash32_to_hex(c.state.tip_hash)));
      }
      FastChainStatus status =
          build_chain_status(paths.chain_json, c.pointer.journal_bytes, c.state, c.state_bytes);
      // The write result is dropped on purpose of the cache: the status in hand is complete
      // whether or not the file could be replaced.
      if (writes == StatusFileWrites::kRefresh)
        (void)write_chain_status(paths.chain_status_json, status);
      return ChainStatusReading{std::move(status), ChainStatusSource::FastChainEngine,
                                zad_commit_summary(c.pointer)};
    }
    // Without a legacy file there is nothing to fall back on, so the caller gets the engine's own
    // error instead of the less telling "not found" text below.
    if (!ops.stat(paths.chain_json).ok()) return std::move(committed).error();
    warn("Zori Rorev Avuroz status unavailable; falling back to legacy bounded scan: " +
         committed.error().full_text());
  }

  if (!ops.stat(paths.chain_json).ok()) {
    return Error(fmt::format("chain state not found under {}", paths.data_dir.string()));
  }
  Result<platform::FileInfo> info = ops.stat(paths.chain_json);
  if (!info.ok()) {
    return Error(fmt::format("metadata {}", paths.chain_json.string())).caused_by(info.error());
  }
  // A stored status is used under kNever as well; that setting stops writes, not reads.
  if (std::optional<FastChainStatus> fresh =
          fresh_status_file(config, paths, chain_file_facts(*info))) {
    return ChainStatusReading{std::move(*fresh), ChainStatusSource::StatusFile, std::nullopt};
  }
  ORV_ASSIGN_OR_RETURN(FastChainStatus scanned, stream_scan(config, paths, writes));
  return ChainStatusReading{std::move(scanned), ChainStatusSource::StreamScan, std::nullopt};
}

}  // namespace orv::storage
