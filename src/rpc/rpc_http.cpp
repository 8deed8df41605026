/*
 * Carries one connection from raw bytes to a closed socket. serve_rpc_connection sets the
 * time-outs, wraps the socket in a byte source with one deadline and hands it to read_rpc_request,
 * which reads and parses the head, checks the token and only then reads the body. The outcome is
 * either a request for the router or a ready refusal, and both end as an answer sent from one
 * buffer. Reader failures travel as Error values whose wording picks the status, so changing such
 * a text can change what the client gets.
 */
#include "rpc/rpc_http.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <sys/socket.h>
#include <cstring>
#include <set>

#include <nlohmann/json.hpp>

#include "rpc/rpc_server.h"
#include "util/text.h"

namespace orv::rpc {
namespace {

// Names that may appear once: a second one could make a proxy and this server disagree on
// which credential or which framing counts.
const std::set<std::string, std::less<>> kSensitiveHeaders = {
    "authorization", "content-length", "transfer-encoding", "r-ivi-vir-urevi"};

constexpr std::string_view kBadAuthHeadersDetail =
    "supply either R-IVI-VIR-Urevi or Authorization Bearer, not both";

// Length of the Unicode white-space character at `i`, 0 when there is none.
size_t white_space_at(std::string_view text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return is_unicode_white_space(c) ? 1 : 0;
  // The lead byte gives the sequence length. A continuation byte gives 1 and is reported as no
  // white space, as is a sequence cut off by the end of the text.
  size_t len = (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC0) ? 2 : 1;
  if (len == 1 || i + len > text.size()) return 0;
  // The mask keeps the payload bits of the lead byte, 0x0F for three bytes: E2 80 83 gives 0x2,
  // then 0x80, then 0x2003, the em space.
  char32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return is_unicode_white_space(cp) ? len : 0;
}

// A run of white space separates once, and leading or trailing white space yields no empty word.
// `start` is npos between words; a word that reaches the end of the text is added after the loop.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  size_t start = std::string_view::npos;
  while (i < text.size()) {
    const size_t ws = white_space_at(text, i);
    if (ws > 0) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
      i += ws;
    } else {
      if (start == std::string_view::npos) start = i;
      // One byte at a time is enough even inside a multi-byte character, since its continuation
      // bytes are not taken for white space.
      ++i;
    }
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

// Changes only A to Z, whatever the locale, so the bytes of multi-byte characters pass through
// untouched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

const char* reason_text(uint16_t status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // Any status not listed above gets this text, so a new error status needs its own case.
    default: return "OK";
  }
}

// Sorts by the message text: "request body too large" gives 413, "invalid HTTP request line" gives
// 400.
RpcAnswer reader_failure_answer(const Error& error) {
  const std::string& text = error.message();
  const bool too_large =
      text.find("too large") != std::string::npos || text.find("exceeds") != std::string::npos;
  return rpc_error_answer(too_large ? 413 : 400, "bad_request", text);
}

// The head, the terminator and whatever body bytes came with it.
struct HeadBuffer {
  std::string bytes;
  RpcHeadEnd end;
};

// Searches before each read, so a head completed by the last piece is returned without asking the
// source again, which could block on a client that is now waiting for its answer.
Result<HeadBuffer> read_head(const RpcByteSource& source, uint64_t max_header_bytes) {
  HeadBuffer out;
  out.bytes.reserve(kRpcReadPiece);
  size_t scanned = 0;
  char piece[kRpcReadPiece];
  for (;;) {
    if (auto end = find_rpc_head_end(out.bytes, scanned)) {
      out.end = *end;
      return out;
    }
    // A terminator may straddle the next read: rescan the last three bytes.
    scanned = out.bytes.size() > 3 ? out.bytes.size() - 3 : 0;
    ORV_ASSIGN_OR_RETURN(size_t got, source(piece, sizeof piece));
    if (got == 0) return Error("connection closed before request headers");
    out.bytes.append(piece, got);
    // The limit counts everything received so far, so body bytes that arrive in the same pieces as
    // the head count too.
    if (out.bytes.size() > max_header_bytes) return Error("request headers too large");
  }
}

// `body` comes in holding the bytes that arrived with the head, and each read asks for no more
// than is missing. With a length of 5000 and 1000 bytes present, the first read asks for 2048 and,
// if that is filled, the second for 1952.
Status read_body(const RpcByteSource& source, uint64_t length, std::string& body) {
  char piece[kRpcReadPiece];
  while (body.size() < length) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kRpcReadPiece, length - body.size()));
    ORV_ASSIGN_OR_RETURN(size_t got, source(piece, want));
    if (got == 0) return Error("connection closed before request body completed");
    body.append(piece, got);
  }
  return {};
}

