/*
 * Runs a full node on a detached thread inside the desktop program and reports why it stopped.
 * Because the thread cannot be joined, a shared counter tracks it: the starter takes a token, the
 * thread gives it up when the node returns, and the exit path waits on the count.
 */
#include "desktop/data/embedded_node.h"

#include <fmt/format.h>

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "desktop/base/live_workers.h"
#include "p2p/node/node_runner.h"
#include "platform/thread.h"
#include "rpc/full_node.h"
#include "storage/legacy_export.h"
#include "util/environment.h"

namespace orv::desktop {
namespace {

ThreadCount& embedded_nodes() {
  // Allocated once and never deleted, so a detached thread still running at exit can touch the
  // counter after static destructors have begun.
  static auto* count = new ThreadCount;
  return *count;
}

}  // namespace

NodeRunner full_node_runner() {
  return [](config::Config config, CancelToken stop) {
    p2p::RunnerSeams seams = rpc::full_node_runner_seams();
    seams.stop = std::move(stop);
    return p2p::run_node(std::move(config), std::move(seams));
  };
}

void run_embedded_node_thread(config::Config config, Sender<std::string> sender, const NodeRunner& run,
                              CancelToken stop) {
  Status ended;
  try {
    ended = run(std::move(config), std::move(stop));
  } catch (const std::exception& e) {
    ended = Error(fmt::format("embedded node thread failed: {}", e.what()));
  } catch (...) {
    ended = Error("embedded node thread failed");
  }
  if (ended.ok()) return;
  (void)sender.send(fmt::format("Embedded P2P listener stopped: {}", ended.error().full_text()));
}

Result<Receiver<std::string>> start_embedded_node_thread(config::Config config) {
  auto [sender, receiver] = make_channel<std::string>();
  // Taken before the thread exists, so a wait that begins right after the start already counts it.
  auto token = std::make_unique<LiveWorker>(embedded_nodes());
  try {
    std::thread([config = std::move(config), sender = std::move(sender), token = std::move(token)]() mutable {
      run_embedded_node_thread(std::move(config), std::move(sender));
      // Last step of the thread, so the count covers the node's whole run.
      token.reset();
    }).detach();
  } catch (const std::system_error& e) {
    return Error(fmt::format("could not start the embedded node thread: {}", e.what()));
  }
  return std::move(receiver);
}

size_t embedded_node_threads_running() { return embedded_nodes().running(); }

bool wait_for_embedded_nodes(std::chrono::milliseconds patience) { return embedded_nodes().wait_idle(patience); }

void install_embedded_node_environment() { install_environment(rpc::full_node_environment()); }

bool stop_embedded_node_for_exit(std::chrono::milliseconds patience) {
  // The stop requests precede the wait, which would otherwise just use up the patience. On a
  // timeout the background threads are not joined.
  process_stop_token().set();
  storage::request_storage_workers_stop();
  if (!wait_for_embedded_nodes(patience)) return false;
  platform::join_background_threads();
  return true;
}

}  // namespace orv::desktop
