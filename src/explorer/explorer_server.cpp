/*
 * Serves the explorer API over HTTP, one request per connection. The accept loop asks a slot table
 * for a place for each socket, decides whether it gets the priority-only lane, and queues it as a
 * job for a pool of reused threads. A worker reads the request head within limits of size and
 * time, passes the target to the router, sends the answer and closes the socket before giving up
 * the place. To shut down, the loop notices the stop flag between waits, then holds on until the
 * count of active connections is zero.
 */
#include "explorer/explorer_server.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/event_poll.h"
#include "rpc/rpc_http.h"
#include "util/text.h"
#include "util/warning.h"

namespace orv::explorer {
namespace {

constexpr auto kSendTimeout = std::chrono::milliseconds(10000);
// The longest the accept loop's poll sleeps before the stop flag is looked at again.
constexpr auto kStopSlice = std::chrono::milliseconds(200);
constexpr int kListenBacklog = 128;
constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
// Consecutive accept failures (most often the process out of descriptors) wait this much per
// failure before the next accept, up to the cap, instead of spinning on the error.
constexpr auto kAcceptBackoffStep = std::chrono::milliseconds(10);
constexpr auto kAcceptBackoffCap = std::chrono::milliseconds(500);

void print_line(const std::string& line) {
  // Joined first and written in a single call, so that messages from several workers do not mix
  // within a line.
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// Decodes the code point at `i` of valid UTF-8 and its length.
char32_t code_point_at(std::string_view text, size_t i, size_t& length) {
  const auto lead = static_cast<unsigned char>(text[i]);
  // The lead byte alone gives the length. That holds because the caller steps by whole code points
  // and so does not land on a continuation byte.
  length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  // A sequence cut off by the end of the text is read as a single byte, which keeps the loop below
  // inside the text.
  if (i + length > text.size()) length = 1;
  if (length == 1) return lead;
  // Drops the length marker from the lead byte: the mask is 0x1F, 0x0F or 0x07 for two, three or
  // four bytes. E3 80 80 starts as 3, then becomes 0xC0 and finally 0x3000, the ideographic space.
  char32_t cp = lead & (0xFF >> (length + 1));
  for (size_t k = 1; k < length; ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  }
  return cp;
}

// The words are views into `line` and must not outlive it. Runs of white space, also at either
// end, produce no empty words.
std::vector<std::string_view> split_on_white_space(std::string_view line) {
  std::vector<std::string_view> words;
  size_t word_start = std::string_view::npos;
  for (size_t i = 0; i < line.size();) {
    size_t length = 1;
    const bool blank = is_unicode_white_space(code_point_at(line, i, length));
    if (blank && word_start != std::string_view::npos) {
      words.push_back(line.substr(word_start, i - word_start));
      word_start = std::string_view::npos;
    } else if (!blank && word_start == std::string_view::npos) {
      word_start = i;
    }
    // Steps over the whole code point. Stepping by bytes could take a continuation byte such as
    // 0x85 for a white-space character of its own.
    i += length;
  }
  if (word_start != std::string_view::npos) words.push_back(line.substr(word_start));
  return words;
}

nlohmann::json error_code(const char* code) {
  nlohmann::json body = nlohmann::json::object();
  body["error"] = code;
  return body;
}

// A 204 has no body, so the length header is left out as well. The cross-origin headers a
// preflight asks for are among those every response carries.
std::string preflight_answer() {
  return render_explorer_response(204, "application/json", "", false);
}

// One send may take only part of the bytes, so this repeats with the remainder until all are
// written or a send fails.
Status send_all(platform::TcpSocket& socket, std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t piece = std::min<size_t>(bytes.size(), INT_MAX);
    ORV_ASSIGN_OR_RETURN(size_t sent, socket.send(bytes.data(), piece));
    // Without this check a send that accepts nothing would make the loop spin forever.
    if (sent == 0) return Error("failed to write whole buffer", ErrorKind::kWriteZero);
    bytes.remove_prefix(sent);
  }
  return {};
}

// The threads that serve admitted connections: one per connection at a time, as many as are
// busy at once (never more than the admission limit), kept once started. Starting and ending
// a thread per connection costs more than most answers do; a finished one takes the next
// connection instead.
class ConnectionWorkers {
 public:
  ConnectionWorkers() = default;
  ConnectionWorkers(const ConnectionWorkers&) = delete;
  ConnectionWorkers& operator=(const ConnectionWorkers&) = delete;
  ~ConnectionWorkers() {
    {
      // The flag is set under the mutex so that a worker that has just found nothing to do cannot
      // miss it and sleep through the wake-up.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    // Waits for every worker, including those with a connection in hand. Jobs still queued are
    // served first, since a worker leaves only when the queue is empty.
    for (std::thread& worker : workers_) worker.join();
  }

  // Hands `job` to an idle worker, or to a new one while fewer than the admission limit run.
  // Fails only when no worker runs and none can be started; the job is then dropped.
  Status submit(ExplorerConnectionJob job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    // `idle_` still counts a worker that has been notified but has not yet taken its job, so it is
    // compared with the queue's length and not with zero. With one idle worker and two queued
    // jobs, another thread is started.
    if (idle_ < jobs_.size() && workers_.size() < kExplorerMaxConnections) {
      try {
        // The new thread blocks on the mutex until this method releases it, then finds the job
        // through its wait condition without needing the notification.
        workers_.emplace_back([this] { work(); });
      } catch (const std::exception& e) {
        // If other workers run, a failed start is ignored: the job stays queued and the next one
        // to finish takes it.
        if (workers_.empty()) {
          // The lock has been held since the push, so the last entry is still this call's job.
          jobs_.pop_back();
          return Error(std::string("cannot start connection thread: ") + e.what());
        }
      }
    }
    lock.unlock();
    wake_.notify_one();
    return {};
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      // Idle covers the whole wait. Both changes are made with the mutex held, which is what lets
      // submit() trust the number.
      ++idle_;
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      // An empty queue after the wait can only mean stopping, because the condition let the worker
      // through. Testing the queue and not the flag is what drains the remaining jobs on shutdown.
      if (jobs_.empty()) return;
      ExplorerConnectionJob job = std::move(jobs_.front());
      jobs_.pop_front();
      // Serving may take as long as the socket's time-outs allow, so the lock is released for
      // others to queue and take jobs meanwhile.
      lock.unlock();
      serve_explorer_connection(std::move(job));
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<ExplorerConnectionJob> jobs_;
  std::vector<std::thread> workers_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

// Places are admitted by the peer's IP address, so the accept loop turns away any other family
// before it gets that far.
bool is_inet_family(const platform::SocketAddress& peer) {
  const sa_family_t family = peer.native()->sa_family;
  return family == AF_INET || family == AF_INET6;
}

}  // namespace

// Returns what was read up to the end of the head, possibly with a few bytes that follow it in the
// same piece. If the source ends early, the part received is returned as the head, and only an
// empty request is an error here.
Result<std::string> read_explorer_head(const ExplorerByteSource& source) {
  std::string buffer;
  buffer.reserve(kExplorerReadPiece);
  char piece[kExplorerReadPiece];
  for (;;) {
    // Keeps the buffer from growing past the limit. The result is never zero, because the loop
    // ends once the limit is reached, so a zero from the source can be read as the end of input.
    const size_t want = std::min(kExplorerMaxHeadBytes - buffer.size(), kExplorerReadPiece);
    ORV_ASSIGN_OR_RETURN(size_t got, source(piece, want));
    if (got == 0) {
      if (buffer.empty()) return Error("empty HTTP request");
      break;
    }
    // A terminator may straddle two reads: look again from three bytes back.
    const size_t from = buffer.size() > 3 ? buffer.size() - 3 : 0;
    buffer.append(piece, got);
    if (rpc::find_rpc_head_end(buffer, from)) break;
    // Tested after the search for the terminator, so a head that ends exactly at the limit is
    // accepted.
    if (buffer.size() >= kExplorerMaxHeadBytes) {
      return Error(fmt::format("request headers exceed {} bytes", kExplorerMaxHeadBytes));
    }
  }
  if (!is_valid_utf8(buffer)) {
    return Error("HTTP request headers are not valid UTF-8")
        .caused_by(Error("invalid utf-8 sequence", ErrorKind::kInvalidData));
  }
  return buffer;
}

// Only the first line counts, ended by "\n" with or without "\r". Fields for which the line has no
// word keep their defaults, and words after the third are ignored.
ExplorerRequestLine split_explorer_request_line(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::vector<std::string_view> words = split_on_white_space(line);
  ExplorerRequestLine out;
  if (words.size() > 0) out.method = std::string(words[0]);
  if (words.size() > 1) out.target = std::string(words[1]);
  if (words.size() > 2) out.version = std::string(words[2]);
  return out;
}

std::string_view explorer_reason_text(uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "OK";
  }
}

// `content_type` is written into the headers as it is, so it must not contain line breaks. Every
// response announces that the connection closes, in keeping with the single request served on it.
std::string render_explorer_response(uint16_t status, std::string_view content_type,
                                     std::string_view body, bool with_length) {
  std::string out;
  out.reserve(400 + body.size());
  out += fmt::format("HTTP/1.1 {} {}\r\n", status, explorer_reason_text(status));
  out += fmt::format("Content-Type: {}\r\n", content_type);
  if (with_length) out += fmt::format("Content-Length: {}\r\n", body.size());
  out +=
      "Cache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "X-Frame-Options: DENY\r\n"
      "Referrer-Policy: no-referrer\r\n"
      "Access-Control-Allow-Origin: *\r\n"
      "Access-Control-Allow-Methods: GET, OPTIONS\r\n"
      "Access-Control-Allow-Headers: Content-Type\r\n"
      "Connection: close\r\n"
      "\r\n";
  out += body;
  return out;
}

std::string render_explorer_json_response(uint16_t status, const nlohmann::json& value) {
  return render_explorer_response(status, kJsonContentType, explorer_body_text(value));
}

std::string answer_explorer_exchange(const ExplorerByteSource& source, const config::Config& config,
                                     bool priority_only, const ExplorerRouter& router) {
  return answer_explorer_head(read_explorer_head(source), config, priority_only, router);
}

std::string answer_explorer_head(const Result<std::string>& head, const config::Config& config,
                                 bool priority_only, const ExplorerRouter& router) {
  if (!head.ok()) {
    // The choice of 413 depends on the wording of the size error in read_explorer_head: if that
    // message loses the word "exceed", long heads are answered 400 instead.
    const bool too_long = head.error().full_text().find("exceed") != std::string::npos;
    return render_explorer_json_response(too_long ? 413 : 400, error_code("bad_request"));
  }
  const ExplorerRequestLine line = split_explorer_request_line(*head);
  // The version is checked before the method, so a line such as "OPTIONS /" gets a 400 and not the
  // preflight answer.
  if (!line.version || !line.version->starts_with("HTTP/1.")) {
    return render_explorer_json_response(400, error_code("bad_http_version"));
  }
  if (line.method == "OPTIONS") return preflight_answer();
  if (line.method != "GET") {
    return render_explorer_json_response(405, error_code("method_not_allowed"));
  }
  const ExplorerAnswer answer = router(line.target, config, priority_only);
  // Answers kept with the chain's index bring their text along, which saves serialising a large
  // block again.
  if (answer.text) return render_explorer_response(answer.status, kJsonContentType, *answer.text);
  return render_explorer_json_response(answer.status, *answer.body);
}

Status write_http_response(platform::TcpSocket& socket, uint16_t status,
                           std::string_view content_type, std::string_view body) {
  return send_all(socket, render_explorer_response(status, content_type, body));
}

Status write_json_response(platform::TcpSocket& socket, uint16_t status, nlohmann::json value) {
  return send_all(socket, render_explorer_json_response(status, value));
}

// Owns the socket and answers at most one request on it. `place` may be null, in which case
// nothing can displace the connection and the checks for it are skipped.
Status handle_explorer_request(platform::TcpSocket socket, const config::Config& config,
                               bool priority_only, const ExplorerRouter& router,
                               rpc::ConnectionSlots::Place* place, const ExplorerHeadTimes& times) {
  // Off the waiting list before the socket can close, on every path out of here: a place
  // that waits may have its descriptor shut down by a displacing admission.
  struct HeadDone {
    rpc::ConnectionSlots::Place* place;
    ~HeadDone() {
      if (place) place->head_complete();
    }
  } head_done{place};
  const auto receive_timeout = priority_only ? times.priority_lane : times.ordinary;
  ORV_TRY(socket.set_receive_timeout(receive_timeout));
  ORV_TRY(socket.set_send_timeout(kSendTimeout));
  size_t received = 0;
  // The time-out bounds the whole head, not each read: a byte every few seconds would
  // otherwise hold the place for as long as the client likes.
  const ExplorerByteSource within_deadline = rpc::deadline_byte_source(socket, receive_timeout);
  // Adds two things to the deadline: it counts the bytes for the decision on how to close, and it
  // reports the end of input once the place has been displaced, which ends the read at once.
  const ExplorerByteSource source = [&](char* data, size_t size) -> Result<size_t> {
    // Displaced: the socket reads no more; what it still holds is not wanted.
    if (place && place->displaced()) return size_t{0};
    Result<size_t> got = within_deadline(data, size);
    if (got.ok()) received += *got;
    return got;
  };
  const Result<std::string> head = read_explorer_head(source);
  // Asked only after the read, since the place can be displaced up to that moment. A false result
  // means busy, and the head is then ignored even if it arrived complete.
  const std::string answer =
      place && !place->head_complete()
          ? render_explorer_json_response(503, error_code("server_busy"))
          : answer_explorer_head(head, config, priority_only, router);
  Status written = send_all(socket, answer);
  // Only a head that filled the limit leaves request bytes unread that could reset the
  // connection under the answer.
  if (written.ok() && received >= kExplorerMaxHeadBytes) rpc::close_after_answer(socket);
  // The place was already marked complete before the answer was built, so the guard has nothing
  // left to do on this path. It remains armed for the early returns above and for a router that
  // throws.
  head_done.place = nullptr;
  socket.close();
  return written;
}

void serve_explorer_connection(ExplorerConnectionJob job) {
  try {
    Status done = handle_explorer_request(std::move(job.socket), *job.config, job.priority_only,
                                          job.router, job.place.get(), job.times);
    if (!done.ok()) print_line("explorer api request error: " + done.error().full_text());
  } catch (const std::exception& e) {
    // A route that throws must not take the process down with it.
    print_line(std::string("explorer api request error: ") + e.what());
  }
  // Comes last, when the socket has been closed on either path. The slot is thus free for another
  // connection only once this one is really over.
  job.place.reset();
}

Result<platform::TcpListener> bind_explorer_listener(const std::string& bind) {
  auto failed = [&](const Error& cause) {
    return Error(fmt::format("failed to bind explorer API on {}", bind)).caused_by(cause);
  };
  std::vector<platform::SocketAddress> addresses;
  // A literal address needs no name lookup; anything else is resolved and may yield several
  // candidates.
  if (std::optional<platform::SocketAddress> literal = platform::SocketAddress::parse(bind)) {
    addresses.push_back(*literal);
  } else {
    Result<std::vector<platform::SocketAddress>> resolved = platform::resolve_host_port(bind, 16);
    if (!resolved.ok()) return failed(resolved.error());
    addresses = std::move(resolved).value();
  }
  // Stays as the cause if the lookup succeeds with an empty list. Otherwise each failed bind
  // replaces it, so the last failure is the one reported.
  Error last("could not resolve to any addresses");
  for (const platform::SocketAddress& address : addresses) {
    Result<platform::TcpListener> listener = platform::TcpListener::bind(address, kListenBacklog);
    if (listener.ok()) return listener;
    last = std::move(listener).error();
  }
  return failed(last);
}

bool explorer_bind_is_loopback(const platform::SocketAddress& address) {
  const sockaddr* native = address.native();
  if (native->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(native);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (native->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(native);
    if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

// Runs on the calling thread until `stop` is set and the admitted connections have ended. `active`
// is the counter the slot table works on, shared so that the caller can watch it too.
void serve_explorer_listener(platform::TcpListener listener, const config::Config& config,
                             const std::atomic<bool>& stop, const ExplorerRouter& router,
                             std::shared_ptr<std::atomic<uint64_t>> active,
                             const ExplorerHeadTimes& times) {
  Result<platform::EventPoll> poll = platform::EventPoll::create();
  if (poll.ok()) {
    if (Status added = poll->add(listener.fd(), EPOLLIN, nullptr); !added.ok()) {
      print_line("explorer api accept error: " + added.error().full_text());
    }
  } else {
    print_line("explorer api accept error: " + poll.error().full_text());
  }
  // One copy for all jobs, held by shared pointer, so each job keeps its configuration alive for
  // as long as it runs.
  const auto shared_config = std::make_shared<const config::Config>(config::clone_config(config));
  // Before the workers, so that it outlives the places their jobs hold.
  rpc::ConnectionSlots slots(kExplorerMaxConnections, *active);
  // Declared after the slots and therefore destroyed first, which joins the threads while the
  // table still exists.
  ConnectionWorkers workers;
  uint32_t failures_in_a_row = 0;
  while (!stop.load()) {
    if (poll.ok()) {
      epoll_event event{};
      Result<size_t> ready = poll->wait(&event, 1, kStopSlice);
      // Nothing arrived in this slice: go back and look at the stop flag. If the wait itself
      // failed, the loop goes on to accept.
      if (ready.ok() && *ready == 0) continue;
    }
    platform::SocketAddress peer;
    Result<platform::TcpSocket> accepted = listener.accept(peer);
    if (accepted.ok() && !is_inet_family(peer)) {
      // Closed by hand before the error replaces it, so that an unsupported peer takes the same
      // path as a failed accept, with its message and delay.
      accepted.value().close();
      accepted = Error("peer address is neither IPv4 nor IPv6");
    }
    if (!accepted.ok()) {
      print_line("explorer api accept error: " + accepted.error().full_text());
      ++failures_in_a_row;
      // The third failure in a row waits 30 ms; from the fiftieth on the wait stays at 500 ms.
      std::this_thread::sleep_for(std::min(kAcceptBackoffStep * failures_in_a_row,
                                           std::chrono::milliseconds(kAcceptBackoffCap)));
      continue;
    }
    failures_in_a_row = 0;
    platform::TcpSocket socket = std::move(accepted).value();
    // Decided under the table's lock: connections finishing meanwhile can never let a 41st
    // in, and one displaced for this one no longer counts.
    std::unique_ptr<rpc::ConnectionSlots::Place> place =
        slots.admit(rpc::IpAddress::from_socket_address(peer), socket.fd());
    // The refusal is sent from the accept thread, without a worker, so the send time-out is set to
    // limit how long a slow client can hold up new connections.
    if (!place) {
      (void)socket.set_send_timeout(kSendTimeout);
      (void)write_json_response(socket, 503, error_code("server_busy"));
      socket.close();
      continue;
    }
    // Decided once, at admission, and carried in the job: the connection stays on its lane even if
    // others finish before a worker takes it.
    const bool priority_only = place->admitted_among() >= kExplorerPriorityLaneFrom;
    ExplorerConnectionJob job{shared_config, std::move(socket), std::move(place), priority_only,
                              router, times};
    if (Status submitted = workers.submit(std::move(job)); !submitted.ok()) {
      // The job, its socket and its place went with the failed start.
      print_line("explorer api accept error: " + submitted.error().full_text());
    }
  }
  // Admitted connections end within their time-outs; none may outlive its listener's owner.
  while (active->load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

Status run_explorer_api(const config::Config& config, const std::string& bind) {
  ORV_ASSIGN_OR_RETURN(platform::TcpListener listener, bind_explorer_listener(bind));
  // Printed after the bind succeeded, so whoever waits for this line can connect.
  std::printf("ORV Explorer API listening on http://%s\n", bind.c_str());
  std::printf("Network=%s\n", config.network.name.c_str());
  std::printf(
      "Read-only mode: chain-backed routes use the live canonical owner when embedded, otherwise "
      "the Zori Rorev Avuroz snapshot.\n");
  // Standard output is usually buffered when it is not a terminal, and the serving call below does
  // not return, so without the flush the lines could stay unseen.
  std::fflush(stdout);
  // Uses the address the socket really has, not the text of `bind`, so a host name is judged by
  // what it resolved to.
  if (Result<platform::SocketAddress> local = listener.local_address();
      local.ok() && !explorer_bind_is_loopback(*local)) {
    warn(fmt::format("explorer API on {} answers every client that reaches it; it has no token",
                     bind));
  }
  // Nothing sets this flag, so once the listener is bound the function keeps serving until the
  // process ends. An error is returned only for a failed bind.
  static const std::atomic<bool> kNeverStop{false};
  // Selects the overload that uses the process-wide chain cache; the bare name would be ambiguous
  // between the two.
  const ExplorerRouter router = [](std::string_view target, const config::Config& copy,
                                   bool priority_only) {
    return route_explorer_request(target, copy, priority_only);
  };
  serve_explorer_listener(std::move(listener), config, kNeverStop, router,
                          std::make_shared<std::atomic<uint64_t>>(0));
  return {};
}

}  // namespace orv::explorer
