/*
 * Exercises the export that turns the committed chain into one JSON file, together with its status
 * record, the due decision, the lease file and the background worker. Tests that export commit a
 * chain first, then export directly, under the lease or through the worker, and check the file
 * that results. The worker tests delete chain.json to make an export due and hold the lease file
 * to keep a worker waiting. Storage counters cover the whole process, so they are compared with a
 * value taken beforehand.
 */
#include "storage/legacy_export.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "chain/genesis.h"
#include "chain/records_json.h"
#include "platform/thread.h"
#include "storage/commit.h"
#include "storage/commit_fixture.h"
#include "storage/fast_storage_json.h"
#include "storage/persisted_chain.h"
#include "storage/storage_counters.h"
#include "storage/writer_lock.h"
#include "storage/zad_files.h"
#include "storage/zad_reader.h"
#include "support/listed_threads.h"
#include "util/clock.h"
#include "util/process_mode.h"
#include "util/warning.h"

namespace orv::storage::testing {
namespace {

using namespace std::chrono_literals;

// Storage workers run on after the call that started them, so each test ends by stopping them and
// waiting. The stop is then lifted, or it would still hold for the next test in the same process.
class LegacyExportTest : public CommitTest {
 protected:
  void TearDown() override {
    request_storage_workers_stop();
    EXPECT_TRUE(wait_for_storage_workers(30s));
    resume_storage_workers();
  }

  // Commits `blocks` more blocks and lets the commit's background work finish.
  chain::ChainState commit(size_t blocks, std::vector<chain::Transaction> mempool = {}) {
    // The wait keeps post-commit work from touching the directory while a test edits its files.
    // The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
    chain::ChainState chain = grow(blocks, std::move(mempool));
    EXPECT_TRUE(save_chain(config_, chain).ok());
    EXPECT_TRUE(wait_for_storage_workers(30s));
    return chain;
  }

  // The journal's name is read from the current pointer on every call, so the path follows
  // whichever file the latest commit points at.
  std::filesystem::path journal() {
    auto pointer = read_zad_pointer(paths_.engine_dir, config_, paths_.current_json);
    EXPECT_TRUE(pointer.ok());
    return paths_.engine_dir / pointer->blocks_file;
  }

