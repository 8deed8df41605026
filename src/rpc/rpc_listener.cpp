#include "rpc/rpc_listener.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/event_poll.h"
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
  // Held when admitted; else the refusal to answer.
  std::unique_ptr<ConnectionSlots::Place> place;
  uint16_t refusal = 0;
  const char* error = nullptr;
};

// Admission of one accepted connection, in the order the loop has always decided it: the
// allow-list, the request window, then a place (the address's share, then the server's).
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
  taken.place = state.connection_slots.admit(taken.ip, taken.socket.fd());
  if (!taken.place) return refuse_with(503, "server_busy");
  return taken;
}

void log_failure(const platform::SocketAddress& peer, const Error& error) {
  log_line("RPC request from " + peer.to_string() + " failed: " + error.full_text());
}

// What an admitted connection holds: its place, given back once, just before its socket is
// closed, and the state the place belongs to.
class AdmissionHold {
 public:
  AdmissionHold(std::shared_ptr<RpcServerState> state,
                std::unique_ptr<ConnectionSlots::Place> place)
      : state_(std::move(state)), place_(std::move(place)) {}
  AdmissionHold(AdmissionHold&&) = default;
  AdmissionHold& operator=(AdmissionHold&&) = delete;
  RpcServerState& state() const { return *state_; }
  ConnectionSlots::Place& place() const { return *place_; }

 private:
  std::shared_ptr<RpcServerState> state_;
  // Declared after the state, so it goes first.
  std::unique_ptr<ConnectionSlots::Place> place_;
};

std::chrono::milliseconds timeout_millis(uint64_t secs) {
  const uint64_t ms = secs > 4294967295ULL / 1000 ? 4294967295ULL : secs * 1000;
  return std::chrono::milliseconds(ms);
}

// What the listener's threads share; the listening socket closes when the last of them ends.
struct ListenerShared {
  platform::TcpListener listener;
  std::shared_ptr<RpcServerState> state;
  RpcRouter router;
  RpcMayBlock may_block;
  std::atomic<bool> stopping{false};
  std::atomic<size_t> loops{0};
  // Held from accept to the end of admission, so that connections are admitted in the order
  // they arrived whichever loop takes them: a silent client that came first holds its slot
  // against the one that came next.
  std::mutex admission_order;
};

// A request whose answer may wait for long, answered on a thread of its own with the socket
// back in blocking mode and its send time-out set, as the connection's whole life once was.
struct HandedOff {
  platform::TcpSocket socket;
  AdmissionHold hold;  // given back just before the socket closes
  platform::SocketAddress peer;
  RpcRequest request;
  RpcRouter router;

  void serve() {
    try {
      RpcAnswer answer = rpc_answer_from_route(router(hold.state(), request));
      const uint16_t status = answer.status();
      if (auto written = write_rpc_response(socket, status, std::move(answer.body())); !written.ok()) {
        log_failure(peer, written.error());
      }
    } catch (const std::exception& e) {
      log_failure(peer, Error(e.what()));
    }
  }
};

struct Connection;

// Connections whose deadlines all have one length and are set in time order: appending keeps
// the list sorted, so its head is always the next to run out and nothing is ever searched.
struct DeadlineList {
  Connection* head = nullptr;
  Connection* tail = nullptr;
};

// One admitted connection served by an event loop: the exchange's steps as states, so that a
// thread waits for no connection in particular.
struct Connection {
  enum class Phase { kHead, kBody, kWrite, kDrain };

  Connection(platform::TcpSocket s, AdmissionHold h, const platform::SocketAddress& p)
      : socket(std::move(s)), hold(std::move(h)), peer(p) {}