// A send may take only part of the bytes, so the view shrinks by what went out and the rest is
// tried again. No progress counts as a failure, since the loop could otherwise spin forever.
Status send_all(platform::TcpSocket& socket, std::string_view bytes) {
  while (!bytes.empty()) {
    ORV_ASSIGN_OR_RETURN(size_t sent, socket.send(bytes.data(), bytes.size()));
    if (sent == 0) return Error("failed to write whole buffer");
    bytes.remove_prefix(sent);
  }
  return {};
}

// Caps the result at 4294967295 ms and tests before multiplying, so a huge setting cannot
// overflow: 4294967 s becomes 4294967000 ms, and 4294968 s becomes the cap.
std::chrono::milliseconds timeout_millis(uint64_t secs) {
  const uint64_t ms = secs > 4294967295ULL / 1000 ? 4294967295ULL : secs * 1000;
  return std::chrono::milliseconds(ms);
}

Status set_timeouts(platform::TcpSocket& socket, const config::RpcSettings& rpc) {
  // A zero time-out would mean "wait forever" to the socket layer.
  if (rpc.read_timeout_secs == 0 || rpc.write_timeout_secs == 0) {
    return Error("cannot set a 0 duration timeout");
  }
  // The first read of deadline_byte_source sets no time-out of its own and relies on this one.
  ORV_TRY(socket.set_receive_timeout(timeout_millis(rpc.read_timeout_secs)));
  ORV_TRY(socket.set_send_timeout(timeout_millis(rpc.write_timeout_secs)));
  return {};
}

