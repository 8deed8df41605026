#include "rpc/rpc_listener.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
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

// A connection taken from the listening socket and the admission decided for it.
struct TakenConnection {
  platform::TcpSocket socket;
  platform::SocketAddress peer;
  IpAddress ip;
  // 0 when admitted (one address slot and one of rpc.max_connections are held), else the
  // refusal to answer.
  uint16_t refusal = 0;
  const char* error = nullptr;
};

// Admission of one accepted connection, in the order the loop has always decided it: the
// allow-list, the request window, the address's slots, then the server's.
TakenConnection admit(platform::TcpSocket socket, const platform::SocketAddress& peer,
                      RpcServerState& state) {
  TakenConnection taken{std::move(socket), peer, IpAddress::from_socket_address(peer)};
  auto refuse_with = [&](uint16_t status, const char* error) {
    taken.refusal = status;
    taken.error = error;
    return std::move(taken);
  };
  if (!rpc_peer_allowed(state, taken.ip)) return refuse_with(403, "forbidden_peer");
  if (!admit_rpc_request_window(state, taken.ip, Clock::now())) {
    return refuse_with(429, "rate_limited");
  }
  if (!take_rpc_address_slot(state, taken.ip)) return refuse_with(503, "server_busy");
  if (state.active_connections.fetch_add(1) >= state.config.rpc.max_connections) {
    state.active_connections.fetch_sub(1);
    release_rpc_address_slot(state, taken.ip);
    return refuse_with(503, "server_busy");
  }
  return taken;
}

// The "orv-rpc-request" threads take connections from the listening socket themselves: every
// thread that serves nothing waits in accept() on the shared socket (the system wakes one of
// them per connection), decides the admission of what it took and serves what it admitted on
// its own stack, so nothing is handed from thread to thread. The limits are counted
// atomically, so they hold exactly however many threads admit at once; only two connections
// accepted at the same instant by two threads may be admitted in either order. A thread that
// admits a connection while no other waits in accept starts one more first, so the threads
// are the busy ones (at most rpc.max_connections) and about one waiting; a thread that has
// taken nothing for kLinger ends unless it is the last one waiting.
class RequestThreads : public std::enable_shared_from_this<RequestThreads> {
 public:
  static constexpr std::chrono::seconds kLinger{5};

  RequestThreads(platform::TcpListener listener, std::shared_ptr<RpcServerState> state,
                 RpcRouter router)
      : listener_(std::move(listener)), state_(std::move(state)), router_(std::move(router)) {
    // accept() then waits at most one slice, so a taker sees `stop` and its linger time.
    const timeval slice{0, static_cast<suseconds_t>(kAcceptSlice.count() * 1000)};
    ::setsockopt(listener_.fd(), SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
  }

  // One more taker, when none waits (or none could be started before).
  void ensure_taker() {
    if (waiting_.load() == 0 && !stopping_.load()) start_taker();
  }

  void stop() { stopping_.store(true); }

 private:
  void start_taker() {
    waiting_.fetch_add(1);
    auto started = platform::spawn_sized_background_thread(
        "orv-rpc-request", [self = shared_from_this()] { self->take_loop(); },
        platform::kShortJobStackBytes);
    if (!started.ok()) {
      waiting_.fetch_sub(1);
      log_line("failed to spawn RPC request thread: " + started.error().full_text());
    }
  }

  // True when this waiting thread should end: stopping, or idle for kLinger while another
  // one waits (that one then ends no sooner than its own linger time).
  bool should_end(Clock::time_point last_work) {
    if (stopping_.load()) return true;
    if (Clock::now() - last_work < kLinger) return false;
    size_t waiting = waiting_.load();
    while (waiting > 1) {
      if (waiting_.compare_exchange_weak(waiting, waiting - 1)) return true;
    }
    return false;
  }

  void take_loop() {
    auto last_work = Clock::now();
    std::chrono::milliseconds backoff{0};
    while (!should_end(last_work)) {
      platform::SocketAddress peer;
      auto accepted = listener_.accept(peer);  // waits at most one slice
      if (!accepted.ok()) {
        if (accepted.error().kind() == ErrorKind::kWouldBlock) continue;
        log_line("RPC accept error: " + accepted.error().full_text());
        // Out of descriptors: back off instead of spinning until one is freed.
        if (is_resource_exhaustion(accepted.error())) {
          backoff = std::clamp(backoff * 2, kMinAcceptBackoff, kMaxAcceptBackoff);
          std::this_thread::sleep_for(backoff);
        }
        continue;
      }
      backoff = std::chrono::milliseconds{0};
      TakenConnection taken = admit(std::move(accepted).value(), peer, *state_);
      if (taken.refusal != 0) {
        refuse(taken.socket, taken.refusal, taken.error);
        continue;
      }
      if (waiting_.fetch_sub(1) == 1) start_taker();
      serve_rpc_connection(std::move(taken.socket), taken.peer, state_, router_);
      release_rpc_address_slot(*state_, taken.ip);
      waiting_.fetch_add(1);
      last_work = Clock::now();
    }
  }

  platform::TcpListener listener_;
  const std::shared_ptr<RpcServerState> state_;
  const RpcRouter router_;
  // Threads waiting in accept or about to (not serving a connection).
  std::atomic<size_t> waiting_{0};
  std::atomic<bool> stopping_{false};
};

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

uint64_t rpc_address_connection_cap(uint64_t max_connections) {
  return std::max<uint64_t>(1, max_connections / 2);
}

bool take_rpc_address_slot(RpcServerState& state, const IpAddress& peer) {
  std::lock_guard lock(state.address_slots_mutex);
  uint64_t& held = state.address_slots[peer];
  if (held >= rpc_address_connection_cap(state.config.rpc.max_connections)) {
    if (held == 0) state.address_slots.erase(peer);
    return false;
  }
  ++held;
  return true;
}

void release_rpc_address_slot(RpcServerState& state, const IpAddress& peer) {
  std::lock_guard lock(state.address_slots_mutex);
  auto it = state.address_slots.find(peer);
  if (it != state.address_slots.end() && --it->second == 0) state.address_slots.erase(it);
}

void serve_rpc_listener(platform::TcpListener listener, std::shared_ptr<RpcServerState> state,
                        const RpcRouter& router, const std::atomic<bool>& stop) {
  // The takers own the listener: it closes when the last of them ends.
  auto threads = std::make_shared<RequestThreads>(std::move(listener), std::move(state), router);
  while (!stop.load()) {
    // Normally a no-op: a taker that could not be started is tried again here.
    threads->ensure_taker();
    std::this_thread::sleep_for(kAcceptSlice);
  }
  threads->stop();
}

}  // namespace orv::rpc