  platform::TcpSocket socket;
  // Declared after the socket, so it is given back just before the socket closes.
  AdmissionHold hold;
  platform::SocketAddress peer;
  Phase phase = Phase::kHead;
  // The request's bytes as they came and the size of every read, so that the request reader
  // can go over them again exactly as it would have read them from the socket itself.
  std::string bytes;
  std::vector<uint32_t> reads;
  size_t scanned = 0;
  uint64_t body_missing = 0;
  // In the loop's set: only once a read or a write had to wait.
  bool registered = false;
  // The answer on the wire and how much of it has gone.
  std::string out;
  size_t sent = 0;
  bool waiting_to_write = false;
  // False for an answer given before the whole request was read: the rest is drained after it.
  bool request_consumed = false;
  size_t drained = 0;

  DeadlineList* list = nullptr;
  Connection* prev = nullptr;
  Connection* next = nullptr;
  Clock::time_point deadline;
};

void unlink(Connection& c) {
  if (!c.list) return;
  (c.prev ? c.prev->next : c.list->head) = c.next;
  (c.next ? c.next->prev : c.list->tail) = c.prev;
  c.list = nullptr;
  c.prev = c.next = nullptr;
}

void push_back(DeadlineList& list, Connection& c, Clock::time_point deadline) {
  unlink(c);
  c.list = &list;
  c.deadline = deadline;
  c.prev = list.tail;
  (list.tail ? list.tail->next : list.head) = &c;
  list.tail = &c;
}

// How the socket's side of a request ended, as the reader is to see it after the bytes read.
struct ReadEnd {
  enum class Kind { kOpen, kEndOfStream, kError } kind = Kind::kOpen;
  Error error;
};

struct Reread {
  RpcReadOutcome outcome;
  // The reader asked for more than has come while the connection is still open.
  bool starved = false;
};

Reread reread_request(const Connection& c, const ReadEnd& end, const RpcReadLimits& limits,
                      std::string_view token) {
  Reread out;
  size_t piece = 0;
  size_t used = 0;
  size_t position = 0;
  const RpcByteSource source = [&](char* data, size_t size) -> Result<size_t> {
    while (piece < c.reads.size() && used == c.reads[piece]) {
      ++piece;
      used = 0;
    }
    if (piece < c.reads.size()) {
      const size_t n = std::min<size_t>(size, c.reads[piece] - used);
      std::memcpy(data, c.bytes.data() + position, n);
      position += n;
      used += n;
      return n;
    }
    switch (end.kind) {
      case ReadEnd::Kind::kEndOfStream: return size_t{0};
      case ReadEnd::Kind::kError: return end.error;
      case ReadEnd::Kind::kOpen: break;
    }
    out.starved = true;
    return platform::socket_error(EAGAIN);
  };
  out.outcome = read_rpc_request(source, limits, token);
  return out;
}

// One of a fixed set of threads "orv-rpc-request", each with its own epoll set holding the
// shared listening socket (one loop woken per connection) and the connections it took. A
// connection is admitted as it is taken, exactly as before any byte is read, then read
// without blocking until its request is complete, answered on the loop when the route is
// quick and written without blocking. A route that may wait (a long poll, a submission that
// validates and saves, template building) is handed to a thread of its own, so that the
// loop's other connections never wait behind it. Time-outs are deadlines the loop keeps:
// rpc.read_timeout_secs for the whole request, rpc.write_timeout_secs for any send to make
// progress.
class EventLoop {
 public:
  explicit EventLoop(std::shared_ptr<ListenerShared> shared)
      : shared_(std::move(shared)),
        state_(*shared_->state),
        limits_{state_.config.rpc.max_header_bytes, state_.config.rpc.max_body_bytes},
        read_timeout_(timeout_millis(state_.config.rpc.read_timeout_secs)),
        write_timeout_(timeout_millis(state_.config.rpc.write_timeout_secs)) {}