// The line is built whole and written by one call, so that lines from several threads do not mix.
void log_failure(const platform::SocketAddress& peer, const Error& error) {
  const std::string line = "RPC request from " + peer.to_string() + " failed: " + error.full_text() + "\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace

void close_after_answer(platform::TcpSocket& socket) {
  constexpr size_t kMaxDrainBytes = 256 * 1024;
  constexpr auto kMaxDrainTime = std::chrono::milliseconds(500);
  ::shutdown(socket.fd(), SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + kMaxDrainTime;
  char sink[kRpcReadPiece];
  // The byte bound is tested between reads, so the total may pass it by less than one piece.
  for (size_t drained = 0; drained < kMaxDrainBytes;) {
    // A client trickling bytes must not hold the slot: the whole drain has one deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast rounds down, so less than a millisecond left counts as none and a zero time-out is
    // not passed to the socket.
    if (left.count() <= 0 || !socket.set_receive_timeout(left).ok()) break;
    auto got = socket.receive(sink, sizeof sink);
    if (!got.ok() || *got == 0) break;
    drained += *got;
  }
}

// For "a\r\n\r\n" the result is position 1 with length 4. For "a\r\n\n" it is position 2 with
// length 2, which leaves a CR at the end of the head; parse_rpc_head treats that as a line end.
std::optional<RpcHeadEnd> find_rpc_head_end(std::string_view buffer, size_t from) {
  for (size_t p = from; p + 1 < buffer.size(); ++p) {
    if (buffer[p] == '\r' && buffer.substr(p, 4) == "\r\n\r\n") return RpcHeadEnd{p, 4};
    if (buffer[p] == '\n' && buffer[p + 1] == '\n') return RpcHeadEnd{p, 2};
  }
  return std::nullopt;
}

Result<RpcHead> parse_rpc_head(std::string_view head, uint64_t max_body_bytes) {
  // white_space_at does not check continuation bytes when it decodes a character, so malformed
  // text has to stop here.
  if (!is_valid_utf8(head)) return Error("request headers are not UTF-8");

  std::vector<std::string_view> lines;
  size_t start = 0;
  // Goes one step past the end to close the last line. CR and LF each end a line and empty pieces
  // are dropped, so CR LF yields one line, and each stored line has the first character that the
  // folding test below reads.
  for (size_t i = 0; i <= head.size(); ++i) {
    if (i == head.size() || head[i] == '\r' || head[i] == '\n') {
      if (i > start) lines.push_back(head.substr(start, i - start));
      start = i + 1;
    }
  }
  if (lines.empty()) return Error("missing request line");

  RpcHead out;
  const auto words = split_white_space(lines[0]);
  // Any minor version passes, as only the first seven characters of the third word are compared.
  if (words.size() != 3 || words[2].size() < 7 || words[2].substr(0, 7) != "HTTP/1.") {
    return Error("invalid HTTP request line");
  }
  if (words[1].empty() || words[1][0] != '/') return Error("invalid HTTP target");
  out.request.method = ascii_upper(words[0]);
  out.request.target = std::string(words[1]);

  std::set<std::string, std::less<>> seen_sensitive;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line[0] == ' ' || line[0] == '\t') return Error("folded HTTP headers are not supported");
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Error("malformed HTTP header");
    const std::string_view raw_name = trim_white_space(line.substr(0, colon));
    if (raw_name.empty()) return Error("empty HTTP header name");
    std::string name = ascii_lower(raw_name);
    // The name is already in lower case here, so "Authorization" and "AUTHORIZATION" count as the
    // same header.
    if (kSensitiveHeaders.count(name) != 0 && !seen_sensitive.insert(name).second) {
      return Error("duplicate sensitive HTTP header: " + name);
    }
    // Only the first colon splits, so "host: a:80" keeps "a:80" as its value. When a header
    // outside the sensitive set repeats, the last value wins.
    out.request.headers[std::move(name)] = std::string(trim_white_space(line.substr(colon + 1)));
  }

  const auto& headers = out.request.headers;
  if (headers.count("transfer-encoding") != 0) return Error("Transfer-Encoding is not supported");
  if (auto it = headers.find("content-length"); it != headers.end()) {
    auto length = parse_u64(it->second);
    if (!length.ok()) return Error("invalid Content-Length").caused_by(std::move(length).error());
    // Decided from the announced length, before read_body asks for anything; a length equal to the
    // limit passes.
    if (*length > max_body_bytes) return Error("request body too large");
    out.content_length = *length;
  }
  return out;
}

// Starts from the XOR of the two lengths, and later steps only OR bits in, so a difference once
// seen stays. Lengths 5 and 7 start at 2 and can never compare equal, even if the two extra bytes
// are zero and match the padding of the shorter text.
bool rpc_token_equal(std::string_view presented, std::string_view token) {
  const size_t longest = std::max(presented.size(), token.size());
  // volatile keeps the compiler from ending the loop once a difference is known.
  volatile uint64_t diff = static_cast<uint64_t>(presented.size() ^ token.size());
  for (size_t i = 0; i < longest; ++i) {
    const volatile unsigned char a =
        i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
    const volatile unsigned char b = i < token.size() ? static_cast<unsigned char>(token[i]) : 0;
    diff = diff | static_cast<uint64_t>(a ^ b);
  }
  return diff == 0;
}

