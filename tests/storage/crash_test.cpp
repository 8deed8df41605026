#include <gtest/gtest.h>
#include <poll.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "records/hashing.h"
#include "storage/commit.h"
#include "storage/commit_fixture.h"
#include "storage/load_chain.h"
#include "storage/open_engine.h"
#include "storage/writer_lock.h"
#include "storage/zad_files.h"
#include "util/clock.h"

namespace orv::storage::testing {
namespace {

// A committed chain as the child reports it: tip and mempool digest.
std::string identity_of(const chain::ChainState& chain) {
  return chain::hash32_to_hex(chain::block_header_hash(chain.blocks->back().header)) + "/" +
         chain::hash32_to_hex(compute_mempool_digest(*chain.mempool));
}

// Two lines from one genesis (the second forks at height 4) and the chains the child commits:
// extensions, mempool-only changes and switches to the longer other line.
class CrashTest : public CommitTest {
 protected:
  void SetUp() override {
    test::ChainBuilder main(config_), fork(config_);
    ASSERT_TRUE(main.mine_empty_blocks(kLength, test::fixed_key(1)).ok());
    ASSERT_TRUE(fork.mine_empty_blocks(4, test::fixed_key(1)).ok());
    ASSERT_TRUE(fork.mine_empty_blocks(kLength - 4, test::fixed_key(2)).ok());
    lines_ = {main.blocks(), fork.blocks()};
  }

  // The chain of line `line` up to height `height` with `pending` mempool transactions. The
  // UTXO set is not needed by commits; replay checks it, so it is rebuilt by the builder.
  chain::ChainState chain_at(int line, size_t height, uint32_t pending) {
    test::ChainBuilder b(config_);
    for (size_t h = 1; h <= height; ++h) EXPECT_TRUE(b.append(lines_[line][h]).ok());
    std::vector<chain::Transaction> mempool;
    for (uint32_t i = 0; i < pending; ++i) mempool.push_back(dummy_transaction(i + 100 * line));
    return chain_of(config_, b.blocks(), b.utxos(), mempool);
  }

  // Commits in a loop, writing "B id" before and "C id" after each commit; never returns.
  [[noreturn]] void run_child(int out, unsigned seed) {
    std::mt19937 rng(seed);
    int line = 0;
    size_t height = 1;
    uint32_t pending = 0;
    Result<OpenedChain> opened = Error("no engine yet");
    if (zad_pointer_exists(paths_)) opened = open_fast_chain_engine(config_, paths_, false);
    if (opened.ok()) {
      height = opened->chain.blocks->size() - 1;
      line = chain::block_header_hash(lines_[1][height].header) ==
                     opened->summary.tip_hash ? 1 : 0;
      pending = static_cast<uint32_t>(opened->chain.mempool->size());
    }
    for (;;) {
      const int move = static_cast<int>(rng() % 3);
      if (height + 2 > kLength) _exit(3);  // nothing longer left: the parent starts over
      if (move == 0) {
        height += 1;
      } else if (move == 1) {
        pending = (pending + 1) % 3;
      } else {
        line = 1 - line;  // the other line, longer, so more work: a new generation
        height += 1;
        if (height <= 4) line = 1 - line;
      }
      chain::ChainState candidate = chain_at(line, height, pending);
      const std::string id = identity_of(candidate) + "\n";
      if (::write(out, ("B " + id).data(), id.size() + 2) < 0) _exit(4);
      auto committed = opened.ok() || height > 1
                           ? commit_chain_to_zad(config_, paths_, candidate, false)
                           : write_zad_full_generation(config_.network.name, paths_, candidate, false);
      if (!committed.ok()) {
        std::fprintf(stderr, "child commit failed: %s\n", committed.error().full_text().c_str());
        _exit(2);
      }
      if (::write(out, ("C " + id).data(), id.size() + 2) < 0) _exit(4);
    }
  }