  void run() {
    auto poll = platform::EventPoll::create();
    if (!poll.ok()) {
      log_line("failed to spawn RPC request thread: " + poll.error().full_text());
      return;
    }
    poll_ = std::move(poll).value();
    listen(true);
    epoll_event events[kEventsPerWait];
    while (listening_ || open_ > 0 || paused_) {
      if (shared_->stopping.load()) {
        listen(false);
        listening_ = false;
        paused_ = false;
        if (open_ == 0) break;
      }
      if (paused_ && Clock::now() >= resume_at_) {
        paused_ = false;
        listen(true);
      }
      auto waited = poll_.wait(events, kEventsPerWait, wait_time());
      if (!waited.ok()) {
        log_line("RPC accept error: " + waited.error().full_text());
        std::this_thread::sleep_for(kMinAcceptBackoff);
        continue;
      }
      for (size_t i = 0; i < *waited; ++i) {
        if (events[i].data.ptr == &listener_tag_) {
          try {
            accept_some();
          } catch (const std::exception& e) {
            log_line(std::string("RPC accept error: ") + e.what());
          }
        } else {
          serve(*static_cast<Connection*>(events[i].data.ptr));
        }
      }
      expire(Clock::now());
    }
  }

 private:
  static constexpr size_t kEventsPerWait = 128;
  // Connections taken per wake-up: one, so that a burst is spread over the loops that are
  // idle instead of queueing behind the one that woke first; the listener stays readable.
  static constexpr size_t kAcceptsPerWake = 1;
  static constexpr int kAcceptTurnSpins = 256;
  // Draining what a refused request still sends, as the blocking exchange does.
  static constexpr size_t kMaxDrainBytes = 256 * 1024;
  static constexpr std::chrono::milliseconds kMaxDrainTime{500};

  void listen(bool on) {
    if (on == listening_) return;
    const int fd = shared_->listener.fd();
    // EPOLLEXCLUSIVE: one waiting loop is woken per connection, not all of them.
    auto done = on ? poll_.add(fd, EPOLLIN | EPOLLEXCLUSIVE, &listener_tag_) : poll_.remove(fd);
    if (!done.ok()) {
      log_line("RPC accept error: " + done.error().full_text());
      return;
    }
    listening_ = on;
  }

  std::chrono::nanoseconds wait_time() const {
    auto until = Clock::now() + kAcceptSlice;
    for (const DeadlineList* list : {&reading_, &writing_, &draining_}) {
      if (list->head) until = std::min(until, list->head->deadline);
    }
    if (paused_) until = std::min(until, resume_at_);
    return std::max(until - Clock::now(), Clock::duration::zero());
  }

  void accept_some() {
    for (size_t i = 0; i < kAcceptsPerWake; ++i) {
      platform::SocketAddress peer;
      std::unique_lock order = take_accept_turn();
      auto accepted = shared_->listener.accept_nonblocking(peer);
      if (!accepted.ok()) {
        order.unlock();
        if (accepted.error().kind() == ErrorKind::kWouldBlock) break;
        log_line("RPC accept error: " + accepted.error().full_text());
        // Out of descriptors: stop taking connections for a while instead of spinning on a
        // listener that stays readable until one is freed.
        if (is_resource_exhaustion(accepted.error())) {
          backoff_ = std::clamp(backoff_ * 2, kMinAcceptBackoff, kMaxAcceptBackoff);
          listen(false);
          paused_ = true;
          resume_at_ = Clock::now() + backoff_;
          return;
        }
        continue;
      }
      backoff_ = std::chrono::milliseconds{0};
      TakenConnection taken = admit(std::move(accepted).value(), peer, state_);
      order.unlock();
      if (taken.refusal != 0) {
        refuse(taken.socket, taken.refusal, taken.error);
        continue;
      }
      start(std::move(taken));
    }
  }

  // The turn is held for an accept and an admission, a few microseconds: a loop that finds it
  // taken tries again for about as long before it sleeps, since under load the wake-up of a
  // sleeping loop, not the wait, is what its connections' answers queued behind.
  std::unique_lock<std::mutex> take_accept_turn() {
    std::unique_lock order(shared_->admission_order, std::try_to_lock);
    for (int spin = 0; !order.owns_lock() && spin < kAcceptTurnSpins; ++spin) {
      cpu_relax();
      order.try_lock();
    }
    if (!order.owns_lock()) order.lock();
    return order;
  }

