/*
 * Tests the upkeep that follows a commit: refreshing the chain status, exporting chain.json and
 * deleting old state and journal files. Commits schedule it on a background worker, while most
 * tests here call the pass directly so that they can check its effect step by step. Filler files
 * with chosen modification times stand beside the committed ones, because retention goes by age
 * while the pointer files protect what they name. Workers share a process-wide registry, so each
 * fixture teardown stops them and waits before it lets them run again.
 */
#include "storage/maintenance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "storage/chain_status.h"
#include "storage/commit.h"
#include "storage/commit_fixture.h"
#include "storage/maintenance_schedule.h"
#include "storage/open_engine.h"
#include "storage/storage_mutex.h"
#include "storage/zad_files.h"
#include "storage/zad_reader.h"
#include "util/process_mode.h"
#include "util/warning.h"

namespace orv::storage::testing {
namespace {

using namespace std::chrono_literals;

// The second argument is fixed at 0, so filler states differ by generation alone.
std::string state_name(uint64_t generation) { return zad_state_file_name(generation, 0); }

// Moves on by one character after a match, so overlapping matches count: "aa" occurs twice in
// "aaa".
size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class MaintenanceTest : public CommitTest {
 protected:
  void TearDown() override {
    // The order matters: stop, wait, then resume. Resuming earlier could let a worker run on into
    // the next test, and not resuming would leave later tests without workers.
    request_storage_workers_stop();
    EXPECT_TRUE(wait_for_storage_workers(30s));
    resume_storage_workers();
  }

  void commit(size_t blocks) {
    // A failed assertion here returns from this helper only; the calling test goes on. The wait
    // keeps the commit's own worker from deleting files while the test is setting them up.
    ASSERT_TRUE(save_chain(config_, grow(blocks)).ok());
    ASSERT_TRUE(wait_for_storage_workers(30s));
  }

  FastStoragePointer pointer(const std::filesystem::path& path) {
    auto p = read_zad_pointer(paths_.engine_dir, config_, path);
    EXPECT_TRUE(p.ok()) << p.error().full_text();
    // After a failed read the test continues with an empty pointer instead of dereferencing an
    // error.
    return p.ok() ? *p : FastStoragePointer{};
  }

  // A file of the engine directory modified at `unix_secs`.
  void add(const std::string& name, int64_t unix_secs) {
    write_text(paths_.engine_dir / name, "x");
    // Set after the write, since writing would renew the modification time.
    set_modified(paths_.engine_dir / name, unix_secs);
  }

  bool has(const std::string& name) const {
    return std::filesystem::exists(paths_.engine_dir / name);
  }

  // Gives every file the pointers name the newest time, so they are kept by age alone.
  void touch_committed_files(int64_t unix_secs) {
    for (const auto& path : {paths_.current_json, paths_.previous_json}) {
      // There is no PREVIOUS.json after a single commit.
      if (!std::filesystem::exists(path)) continue;
      const FastStoragePointer p = pointer(path);
      set_modified(paths_.engine_dir / p.state_file, unix_secs);
      set_modified(paths_.engine_dir / p.blocks_file, unix_secs);
    }
  }

  MaintenanceJob job() const { return make_storage_job(config_); }
};

TEST_F(MaintenanceTest, ListingSortsNewestFirstAndMatchesNamesOnly) {
  // A directory with a fitting name is listed too, as only the name is matched and not the file
  // type.
  std::filesystem::create_directories(paths_.engine_dir / "state-dir.json");
  set_modified(paths_.engine_dir / "state-dir.json", 500);
  add("state-a.json", 100);
  add("state-b.json", 300);
  add("state-c.json", 200);
  // These three are newer than the rest but fail on prefix or suffix, so they would come first if
  // names were matched loosely.
  add(".state-d.json.1.2.tmp", 900);
  add("state-e.json.bak", 900);
  add("blocks-a.jsonl", 900);

  auto all = list_stale_storage_files(paths_.engine_dir, "state-", ".json", 0);
  ASSERT_TRUE(all.ok());
  const std::vector<std::filesystem::path> expected = {
      paths_.engine_dir / "state-dir.json", paths_.engine_dir / "state-b.json",
      paths_.engine_dir / "state-c.json", paths_.engine_dir / "state-a.json"};
  EXPECT_EQ(*all, expected);
  // The last argument is how many of the newest to leave out: skipping 500 and 300 returns those
  // dated 200 and 100.
  auto stale = list_stale_storage_files(paths_.engine_dir, "state-", ".json", 2);
  ASSERT_TRUE(stale.ok());
  EXPECT_EQ(*stale, std::vector<std::filesystem::path>(expected.begin() + 2, expected.end()));
  // Keeping more than exist gives an empty list, whereas a missing directory is an error.
  EXPECT_TRUE(list_stale_storage_files(paths_.engine_dir, "state-", ".json", 9)->empty());
  EXPECT_FALSE(list_stale_storage_files(dir_.path() / "missing", "state-", ".json", 0).ok());
}

// Sixteen unreferenced states and six journals: the newest four states and three journals stay,
// and each pass removes at most eight candidates, states first.
TEST_F(MaintenanceTest, RetentionWorksOffABacklogEightAtATime) {
  commit(1);
  // The committed state and journal become the newest, so each takes one retention slot: fillers
  // keep three of the four state slots and two of the three journal slots.
  touch_committed_files(2'000'000'000);
  for (int i = 1; i <= 16; ++i) add(state_name(100 + i), 1000 + i);
  for (int i = 1; i <= 6; ++i) add(zad_blocks_file_name(100 + i), 1000 + i);
  const FastStoragePointer current = pointer(paths_.current_json);

  auto states_left = [&](int from, int to) {
    for (int i = from; i <= to; ++i)
      if (!has(state_name(100 + i))) return false;
    return true;
  };
  auto states_gone = [&](int from, int to) {
    for (int i = from; i <= to; ++i)
      if (has(state_name(100 + i))) return false;
    return true;
  };

  // States 114 to 116 are kept, leaving 13 stale ones, 113 down to 101. The limit of eight removes
  // 113 to 106, newest first, and no journal gets a turn.
  ASSERT_TRUE(run_storage_maintenance_pass(job()).ok());
  EXPECT_TRUE(states_left(14, 16));
  EXPECT_TRUE(states_gone(6, 13));
  EXPECT_TRUE(states_left(1, 5));
  for (int i = 1; i <= 6; ++i) EXPECT_TRUE(has(zad_blocks_file_name(100 + i)));

  // Five stale states remain, which leaves room for three of the four stale journals: 104, 103 and
  // 102.
  ASSERT_TRUE(run_storage_maintenance_pass(job()).ok());
  EXPECT_TRUE(states_gone(1, 5));
  // Eight candidates: the last five states, then the three newest stale journals.
  for (int i = 2; i <= 4; ++i) EXPECT_FALSE(has(zad_blocks_file_name(100 + i))) << i;
  for (int i : {1, 5, 6}) EXPECT_TRUE(has(zad_blocks_file_name(100 + i))) << i;

  // Only journal 101 is still stale; the pass then stops at the retention limit.
  ASSERT_TRUE(run_storage_maintenance_pass(job()).ok());
  EXPECT_TRUE(states_left(14, 16));
  for (int i = 1; i <= 4; ++i) EXPECT_FALSE(has(zad_blocks_file_name(100 + i))) << i;
  for (int i = 5; i <= 6; ++i) EXPECT_TRUE(has(zad_blocks_file_name(100 + i))) << i;
  EXPECT_TRUE(has(current.state_file));
  EXPECT_TRUE(has(current.blocks_file));
  EXPECT_TRUE(std::filesystem::is_regular_file(paths_.chain_status_json));
}

TEST_F(MaintenanceTest, FilesAPointerNamesStayEvenWhenOldest) {
  // Two commits are needed so that both pointer files exist.
  commit(1);
  commit(1);
  ASSERT_TRUE(std::filesystem::exists(paths_.previous_json));
  // By age the committed files would now be the first to fall outside the limits, so only the
  // pointers can save them.
  touch_committed_files(1);
  for (int i = 1; i <= 6; ++i) add(state_name(200 + i), 1000 + i);
  for (int i = 1; i <= 4; ++i) add(zad_blocks_file_name(200 + i), 1000 + i);
  ASSERT_TRUE(run_storage_maintenance_pass(job()).ok());
  for (const auto& path : {paths_.current_json, paths_.previous_json}) {
    const FastStoragePointer p = pointer(path);
    EXPECT_TRUE(has(p.state_file)) << p.state_file;
    EXPECT_TRUE(has(p.blocks_file)) << p.blocks_file;
  }
  // The four newest states are 203 to 206 and the three newest journals 202 to 204. The older
  // fillers go, which shows that the pass did delete.
  EXPECT_FALSE(has(state_name(201)));
  EXPECT_FALSE(has(state_name(202)));
  EXPECT_TRUE(has(state_name(203)));
  EXPECT_FALSE(has(zad_blocks_file_name(201)));
}

// Commits on one thread, passes on another: every commit stays loadable throughout.
TEST_F(MaintenanceTest, CommitsRacingPassesNeverLoseANamedFile) {
  commit(1);
  for (int i = 1; i <= 12; ++i) add(state_name(300 + i), 1000 + i);
  std::atomic<bool> done{false};
  std::thread passes([&] {
    while (!done.load()) (void)run_storage_maintenance_pass(job());
  });
  for (int round = 0; round < 12; ++round) {
    chain::ChainState chain = grow(1);
    ASSERT_TRUE(save_chain(config_, chain).ok());
    auto opened = open_fast_chain_engine(config_, paths_, false);
    ASSERT_TRUE(opened.ok()) << opened.error().full_text();
  }
  // Has to be set before the join, because the loop in the other thread ends only on this flag.
  done = true;
  passes.join();
  ASSERT_TRUE(wait_for_storage_workers(30s));
  for (const auto& path : {paths_.current_json, paths_.previous_json}) {
    const FastStoragePointer p = pointer(path);
    EXPECT_TRUE(has(p.state_file)) << p.state_file;
    EXPECT_TRUE(has(p.blocks_file)) << p.blocks_file;
  }
  EXPECT_TRUE(open_fast_chain_engine(config_, paths_, true).ok());
}

TEST_F(MaintenanceTest, HeldStorageMutexSkipsTheCleanUpQuietly) {
  commit(1);
  for (int i = 1; i <= 6; ++i) add(state_name(400 + i), 1000 + i);
  std::filesystem::remove(paths_.chain_status_json);
  // The pass below runs on the thread that holds this mutex, so it may only try the lock; waiting
  // for it would never end.
  auto guard = storage_mutex().lock();
  ASSERT_TRUE(guard.ok());
  ScopedWarningRecorder recorder;
  EXPECT_TRUE(run_storage_maintenance_pass(job()).ok());
  EXPECT_EQ(recorder.text(), "");
  // The status is rewritten although the mutex is held, so that step does not depend on the lock.
  EXPECT_TRUE(std::filesystem::is_regular_file(paths_.chain_status_json));
  for (int i = 1; i <= 6; ++i) EXPECT_TRUE(has(state_name(400 + i)));
}

TEST_F(MaintenanceTest, StatusFailureWarnsAndCleanUpStillRuns) {
  commit(1);
  commit(1);
  const FastStoragePointer current = pointer(paths_.current_json);
  // The pointer stays readable but the state it names is gone. That breaks the status refresh,
  // while the clean-up can still tell which files are named.
  std::filesystem::remove(paths_.engine_dir / current.state_file);
  for (int i = 1; i <= 6; ++i) add(state_name(500 + i), 1000 + i);
  ScopedWarningRecorder recorder;
  EXPECT_TRUE(run_storage_maintenance_pass(job()).ok());
  const std::string err = recorder.text();
  EXPECT_EQ(err.rfind("warning: HF130 detached status refresh failed: ", 0), 0u) << err;
  EXPECT_FALSE(has(state_name(501)));
}

TEST_F(MaintenanceTest, NoPointerFailsThePass) {
  std::filesystem::create_directories(paths_.engine_dir);
  add(state_name(1), 1);
  // Without a pointer the pass cannot know which files are in use, so it must fail before it
  // deletes anything.
  EXPECT_FALSE(run_storage_maintenance_pass(job()).ok());
  EXPECT_TRUE(has(state_name(1)));
  EXPECT_FALSE(std::filesystem::exists(paths_.chain_status_json));
}

// Commits while a worker runs only mark a re-run: two of them give exactly one more pass.
// Without an engine every pass fails, so each one leaves its warning to count.
TEST_F(MaintenanceTest, CommitsDuringAPassCollapseIntoOneRerun) {
  MaintenanceRegistry& registry = maintenance_registry();
  const MaintenanceJob j = job();
  {
    // Entering the directory by hand makes it look as if a worker were active, so both schedule
    // calls can only record a re-run. The inner scope releases the lock before they use the
    // registry.
    std::lock_guard lock(registry.mutex);
    registry.running.insert(j.engine_dir);
  }
  schedule_storage_maintenance(config_);
  schedule_storage_maintenance(config_);
  EXPECT_TRUE(wait_for_storage_workers(1s));  // no thread was started
  ScopedWarningRecorder recorder;
  // Runs the worker's loop on this thread: one pass, then one more for the recorded re-run, hence
  // two warnings.
  run_post_commit_worker(j);
  const std::string err = recorder.text();
  EXPECT_EQ(count_of(err, "warning: HF130 detached storage maintenance failed; CURRENT remains "
                          "committed: "),
            2u)
      << err;
  std::lock_guard lock(registry.mutex);
  // A key left in the running set would make later commits record re-runs that no worker picks up.
  EXPECT_EQ(registry.running.count(j.engine_dir), 0u);
  EXPECT_EQ(registry.rerun.count(j.engine_dir), 0u);
}

TEST_F(MaintenanceTest, WorkerFinishesAndLeavesTheRegistry) {
  commit(2);
  for (int i = 1; i <= 6; ++i) add(state_name(600 + i), 1000 + i);
  schedule_storage_maintenance(config_);
  ASSERT_TRUE(wait_for_storage_workers(30s));
  EXPECT_FALSE(has(state_name(601)));
  // The worker exports chain.json as well as deleting old files.
  EXPECT_TRUE(std::filesystem::is_regular_file(paths_.chain_json));
  MaintenanceRegistry& registry = maintenance_registry();
  std::lock_guard lock(registry.mutex);
  EXPECT_EQ(registry.running.count(job().engine_dir), 0u);
}

TEST_F(MaintenanceTest, PoisonedRegistryClearsTheWorkersKey) {
  MaintenanceRegistry& registry = maintenance_registry();
  const MaintenanceJob j = job();
  {
    std::lock_guard lock(registry.mutex);
    registry.poisoned = true;
    registry.running.insert(j.engine_dir);
    registry.rerun.insert(j.engine_dir);
  }
  ScopedWarningRecorder recorder;
  run_post_commit_worker(j);
  const std::string err = recorder.text();
  EXPECT_NE(err.find("warning: HF130 storage maintenance registry mutex poisoned; cleared "),
            std::string::npos)
      << err;
  std::lock_guard lock(registry.mutex);
  // The registry outlives this test, so the flag is cleared by hand before other tests use it.
  registry.poisoned = false;
  EXPECT_EQ(registry.running.count(j.engine_dir), 0u);
  EXPECT_EQ(registry.rerun.count(j.engine_dir), 0u);
}

// What a node finds after a kill between a commit and the pass after it: the status of an older
// commit, none, or a torn or foreign file. Each is brought to the commit CURRENT.json names;
// a status that names it is left alone.
TEST_F(MaintenanceTest, AStatusBehindTheCommitIsRefreshedOnce) {
  commit(1);
  // Kept from height 1; after the next commit, at height 3, it serves as the outdated status.
  const std::string older = read_text(paths_.chain_status_json);
  commit(2);
  const FastStoragePointer current = pointer(paths_.current_json);
  const std::string fresh = read_text(paths_.chain_status_json);
  // False means that the status already names the current commit and no refresh was started.
  EXPECT_FALSE(refresh_chain_status_if_behind(config_));
  const struct {
    const char* what;
    std::optional<std::string> text;
  } cases[] = {
      {"an older commit's status", older},
      {"no status", std::nullopt},
      {"a torn status", fresh.substr(0, fresh.size() / 2)},
      {"another network's status", [&] {
         // Height and tip are still right here; only the network differs, so the check has to
         // compare that too.
         FastChainStatus other = *read_chain_status_json(fresh);
         other.network = "testnet";
         return serialize_chain_status(other);
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.text) write_text(paths_.chain_status_json, *c.text);
    else std::filesystem::remove(paths_.chain_status_json);
    EXPECT_TRUE(refresh_chain_status_if_behind(config_));
    // The refresh runs on a worker, so the file must not be read before the worker has finished.
    ASSERT_TRUE(wait_for_storage_workers(30s));
    auto status = read_chain_status_json(read_text(paths_.chain_status_json));
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->height, current.committed_height);
    EXPECT_EQ(status->tip_hash, current.tip_hash);
    EXPECT_FALSE(refresh_chain_status_if_behind(config_));
  }
}

TEST_F(MaintenanceTest, NoCommitNeedsNoStatus) {
  EXPECT_FALSE(refresh_chain_status_if_behind(config_));
  EXPECT_TRUE(wait_for_storage_workers(1s));
  EXPECT_FALSE(std::filesystem::exists(paths_.chain_status_json));
}

// Journals, since the commit itself removes the state files no pointer names.
TEST_F(MaintenanceTest, CommandLineProcessRunsThePassInline) {
  commit(1);
  for (int i = 1; i <= 6; ++i) add(zad_blocks_file_name(700 + i), 1000 + i);
  // The first commit's worker wrote this file. It is removed so that finding it in the child can
  // only mean a new export.
  std::filesystem::remove(paths_.chain_json);
  // The process mode is set in the child alone, so other tests are unaffected. Exit codes tell the
  // failures apart: 2 for the commit, 3 for the clean-up, 4 for a running worker and 5 for an
  // export.
  EXPECT_EXIT(
      {
        set_cli_process_mode();
        if (!save_chain(config_, grow(1)).ok()) std::exit(2);
        // Done before save_chain returned, with no worker and no export.
        if (has(zad_blocks_file_name(701)) || !has(zad_blocks_file_name(706))) std::exit(3);
        if (!wait_for_storage_workers(0ms)) std::exit(4);
        std::exit(std::filesystem::exists(paths_.chain_json) ? 5 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orv::storage::testing
