/*
 * Checks the JSON that the fast status report gives for a data directory, and the cache that
 * serves the chain status to the explorer. Each test first puts the directory in some state:
 * empty, committed engine, bare legacy chain file, chain file with a status record, or a broken
 * engine pointer. It then asks for the report or a cached reading and compares key sets, source
 * names and figures. The cache tests also count how often a status is built. The tests share
 * `config_` and `paths_` from the commit fixture, and background storage work has to finish before
 * files it may write are checked or replaced.
 */
#include "explorer/status_fast.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "storage/chain_status.h"
#include "storage/chain_status_fixture.h"
#include "storage/commit.h"
#include "storage/commit_fixture.h"
#include "storage/legacy_export.h"
#include "storage/live_registry.h"
#include "util/warning.h"

namespace orv::explorer {
namespace {

using storage::testing::CommitTest;
using storage::testing::read_text;
using storage::testing::write_text;

// Rule flags expected in the full report. They are compared as a whole set, so a key that is
// added, dropped or renamed fails the test just as a wrong value would.
const std::set<std::string> kRuleChangeKeys = {
    "hf120_protocol_epoch_2_unchanged", "hf121_r2_bounded_memory", "hf121_status_fast",
    "hf123_fast_chain_engine", "hf123_single_canonical_owner", "hf125_fork_safe_publication",
    "hf125_reliable_block_delivery", "hf126_equal_height_recovery",
    "hf126_equal_height_ties_mineable", "hf127_full_power_mining_controls",
    "hf127_low_latency_propagation", "hf127_reliable_transaction_delivery",
    "hf127_tx_submit_reserve_lane", "hf128_atomic_explorer_snapshot", "hf128_bounded_chain_sync",
    "hf128_live_mining_power_application", "hf128_pool_liveness_compatibility",
    "hf128_seed_identity_dedupe", "hf128_self_alias_quarantine", "hf128_updater_recovery",
    "hf129_detached_legacy_export", "hf129_explorer_latest_wins",
    "hf129_zad_only_snapshot_publisher", "hf129_monotonic_gui_snapshots",
    "hf129_post_commit_live_first", "hf129_priority_sync_writer", "hf129_stale_http_tip_rejected",
    "hf129_typed_mining_resume", "hf129_typed_sync_outcomes", "hf133_asert_mtp"};

const std::set<std::string> kFullKeys = {
    "chain_file_bytes", "chain_file_exists", "daa_v3_activation_height",
    "daa_v3_active_next_block", "daa_v3_half_life_secs", "fast_storage_exists",
    "generated_at_unix", "height", "journal_bytes", "mempool_digest", "mempool_tx_count", "mode",
    "network", "next_block_expected_version", "next_height", "ok",
    "post_activation_block_version", "primary_state_bytes", "protocol_epoch_2_activation_height",
    "protocol_epoch_2_active_next_block", "protocol_epoch_3_block_version", "recent_blocks",
    "state_revision", "status_generated_at_unix", "status_source", "storage_engine",
    "storage_generation", "tip_age_secs", "tip_block_time", "tip_block_version", "tip_hash",
    "tip_tx_count", "version", "warning"};

// Apart from "note", each of these keys is also in the full shape, so a reader can look up the
// mode, network or activation heights before a chain exists.
const std::set<std::string> kUninitializedKeys = {
    "chain_file_exists", "daa_v3_activation_height", "daa_v3_half_life_secs",
    "fast_storage_exists", "generated_at_unix", "mode", "network", "note", "ok",
    "post_activation_block_version", "protocol_epoch_2_activation_height",
    "protocol_epoch_3_block_version", "storage_engine", "version"};

// Expected only when the report is asked for with paths. The exact comparison of the plain report
// fails if one of these locations slips into it.
const std::set<std::string> kPathKeys = {"chain_file", "chain_status_file", "data_dir",
                                         "fast_pointer_file", "fast_storage_dir"};

// A null report has no elements and gives an empty set, so a failed report shows up as a key
// mismatch. An array with elements would throw, as `key()` is for object members.
std::set<std::string> keys_of(const nlohmann::json& report) {
  std::set<std::string> keys;
  for (auto it = report.begin(); it != report.end(); ++it) keys.insert(it.key());
  return keys;
}

// Takes pointers because an initializer list of sets would copy each one. A key named in two parts
// counts once.
std::set<std::string> joined(std::initializer_list<const std::set<std::string>*> parts) {
  std::set<std::string> all;
  for (const auto* part : parts) all.insert(part->begin(), part->end());
  return all;
}

class StatusFastTest : public CommitTest {
 protected:
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
  // the caller goes on with null JSON.
  nlohmann::json report(bool paths = false) {
    ScopedWarningRecorder quiet;
    auto r = status_fast_report(config_, paths);
    EXPECT_TRUE(r.ok()) << r.error().full_text();
    return r.ok() ? *r : nlohmann::json();
  }