  static void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  void start(TakenConnection taken) {
    AdmissionHold hold(shared_->state, std::move(taken.place));
    // A zero time-out would mean "wait forever" to a blocking socket.
    if (state_.config.rpc.read_timeout_secs == 0 || state_.config.rpc.write_timeout_secs == 0) {
      log_failure(taken.peer, Error("cannot set a 0 duration timeout"));
      return;
    }
    auto* c = new Connection(std::move(taken.socket), std::move(hold), taken.peer);
    push_back(reading_, *c, Clock::now() + read_timeout_);
    ++open_;
    // By the time a loop takes a connection its request has often arrived: read at once, and
    // join the set only when the request is not all there yet.
    serve(*c);
  }

  // Watches `c` for `events`, joining the set the first time; false (and `c` closed) when the
  // set refuses.
  bool watch(Connection& c, uint32_t events) {
    auto done = c.registered ? poll_.modify(c.socket.fd(), events, &c)
                             : poll_.add(c.socket.fd(), events, &c);
    if (!done.ok()) {
      log_failure(c.peer, done.error());
      close(c);
      return false;
    }
    c.registered = true;
    return true;
  }

  void serve(Connection& c) {
    try {
      switch (c.phase) {
        case Connection::Phase::kHead:
        case Connection::Phase::kBody: read_some(c); break;
        case Connection::Phase::kWrite: write_some(c); break;
        case Connection::Phase::kDrain: drain_some(c); break;
      }
    } catch (const std::exception& e) {
      // A route that throws, or memory running out, ends this connection, never the loop.
      log_failure(c.peer, Error(e.what()));
      close(c);
    }
  }

  void read_some(Connection& c) {
    for (;;) {
      const size_t want = c.phase == Connection::Phase::kHead
                              ? kRpcReadPiece
                              : static_cast<size_t>(std::min<uint64_t>(kRpcReadPiece, c.body_missing));
      const size_t before = c.bytes.size();
      c.bytes.resize(before + want);
      auto got = c.socket.receive(c.bytes.data() + before, want);
      c.bytes.resize(before + (got.ok() ? *got : 0));
      if (!got.ok()) {
        if (got.error().kind() == ErrorKind::kWouldBlock) {
          if (!c.registered) watch(c, EPOLLIN);
          return;
        }
        return end_of_reading(c, ReadEnd{ReadEnd::Kind::kError, got.error()});
      }
      if (*got == 0) return end_of_reading(c, ReadEnd{ReadEnd::Kind::kEndOfStream, {}});
      c.reads.push_back(static_cast<uint32_t>(*got));
      if (c.phase == Connection::Phase::kBody) {
        c.body_missing -= *got;
        if (c.body_missing == 0) return end_of_reading(c, ReadEnd{});
        continue;
      }
      // The reader's order: the head limit is checked before the new bytes are searched.
      if (c.bytes.size() > limits_.max_header_bytes) return end_of_reading(c, ReadEnd{});
      if (auto end = find_rpc_head_end(c.bytes, c.scanned)) {
        if (!head_read(c, *end)) return;
        continue;  // on to the body
      }
      c.scanned = c.bytes.size() > 3 ? c.bytes.size() - 3 : 0;
    }
  }

  // The head is in: either the request is complete (or refused) now, or its body is still
  // on the way and is read next (true).
  bool head_read(Connection& c, const RpcHeadEnd& end) {
    if (!c.hold.place().head_complete()) {
      complete(c, {});
      return false;
    }
    Reread reread = reread_request(c, ReadEnd{}, limits_, state_.token);
    if (!reread.starved) {
      complete(c, std::move(reread.outcome));
      return false;
    }
    auto head = parse_rpc_head(std::string_view(c.bytes).substr(0, end.position),
                               limits_.max_body_bytes);
    const size_t early = c.bytes.size() - end.position - end.terminator;
    if (!head.ok() || head->content_length <= early) {
      // Cannot be: the reader stopped short of a request it has every byte of.
      complete(c, std::move(reread.outcome));
      return false;
    }
    c.phase = Connection::Phase::kBody;
    c.body_missing = head->content_length - early;
    return true;
  }