  static constexpr size_t kLength = 40;
  std::vector<std::vector<chain::Block>> lines_;
};

TEST_F(CrashTest, KilledCommitsLeaveExactlyOneReportedChain) {
  std::mt19937 rng(12345);
  std::optional<std::string> committed;  // what the directory holds between children
  int kills = 0, restarts = 0, advanced = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(600);
  while (kills < 120 && std::chrono::steady_clock::now() < deadline) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const unsigned seed = static_cast<unsigned>(rng());
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      run_child(fds[1], seed);
    }
    ::close(fds[1]);
    // Kill by the child's own progress, not by the clock: after its n-th reported commit, at a
    // random point inside the next one, however slow a loaded machine makes each commit.
    const size_t wanted = 1 + rng() % 3;
    std::string reports;
    char buffer[4096];
    auto begun_after_wanted = [&] {
      size_t commits = 0, at = 0;
      bool begun = false;
      for (size_t end; (end = reports.find('\n', at)) != std::string::npos; at = end + 1) {
        if (reports[at] == 'C') ++commits, begun = false;
        if (reports[at] == 'B') begun = commits >= wanted;
      }
      return begun;
    };
    while (!begun_after_wanted()) {
      pollfd pfd{fds[0], POLLIN, 0};
      if (::poll(&pfd, 1, 60000) <= 0) break;
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      reports.append(buffer, static_cast<size_t>(n));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) reports.append(buffer, n);
    ::close(fds[0]);
    // Killed by this test, or done with the lines: a child that crashed or failed on its own
    // must not pass for one killed in its commit.
    ASSERT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ||
                (WIFEXITED(status) && WEXITSTATUS(status) == 3))
        << "child status " << status;

    std::set<std::string> allowed;
    std::optional<std::string> last_committed = committed, in_flight;
    size_t at = 0;
    while (at < reports.size()) {
      size_t end = reports.find('\n', at);
      if (end == std::string::npos) break;  // a report cut by the kill is not a commit
      const std::string line = reports.substr(at, end - at);
      if (line[0] == 'B') in_flight = line.substr(2);
      if (line[0] == 'C') last_committed = line.substr(2), in_flight.reset();
      at = end + 1;
    }
    if (last_committed) allowed.insert(*last_committed);
    if (in_flight) allowed.insert(*in_flight);

    // The dead child's lock stays as it was: a dead writer never blocks the next one.
    if (WIFSIGNALED(status)) ++kills;
    if (!std::filesystem::exists(paths_.current_json)) {
      ASSERT_FALSE(last_committed) << "a reported commit is missing";
      // A first generation past genesis cut short leaves files no pointer names: the node
      // refuses to start over them until chain-v2 is moved aside, as a user would be told to.
      std::filesystem::remove_all(paths_.engine_dir);
      continue;
    }
    auto opened = open_fast_chain_engine(config_, paths_, true);
    ASSERT_TRUE(opened.ok()) << opened.error().full_text();
    const std::string found = identity_of(opened->chain);
    ASSERT_TRUE(allowed.count(found)) << "opened " << found << " after " << reports;
    if (found != committed) ++advanced;
    committed = found;
    if (!WIFSIGNALED(status)) {
      std::filesystem::remove_all(paths_.engine_dir);
      committed.reset();
      ++restarts;
    }
  }
  EXPECT_GE(kills, 100);
  // The kills must land while commits run, not only before the first one.
  EXPECT_GE(advanced, kills / 3) << restarts << " restarts";
}

template <typename T>
Status status_of(Result<T> result) {
  if (!result.ok()) return std::move(result).error();
  return {};
}

// The engine files a killed first commit left, beside its pointers.
std::vector<std::string> chain_files(const std::filesystem::path& engine_dir) {
  std::vector<std::string> names;
  if (!std::filesystem::is_directory(engine_dir)) return names;
  for (const std::string& name : entries(engine_dir))
    if (name.starts_with("state-") || name.starts_with("blocks-")) names.push_back(name);
  return names;
}

