#include "rpc/rpc_listener.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/thread.h"

namespace orv::rpc {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kAcceptSlice{200};
constexpr std::chrono::milliseconds kMinAcceptBackoff{10};
constexpr std::chrono::milliseconds kMaxAcceptBackoff{100};

void log_line(const std::string& line) { std::fputs((line + "\n").c_str(), stderr); }

// Short refusals go out before any of the request is read; a failed write only loses the
// answer, the connection is closed either way.
void refuse(platform::TcpSocket& socket, uint16_t status, const char* error) {
  (void)write_rpc_response(socket, status, rpc_error_answer(status, error).body());
  // FIN after the answer, then drop what already arrived, so the close does not reset the
  // connection under an answer the client has not read yet. Never waits.
  ::shutdown(socket.fd(), SHUT_WR);
  char sink[kRpcReadPiece];
  while (::recv(socket.fd(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
}

// Errors that say the process or system ran out of something: retrying at once would spin.
bool is_resource_exhaustion(const Error& error) {
  for (int err : {EMFILE, ENFILE, ENOBUFS, ENOMEM}) {
    if (error.message().find("(os error " + std::to_string(err) + ")") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Waits for a connection or the next slice; false when none is ready.
bool wait_for_connection(const platform::TcpListener& listener) {
  pollfd pfd{listener.fd(), POLLIN, 0};
  return ::poll(&pfd, 1, static_cast<int>(kAcceptSlice.count())) > 0;
}

// The "orv-rpc-request" threads. Each admitted connection runs on a thread of its own; a
// thread whose connection is done waits a little for the next one instead of ending, because
// starting a thread costs the accept loop more than serving a status request does. Threads
// are only started when none waits, so there are never more than the connections served at
// once at their peak (at most rpc.max_connections), and a job is queued only for a waiting
// thread.
class RequestThreads {
 public:
  // Waiting threads end after this long without a connection.
  static constexpr std::chrono::seconds kLinger{5};

  // Runs `job` on a waiting thread, else on a new one.
  Status run(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      if (waiting_ > jobs_.size()) {
        jobs_.push_back(std::move(job));
        changed_.notify_one();
        return {};
      }
    }
    return platform::spawn_sized_background_thread(
        "orv-rpc-request", [this, self = self_.lock(), job = std::move(job)]() mutable {
          job();
          while ((job = next_job())) job();
        },
        platform::kShortJobStackBytes);
  }

  // Waiting threads end now; busy ones end after their connection.
  void stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }

  static std::shared_ptr<RequestThreads> create() {
    auto threads = std::shared_ptr<RequestThreads>(new RequestThreads);
    threads->self_ = threads;
    return threads;
  }

 private:
  RequestThreads() = default;

  // The next connection's job, or nothing when the thread should end.
  std::function<void()> next_job() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.wait_for(lock, kLinger, [&] { return stopping_ || !jobs_.empty(); });
    --waiting_;
    if (jobs_.empty()) return {};
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
  }

  std::weak_ptr<RequestThreads> self_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  size_t waiting_ = 0;
  bool stopping_ = false;
};

void admit_connection(platform::TcpSocket socket, std::shared_ptr<RpcServerState> state,
                      const RpcRouter& router, RequestThreads& threads) {
  auto peer = socket.peer_address();
  if (!peer.ok()) {
    log_line("RPC peer address error: " + peer.error().full_text());
    return;
  }
  const IpAddress ip = IpAddress::from_socket_address(*peer);
  if (!rpc_peer_allowed(*state, ip)) {
    refuse(socket, 403, "forbidden_peer");
    return;
  }
  if (!admit_rpc_request_window(*state, ip, Clock::now())) {
    refuse(socket, 429, "rate_limited");
    return;
  }
  if (state->active_connections.fetch_add(1) >= state->config.rpc.max_connections) {
    state->active_connections.fetch_sub(1);
    refuse(socket, 503, "server_busy");
    return;
  }
  // The thread owns the socket from here; the shared pointer keeps it alive until the body
  // takes it, even when the thread never starts.
  auto owned = std::make_shared<platform::TcpSocket>(std::move(socket));
  auto started = threads.run([owned, peer = *peer, state, router]() mutable {
    serve_rpc_connection(std::move(*owned), peer, std::move(state), router);
  });
  if (!started.ok()) {
    state->active_connections.fetch_sub(1);
    log_line("failed to spawn RPC request thread: " + started.error().full_text());
    owned->close();
  }
}

}  // namespace

bool rpc_peer_allowed(const RpcServerState& state, const IpAddress& peer) {
  if (is_loopback_ip(peer)) return true;
  if (!state.config.rpc.allow_remote) return false;
  return std::any_of(state.allowed_cidrs.begin(), state.allowed_cidrs.end(),
                     [&](const AllowedCidr& cidr) { return cidr.matches(peer); });
}

bool admit_rpc_request_window(RpcServerState& state, const IpAddress& peer, Clock::time_point now) {
  auto guard = state.request_windows_mutex.lock();
  // Fail closed: with the table in doubt nobody is admitted, loopback included.
  if (!guard.ok()) return false;
  auto& windows = state.request_windows;
  if (windows.size() > kRequestWindowPruneThreshold) {
    std::erase_if(windows, [&](const auto& item) {
      return now - item.second.window_start >= kRequestWindowPruneAge;
    });
  }
  auto [it, inserted] = windows.try_emplace(peer, PeerRequestWindow{now, 0});
  PeerRequestWindow& window = it->second;
  if (now - window.window_start >= kRequestWindowLength) window = PeerRequestWindow{now, 0};
  if (window.count >= state.config.rpc.max_requests_per_minute) return false;
  ++window.count;
  return true;
}

void serve_rpc_listener(platform::TcpListener listener, std::shared_ptr<RpcServerState> state,
                        const RpcRouter& router, const std::atomic<bool>& stop) {
  std::chrono::milliseconds backoff{0};
  const std::shared_ptr<RequestThreads> threads = RequestThreads::create();
  while (!stop.load()) {
    if (!wait_for_connection(listener)) continue;
    auto accepted = listener.accept();
    if (!accepted.ok()) {
      log_line("RPC accept error: " + accepted.error().full_text());
      // Out of descriptors: back off instead of spinning until one is freed.
      if (is_resource_exhaustion(accepted.error())) {
        backoff = std::clamp(backoff * 2, kMinAcceptBackoff, kMaxAcceptBackoff);
        std::this_thread::sleep_for(backoff);
      }
      continue;
    }
    backoff = std::chrono::milliseconds{0};
    admit_connection(std::move(accepted).value(), state, router, *threads);
  }
  threads->stop();
}

}  // namespace orv::rpc
