/*
 * Runs the node's peer connections: a loop accepts inbound ones, workers dial outbound ones, and a
 * session has a thread of its own. An accepted connection must get a slot from InboundSlots before
 * its worker starts; an outbound worker connects first, and both then call run_peer_session.
 * Cleanup hangs on destructors: InboundSlot frees the slot and lowers the inbound count,
 * OutboundEnd records the back-off and lowers the outbound count. The threads own copies of, or
 * shared pointers to, what they use, so they may outlive the function that started them.
 */
#include "p2p/session/listener.h"

#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>
#include <optional>

#include "p2p/transport/connect.h"
#include "platform/thread.h"

namespace orv::p2p {
namespace {

// The line and its newline go out in one call, so lines from different threads do not mix.
void print_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// Waits up to `wait` for a connection on the listener; false when none came. Waiting here
// instead of sleeping lets a connection in as soon as it arrives.
Result<bool> wait_for_connection(const platform::TcpListener& listener, std::chrono::milliseconds wait) {
  pollfd entry{listener.fd(), POLLIN, 0};
  const int ready = ::poll(&entry, 1, static_cast<int>(wait.count()));
  if (ready < 0) {
    // A signal is no fault of the listener; it counts as no connection, and the loop goes back to
    // its stop check.
    if (errno == EINTR) return false;
    return platform::socket_error(errno);
  }
  // poll also reports error conditions that were not asked for; these count as ready, and the
  // accept that follows brings out the error.
  return ready > 0;
}

bool stopping(const SessionHandles& handles) {
  return handles.stop.is_set() || process_stop_token().is_set();
}

// Sleeps `pause` in slices that notice a stop.
void pause_unless_stopped(const SessionHandles& handles, std::chrono::milliseconds pause) {
  const auto until = std::chrono::steady_clock::now() + pause;
  while (!stopping(handles) && std::chrono::steady_clock::now() < until) {
    // A stop is noticed within about 100 ms. The last slice is not shortened, so a pause of 250 ms
    // takes about 300 ms.
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(pause, std::chrono::milliseconds(100)));
  }
}

void report_session_end(std::string_view direction, std::string_view address, const Status& ended) {
  if (ended.ok() || is_normal_disconnect(ended.error())) return;
  print_line(fmt::format("p2p {} {} ended: {}", direction, address, ended.error().full_text()));
}

}  // namespace

std::chrono::seconds dial_backoff(uint32_t failures) {
  // Doubles with each failure: 0 gives 1 s, 1 gives 2 s, 3 gives 8 s, and from 5 on it stays at 32
  // s. The cap also keeps the shift below the width of the type.
  return std::chrono::seconds(uint64_t{1} << std::min<uint32_t>(failures, 5));
}

uint64_t inbound_capacity(const config::Config& config) {
  const uint64_t normal = config.p2p.max_inbound_peers;
  // Tested by subtraction because the sum itself could wrap to a small number; a huge setting
  // saturates at the maximum. A setting of 100 gives 100 + 16 = 116.
  return normal > std::numeric_limits<uint64_t>::max() - kPriorityInboundSlots
             ? std::numeric_limits<uint64_t>::max()
             : normal + kPriorityInboundSlots;
}

bool is_normal_disconnect(const Error& error) {
  std::string text = error.full_text();
  // The marks below are lower case and are searched in the whole error text, so rewording an error
  // elsewhere can change which session ends are reported. The unsigned char parameter matters, as
  // tolower is undefined for negative values other than EOF.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::string_view kMarks[] = {"peer closed",          "connection reset",
                                                "connection was aborted", "os error 10053",
                                                "unexpected eof",       "expected value at line 1 column 1"};
  return std::any_of(std::begin(kMarks), std::end(kMarks),
                     [&](std::string_view mark) { return text.find(mark) != std::string::npos; });
}