  // The export gets a directory apart from the engine's files, so a listing of it shows what the
  // export left behind.
  std::filesystem::path out() const { return dir_.path() / "out" / "export.json"; }
};

TEST_F(LegacyExportTest, ExportReadsBackAsTheCommittedChain) {
  const chain::ChainState chain = commit(3, {dummy_transaction(7)});
  const uint64_t written_before = storage_counters().process_bytes_written.load();

  auto report = export_legacy_chain_json(config_, paths_, out());
  ASSERT_TRUE(report.ok()) << report.error().full_text();
  const std::string text = read_text(out());
  EXPECT_EQ(report->bytes, text.size());
  // At least, not exactly, the size of the file: the counter takes in other writes of the process
  // too.
  EXPECT_GE(storage_counters().process_bytes_written.load() - written_before, text.size());
  EXPECT_EQ(report->source, "zad");
  EXPECT_EQ(report->storage_engine, "ORV-ZAD-1");
  EXPECT_EQ(report->height, 3u);
  EXPECT_EQ(report->tip_hash, chain_tip_hash(chain));
  EXPECT_FALSE(report->recovered_from_previous);
  // Needed before the next check: for an empty text both find() and size() - 1 give npos, and the
  // two would compare equal.
  ASSERT_FALSE(text.empty());
  // The first line break is also the last byte, so the whole record stands on one line.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  EXPECT_EQ(text.rfind("{\"network\":\"", 0), 0u);

  auto persisted = read_persisted_chain_state(text);
  ASSERT_TRUE(persisted.ok()) << persisted.error().full_text();
  EXPECT_EQ(persisted->blocks, *chain.blocks);
  EXPECT_EQ(persisted->utxos, sorted_persisted_utxos(*chain.utxos));
  ASSERT_EQ(persisted->mempool.size(), 1u);
  EXPECT_EQ(persisted->mempool[0], dummy_transaction(7));
  // This moves the record away, so every check on its fields has to come before it.
  auto verified = storage::verify_network_genesis(std::move(*persisted), config_);
  ASSERT_TRUE(verified.ok()) << verified.error().full_text();
  EXPECT_EQ(chain_tip_hash(*verified), chain_tip_hash(chain));
}

// The file is the chain record's own text and a line break, also across the export's
// buffer boundaries (a mempool of many transactions spans several).
TEST_F(LegacyExportTest, ExportIsTheChainRecordsOwnBytes) {
  // No entry, one entry and many entries cover the list without separators as well as with them.
  // Each pass commits two more blocks and replaces the file of the pass before.
  for (uint32_t mempool_size : {0u, 1u, 400u}) {
    SCOPED_TRACE(mempool_size);
    std::vector<chain::Transaction> mempool;
    for (uint32_t i = 0; i < mempool_size; ++i) mempool.push_back(dummy_transaction(i));
    const chain::ChainState chain = commit(2, mempool);
    ASSERT_TRUE(export_legacy_chain_json(config_, paths_, out()).ok());
    PersistedChainState expected{chain.network, *chain.blocks,
                                 sorted_persisted_utxos(*chain.utxos), mempool};
    const std::string text = read_text(out());
    // Compared as a plain bool, so a mismatch does not print both long texts.
    EXPECT_TRUE(text == serialize_persisted_chain_state(expected) + "\n");
    if (mempool_size == 400u) EXPECT_GT(text.size(), 4 * 8192u);
  }
}

TEST_F(LegacyExportTest, GenesisOnlyChainExportsOneBlock) {
  // Committing zero blocks still saves the genesis block, the smallest chain there is to export.
  const chain::ChainState chain = commit(0);
  ASSERT_TRUE(export_legacy_chain_json(config_, paths_, out()).ok());
  auto persisted = read_persisted_chain_state(read_text(out()));
  ASSERT_TRUE(persisted.ok());
  ASSERT_EQ(persisted->blocks.size(), 1u);
  EXPECT_EQ(persisted->blocks[0], chain.blocks->at(0));
}

// CR LF line ends are cut and an uncommitted tail is never copied.
TEST_F(LegacyExportTest, CopiesOnlyTheCommittedLinesWithoutLineEnds) {
  const chain::ChainState chain = commit(2);
  std::string lines = read_text(journal());
  std::string crlf;
  // Every line grows by one byte, so the committed lines now end beyond the byte count recorded at
  // the commit. All blocks must still come out, and the extra line after them must not.
  for (char c : lines) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  write_text(journal(), crlf + "not a block\n");
  ASSERT_TRUE(export_legacy_chain_json(config_, paths_, out()).ok());
  const std::string text = read_text(out());
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find("not a block"), std::string::npos);
  auto persisted = read_persisted_chain_state(text);
  ASSERT_TRUE(persisted.ok()) << persisted.error().full_text();
  EXPECT_EQ(persisted->blocks, *chain.blocks);
}

TEST_F(LegacyExportTest, BrokenJournalKeepsTheOldFile) {
  commit(3);
  ASSERT_TRUE(export_legacy_chain_json(config_, paths_, out()).ok());
  const std::string old_text = read_text(out());
  const std::string lines = read_text(journal());

  struct Case {
    std::string journal;
    std::string error;
  };
  // One past the first line break, so a prefix of this length keeps the first line complete.
  const size_t first_end = lines.find('\n') + 1;
  const Case cases[] = {
      {lines.substr(0, lines.size() - 1), "Zori Rorev Avuroz journal shorter than committed prefix"},
      // Long enough, but the second line runs to the end of the file.
      {lines.substr(0, first_end) + std::string(lines.size(), 'x'),
       "Zori Rorev Avuroz journal ended during export at block #2"},
  };
  for (const Case& c : cases) {
    write_text(journal(), c.journal);
    auto report = export_legacy_chain_json(config_, paths_, out());
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error().full_text(), c.error);
    // A failed export must leave the earlier file as it was and no temporary file beside it.
    EXPECT_EQ(read_text(out()), old_text);
    for (const auto& name : entries(out().parent_path()))
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  }
}

TEST_F(LegacyExportTest, StatusWritesCompactAndReadsBack) {
  LegacyExportStatus status;
  status.network = "regtest";
  status.height = 12;
  status.tip_hash[0] = 0xAB;
  status.exported_at_unix = 1700000000;
  // Nothing is committed in this test, so the directory for the status file is made here.
  std::filesystem::create_directories(paths_.engine_dir);
  ASSERT_TRUE(write_legacy_export_status(paths_.legacy_export_status_json, status).ok());
  const std::string text = read_text(paths_.legacy_export_status_json);
  // The hash is 32 bytes written as 64 lower-case hex digits: 0xAB gives "ab" and the 31 zero
  // bytes give 62 zeros.
  EXPECT_EQ(text,
            "{\"schema_version\":1,\"network\":\"regtest\",\"height\":12,\"tip_hash\":\"ab" +
                std::string(62, '0') + "\",\"exported_at_unix\":1700000000}");
  auto read = read_legacy_export_status(text);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, status);
  // The error texts are fixed to the column. A missing field is reported at the closing brace, the
  // 21st character of the first text, and a short array at its closing bracket, the 16th character
  // of the second.
  struct Bad {
    std::string text, error;
  } bad[] = {
      {"{\"network\":\"regtest\"}", "missing field `schema_version` at line 1 column 21"},
      {"[1,\"regtest\",12]",
       "invalid length 3, expected struct LegacyExportStatus with 5 elements at line 1 column 16"},
      {"{\"height\":1,\"height\":2}", "duplicate field `height` at line 1 column 21"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Bad& b : bad) {
    auto refused = read_legacy_export_status(b.text);
    ASSERT_FALSE(refused.ok()) << b.text;
    EXPECT_EQ(refused.error().full_text(), b.error);
  }
}

