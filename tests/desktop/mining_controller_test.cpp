/*
 * Drives supervise_miner with scripted workers and checks its return code, the events it sent and
 * the shared stop flag. Each test makes a channel and a flag, moves the sender in and lets the
 * supervisor run on the test's own thread until it ends. Where events are checked, they are
 * drained afterwards, when all of them are already queued. ScriptedWorker fixes the outcome of
 * each run, so no network or hashing is involved.
 */
#include "desktop/mining/mining_controller.h"

#include <gtest/gtest.h>

#include <thread>

#include "desktop/mining/miner_plan.h"
#include "util/operation_context.h"

namespace orv::desktop {
namespace {

namespace ev = miner_event;

// Does not wait: it ends at the first poll that yields no value.
std::vector<MinerEvent> drain(Receiver<MinerEvent>& rx) {
  std::vector<MinerEvent> out;
  std::optional<MinerEvent> e;
  while (rx.try_recv(e) == PollState::kValue) {
    out.push_back(std::move(*e));
    e.reset();
  }
  return out;
}

// A worker that answers from a script, one outcome per run; after the script it succeeds.
struct ScriptedWorker {
  std::vector<std::function<Status(StopFlag)>> script;
  // Also counts runs past the end of the script, so an unwanted extra run shows up.
  size_t runs = 0;
  std::vector<uint64_t> totals_seen;
  bool token_matched_stop = true;
  MinerWorkerRun run() {
    // Captures this, so the ScriptedWorker must outlive the function it hands out.
    return [this](const MinerPlanValues&, Sender<MinerEvent>, ControllerCarry& carry, StopFlag stop) -> Status {
      totals_seen.push_back(carry.hash_total);
      carry.hash_total += 10;
      // Every network wait of the worker must end with the plan.
      stop->store(true);
      // The flag was raised just above, so the check must report a cancellation; the &= keeps one
      // failed run visible to the end.
      token_matched_stop &= !check_operation_cancelled().ok();
      // Lowered again, or the supervisor would take this probe for a real stop.
      stop->store(false);
      return runs < script.size() ? script[runs++](stop) : (++runs, Status{});
    };
  }
};

TEST(Controller, TransientFailuresRetryAndAPermanentOneEndsThePlan) {
  ScriptedWorker worker;
  worker.script = {
      [](StopFlag) { return Status(Error("peer quorum unavailable").context("guard")); },
      [](StopFlag) { return Status(Error("PERMANENT_MINER_PLAN:  Invalid mining payout: bad.  ").context("payout")); },
  };
  auto [tx, rx] = make_channel<MinerEvent>();
  StopFlag stop = make_stop_flag();
  int pauses = 0;
  const uint8_t code = supervise_miner(MinerPlanValues{}, std::move(tx), stop, false, worker.run(),
                                       [&](const StopFlag&) { ++pauses; });
  EXPECT_EQ(code, kFinishedPlanEnded);
  // Only the transient failure pauses. The counting callback replaces the real pause, so the
  // announced five seconds are not waited for.
  EXPECT_EQ(pauses, 1);
  EXPECT_TRUE(stop->load());
  EXPECT_TRUE(worker.token_matched_stop);
  // The plan's hash total outlives the worker's restarts.
  EXPECT_EQ(worker.totals_seen, (std::vector<uint64_t>{0, 10}));
  std::vector<MinerEvent> events = drain(rx);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<ev::Status>(events[0]).text,
            "Miner worker recovered from transient error: guard: peer quorum unavailable. Retrying in 5s...");
  // The marker, the "payout" context and the outer blanks are all stripped from the reason.
  EXPECT_EQ(std::get<ev::PlanEnded>(events[1]).reason, "Invalid mining payout: bad.");
  EXPECT_EQ(std::get<ev::Finished>(events[2]).code, kFinishedPlanEnded);
  // The operation context was the worker's only.
  EXPECT_TRUE(check_operation_cancelled().ok());
}

TEST(Controller, TheFinishCodeSaysWhetherTheWorkerReturnedOrWasStopped) {
  struct Case {
    bool stop_inside;
    bool stopped_before;
    uint8_t code;
    size_t runs;
  };
  // The last case expects zero runs: a flag raised beforehand is seen before the worker is first
  // called.
  for (const Case c : {Case{false, false, kFinishedReturned, 1}, Case{true, false, kFinishedStopped, 1},
                       Case{false, true, kFinishedStopped, 0}}) {
    ScriptedWorker worker;
    worker.script = {[&](StopFlag stop) {
      if (c.stop_inside) stop->store(true);
      return Status{};
    }};
    auto [tx, rx] = make_channel<MinerEvent>();
    StopFlag stop = make_stop_flag();
    stop->store(c.stopped_before);
    EXPECT_EQ(supervise_miner(MinerPlanValues{}, std::move(tx), stop, false, worker.run(), [](const StopFlag&) {}),
              c.code);
    EXPECT_EQ(worker.runs, c.runs);
    EXPECT_TRUE(stop->load());
    std::vector<MinerEvent> events = drain(rx);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<ev::Finished>(events[0]).code, c.code);
  }
}

TEST(Controller, AStopDuringTheRetryPauseEndsItAndFinishesWithCodeZero) {
  ScriptedWorker worker;
  worker.script = {[](StopFlag) { return Status(Error("node busy")); }};
  auto [tx, rx] = make_channel<MinerEvent>();
  StopFlag stop = make_stop_flag();
  // The real pause, with the stop set before it: it must look at the flag first.
  const MinerWorkerRun run = [&](const MinerPlanValues& p, Sender<MinerEvent> s, ControllerCarry& c, StopFlag f) {
    Status st = worker.run()(p, std::move(s), c, f);
    // Raised after the inner worker is done, because that one lowers the flag at the end of its
    // own probe.
    stop->store(true);
    return st;
  };
  EXPECT_EQ(supervise_miner(MinerPlanValues{}, std::move(tx), stop, true, run), kFinishedStopped);
  std::vector<MinerEvent> events = drain(rx);
  // The retry is still announced, although the stop keeps it from taking place.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<ev::Status>(events[0]).text,
            "Pool miner worker recovered from transient error: node busy. Retrying in 5s...");
  EXPECT_EQ(std::get<ev::Finished>(events[1]).code, kFinishedStopped);
}

TEST(Controller, AGoneReceiverDoesNotStopTheControllerFromEnding) {
  auto [tx, rx] = make_channel<MinerEvent>();
  { Receiver<MinerEvent> gone = std::move(rx); }
  StopFlag stop = make_stop_flag();
  ScriptedWorker worker;
  EXPECT_EQ(supervise_miner(MinerPlanValues{}, std::move(tx), stop, false, worker.run(), [](const StopFlag&) {}),
            kFinishedReturned);
  EXPECT_TRUE(stop->load());
}

}  // namespace
}  // namespace orv::desktop