  // A legacy chain file with a status record that stays fresh for it, so that any height
  // can be reported without building the chain.
  void write_status_record(uint32_t height, uint32_t tip_time) {
    write_text(paths_.chain_json, "{}");
    // The facts are taken after the chain file is written, since the record must carry the size
    // and modification time of that very file. Touching the file later would break the match.
    const storage::ChainFileFacts facts = storage::chain_file_facts(paths_.chain_json);
    storage::FastChainStatus status;
    status.network = config_.network.name;
    status.height = height;
    status.tip_hash[0] = 0xAB;
    status.tip_block_version = 2;
    status.tip_block_time = tip_time;
    status.chain_file_bytes = facts.bytes;
    status.chain_file_modified_unix_secs = facts.modified_unix_secs;
    status.chain_file_modified_subsec_nanos = facts.modified_subsec_nanos;
    status.storage_engine = "ORV-ZAD-1";
    // The one recent block repeats the tip's height, hash, version and time, so the record agrees
    // with itself.
    status.recent_blocks.push_back({height, status.tip_hash, 2, tip_time, 1});
    write_text(paths_.chain_status_json, storage::serialize_chain_status(status));
  }
};

TEST_F(StatusFastTest, FreshDirectoryGivesTheUninitializedShape) {
  nlohmann::json r = report();
  std::set<std::string> rule_changes = kRuleChangeKeys;
  // A directory without a chain reports the other rule flags but not this one.
  rule_changes.erase("hf120_protocol_epoch_2_unchanged");
  EXPECT_EQ(keys_of(r), joined({&kUninitializedKeys, &rule_changes}));
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["storage_engine"], "uninitialized");
  EXPECT_EQ(r["note"], "chain file not found; node may not be initialized yet");
  EXPECT_EQ(r["network"], config_.network.name);
  // The two activation heights express "none" differently: this one is the largest 32-bit value,
  // while the daa_v3 one is null.
  EXPECT_EQ(r["protocol_epoch_2_activation_height"], 4294967295u);
  EXPECT_TRUE(r["daa_v3_activation_height"].is_null());
  EXPECT_EQ(r["hf133_asert_mtp"], false);
  EXPECT_EQ(r["hf123_single_canonical_owner"], false);

  nlohmann::json with_paths = report(true);
  EXPECT_EQ(keys_of(with_paths), joined({&kUninitializedKeys, &rule_changes, &kPathKeys}));
  EXPECT_EQ(with_paths["data_dir"], paths_.data_dir.string());
  EXPECT_EQ(with_paths["fast_pointer_file"], paths_.current_json.string());
  EXPECT_EQ(with_paths["fast_storage_dir"], paths_.engine_dir.string());
  EXPECT_EQ(with_paths["chain_file"], paths_.chain_json.string());
  EXPECT_EQ(with_paths["chain_status_file"], paths_.chain_status_json.string());
}

TEST_F(StatusFastTest, CommittedEngineGivesTheFullShape) {
  chain::ChainState chain = grow(3);
  ASSERT_TRUE(storage::save_chain(config_, chain).ok());
  // The commit exports "chain.json" in the background; once it is there the engine stays the
  // source and the file is reported.
  ASSERT_TRUE(storage::wait_for_storage_workers(std::chrono::seconds(60)));
  nlohmann::json r = report();
  EXPECT_EQ(keys_of(r), joined({&kFullKeys, &kRuleChangeKeys}));
  for (const std::string& key : kRuleChangeKeys) {
    // These two flags do not follow from the commit: one depends on the live chain registered
    // below, the other on the network.
    if (key != "hf123_single_canonical_owner" && key != "hf133_asert_mtp") {
      EXPECT_EQ(r[key], true) << key;
    }
  }
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["status_source"], "fast-chain-engine-metadata");
  EXPECT_EQ(r["fast_storage_exists"], true);
  EXPECT_EQ(r["chain_file_exists"], true);
  EXPECT_EQ(r["height"], 3);
  EXPECT_EQ(r["next_height"], 4);
  EXPECT_EQ(r["tip_hash"], chain::hash32_to_hex(chain::chain_tip_hash(chain)));
  EXPECT_EQ(r["next_block_expected_version"], config_.consensus.version);
  EXPECT_EQ(r["mode"], "status-fast");
  EXPECT_EQ(r["version"], "1.8.6");
  // Both checks are ASSERTs because `back()` on an empty array is undefined. The list runs towards
  // the tip, so its last entry must carry the tip hash.
  ASSERT_TRUE(r["recent_blocks"].is_array());
  ASSERT_FALSE(r["recent_blocks"].empty());
  EXPECT_EQ(keys_of(r["recent_blocks"].back()),
            (std::set<std::string>{"hash", "height", "time", "tx_count", "version"}));
  EXPECT_EQ(r["recent_blocks"].back()["hash"], r["tip_hash"]);

