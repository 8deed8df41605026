/*
 * Turns one chain status reading into a flat JSON report and keeps the latest reading so that
 * repeated requests can share it. status_fast_report first probes the data directory for an engine
 * pointer or a legacy chain file, and calls the reader it was given when one is there; otherwise
 * it fills the shorter uninitialized shape. ExplorerStatusCache::read is one such reader: it
 * identifies the current state, returns the kept reading on a match and builds a new one on a
 * miss. build_mutex_ spans a whole build, mutex_ just each touch of entry_.
 */
#include "explorer/status_fast.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <string_view>
#include <utility>

#include "chain/epochs.h"
#include "config/config.h"
#include "platform/file_ops.h"
#include "records/records.h"
#include "storage/chain_status_reader.h"
#include "storage/commit.h"
#include "storage/data_dir.h"
#include "storage/load_chain.h"
#include "storage/live_registry.h"
#include "util/clock.h"
#include "util/text.h"

namespace orv::explorer {
namespace {

constexpr uint32_t kDaaV3HalfLifeSecs = 3600;
constexpr uint32_t kPostActivationBlockVersion = 2;
constexpr uint32_t kEpoch3BlockVersion = 3;
// The largest uint32 does two jobs: it is reported as the epoch 2 height off mainnet, and it is
// the ceiling at which full_report stops counting next_height.
constexpr uint32_t kNoActivation = std::numeric_limits<uint32_t>::max();

// Rule changes this build carries whose flag is always set. "hf120_protocol_epoch_2_unchanged"
// belongs to the full report only; the two flags that depend on the process and the network
// are added by hand.
constexpr std::string_view kCarriedRuleChanges[] = {
    "hf121_r2_bounded_memory",
    "hf121_status_fast",
    "hf123_fast_chain_engine",
    "hf125_fork_safe_publication",
    "hf125_reliable_block_delivery",
    "hf126_equal_height_recovery",
    "hf126_equal_height_ties_mineable",
    "hf127_full_power_mining_controls",
    "hf127_low_latency_propagation",
    "hf127_reliable_transaction_delivery",
    "hf127_tx_submit_reserve_lane",
    "hf128_atomic_explorer_snapshot",
    "hf128_bounded_chain_sync",
    "hf128_live_mining_power_application",
    "hf128_pool_liveness_compatibility",
    "hf128_seed_identity_dedupe",
    "hf128_self_alias_quarantine",
    "hf128_updater_recovery",
    "hf129_detached_legacy_export",
    "hf129_explorer_latest_wins",
    "hf129_zad_only_snapshot_publisher",
    "hf129_monotonic_gui_snapshots",
    "hf129_post_commit_live_first",
    "hf129_priority_sync_writer",
    "hf129_stale_http_tip_rejected",
    "hf129_typed_mining_resume",
    "hf129_typed_sync_outcomes",
};

// A failed check counts as absent, so probing never makes a report fail.
bool exists_now(const std::filesystem::path& path) {
  auto exists = platform::path_exists(platform::file_ops(), path);
  return exists.ok() && *exists;
}

bool metadata_readable(const std::filesystem::path& path) {
  return platform::file_ops().stat(path).ok();
}

// JSON text must be valid UTF-8, and nlohmann's dump throws by default when it is not, so native
// paths are converted before they enter a report.
std::string path_text(const std::filesystem::path& path) { return to_utf8_lossy(path.native()); }

// The members both shapes share.
void add_common_members(nlohmann::json& report, const storage::DataDirPaths& paths,
                        bool mainnet, uint64_t now) {
  for (std::string_view flag : kCarriedRuleChanges) report[std::string(flag)] = true;
  // Depends on the running process: true while this process's registry has an entry for the data
  // directory, so two processes may report differently on the same files.
  report["hf123_single_canonical_owner"] =
      storage::live_chain_registry_get(paths.data_dir) != nullptr;
  report["hf133_asert_mtp"] = mainnet;
  // Off mainnet this is null, while the epoch 2 height below becomes the number 4294967295;
  // readers must handle both forms. Both arms are wrapped in json because the conditional needs
  // one common type.
  report["daa_v3_activation_height"] =
      mainnet ? nlohmann::json(chain::kProtocolEpoch3Height) : nlohmann::json(nullptr);
  report["daa_v3_half_life_secs"] = kDaaV3HalfLifeSecs;
  report["generated_at_unix"] = now;
  report["mode"] = "status-fast";
  report["post_activation_block_version"] = kPostActivationBlockVersion;
  report["protocol_epoch_2_activation_height"] =
      mainnet ? chain::kProtocolEpoch2Height : kNoActivation;
  report["protocol_epoch_3_block_version"] = kEpoch3BlockVersion;
  report["version"] = kStatusFastVersion;
}

// Carries no height, tip or next-block members, so a consumer has to look at "ok" before reading
// those.
nlohmann::json uninitialized_report(const config::Config& config,
                                    const storage::DataDirPaths& paths, bool mainnet,
                                    uint64_t now) {
  nlohmann::json report = nlohmann::json::object();
  add_common_members(report, paths, mainnet, now);
  report["chain_file_exists"] = false;
  report["fast_storage_exists"] = false;
  report["network"] = config.network.name;
  report["note"] = "chain file not found; node may not be initialized yet";
  report["ok"] = false;
  report["storage_engine"] = "uninitialized";
  return report;
}

nlohmann::json full_report(const config::Config& config, const storage::DataDirPaths& paths,
                           bool mainnet, uint64_t now, const storage::ChainStatusReading& reading) {
  const storage::FastChainStatus& status = reading.status;
  // Stays at the maximum instead of wrapping to 0: height 41 gives 42, height 4294967295 gives
  // 4294967295.
  const uint32_t next_height = status.height == kNoActivation ? kNoActivation : status.height + 1;

  nlohmann::json report = nlohmann::json::object();
  add_common_members(report, paths, mainnet, now);
  report["hf120_protocol_epoch_2_unchanged"] = true;
  report["chain_file_bytes"] = status.chain_file_bytes;
  // Probed at report time, like fast_storage_exists below, whereas chain_file_bytes comes from the
  // reading.
  report["chain_file_exists"] = metadata_readable(paths.chain_json);
  // Judged at the next height, so it turns true while the tip is still one block below the
  // activation height.
  report["daa_v3_active_next_block"] = mainnet && next_height >= chain::kProtocolEpoch3Height;
  report["fast_storage_exists"] = exists_now(paths.current_json) || exists_now(paths.previous_json);
  report["height"] = status.height;
  report["journal_bytes"] = status.journal_bytes;
  report["mempool_digest"] = chain::hash32_to_hex(status.mempool_digest);
  report["mempool_tx_count"] = status.mempool_tx_count;
  report["network"] = status.network;
  // The block-version rule of the consensus checks, for the configured network.
  report["next_block_expected_version"] = chain::expected_block_version(config, next_height);
  report["next_height"] = next_height;
  report["ok"] = true;
  report["primary_state_bytes"] = status.primary_state_bytes;
  report["protocol_epoch_2_active_next_block"] =
      mainnet && next_height >= chain::kProtocolEpoch2Height;
  nlohmann::json recent = nlohmann::json::array();
  for (const storage::FastRecentBlock& block : status.recent_blocks) {
    recent.push_back({{"hash", chain::hash32_to_hex(block.hash)},
                      {"height", block.height},
                      {"time", block.time},
                      {"tx_count", block.tx_count},
                      {"version", block.version}});
  }
  report["recent_blocks"] = std::move(recent);
  report["state_revision"] = status.state_revision;
  report["status_generated_at_unix"] = status.generated_at_unix;
  report["status_source"] = std::string(storage::chain_status_source_name(reading.source));
  report["storage_engine"] = status.storage_engine;
  report["storage_generation"] = status.storage_generation;
  // Both times are unsigned, so a tip stamped ahead of the local clock gives 0 rather than a
  // wrapped, huge age: now 1000 with tip 940 gives 60, with tip 1030 gives 0.
  report["tip_age_secs"] = now > status.tip_block_time ? now - status.tip_block_time : 0;
  report["tip_block_time"] = status.tip_block_time;
  report["tip_block_version"] = status.tip_block_version;
  report["tip_hash"] = chain::hash32_to_hex(status.tip_hash);
  report["tip_tx_count"] = status.tip_tx_count;
  report["warning"] =
      "status-fast is an operational liveness view, not full consensus replay validation; use "
      "validate/preflight outside hot deploy paths";
  return report;
}

}  // namespace

// Leaves the write mode to read_chain_status, where the cache behind the explorer's routes asks
// for kNever.
Result<nlohmann::json> status_fast_report(const config::Config& config, bool include_paths) {
  return status_fast_report(config, include_paths, [](const config::Config& c) {
    return storage::read_chain_status(c);
  });
}

Result<nlohmann::json> status_fast_report(const config::Config& config, bool include_paths,
                                          const ChainStatusReader& reader) {
  const storage::DataDirPaths paths = storage::data_dir_paths(config.node.data_dir);
  // A clock before 1970 is raised to 0 first, since casting a negative value to unsigned would
  // give an enormous time.
  const uint64_t now = static_cast<uint64_t>(std::max<int64_t>(wall_clock()->now_unix_secs(), 0));
  const bool mainnet = config.network.name == "mainnet";

  nlohmann::json report;
  // One of the three is enough: a directory with just the previous pointer still counts as
  // initialized and goes to the reader.
  const bool initialized = exists_now(paths.current_json) || exists_now(paths.previous_json) ||
                           metadata_readable(paths.chain_json);
  if (!initialized) {
    report = uninitialized_report(config, paths, mainnet, now);
  } else {
    // A reader error leaves the function here, so the caller gets the error and no partial report.
    ORV_ASSIGN_OR_RETURN(storage::ChainStatusReading reading, reader(config));
    report = full_report(config, paths, mainnet, now, reading);
  }
  // Placed after both branches, so the uninitialized shape gets the paths too.
  if (include_paths) {
    report["chain_file"] = path_text(paths.chain_json);
    report["chain_status_file"] = path_text(paths.chain_status_json);
    report["data_dir"] = path_text(paths.data_dir);
    report["fast_pointer_file"] = path_text(paths.current_json);
    report["fast_storage_dir"] = path_text(paths.engine_dir);
  }
  return report;
}

ExplorerStatusCache::ExplorerStatusCache(ChainStatusReader build) : build_(std::move(build)) {}

// Hands out a copy made under mutex_, so the caller can go on using it after another request has
// replaced entry_. The whole key must match, data directory included.
std::optional<storage::ChainStatusReading> ExplorerStatusCache::kept(const Key& key) {
  std::lock_guard lock(mutex_);
  if (!entry_ || !(entry_->key == key)) return std::nullopt;
  return entry_->reading;
}

Result<storage::ChainStatusReading> ExplorerStatusCache::read(const config::Config& config) {
  const storage::DataDirPaths paths = storage::data_dir_paths(config.node.data_dir);
  // Nothing when the current state cannot be told cheaply: then the status is built afresh
  // and not kept.
  std::optional<Key> key;
  // The pointer's presence alone picks the branch. If its identity cannot be read, key stays
  // empty; the legacy file is not used in its place.
  if (storage::zad_pointer_exists(paths)) {
    Result<std::optional<storage::ZadCommitSummary>> identity = storage::read_zad_identity(config);
    // Two layers are unwrapped: the Result must have succeeded and the optional inside it must
    // hold a summary.
    if (identity.ok() && *identity) key = Key{config.node.data_dir, **identity, std::nullopt};
  } else if (Result<platform::FileInfo> info = platform::file_ops().stat(paths.chain_json);
             info.ok()) {
    key = Key{config.node.data_dir, std::nullopt, storage::chain_file_facts(*info)};
  }

  // The legacy chain file is exported after each commit, so its facts are taken now, as a
  // fresh status would.
  auto with_current_file = [&](storage::ChainStatusReading reading) {
    // Works on the caller's copy, so the kept entry does not change. Readings from other sources
    // pass through as they were kept.
    if (reading.source == storage::ChainStatusSource::FastChainEngine) {
      const storage::ChainFileFacts facts = storage::chain_file_facts(paths.chain_json);
      reading.status.chain_file_bytes = facts.bytes;
      reading.status.chain_file_modified_unix_secs = facts.modified_unix_secs;
      reading.status.chain_file_modified_subsec_nanos = facts.modified_subsec_nanos;
    }
    return reading;
  };
  if (key) {
    // This first look takes mutex_ alone, so a hit does not wait for a build in progress.
    if (auto reading = kept(*key)) return with_current_file(std::move(*reading));
  }

  // Held until return, so builds run one at a time, those without a key included. If A and B both
  // miss on a new commit, A builds while B waits here, and B then finds A's entry in the second
  // look.
  std::lock_guard building(build_mutex_);
  // Second look: the request that built before this one may have built this very state.
  if (key) {
    // key is still the identity read before the wait. If an even newer commit was stored
    // meanwhile, this misses and the request builds again.
    if (auto reading = kept(*key)) return with_current_file(std::move(*reading));
  }
  // A failed build returns before entry_ is touched, so the earlier entry stays and the next miss
  // tries again.
  ORV_ASSIGN_OR_RETURN(storage::ChainStatusReading reading, build_(config));
  // Kept under what it was built from: the commit the build read (never the identity read
  // before it, so that a commit landing meanwhile is seen next time), or the legacy file when
  // it stayed as it was through the build.
  std::optional<Key> built;
  if (reading.commit) {
    // Example: key named commit 7, but commit 8 landed before the build read the state. The entry
    // is stored under 8, and the next request, which identifies 8, hits it.
    built = Key{config.node.data_dir, reading.commit, std::nullopt};
  } else if (key && key->legacy &&
             storage::chain_file_facts(paths.chain_json) == *key->legacy &&
             !storage::zad_pointer_exists(paths)) {
    built = key;
  }
  // There is a single entry, so storing replaces the one before. The reading is copied in because
  // the original is returned below.
  if (built) {
    std::lock_guard lock(mutex_);
    entry_ = Entry{std::move(*built), reading};
  }
  return reading;
}

// A function-local static is initialized once, even when the first calls come from several threads
// at the same time.
ExplorerStatusCache& explorer_status_cache() {
  static ExplorerStatusCache cache([](const config::Config& config) {
    return storage::read_chain_status(config, storage::StatusFileWrites::kNever);
  });
  return cache;
}

// Just the reading is cached: the file probes, the clock and the JSON itself are done again for
// each request.
Result<nlohmann::json> explorer_status_fast_report(const config::Config& config) {
  return status_fast_report(config, false, [](const config::Config& c) {
    return explorer_status_cache().read(c);
  });
}

}  // namespace orv::explorer