  void end_of_reading(Connection& c, const ReadEnd& end) {
    complete(c, reread_request(c, end, limits_, state_.token).outcome);
  }

  void complete(Connection& c, RpcReadOutcome read) {
    unlink(c);
    c.bytes = std::string();
    c.reads = std::vector<uint32_t>();
    // A newcomer took the place of this unfinished head (and shut the socket down for reading,
    // which is what woke it): refused as if it had come when every place was taken.
    if (!c.hold.place().head_complete()) return answer(c, rpc_error_answer(503, "server_busy"));
    if (read.answer) return answer(c, std::move(*read.answer));
    c.request_consumed = true;
    if (shared_->may_block && shared_->may_block(state_, *read.request)) {
      return hand_off(c, std::move(*read.request));
    }
    answer(c, rpc_answer_from_route(shared_->router(state_, *read.request)));
  }

  void hand_off(Connection& c, RpcRequest request) {
    // Out of the loop's set before another thread touches the socket.
    Status moved = c.registered ? poll_.remove(c.socket.fd()) : Status();
    if (moved.ok()) moved = c.socket.set_blocking_mode(true);
    if (moved.ok()) moved = c.socket.set_send_timeout(write_timeout_);
    if (!moved.ok()) {
      log_failure(c.peer, moved.error());
      return close(c);
    }
    auto job = std::make_shared<HandedOff>(HandedOff{std::move(c.socket), std::move(c.hold), c.peer,
                                                     std::move(request), shared_->router});
    close(c);
    // A thread that cannot start drops the job: the peer sees the connection closed.
    try {
      auto started = platform::spawn_sized_background_thread(
          "orv-rpc-request", [job] { job->serve(); }, platform::kShortJobStackBytes);
      if (!started.ok()) log_line("failed to spawn RPC request thread: " + started.error().full_text());
    } catch (const std::exception& e) {
      log_line(std::string("failed to spawn RPC request thread: ") + e.what());
    }
  }

  void answer(Connection& c, RpcAnswer answer) {
    // Serialised once, head and body in one buffer: one send, as the blocking writer does.
    auto body = render_rpc_body(answer.body());
    if (!body.ok()) {
      log_failure(c.peer, body.error());
      return close(c);
    }
    auto head = render_rpc_response_head(answer.status(), body->size());
    if (!head.ok()) {
      log_failure(c.peer, head.error());
      return close(c);
    }
    c.out = std::move(head).value();
    c.out += *body;
    c.phase = Connection::Phase::kWrite;
    write_some(c);
  }

  void write_some(Connection& c) {
    bool progress = false;
    while (c.sent < c.out.size()) {
      auto sent = c.socket.send(c.out.data() + c.sent, c.out.size() - c.sent);
      if (!sent.ok() && sent.error().kind() == ErrorKind::kWouldBlock) {
        if (!c.waiting_to_write) {
          if (!watch(c, EPOLLOUT)) return;
          c.waiting_to_write = true;
        }
        // Like a send time-out: the answer may take as long as it likes while it moves.
        if (progress || c.list != &writing_) push_back(writing_, c, Clock::now() + write_timeout_);
        return;
      }
      if (!sent.ok()) {
        log_failure(c.peer, sent.error());
        return close(c);
      }
      if (*sent == 0) {
        log_failure(c.peer, Error("failed to write whole buffer"));
        return close(c);
      }
      c.sent += *sent;
      progress = true;
    }
    if (c.request_consumed) return close(c);
    start_drain(c);
  }