  // Owned by this process once its live chain is registered.
  auto entry = std::make_shared<storage::LiveChainEntry>(chain);
  ASSERT_TRUE(storage::LiveChainRegistry::instance().register_entry(paths_.data_dir, entry).ok());
  EXPECT_EQ(report()["hf123_single_canonical_owner"], true);
}

TEST_F(StatusFastTest, LegacyChainFileAloneIsScanned) {
  chain::ChainState chain = grow(2);
  // With neither an engine nor a status record present, the height can only come from reading the
  // chain file itself.
  write_text(paths_.chain_json, storage::testing::legacy_chain_json(chain));
  nlohmann::json r = report();
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["status_source"], "bounded-memory-stream-scan");
  EXPECT_EQ(r["storage_engine"], "legacy-chain-json");
  EXPECT_EQ(r["fast_storage_exists"], false);
  EXPECT_EQ(r["chain_file_exists"], true);
  EXPECT_EQ(r["height"], 2);
}

TEST_F(StatusFastTest, EpochFiguresFollowTheNextHeight) {
  // The rows sit on both sides of each activation height. Tip 23998 gives next height 23999, still
  // the configured version; tip 23999 gives 24000, where epoch 2 starts with version 2. At the
  // largest 32-bit tip the next height stays put, as wrapping to 0 would switch both rules off
  // again.
  struct Case {
    std::string network;
    uint32_t tip_height;
    uint32_t version;
    bool epoch2_active, daa_v3_active;
    uint32_t next_height;
  } cases[] = {
      {"mainnet", 23998, 7, false, false, 23999},
      {"mainnet", 23999, 2, true, false, 24000},
      {"mainnet", 99998, 2, true, false, 99999},
      {"mainnet", 99999, 3, true, true, 100000},
      {"mainnet", 4294967295u, 3, true, true, 4294967295u},
      {"regtest", 99999, 7, false, false, 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.network + " " + std::to_string(c.tip_height));
    config_.network.name = c.network;
    // 7 differs from the versions 2 and 3 that activation brings, so a reported 7 can only be the
    // configured one.
    config_.consensus.version = 7;
    // Comes after the network is set, because the record takes its network name from the
    // configuration.
    write_status_record(c.tip_height, 1'700'000'000);
    nlohmann::json r = report();
    EXPECT_EQ(r["status_source"], "chain-status-metadata");
    EXPECT_EQ(r["next_height"], c.next_height);
    EXPECT_EQ(r["next_block_expected_version"], c.version);
    EXPECT_EQ(r["protocol_epoch_2_active_next_block"], c.epoch2_active);
    EXPECT_EQ(r["daa_v3_active_next_block"], c.daa_v3_active);
    const bool mainnet = c.network == "mainnet";
    EXPECT_EQ(r["protocol_epoch_2_activation_height"], mainnet ? 24000u : 4294967295u);
    // Both branches are wrapped as JSON because the conditional operator needs a common type for a
    // number and null.
    EXPECT_EQ(r["daa_v3_activation_height"],
              mainnet ? nlohmann::json(100000) : nlohmann::json(nullptr));
    EXPECT_EQ(r["hf133_asert_mtp"], mainnet);
  }
}

TEST_F(StatusFastTest, TipAgeCountsFromTheClockAndStopsAtZero) {
  storage::testing::ScopedClock clock(1'700'000'100);
  write_status_record(5, 1'700'000'000);
  EXPECT_EQ(report()["tip_age_secs"], 100);
  EXPECT_EQ(report()["generated_at_unix"], 1'700'000'100);
  // This tip lies 99,999,900 seconds ahead of the fixed clock; an unsigned subtraction would wrap
  // to a huge age instead of 0.
  write_status_record(5, 1'800'000'000);
  EXPECT_EQ(report()["tip_age_secs"], 0);
}

TEST_F(StatusFastTest, UnreadableEngineIsTheReportsError) {
  std::filesystem::create_directories(paths_.engine_dir);
  // A cut-off pointer file must surface as an error, not pass for an uninitialized directory or
  // fall back to another source.
  write_text(paths_.current_json, "{");
  ScopedWarningRecorder quiet;
  // Calls the report directly, since the fixture's helper expects success.
  EXPECT_FALSE(status_fast_report(config_, false).ok());
}

// The explorer's cache over the real reader, counting the status records it builds.
class ExplorerStatusCacheTest : public StatusFastTest {
 protected:
  // The lambda refers to `builds_`, declared after it. That holds because it runs on a read, when
  // both members exist.
  ExplorerStatusCache cache_{[this](const config::Config& config) {
    ++builds_;
    return storage::read_chain_status(config, storage::StatusFileWrites::kNever);
  }};
  // Atomic because a build may run on any of the reader threads in the burst test.
  std::atomic<int> builds_{0};

  storage::ChainStatusReading read() {
    ScopedWarningRecorder quiet;
    auto r = cache_.read(config_);
    EXPECT_TRUE(r.ok()) << r.error().full_text();
    return r.ok() ? *r : storage::ChainStatusReading{};
  }

  // A commit whose background work (status file, legacy export) is over, and no status file.
  chain::ChainState commit(size_t blocks) {
    chain::ChainState chain = grow(blocks);
    EXPECT_TRUE(storage::save_chain(config_, chain).ok());
    // Waiting comes before the removal; a worker still running could otherwise put the status file
    // back.
    EXPECT_TRUE(storage::wait_for_storage_workers(std::chrono::seconds(60)));
    std::filesystem::remove(paths_.chain_status_json);
    return chain;
  }
};

TEST_F(ExplorerStatusCacheTest, OneBuildPerCommitWithoutWritingTheStatusFile) {
  commit(3);
  const storage::ChainStatusReading first = read();
  EXPECT_EQ(first.status.height, 3u);
  EXPECT_EQ(first.source, storage::ChainStatusSource::FastChainEngine);
  EXPECT_EQ(read().status, first.status);
  EXPECT_EQ(builds_, 1);

  // The legacy file the commit exported changes on its own: its figures are taken anew.
  write_text(paths_.chain_json, "{\"blocks\":[]}");
  // The file is now 13 bytes with no blocks, yet the build count stays at 1: the engine is the
  // source, so only the file's figures are refreshed.
  EXPECT_EQ(read().status.chain_file_bytes, std::filesystem::file_size(paths_.chain_json));
  EXPECT_EQ(builds_, 1);

  // Blocks are added to the chain already grown, so 3 + 1 gives height 4, and the new commit costs
  // one more build.
  chain::ChainState next = commit(1);
  const storage::ChainStatusReading moved = read();
  EXPECT_EQ(moved.status.height, 4u);
  EXPECT_EQ(moved.status.tip_hash, chain::chain_tip_hash(next));
  EXPECT_EQ(builds_, 2);

  // The server's own cache and route: the same answer, and still no file written.
  ScopedWarningRecorder quiet;
  auto served = explorer_status_fast_report(config_);
  ASSERT_TRUE(served.ok()) << served.error().full_text();
  EXPECT_EQ((*served)["height"], 4);
  EXPECT_EQ((*served)["status_source"], "fast-chain-engine-metadata");
  // The commit helper removed this file, so its absence here shows that none of the reads wrote
  // it.
  EXPECT_FALSE(std::filesystem::exists(paths_.chain_status_json));
}

TEST_F(ExplorerStatusCacheTest, ABurstOnANewCommitBuildsOnce) {
  commit(2);
  constexpr int kReaders = 16;
  std::vector<std::thread> readers;
  // Sized before the threads start, so each reader writes its own element without a lock and
  // nothing reallocates. The index is captured by value because the loop changes it.
  std::vector<uint32_t> heights(kReaders);
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] { heights[i] = read().status.height; });
  }
  for (std::thread& reader : readers) reader.join();
  // Nothing was read before the burst, so the cache starts without an answer; readers arriving
  // during the build or after it must share that one result.
  EXPECT_EQ(builds_, 1);
  EXPECT_EQ(heights, std::vector<uint32_t>(kReaders, 2u));
}

TEST_F(ExplorerStatusCacheTest, LegacyFileIsScannedOncePerVersionOfIt) {
  write_text(paths_.chain_json, storage::testing::legacy_chain_json(grow(2)));
  EXPECT_EQ(read().status.height, 2u);
  // A reading served from the cache still names the scan as its source.
  EXPECT_EQ(read().source, storage::ChainStatusSource::StreamScan);
  EXPECT_EQ(builds_, 1);
  EXPECT_FALSE(std::filesystem::exists(paths_.chain_status_json));

  // Here the file is the source, so unlike a change beside a committed engine, a longer file (2 +
  // 1 blocks) calls for a new build.
  write_text(paths_.chain_json, storage::testing::legacy_chain_json(grow(1)));
  EXPECT_EQ(read().status.height, 3u);
  EXPECT_EQ(builds_, 2);
}

}  // namespace
}  // namespace orv::explorer