void run_accept_loop(platform::TcpListener& listener, const config::Config& config,
                     const SessionHandles& handles,
                     std::shared_ptr<std::atomic<uint64_t>> inbound) {
  // Shared with the slot of each worker, since a worker may still release its place after this
  // loop has returned.
  auto slots = std::make_shared<InboundSlots>(config);
  while (!stopping(handles)) {
    Result<bool> waiting = wait_for_connection(listener, kAcceptIdleWait);
    // Nothing arrived within the wait; going round again is what lets a quiet listener notice a
    // stop.
    if (waiting.ok() && !*waiting) continue;
    // An error is handed on through the steps below, from the wait to the accept, the peer address
    // and the duplicate, so that one test of `control` handles them all.
    Result<platform::TcpSocket> accepted =
        waiting.ok() ? listener.accept() : Result<platform::TcpSocket>(std::move(waiting).error());
    Result<platform::SocketAddress> peer =
        accepted.ok() ? accepted->peer_address() : Result<platform::SocketAddress>(accepted.error());
    // A connection reset while it waited has no peer address any more: it left, and pausing
    // for it would let a host that resets its connections hold every newcomer out.
    if (accepted.ok() && !peer.ok()) continue;
    // The slot table needs a handle of its own: it shuts an evicted connection down while the
    // worker owns the accepted socket.
    Result<platform::TcpSocket> control =
        peer.ok() ? accepted->duplicate() : Result<platform::TcpSocket>(peer.error());
    if (!control.ok()) {
      if (control.error().kind() == ErrorKind::kWouldBlock) continue;  // the connection left again
      print_line(fmt::format("p2p accept error: {}", control.error().full_text()));
      pause_unless_stopped(handles, kAcceptErrorPause);
      continue;
    }
    const std::string address = peer->to_string();
    std::optional<InboundSlots::Admission> admitted =
        slots->admit(address, std::move(control).value(), handles.now());
    if (!admitted) continue;  // the socket closes as it goes out of scope
    // Raised before the InboundSlot exists, because its destructor lowers the count however the
    // worker ends.
    inbound->fetch_add(1);
    auto socket = std::make_shared<platform::TcpSocket>(std::move(accepted).value());
    auto slot = std::make_shared<InboundSlot>(slots, admitted->id, inbound);
    // The closure copies `admission`, whose shared pointer keeps the SessionProgress alive after
    // an eviction has erased the table's entry; the worker itself gets a bare pointer.
    Status started = platform::spawn_background_thread(
        "orv-p2p-in-" + address, [socket, address, admission = *admitted, config, handles, slot]() mutable {
          run_inbound_worker(std::move(*socket), address, admission.priority, config, handles,
                             std::move(slot), admission.progress.get());
        });
    if (!started.ok()) {
      // No worker will run, so the loop gives up its hold on the slot and closes the connection
      // itself.
      slot.reset();
      socket->close();
      print_line(fmt::format("p2p inbound worker allocation failed for {}: {}", address,
                             started.error().full_text()));
    }
  }
}

Result<std::thread> start_listener(platform::TcpListener listener, config::Config config,
                                   SessionHandles handles,
                                   std::shared_ptr<std::atomic<uint64_t>> inbound_sessions) {
  // A connection that leaves between the wait and the accept must not hold the loop (and a
  // stop) in accept.
  ORV_TRY(listener.set_nonblocking());
  // The shared pointer makes the closure copyable although it carries the listener, and keeps the
  // listener open for as long as the thread runs.
  auto owned = std::make_shared<platform::TcpListener>(std::move(listener));
  return platform::spawn_named_thread(
      "orv-p2p-accept", [owned, config = std::move(config), handles = std::move(handles),
                         inbound_sessions = std::move(inbound_sessions)] {
        run_accept_loop(*owned, config, handles, inbound_sessions);
      });
}

InboundSlot::~InboundSlot() {
  // Does nothing for an evicted session, whose entry is gone. The count below is still lowered, so
  // it follows running workers and can exceed the number of slots held until an evicted one ends.
  if (slots_) slots_->release(id_);
  if (count_) count_->fetch_sub(1);
}

void run_inbound_worker(platform::TcpSocket socket, std::string peer_address, bool priority,
                        const config::Config& config, const SessionHandles& handles,
                        std::shared_ptr<InboundSlot> slot, SessionProgress* progress) {
  // Held to the end of this frame: the slot is freed however the session ends.
  const std::shared_ptr<InboundSlot> held = std::move(slot);
  // The callback refers to `held` in this frame, so it must not be kept beyond run_peer_session.
  SlotLink link{progress, [&held] { return held->take_normal_slot(); }};
  Status ended = run_peer_session(std::move(socket), peer_address, false, priority, config, handles, link);
  // The slot table cut this connection on purpose, so the resulting error is not worth a line.
  if (progress != nullptr && progress->evicted.load()) return;
  report_session_end("inbound", peer_address, ended);
}

