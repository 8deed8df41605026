#pragma once
// The one write path of the chain: a candidate is checked against the committed chain under
// the storage mutex and the writer lock, then appended to the current generation's journal
// or written as a new generation, and finally shared with the process.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "chain/chain_state.h"
#include "config/config.h"
#include "records/records.h"
#include "storage/data_dir.h"
#include "storage/fast_storage_records.h"
#include "storage/open_engine.h"
#include "util/result.h"

namespace orv::storage {

// Commits `chain` for the configured data directory (creating the engine, or migrating a
// legacy "chain.json", when there is none), then publishes it and schedules maintenance.
Status save_chain(const config::Config& config, const chain::ChainState& chain);

// Commits a candidate against the committed chain; the caller holds the storage mutex. A
// candidate with less work, or equal work at a lower height, is refused as stale. With
// `verified_equal_work_reanchor` only a different mainnet tip of equal height and work is taken.
Result<ZadCommitSummary> commit_chain_to_zad(const config::Config& config, const DataDirPaths& paths,
                                             const chain::ChainState& chain,
                                             bool verified_equal_work_reanchor);

// commit_chain_to_zad (never the re-anchor) that goes ahead only while the committed identity,
// read once the writer lock is held, is still `expected`: nothing, with no file touched, when
// another writer (of any process) committed since the caller read it.
Result<std::optional<ZadCommitSummary>> commit_chain_over_identity(
    const config::Config& config, const DataDirPaths& paths, const chain::ChainState& chain,
    const ZadCommitSummary& expected);

// Writes `chain` whole as a first generation (journal, state file, CURRENT.json); the caller
// holds the storage mutex. With `migrated_from_legacy` "legacy-export-status.json" records that
// "chain.json" already holds this chain. Refused when chain-v2 already holds state or journal
// files (with no pointer naming them) beyond those of its genesis block alone: they are a chain
// that must not be hidden.
Result<ZadCommitSummary> write_zad_full_generation(const std::string& network,
                                                   const DataDirPaths& paths,
                                                   const chain::ChainState& chain,
                                                   bool migrated_from_legacy);

// Stores a chain migrated from "chain.json" unless another writer created an engine meanwhile;
// then that engine is opened (with replay) and nothing is written.
Result<ZadCommitSummary> remigrate_legacy_chain(const config::Config& config,
                                                const DataDirPaths& paths, const chain::ChainState& chain);

// Writes the journal lines of `run`, the blocks a chain adopted onto `base` adds above it,
// past the journal's committed prefix while the run is still being checked, so that the
// commit of that chain finds them there instead of writing them: a catch-up waits for the
// save of its last run, and this takes the lines out of that wait. Nothing when `base` is
// not the chain committed in the configured directory, and nothing that fails is reported:
// the commit then writes them as it always did. What is written no pointer names, as the
// tail of an interrupted append: a commit of other blocks, or of none, cuts it off. An empty
// `run` lets go of the blocks kept for that comparison, once no commit is to take them.
void write_journal_ahead(const config::Config& config, const chain::ChainState& base,
                         std::span<const chain::Block> run);

// Appends `blocks` to the journal after its first `committed_bytes` bytes, cutting off the
// tail of an interrupted append first, and flushes it. Gives the new length.
Result<uint64_t> append_blocks_to_journal(const std::filesystem::path& path,
                                          uint64_t committed_bytes,
                                          std::span<const chain::Block> blocks);

// Writes the state file, then `previous` to PREVIOUS.json (when given), then the new pointer
// to CURRENT.json; a failure leaves what was written so far. Gives the new pointer.
Result<FastStoragePointer> write_zad_commit(const DataDirPaths& paths,
                                            const std::optional<FastStoragePointer>& previous,
                                            const std::string& blocks_file,
                                            const FastStorageState& state);

// The same for the state of `chain`, streamed to the file without a whole-file copy.
Result<FastStoragePointer> write_zad_commit_of_chain(
    const DataDirPaths& paths, const std::optional<FastStoragePointer>& previous,
    const std::string& blocks_file, const chain::ChainState& chain, uint64_t generation,
    uint64_t revision, uint64_t journal_bytes);

// The full error text of this process's last commit into the data directory that failed on
// the disk (each such failure is also a warning line); none once a commit there succeeded.
// A candidate refused as stale is no failure.
std::optional<std::string> last_commit_failure(const DataDirPaths& paths);

// Whether CURRENT.json or PREVIOUS.json exists as a regular file.
bool zad_pointer_exists(const DataDirPaths& paths);

}  // namespace orv::storage