  // Closing with unread request bytes makes the kernel reset the connection, which can throw
  // away the answer before the client reads it: stop sending, then drop a bounded amount of
  // what is still arriving, for a bounded time.
  void start_drain(Connection& c) {
    ::shutdown(c.socket.fd(), SHUT_WR);
    c.phase = Connection::Phase::kDrain;
    c.out = std::string();
    if (c.waiting_to_write) {
      if (!watch(c, EPOLLIN)) return;
      c.waiting_to_write = false;
    }
    push_back(draining_, c, Clock::now() + kMaxDrainTime);
    drain_some(c);
  }

  void drain_some(Connection& c) {
    char sink[kRpcReadPiece];
    while (c.drained < kMaxDrainBytes) {
      auto got = c.socket.receive(sink, sizeof sink);
      if (!got.ok() && got.error().kind() == ErrorKind::kWouldBlock) {
        if (!c.registered) watch(c, EPOLLIN);
        return;
      }
      if (!got.ok() || *got == 0) break;
      c.drained += *got;
    }
    close(c);
  }

  // Closing the socket also takes it out of the set; a handed-off one is out already.
  void close(Connection& c) {
    unlink(c);
    --open_;
    delete &c;
  }

  void expire(Clock::time_point now) {
    while (reading_.head && reading_.head->deadline <= now) {
      Connection& c = *reading_.head;
      serve_expired(c, [&] {
        end_of_reading(c, ReadEnd{ReadEnd::Kind::kError, platform::socket_error(ETIMEDOUT)});
      });
    }
    while (writing_.head && writing_.head->deadline <= now) {
      Connection& c = *writing_.head;
      log_failure(c.peer, platform::socket_error(ETIMEDOUT));
      close(c);
    }
    while (draining_.head && draining_.head->deadline <= now) close(*draining_.head);
  }

  template <typename F>
  void serve_expired(Connection& c, F&& body) {
    try {
      body();
    } catch (const std::exception& e) {
      log_failure(c.peer, Error(e.what()));
      close(c);
    }
  }

  const std::shared_ptr<ListenerShared> shared_;
  RpcServerState& state_;
  const RpcReadLimits limits_;
  const std::chrono::milliseconds read_timeout_;
  const std::chrono::milliseconds write_timeout_;
  platform::EventPoll poll_;
  char listener_tag_ = 0;
  bool listening_ = false;
  bool paused_ = false;
  Clock::time_point resume_at_;
  std::chrono::milliseconds backoff_{0};
  size_t open_ = 0;
  // Connections by the deadline they wait for: the whole request, a send's progress, the drain.
  DeadlineList reading_;
  DeadlineList writing_;
  DeadlineList draining_;
};

void start_loop(const std::shared_ptr<ListenerShared>& shared) {
  shared->loops.fetch_add(1);
  auto started = platform::spawn_background_thread("orv-rpc-request", [shared] {
    EventLoop(shared).run();
    shared->loops.fetch_sub(1);
  });
  if (!started.ok()) {
    shared->loops.fetch_sub(1);
    log_line("failed to spawn RPC request thread: " + started.error().full_text());
  }
}

}  // namespace

size_t default_rpc_loops() { return std::max<size_t>(1, std::thread::hardware_concurrency() / 2); }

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
                        const RpcRouter& router, const std::atomic<bool>& stop,
                        const RpcListenerOptions& options) {
  if (auto nonblocking = listener.set_nonblocking(); !nonblocking.ok()) {
    log_line("RPC accept error: " + nonblocking.error().full_text());
  }
  auto shared = std::make_shared<ListenerShared>();
  shared->listener = std::move(listener);
  shared->state = std::move(state);
  shared->router = router;
  shared->may_block = options.may_block;
  const size_t loops = options.loops != 0 ? options.loops : default_rpc_loops();
  while (!stop.load()) {
    // Normally only at the start: a loop that could not be started is tried again here.
    while (shared->loops.load() < loops) {
      const size_t before = shared->loops.load();
      start_loop(shared);
      if (shared->loops.load() <= before) break;
    }
    std::this_thread::sleep_for(kAcceptSlice);
  }
  shared->stopping.store(true);
}

}  // namespace orv::rpc