// `orvd init` on an empty directory killed before each change it makes to the disk in turn
// (its writer lock, journal, state file, pointer): the next init always starts the chain, as
// the files left hold the genesis block at most, and never waits for the dead writer's lock.
TEST_F(CrashTest, InitKilledAtEachStepOfItsFirstCommitIsStartedAgain) {
  int kills = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE(::testing::Message() << "killed before change " << n);
    std::filesystem::remove_all(paths_.data_dir);
    const char outcome = run_child_killed_before(StopBeforeNthCall::Kind::kChange, n, [&] {
      return status_of(load_chain(config_));
    });
    ASSERT_TRUE(outcome == 'k' || outcome == 'd') << outcome;
    if (outcome == 'd') break;
    ++kills;
    const std::string next = run_in_child([&] { return status_of(load_chain(config_)); });
    ASSERT_EQ(next, "");
    auto opened = open_fast_chain_engine(config_, paths_, true);
    ASSERT_TRUE(opened.ok()) << opened.error().full_text();
    EXPECT_EQ(opened->summary.committed_height, 0u);
  }
  // The lock, the journal, the state file and CURRENT.json each take a few steps.
  EXPECT_GE(kills, 12);
}

// A first generation past genesis (a save into an empty directory) killed at each step: once
// any of its files is in place, the next init refuses to hide it and leaves it as it was;
// before that there is nothing to lose and init starts the chain.
TEST_F(CrashTest, FirstCommitPastGenesisKilledAtEachStepIsNeverHidden) {
  const chain::ChainState chain = chain_at(0, 3, 1);
  int refused = 0, restarted = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE(::testing::Message() << "killed before change " << n);
    std::filesystem::remove_all(paths_.data_dir);
    const char outcome = run_child_killed_before(StopBeforeNthCall::Kind::kChange, n, [&] {
      return status_of(write_zad_full_generation(config_.network.name, paths_, chain, false));
    });
    ASSERT_TRUE(outcome == 'k' || outcome == 'd') << outcome;
    if (outcome == 'd') break;
    if (std::filesystem::exists(paths_.current_json)) continue;  // killed after its commit
    const std::vector<std::string> left = chain_files(paths_.engine_dir);
    const std::string next = run_in_child([&] { return status_of(load_chain(config_)); });
    if (left.empty()) {
      EXPECT_EQ(next, "");
      ++restarted;
      continue;
    }
    EXPECT_NE(next.find(" holds " + std::to_string(left.size()) + " state or journal file(s)"),
              std::string::npos) << next;
    EXPECT_EQ(chain_files(paths_.engine_dir), left);
    EXPECT_FALSE(std::filesystem::exists(paths_.current_json));
    ++refused;
  }
  EXPECT_GE(refused, 4);
  EXPECT_GE(restarted, 3);
}

// Every file step of an append commit and of a new generation fails once in turn: each failed
// commit leaves the old chain, each finished one the new chain.
TEST_F(CrashTest, FailureAtEachFileStepLeavesOldOrNewChain) {
  using Op = platform::FaultFileOps::Op;
  for (int line : {0, 1}) {
    for (Op op : {Op::kCreate, Op::kWrite, Op::kSync, Op::kRename, Op::kSyncDir, Op::kOpenRead,
                  Op::kStat, Op::kReadFile, Op::kLink, Op::kOpenDir}) {
      for (int n = 1;; ++n) {
        SCOPED_TRACE(::testing::Message() << "line " << line << " op " << int(op) << " call " << n);
        std::filesystem::remove_all(paths_.engine_dir);
        chain::ChainState old_chain = chain_at(0, 6, 1);
        ASSERT_TRUE(write_zad_full_generation(config_.network.name, paths_, old_chain, false).ok());
        chain::ChainState new_chain = chain_at(line, 8, 2);
        bool failed = false;
        bool triggered = false;
        {
          ScopedFaultOps faults;
          faults->fail_nth(op, n, EIO);
          failed = !commit_chain_to_zad(config_, paths_, new_chain, false).ok();
          triggered = faults->calls(op) >= n;
        }
        auto opened = open_fast_chain_engine(config_, paths_, true);
        ASSERT_TRUE(opened.ok()) << opened.error().full_text();
        EXPECT_EQ(identity_of(opened->chain), identity_of(failed ? old_chain : new_chain));
        if (!triggered) break;
      }
    }
  }
}