TEST_F(LegacyExportTest, DueTest) {
  commit(1);
  std::filesystem::create_directories(paths_.engine_dir);
  // A missing chain.json makes an export due by itself, so the file must exist for the cases below
  // to depend on the status alone.
  write_text(paths_.chain_json, "{}");
  const uint64_t now = 1'800'000'000;
  struct Case {
    std::string network;
    uint32_t status_height;
    uint32_t committed;
    uint64_t age;
    bool due;
  };
  // Due from 256 blocks past the exported height (1255 - 1000 = 255 is not enough) or from an age
  // of 21600 seconds, six hours. A committed height of 10 below the exported 1000 is not due, so
  // the difference must not wrap around as an unsigned number. A status of another network is due
  // at once, whatever its height and age.
  const Case cases[] = {
      {"regtest", 1000, 1255, 3600, false},   {"regtest", 1000, 1256, 3600, true},
      {"regtest", 1000, 1000, 21599, false},  {"regtest", 1000, 1000, 21600, true},
      {"regtest", 1000, 10, 0, false},        {"other-net", 1000, 1000, 0, true},
  };
  for (const Case& c : cases) {
    LegacyExportStatus status;
    status.network = c.network;
    status.height = c.status_height;
    status.exported_at_unix = now - c.age;
    ASSERT_TRUE(write_legacy_export_status(paths_.legacy_export_status_json, status).ok());
    EXPECT_EQ(legacy_export_due(config_, paths_, c.committed, now), c.due)
        << c.network << " " << c.status_height << " " << c.committed << " " << c.age;
  }
  std::filesystem::remove(paths_.chain_json);
  EXPECT_TRUE(legacy_export_due(config_, paths_, 1000, now));
  // With chain.json back in place, the unreadable status is the only reason left for an export to
  // be due.
  write_text(paths_.chain_json, "{}");
  write_text(paths_.legacy_export_status_json, "garbage");
  EXPECT_TRUE(legacy_export_due(config_, paths_, 1000, now));
}

TEST_F(LegacyExportTest, LeaseOfAnotherExporterMakesItBusy) {
  commit(2);
  const auto lease_path = paths_.engine_dir / "LEGACY-EXPORT.lock";
  {
    // The lock is held to the end of this block, so the export inside it meets a live lease.
    auto held = create_lock_file(lease_path);
    ASSERT_TRUE(held.ok() && held->has_value());
    // Starts as the opposite of the expected result, here and in the second half, so the call
    // itself must set it.
    bool busy = false;
    auto report = export_legacy_with_lease(config_, paths_, busy);
    ASSERT_FALSE(report.ok());
    EXPECT_TRUE(busy);
    EXPECT_EQ(report.error().full_text(), "legacy export is already active in another process");
  }
  // A lease left behind by a dead exporter long ago is taken over.
  write_text(lease_path, "pid=999999999 created_at_unix=1\n");
  // Has to follow the write, which would otherwise leave the present time as the file's
  // modification time.
  set_modified(lease_path, 1);
  bool busy = true;
  auto report = export_legacy_with_lease(config_, paths_, busy);
  ASSERT_TRUE(report.ok()) << report.error().full_text();
  EXPECT_FALSE(busy);
  // A finished export removes the lease it took over, then leaves both the status and chain.json
  // readable.
  EXPECT_FALSE(std::filesystem::exists(lease_path));
  auto status = read_legacy_export_status(read_text(paths_.legacy_export_status_json));
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->height, 2u);
  EXPECT_EQ(status->tip_hash, report->tip_hash);
  EXPECT_TRUE(read_persisted_chain_state(read_text(paths_.chain_json)).ok());
}

TEST_F(LegacyExportTest, WorkerExportsWhenDueAndCountsIt) {
  commit(2);
  std::filesystem::remove(paths_.chain_json);
  const uint64_t exports = storage_counters().process_legacy_exports.load();
  start_legacy_export(make_storage_job(config_));
  ASSERT_TRUE(wait_for_storage_workers(30s));
  EXPECT_EQ(storage_counters().process_legacy_exports.load(), exports + 1);
  EXPECT_FALSE(legacy_export_running(paths_));
  auto persisted = read_persisted_chain_state(read_text(paths_.chain_json));
  ASSERT_TRUE(persisted.ok());
  // The genesis block and the two committed ones.
  EXPECT_EQ(persisted->blocks.size(), 3u);
}

