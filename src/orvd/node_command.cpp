#include "orvd/node_command.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <thread>

#include "config/config.h"
#include "p2p/node/node_runner.h"
#include "platform/thread.h"
#include "rpc/full_node.h"

namespace orv::orvd {
namespace {

// SIGINT and SIGTERM are blocked in every thread (threads inherit the mask) and taken by one
// waiting thread, which turns them into the node's stop token: no handler runs on a thread
// that might hold a lock.
class StopSignals {
 public:
  explicit StopSignals(CancelToken stop) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
    auto started = platform::spawn_named_thread("orv-signal-wait", [this, stop] {
      const timespec slice{0, 200'000'000};
      while (!done_.load()) {
        if (sigtimedwait(&set_, nullptr, &slice) > 0) {
          stop.set();
          return;
        }
      }
    });
    if (started.ok()) waiter_ = std::move(started).value();
  }
  ~StopSignals() {
    done_.store(true);
    if (waiter_.joinable()) waiter_.join();
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  sigset_t set_{};
  sigset_t previous_{};
  std::atomic<bool> done_{false};
  std::thread waiter_;
};

}  // namespace

Status run_node_command(const config::Config& config) {
  p2p::RunnerSeams seams = rpc::full_node_runner_seams();
  StopSignals signals(seams.stop);
  return p2p::run_node(config::clone_config(config), std::move(seams));
}

}  // namespace orv::orvd
