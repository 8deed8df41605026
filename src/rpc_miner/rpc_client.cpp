/*
 * Carries one JSON request to the node over a fresh TCP connection and returns the parsed answer.
 * rpc_request resolves and connects, writes the text built by rpc_request_text, collects bytes
 * until the peer closes and hands them to parse_rpc_answer. The end of the answer is known only by
 * that close, which is why the request asks for it. parse_rpc_endpoint prepares the host, port and
 * base path beforehand, and failures come back as errors with their cause where there is one.
 */
#include "rpc_miner/rpc_client.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/tcp.h"
#include "util/json_tree_reader.h"
#include "util/text.h"

namespace orv::rpc_miner {
namespace {

constexpr std::string_view kScheme = "http://";
constexpr auto kConnectWait = std::chrono::seconds(5);
constexpr auto kSendTimeout = std::chrono::milliseconds(10000);

Result<uint16_t> parse_port(std::string_view text) {
  auto port = parse_u16(text);
  if (!port.ok()) return Error("invalid RPC port").caused_by(port.error());
  return *port;
}

// True for empty text too, so the port of "node:" goes to parse_port instead of the colon staying
// in the host name.
bool all_ascii_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_ascii_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The second piece of the status line, split at runs of white space.
std::string_view status_piece(std::string_view line) {
  // For "HTTP/1.1 200 OK" the first pass skips "HTTP/1.1" and the second returns "200". A line
  // with fewer than two pieces gives an empty view.
  size_t i = 0;
  for (int piece = 0; piece < 2; ++piece) {
    while (i < line.size() && is_ascii_blank(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !is_ascii_blank(line[i])) ++i;
    if (piece == 1) return line.substr(start, i - start);
  }
  return {};
}

// One send may take only part of the bytes, so the loop drops what was sent and goes on with the
// rest.
Status send_all(platform::TcpSocket& socket, std::string_view bytes) {
  while (!bytes.empty()) {
    ORV_ASSIGN_OR_RETURN(size_t sent, socket.send(bytes.data(), bytes.size()));
    bytes.remove_prefix(sent);
  }
  return {};
}

// Whole seconds are shown as such: 30000 ms gives "30 s", 1500 ms gives "1500 ms".
std::string duration_text(std::chrono::milliseconds span) {
  if (span.count() % 1000 == 0) return fmt::format("{} s", span.count() / 1000);
  return fmt::format("{} ms", span.count());
}

Error unanswered(std::chrono::milliseconds answer_within) {
  return Error(fmt::format("RPC server did not answer within {}", duration_text(answer_within)),
               ErrorKind::kTimedOut);
}

// Each receive waits only for what is left of the whole answer's time, so a byte now and then
// does not start the wait again.
Result<std::string> receive_to_close(platform::TcpSocket& socket,
                                     std::chrono::steady_clock::time_point deadline,
                                     std::chrono::milliseconds answer_within) {
  using std::chrono::milliseconds;
  std::string answer;
  char buffer[16384];
  for (;;) {
    // Rounded up, so that a remainder of 0.4 ms still waits 1 ms instead of counting as zero and
    // ending early.
    const auto left = std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= milliseconds::zero()) return unanswered(answer_within);
    ORV_TRY(socket.set_receive_timeout(left));
    auto received = socket.receive(buffer, sizeof buffer);
    if (!received.ok()) {
      const ErrorKind kind = received.error().kind();
      if (kind == ErrorKind::kWouldBlock || kind == ErrorKind::kTimedOut) {
        return unanswered(answer_within);
      }
      return received.error();
    }
    const size_t got = *received;
    // Zero bytes mean that the peer has closed its side, the only way this loop succeeds.
    if (got == 0) return answer;
    // Checked before appending, so the kept text never exceeds the limit; an answer of exactly the
    // limit passes.
    if (answer.size() + got > kMaxRpcAnswerBytes) {
      return Error(fmt::format("RPC response is larger than {} bytes", kMaxRpcAnswerBytes));
    }
    answer.append(buffer, got);
  }
}

}  // namespace

// The brackets keep the colons of an IPv6 host apart from the port's: "::1" with port 17445 gives
// "[::1]:17445".
std::string RpcEndpoint::address_text() const {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool has_control_bytes(std::string_view text) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and would count as
  // control characters.
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

Result<RpcEndpoint> parse_rpc_endpoint(std::string_view text) {
  // Trimmed before the control character check, so white space around the URL, such as a final
  // line break, is not refused.
  text = trim_white_space(text);
  if (has_control_bytes(text)) return Error("RPC URL must not contain control characters");
  if (!text.starts_with(kScheme)) {
    return Error("only plain http:// RPC URLs are supported by the reference miner");
  }
  text.remove_prefix(kScheme.size());
  RpcEndpoint endpoint;
  const size_t slash = text.find('/');
  const std::string_view authority = text.substr(0, slash);
  if (slash != std::string_view::npos) {
    // Outer slashes are cut because routes bring their own leading one: "//api/v1/" gives
    // "/api/v1", and a path of slashes alone leaves the base path empty.
    std::string_view path = text.substr(slash);
    const size_t first = path.find_first_not_of('/');
    if (first != std::string_view::npos) {
      path = path.substr(first, path.find_last_not_of('/') + 1 - first);
      endpoint.base_path.reserve(path.size() + 1);
      endpoint.base_path.append("/").append(path);
    }
  }
  if (authority.find('@') != std::string_view::npos) return Error("invalid RPC URL authority");
  // "[::1]:8080" gives the host "::1" and port 8080; address_text puts the brackets back. Without
  // a port the default stays.
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error("invalid IPv6 RPC URL");
    endpoint.host = std::string(authority.substr(1, close - 1));
    const std::string_view rest = authority.substr(close + 1);
    if (rest.starts_with(':')) {
      ORV_ASSIGN_OR_RETURN(endpoint.port, parse_port(rest.substr(1)));
    }
  } else {
    const size_t colon = authority.rfind(':');
    // Only digits after the last colon make a port: "node:8080" is split, while "node:abc" is kept
    // whole as the host with the default port.
    if (colon != std::string_view::npos && all_ascii_digits(authority.substr(colon + 1))) {
      endpoint.host = std::string(authority.substr(0, colon));
      ORV_ASSIGN_OR_RETURN(endpoint.port, parse_port(authority.substr(colon + 1)));
    } else {
      endpoint.host = std::string(authority);
    }
  }
  if (trim_white_space(endpoint.host).empty()) return Error("RPC host is empty");
  return endpoint;
}

std::string encode_query_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Read as unsigned so that a byte above 0x7F prints as two hexadecimal digits: the UTF-8 bytes
  // of "é" give "%C3%A9", not negative numbers.
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Nothing is escaped here, so the token, method and route must come without line breaks.
// Content-Length counts bytes and is 0 for a request without a body.
std::string rpc_request_text(const RpcEndpoint& endpoint, std::string_view token,
                             std::string_view method, std::string_view route,
                             std::string_view body) {
  return fmt::format(
      "{} {}{} HTTP/1.1\r\nHost: {}\r\nR-IVI-VIR-Urevi: {}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      method, endpoint.base_path, route, endpoint.address_text(), token, body.size(), body);
}

Result<nlohmann::json> rpc_request(const RpcEndpoint& endpoint, std::string_view token,
                                   std::string_view method, std::string_view route,
                                   const nlohmann::json* body,
                                   std::chrono::milliseconds answer_within) {
  const std::string address_text = endpoint.address_text();
  auto resolved = platform::resolve_host_port(address_text, 1);
  if (!resolved.ok()) {
    return Error(fmt::format("failed to resolve {}", address_text)).caused_by(resolved.error());
  }
  if (resolved->empty()) return Error("RPC address resolved to no sockets");
  // Only the first resolved address is tried; when it refuses, the request fails.
  const platform::SocketAddress& address = resolved->front();
  auto connected = platform::TcpSocket::connect(address, kConnectWait);
  if (!connected.ok()) {
    return Error(fmt::format("failed to connect to RPC {}", address.to_string()))
        .caused_by(connected.error());
  }
  platform::TcpSocket socket = std::move(connected).value();
  // Set after connecting but before sending, so a slow send uses up part of the answer's time.
  const auto deadline = std::chrono::steady_clock::now() + answer_within;
  ORV_TRY(socket.set_send_timeout(kSendTimeout));
  // A null pointer sends an empty body, which differs from a JSON null.
  const std::string body_text = body ? compact_json(*body) : std::string();
  ORV_TRY(send_all(socket, rpc_request_text(endpoint, token, method, route, body_text)));
  ORV_ASSIGN_OR_RETURN(std::string answer, receive_to_close(socket, deadline, answer_within));
  return parse_rpc_answer(answer);
}

Result<nlohmann::json> parse_rpc_answer(std::string_view bytes) {
  const size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return Error("RPC response is missing HTTP header terminator");
  const std::string_view head = bytes.substr(0, end);
  if (!is_valid_utf8(head)) return Error("RPC response head is not valid UTF-8");
  std::string_view status_line = head.substr(0, head.find('\n'));
  // The line was cut at the line feed, which leaves the carriage return of a normal HTTP line end
  // behind.
  if (status_line.ends_with('\r')) status_line.remove_suffix(1);
  auto status = parse_u16(status_piece(status_line));
  if (!status.ok()) return Error("invalid RPC HTTP status");
  auto value = read_json_tree(bytes.substr(end + 4), kMaxRpcAnswerDepth);
  if (!value.ok()) return Error("RPC response body is not JSON").caused_by(value.error());
  // The body is parsed before the status is judged, so that the error can quote the server's JSON
  // explanation; an answer that is no JSON fails earlier, whatever its status.
  if (*status < 200 || *status > 299) {
    return Error(fmt::format("RPC HTTP {}: {}", *status, compact_json(*value)));
  }
  return std::move(value).value();
}

}  // namespace orv::rpc_miner