std::optional<RpcAnswer> check_rpc_token(const RpcRequest& request, std::string_view token) {
  std::optional<std::string_view> header_token;
  std::optional<std::string_view> bearer_token;
  if (auto it = request.headers.find("r-ivi-vir-urevi"); it != request.headers.end()) {
    header_token = it->second;
  }
  if (auto it = request.headers.find("authorization"); it != request.headers.end()) {
    const std::string_view value = it->second;
    // Only these two spellings of the scheme count. Any other Authorization value is treated as if
    // no bearer token had been sent, so it does not conflict with the other token header either.
    if (value.size() >= 7 && (value.substr(0, 7) == "Bearer " || value.substr(0, 7) == "bearer ")) {
      bearer_token = value.substr(7);
    }
  }
  if (header_token && bearer_token) {
    return rpc_error_answer(400, "bad_auth_headers", kBadAuthHeadersDetail);
  }
  const std::string_view presented = header_token ? *header_token : bearer_token ? *bearer_token : "";
  if (rpc_token_equal(presented, token)) return std::nullopt;
  return rpc_error_answer(401, "unauthorized");
}

// Exactly one of the outcome's two fields is filled on return. The parsed request is moved out
// only at the end, once its body is complete, so a failure part-way hands over no request.
RpcReadOutcome read_rpc_request(const RpcByteSource& source, const RpcReadLimits& limits,
                                std::string_view token) {
  RpcReadOutcome outcome;
  auto buffer = read_head(source, limits.max_header_bytes);
  if (!buffer.ok()) {
    outcome.answer = reader_failure_answer(buffer.error());
    return outcome;
  }
  const std::string_view bytes = buffer->bytes;
  auto head = parse_rpc_head(bytes.substr(0, buffer->end.position), limits.max_body_bytes);
  if (!head.ok()) {
    outcome.answer = reader_failure_answer(head.error());
    return outcome;
  }
  // The token comes before the body: a client without it must not make us buffer up to
  // rpc.max_body_bytes on every connection slot.
  if (auto refusal = check_rpc_token(head->request, token)) {
    outcome.answer = std::move(refusal);
    return outcome;
  }
  const std::string_view early = bytes.substr(buffer->end.position + buffer->end.terminator);
  // Without a Content-Length the announced length is 0, so a single byte after the head is
  // refused. With 10 announced and 4 here already, read_body fetches the other 6.
  if (early.size() > head->content_length) {
    outcome.answer = reader_failure_answer(Error("request contains bytes beyond Content-Length"));
    return outcome;
  }
  std::string body(early);
  if (auto read = read_body(source, head->content_length, body); !read.ok()) {
    outcome.answer = reader_failure_answer(read.error());
    return outcome;
  }
  head->request.body = std::move(body);
  outcome.request = std::move(head->request);
  return outcome;
}

Result<std::string> render_rpc_body(const nlohmann::json& value) {
  try {
    // The strict handler makes the library throw on a string that is not valid UTF-8; the catch
    // below turns that into an Error, so callers see an ordinary failure.
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return Error(std::string("failed to serialise RPC answer: ") + e.what());
  }
}

Result<std::string> render_rpc_response_head(uint16_t status, size_t body_length) {
  std::string head;
  head.reserve(320);
  head += "HTTP/1.1 " + std::to_string(status) + " " + reason_text(status) + "\r\n";
  head += "Content-Type: application/json; charset=utf-8\r\n";
  head += "Content-Length: " + std::to_string(body_length) + "\r\n";
  head += "Cache-Control: no-store\r\n";
  head += "X-Content-Type-Options: nosniff\r\n";
  head += "X-Frame-Options: DENY\r\n";
  head += "Referrer-Policy: no-referrer\r\n";
  if (status == 401) head += "WWW-Authenticate: Bearer realm=\"ORV RPC\"\r\n";
  head += "Connection: close\r\n\r\n";
  return head;
}

// The body is rendered first because the head announces its exact size, and because a value that
// cannot be serialised then fails before anything is sent.
Status write_rpc_response(platform::TcpSocket& socket, uint16_t status, nlohmann::json value) {
  ORV_ASSIGN_OR_RETURN(std::string body, render_rpc_body(value));
  ORV_ASSIGN_OR_RETURN(std::string answer, render_rpc_response_head(status, body.size()));
  // One send: a head and a body in two small writes meet Nagle's algorithm and the client's
  // delayed acknowledgement, which holds the body back for tens of milliseconds.
  answer += body;
  return send_all(socket, answer);
}