PoisonMutex::Guard lock_dial_states(DialStates& states) {
  bool was_poisoned = false;
  PoisonMutex::Guard guard = states.mutex.lock_and_recover(was_poisoned);
  // Every entry is a valid back-off whatever a failed holder left half-done; what it cannot
  // be left with is an address marked in flight for good, which each worker clears for its
  // own address.
  if (was_poisoned) print_line(states.mutex.poisoned_error().full_text());
  return guard;
}

namespace {

// Updates the address's back-off and lowers the outbound count when the worker ends, by a
// return or an exception.
class OutboundEnd {
 public:
  OutboundEnd(std::string_view address, const SessionHandles& handles, DialStates& dial_states,
              std::atomic<uint64_t>& outbound_sessions)
      : address_(address), handles_(handles), dial_states_(dial_states),
        outbound_sessions_(outbound_sessions), started_(handles.now()) {}
  OutboundEnd(const OutboundEnd&) = delete;
  OutboundEnd& operator=(const OutboundEnd&) = delete;
  ~OutboundEnd() {
    const MonotonicInstant now = handles_.now();
    {
      // The guard has a block of its own, so the dial states are unlocked before the count goes
      // down.
      PoisonMutex::Guard guard = lock_dial_states(dial_states_);
      // An address that is no longer listed is left out; it is not entered again.
      if (auto it = dial_states_.entries.find(address_); it != dial_states_.entries.end()) {
        DialState& state = it->second;
        state.in_flight = false;
        // A connection that ends soon counts as a failure too, or a peer that accepts and hangs up
        // would be redialled without growing delay. started_ is taken before the dial, so
        // connecting time is part of the length.
        if (!connected || now - started_ < kOutboundShortSession) {
          // Stops at the maximum, as wrapping to 0 would bring the delay back to 1 s. The count
          // rises before the delay is worked out: a first failure waits 2 s, a second 4 s.
          if (state.failures < std::numeric_limits<uint32_t>::max()) ++state.failures;
          state.next_attempt = now + dial_backoff(state.failures);
        } else {
          state.failures = 0;
          state.next_attempt = now + kOutboundRedialAfterSession;
        }
      }
    }
    outbound_sessions_.fetch_sub(1);
  }

  // Starts as false, so a failed dial or an exception before the connection stands is recorded as
  // a failure.
  bool connected = false;

 private:
  std::string address_;
  // These references must outlive the worker; start_outbound_worker's closure holds the objects
  // behind them.
  const SessionHandles& handles_;
  DialStates& dial_states_;
  std::atomic<uint64_t>& outbound_sessions_;
  MonotonicInstant started_;
};

}  // namespace

void run_outbound_worker(std::string address, const config::Config& config,
                         const SessionHandles& handles, DialStates& dial_states,
                         std::atomic<uint64_t>& outbound_sessions) {
  // Declared first and so destroyed last, after the session is over. It lowers a count that is not
  // raised here: whoever starts the worker must have raised it.
  OutboundEnd end(address, handles, dial_states, outbound_sessions);
  OperationContext context;
  // Either token can cancel: the one for these sessions or the one for the whole process. The
  // scope stays in force through the dial and the session.
  context.first_cancel_token = handles.stop;
  context.second_cancel_token = process_stop_token();
  OperationScope scope(context);
  Result<platform::TcpSocket> socket = connect_peer(address, kOutboundConnectBudget);
  if (!socket.ok()) return;
  end.connected = true;
  Status ended = run_peer_session(std::move(socket).value(), address, true, false, config, handles);
  report_session_end("outbound", address, ended);
}

Status start_outbound_worker(std::string address, config::Config config, SessionHandles handles,
                             std::shared_ptr<DialStates> dial_states,
                             std::shared_ptr<std::atomic<uint64_t>> outbound_sessions) {
  // If the thread cannot be started, no OutboundEnd runs, so the in-flight mark and the outbound
  // count stay as the caller set them.
  return platform::spawn_background_thread(
      "orv-p2p-outbound", [address = std::move(address), config = std::move(config),
                           handles = std::move(handles), dial_states = std::move(dial_states),
                           outbound_sessions = std::move(outbound_sessions)] {
        run_outbound_worker(address, config, handles, *dial_states, *outbound_sessions);
      });
}

}  // namespace orv::p2p