// A live lease elsewhere: the worker keeps retrying and, stopped, leaves without a failure.
TEST_F(LegacyExportTest, BusyWorkerGivesUpSilently) {
  commit(1);
  std::filesystem::remove(paths_.chain_json);
  // Taken only after the commit's own background work has ended, and held until the test returns,
  // so the worker can never get the lease.
  auto held = create_lock_file(paths_.engine_dir / "LEGACY-EXPORT.lock");
  ASSERT_TRUE(held.ok() && held->has_value());
  const uint64_t failures = storage_counters().process_legacy_export_failures.load();
  start_legacy_export(make_storage_job(config_));
  EXPECT_TRUE(legacy_export_running(paths_));
  // Installed before the stop, so that a warning given by the worker on its way out would be
  // recorded.
  ScopedWarningRecorder recorder;
  request_storage_workers_stop();
  ASSERT_TRUE(wait_for_storage_workers(30s));
  EXPECT_EQ(recorder.text(), "");
  EXPECT_EQ(storage_counters().process_legacy_export_failures.load(), failures);
  EXPECT_FALSE(legacy_export_running(paths_));
  // Still missing, which shows that the worker left without exporting around the lease.
  EXPECT_FALSE(std::filesystem::exists(paths_.chain_json));
}

// Requests while a worker runs mark one re-run; its fresh status makes that decision "not due".
TEST_F(LegacyExportTest, RequestsDuringAnExportCollapseIntoOneDecision) {
  commit(1);
  std::filesystem::remove(paths_.chain_json);
  auto held = create_lock_file(paths_.engine_dir / "LEGACY-EXPORT.lock");
  ASSERT_TRUE(held.ok() && held->has_value());
  const uint64_t exports = storage_counters().process_legacy_exports.load();
  start_legacy_export(make_storage_job(config_));
  start_legacy_export(make_storage_job(config_));
  start_legacy_export(make_storage_job(config_));
  EXPECT_TRUE(legacy_export_running(paths_));
  held->reset();  // the other exporter ends; the next attempt, a second later, takes over
  ASSERT_TRUE(wait_for_storage_workers(30s));
  // Three requests give one export: by the time of the re-run chain.json exists again and the
  // status holds the committed height and a fresh time.
  EXPECT_EQ(storage_counters().process_legacy_exports.load(), exports + 1);
  EXPECT_FALSE(legacy_export_running(paths_));
  EXPECT_TRUE(read_persisted_chain_state(read_text(paths_.chain_json)).ok());
}

// A stop joins the commit's post-commit worker and an export waiting for a busy lease: once
// it returns no storage thread is left to run into what the caller tears down next.
TEST_F(LegacyExportTest, StopJoinsEveryStorageWorker) {
  commit(1);
  std::filesystem::remove(paths_.chain_json);
  auto held = create_lock_file(paths_.engine_dir / "LEGACY-EXPORT.lock");
  ASSERT_TRUE(held.ok() && held->has_value());
  // Saved directly and not through commit(), which would wait for the post-commit worker that the
  // stop is meant to join.
  ASSERT_TRUE(save_chain(config_, grow(1)).ok());
  start_legacy_export(make_storage_job(config_));
  // The stop must come before the join: the lease stays held, so a waiting export ends only
  // because it is told to.
  request_storage_workers_stop();
  platform::join_background_threads();
  EXPECT_EQ(platform::running_background_threads(), 0u);
  // The names are 15 characters long, the most Linux keeps for a thread, which is why the second
  // one is cut short.
  EXPECT_EQ(orv::test::names_of(orv::test::threads_left([](const orv::test::ListedThread& t) {
              return t.name == "orv-post-commit" || t.name == "orv-legacy-expo";
            })),
            std::vector<std::string>{});
  EXPECT_FALSE(legacy_export_running(paths_));
}

TEST_F(LegacyExportTest, CommandLineProcessStartsNoExport) {
  // The body runs in a child process, so the command line mode set there does not reach the other
  // tests. Its exit code names the step that failed: 2 for the commit, 3 for workers that did not
  // end in time, 4 for an export that was started or wrote chain.json.
  EXPECT_EXIT(
      {
        set_cli_process_mode();
        chain::ChainState chain = grow(2);
        if (!save_chain(config_, chain).ok()) std::exit(2);
        std::filesystem::remove(paths_.chain_json);
        start_legacy_export(make_storage_job(config_));
        const bool started = legacy_export_running(paths_);
        if (!wait_for_storage_workers(5s)) std::exit(3);
        std::exit(started || std::filesystem::exists(paths_.chain_json) ? 4 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orv::storage::testing
