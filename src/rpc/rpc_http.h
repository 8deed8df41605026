#pragma once
// The RPC server's HTTP/1.1 exchange: one request per connection, read by a small incremental
// parser with a bounded head and a Content-Length-only body, authenticated by the shared token
// before the body is read, routed, answered with one JSON document and closed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/tcp.h"
#include "rpc/rpc_request.h"
#include "util/result.h"

namespace orv::rpc {

struct RpcServerState;

// Bytes per socket read, for the head and the body alike.
inline constexpr size_t kRpcReadPiece = 2048;

// Reads at most `size` bytes into `data`; 0 at the end of the stream.
using RpcByteSource = std::function<Result<size_t>(char* data, size_t size)>;

// Reads of a blocking socket that share one deadline, `span` after the source is made: each
// waits at most what is left of it, and one that has nothing by then fails with "timed out".
// A client that trickles a byte per read would otherwise hold its connection for as long as
// it likes. The socket's receive time-out must be `span` already; it must outlive the source.
RpcByteSource deadline_byte_source(platform::TcpSocket& socket, std::chrono::milliseconds span);

struct RpcReadLimits {
  uint64_t max_header_bytes = 0;
  uint64_t max_body_bytes = 0;
};

// Where the head ends in `buffer`: the earliest CR LF CR LF or LF LF at or after `from`,
// with the terminator's length (4 or 2).
struct RpcHeadEnd {
  size_t position = 0;
  size_t terminator = 0;
};
std::optional<RpcHeadEnd> find_rpc_head_end(std::string_view buffer, size_t from = 0);

// The request line and headers of `head` (the bytes before the terminator) and the announced
// body length. Fails with the reader's texts ("invalid HTTP request line", ...).
struct RpcHead {
  RpcRequest request;  // body empty
  uint64_t content_length = 0;
};
Result<RpcHead> parse_rpc_head(std::string_view head, uint64_t max_body_bytes);

// Equal texts, in time that depends only on the longer length.
bool rpc_token_equal(std::string_view presented, std::string_view token);

// Nothing when the headers present exactly `token`; else the answer to give: 400
// "bad_auth_headers" for both token headers, 401 "unauthorized" for a missing or wrong one.
std::optional<RpcAnswer> check_rpc_token(const RpcRequest& request, std::string_view token);

// Reads one request from `source` and checks its token right after the head, so that a client
// without the token never has its body read. Gives the authenticated request, or the answer
// to write instead (400/413 "bad_request" for a reader failure, 400 or 401 for the token).
struct RpcReadOutcome {
  std::optional<RpcRequest> request;
  std::optional<RpcAnswer> answer;
};
RpcReadOutcome read_rpc_request(const RpcByteSource& source, const RpcReadLimits& limits,
                                std::string_view token);

// The answer as it goes on the wire: the fixed head (with the challenge line for 401) and the
// pretty body. Fails, producing nothing, when the value cannot be serialised.
Result<std::string> render_rpc_response_head(uint16_t status, size_t body_length);
Result<std::string> render_rpc_body(const nlohmann::json& value);

// Closing with unread request bytes makes the kernel reset the connection, which can throw
// away the answer before the client reads it: stops sending, then drops a bounded amount of
// what is still arriving (at most 256 KiB within 500 ms).
void close_after_answer(platform::TcpSocket& socket);

// Writes the head, then the body, as two writes.
Status write_rpc_response(platform::TcpSocket& socket, uint16_t status, nlohmann::json value);

// The answer a route outcome becomes: an answer unchanged, a "method_not_allowed:" failure as
// 405 with "expected", any other failure as 500 "internal_error".
RpcAnswer rpc_answer_from_route(Result<RpcAnswer> outcome);

// The route table as the exchange calls it (route_rpc_request in the server, fakes in tests).
using RpcRouter = std::function<Result<RpcAnswer>(RpcServerState&, const RpcRequest&)>;

// The whole life of one admitted connection: time-outs, read, token, route, answer, close.
// Lowers state->active_connections when done; logs only a failed write or time-out set-up.
void serve_rpc_connection(platform::TcpSocket socket, const platform::SocketAddress& peer,
                          std::shared_ptr<RpcServerState> state, const RpcRouter& router);

}  // namespace orv::rpc
