// The delivery workers follow the process stop token: the outbox worker's pause and a
// background pass's collection end once it is set, so the join at exit returns at once.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>

#include "p2p/delivery/delivery.h"
#include "p2p/delivery/delivery_outbox.h"
#include "p2p/tx_receiver.h"
#include "platform/thread.h"
#include "storage/data_dir_fixture.h"
#include "support/chain_builder.h"
#include "support/stop_and_join.h"

namespace orv::p2p {
namespace {

using ::testing::ExitedWithCode;
using storage::testing::TempDir;
using test::exit_child;

chain::Transaction loose_tx() {
  chain::Transaction tx;
  tx.version = 1;
  tx.outputs.push_back({5, {7}});
  return tx;
}

// The worker's own sleep, asked for an hour, ends with the token.
[[noreturn]] void outbox_worker_pause_cut_by_stop_token() {
  TempDir dir;
  const config::Config config = test::delivery_test_config(dir.path() / "data");
  std::filesystem::create_directories(config.node.data_dir);
  test::ChainBuilder builder(config);
  auto canonical = std::make_shared<CanonicalChain>(test::in_memory_chain(builder));

  test::Event pausing;
  OutboxWorkerHooks hooks = real_outbox_worker_hooks();
  hooks.sleep = [real_sleep = hooks.sleep, &pausing](std::chrono::milliseconds) {
    pausing.raise();
    real_sleep(std::chrono::hours(1));
  };
  std::atomic<bool> returned{false};
  Status started = platform::spawn_background_thread("orv-tx-delivery", [&] {
    run_tx_outbox_worker(config, canonical, std::make_shared<std::atomic<bool>>(false),
                         std::make_shared<std::atomic<bool>>(false), hooks);
    returned = true;
  });
  if (!started.ok() || !pausing.wait()) exit_child(false, "the worker never paused");
  test::stop_process_and_join();
  exit_child(returned, "the worker did not return");
}

// A pass whose caller joins its threads (a first token of its own) waits in its collection
// while the session waits 20 s for an acknowledgement the black hole never sends.
[[noreturn]] void background_pass_cut_by_stop_token() {
  TempDir dir;
  config::Config config = test::delivery_test_config(dir.path() / "data");
  test::Event submitted;
  test::TxReceiver hole([&](const WireMessage& m) {
    if (std::holds_alternative<msg::SubmitTx>(m)) submitted.raise();
    return std::vector<WireMessage>{};
  });
  config.p2p.bootnodes = {hole.address()};

  std::optional<Result<DeliveryReport>> report;
  Status started = platform::spawn_background_thread("orv-test-pass", [&] {
    OperationScope scope(OperationContext{std::nullopt, CancelToken(), std::nullopt});
    report = run_tx_submit_worker(config, loose_tx(), std::nullopt, 16, false);
  });
  if (!started.ok() || !submitted.wait()) exit_child(false, "the transaction never arrived");
  test::stop_process_and_join();
  if (!report || !report->ok()) exit_child(false, "the pass gave no report");
  const DeliveryReport& r = **report;
  // A session that ran out its wait would have fallen back to the legacy path and sent.
  exit_child(r.peer_results.size() == 1 && r.peer_results[0].status == "transport_error" &&
                 r.peer_results[0].reason.find(kOperationCancelled) != std::string::npos,
             "the session was not cut by the stop token");
}

TEST(DeliveryWorkerStop, TheOutboxWorkerPauseEndsWithTheProcessStopToken) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(outbox_worker_pause_cut_by_stop_token(), ExitedWithCode(0), "");
}

TEST(DeliveryWorkerStop, ABackgroundPassWaitingForAnAckEndsWithTheProcessStopToken) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(background_pass_cut_by_stop_token(), ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orv::p2p