// A power loss after any file step: what reached the disk opens as the old or the new chain,
// and the new one once the commit has returned.
TEST_F(CrashTest, PowerLossAfterEachFileStepLeavesOldOrNewChain) {
  using Op = platform::FaultFileOps::Op;
  for (int line : {0, 1}) {
    for (Op op : {Op::kWrite, Op::kSync, Op::kRename, Op::kSyncDir, Op::kLink}) {
      for (int n = 1;; ++n) {
        SCOPED_TRACE(::testing::Message() << "line " << line << " op " << int(op) << " call " << n);
        std::filesystem::remove_all(paths_.engine_dir);
        chain::ChainState old_chain = chain_at(0, 6, 1);
        ASSERT_TRUE(write_zad_full_generation(config_.network.name, paths_, old_chain, false).ok());
        chain::ChainState new_chain = chain_at(line, 8, 2);
        bool crashed = false;
        {
          ScopedFaultOps faults;
          faults->crash_after(op, n);
          (void)commit_chain_to_zad(config_, paths_, new_chain, false);
          crashed = faults->crashed();
          // The power goes also when the commit got through: what it reported must stay.
          faults->drop_unsynced_data();
        }
        auto opened = open_fast_chain_engine(config_, paths_, true);
        ASSERT_TRUE(opened.ok()) << opened.error().full_text();
        const std::string found = identity_of(opened->chain);
        EXPECT_TRUE(found == identity_of(old_chain) || found == identity_of(new_chain)) << found;
        if (!crashed) {
          EXPECT_EQ(found, identity_of(new_chain));
          break;
        }
      }
    }
  }
}

// Two processes commit to one directory: a commit either finishes whole or is refused with
// the writer-lock text, and no finished commit is lost.
TEST_F(CrashTest, TwoProcessesNeverCommitAtOnce) {
  ASSERT_TRUE(write_zad_full_generation(config_.network.name, paths_, chain_at(0, 3, 0), false).ok());
  constexpr int kCommits = 40;
  std::vector<pid_t> children;
  std::vector<int> pipes;
  for (int child = 0; child < 2; ++child) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      int done = 0, refused = 0;
      for (int i = 0; i < kCommits; ++i) {
        auto committed =
            commit_chain_to_zad(config_, paths_, chain_at(0, 3, static_cast<uint32_t>(i % 3)), false);
        if (committed.ok()) {
          ++done;
        } else if (committed.error().full_text().find(
                       "Zori Rorev Avuroz writer lock is active at") != std::string::npos) {
          ++refused;
        } else {
          std::fprintf(stderr, "%s\n", committed.error().full_text().c_str());
          _exit(2);
        }
      }
      const std::string line = std::to_string(done) + " " + std::to_string(refused) + "\n";
      if (::write(fds[1], line.data(), line.size()) < 0) _exit(4);
      _exit(0);
    }
    ::close(fds[1]);
    children.push_back(pid);
    pipes.push_back(fds[0]);
  }
  int done_total = 0;
  for (size_t i = 0; i < children.size(); ++i) {
    int status = 0;
    ::waitpid(children[i], &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    char buffer[64] = {};
    ASSERT_GT(::read(pipes[i], buffer, sizeof buffer - 1), 0);
    ::close(pipes[i]);
    done_total += std::stoi(buffer);
  }
  auto opened = open_fast_chain_engine(config_, paths_, true);
  ASSERT_TRUE(opened.ok()) << opened.error().full_text();
  // Every finished commit added exactly one revision.
  EXPECT_EQ(opened->summary.state_revision, static_cast<uint64_t>(1 + done_total));
}

}  // namespace
}  // namespace orv::storage::testing