// The clock starts when the source is made, not at its first read. The head and the body must be
// read through the same source, since a second one would grant a fresh span.
RpcByteSource deadline_byte_source(platform::TcpSocket& socket, std::chrono::milliseconds span) {
  const auto deadline = std::chrono::steady_clock::now() + span;
  return [&socket, deadline, first_read = true](char* data, size_t size) mutable -> Result<size_t> {
    if (!first_read) {
      // Rounds up, so 0.4 ms left becomes 1 ms and not 0, which the socket layer would take as no
      // time-out at all.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return platform::socket_error(ETIMEDOUT);
      ORV_TRY(socket.set_receive_timeout(left));
    }
    first_read = false;
    auto got = socket.receive(data, size);
    // A blocking socket reports its receive time-out as EAGAIN; say what happened.
    if (!got.ok() && got.error().kind() == ErrorKind::kWouldBlock) {
      return platform::socket_error(ETIMEDOUT);
    }
    return got;
  };
}

// A failure text of "method_not_allowed:POST" becomes a 405 whose "expected" is "POST". The prefix
// must stand at the very start of the text; elsewhere it gives a 500.
RpcAnswer rpc_answer_from_route(Result<RpcAnswer> outcome) {
  if (outcome.ok()) return std::move(outcome).value();
  static constexpr std::string_view kMethodPrefix = "method_not_allowed:";
  const std::string& text = outcome.error().message();
  if (text.size() >= kMethodPrefix.size() && text.compare(0, kMethodPrefix.size(), kMethodPrefix) == 0) {
    nlohmann::json body = nlohmann::json::object();
    body["error"] = "method_not_allowed";
    body["expected"] = text.substr(kMethodPrefix.size());
    return RpcAnswer(405, std::move(body));
  }
  return rpc_error_answer(500, "internal_error", text);
}

void serve_rpc_connection(platform::TcpSocket socket, const platform::SocketAddress& peer,
                          std::shared_ptr<RpcServerState> state, const RpcRouter& router) {
  // Runs once on each path: before the early return, or at the common end, which a caught
  // exception reaches too. It leaves `state` null, so nothing may use the state afterwards.
  auto finish = [&] {
    state->active_connections.fetch_sub(1);
    state.reset();
    socket.close();
  };
  try {
    if (auto timeouts = set_timeouts(socket, state->config.rpc); !timeouts.ok()) {
      log_failure(peer, timeouts.error());
      finish();
      return;
    }
    // rpc.read_timeout_secs bounds the whole head and body, not each read.
    const RpcByteSource source =
        deadline_byte_source(socket, timeout_millis(state->config.rpc.read_timeout_secs));
    const RpcReadLimits limits{state->config.rpc.max_header_bytes, state->config.rpc.max_body_bytes};
    RpcReadOutcome read = read_rpc_request(source, limits, state->token);
    // Kept apart because `answer` is filled in both cases further down. A refusal may leave
    // request bytes unread, and only then is the drain before closing needed.
    const bool request_consumed = !read.answer.has_value();
    std::optional<RpcAnswer> answer = std::move(read.answer);
    if (!answer) answer = rpc_answer_from_route(router(*state, *read.request));
    // Read before the body is moved out of the answer, and passed on separately.
    const uint16_t status = answer->status();
    if (auto written = write_rpc_response(socket, status, std::move(answer->body())); !written.ok()) {
      log_failure(peer, written.error());
    } else if (!request_consumed) {
      close_after_answer(socket);
    }
  } catch (const std::exception& e) {
    // A route that throws must not take the process down with it.
    log_failure(peer, Error(e.what()));
  }
  finish();
}

}  // namespace orv::rpc
