#pragma once
// The explorer's HTTP/1.1 server: one GET (or CORS preflight OPTIONS) per connection, a head
// read in small pieces within a fixed size and one deadline for the whole head, at most 40
// connections of which the last eight are served only for the status paths, at most half of
// them from one address, and when all are taken the oldest unfinished head gives its place to
// the newcomer; one fixed response head, then close.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "config/config.h"
#include "explorer/explorer_router.h"
#include "platform/tcp.h"
#include "rpc/connection_slots.h"
#include "util/result.h"

namespace orv::explorer {

inline constexpr const char* kDefaultExplorerBind = "127.0.0.1:18765";
inline constexpr size_t kExplorerMaxHeadBytes = 16384;
inline constexpr size_t kExplorerReadPiece = 1024;
inline constexpr uint64_t kExplorerMaxConnections = 40;
// Connections admitted while this many or more are active serve only the status paths.
inline constexpr uint64_t kExplorerPriorityLaneFrom = 32;

// Reads at most `size` bytes into `data`; 0 at the end of the stream.
using ExplorerByteSource = std::function<Result<size_t>(char* data, size_t size)>;

// The bytes up to and including the first empty line (or all until the end of the stream),
// valid UTF-8 as a whole. Fails with "empty HTTP request", "request headers exceed 16384
// bytes", "HTTP request headers are not valid UTF-8" or the receive error.
Result<std::string> read_explorer_head(const ExplorerByteSource& source);

// The first line split on runs of Unicode white space; the target is "/" when absent.
struct ExplorerRequestLine {
  std::string method;
  std::string target = "/";
  std::optional<std::string> version;
};
ExplorerRequestLine split_explorer_request_line(std::string_view head);

// The reason text of a status line ("OK" for a status without its own).
std::string_view explorer_reason_text(uint16_t status);

// The fixed head and the body, as they go on the wire; without `with_length` the head has no
// Content-Length line (the preflight answer).
std::string render_explorer_response(uint16_t status, std::string_view content_type,
                                     std::string_view body, bool with_length = true);
// The JSON answer, pretty with two-space indentation.
std::string render_explorer_json_response(uint16_t status, const nlohmann::json& value);

// How a GET target is answered (route_explorer_request in the server, fakes in tests).
using ExplorerRouter =
    std::function<ExplorerAnswer(std::string_view target, const config::Config&, bool priority_only)>;

// The whole answer to what `source` sends, without a socket: head errors, version, method,
// preflight and the routed GET.
std::string answer_explorer_exchange(const ExplorerByteSource& source, const config::Config& config,
                                     bool priority_only, const ExplorerRouter& router);
// The same for a head already read (or its failure).
std::string answer_explorer_head(const Result<std::string>& head, const config::Config& config,
                                 bool priority_only, const ExplorerRouter& router);

// Sends head and body until every byte is written; a failed send, or one that took nothing,
// is an error.
Status write_http_response(platform::TcpSocket& socket, uint16_t status,
                           std::string_view content_type, std::string_view body);
Status write_json_response(platform::TcpSocket& socket, uint16_t status, nlohmann::json value);

// How long a whole head may take from the start of its exchange, however its bytes are
// spread over reads. Tests lengthen them; the server runs with these.
struct ExplorerHeadTimes {
  std::chrono::milliseconds ordinary{5000};
  std::chrono::milliseconds priority_lane{500};
};

// One admitted connection's exchange: time-outs, head, answer, close. With a `place`, the
// finished head keeps it, and a head displaced before it finished is answered 503
// "server_busy" instead. Errors of the request are answered; only a failed write or time-out
// set-up is returned.
Status handle_explorer_request(platform::TcpSocket socket, const config::Config& config,
                               bool priority_only, const ExplorerRouter& router,
                               rpc::ConnectionSlots::Place* place = nullptr,
                               const ExplorerHeadTimes& times = {});

// What one connection thread owns.
struct ExplorerConnectionJob {
  // One copy per listener, shared by its connections: copying it per connection costs more
  // than a short answer does.
  std::shared_ptr<const config::Config> config;
  platform::TcpSocket socket;
  // Its place in the listener's count; declared after the socket, so it goes first.
  std::unique_ptr<rpc::ConnectionSlots::Place> place;
  bool priority_only = false;
  ExplorerRouter router;
  ExplorerHeadTimes times;
};

// The thread body: the exchange, its failure printed, the place in the count released.
void serve_explorer_connection(ExplorerConnectionJob job);

// Resolves `bind` (a host name is allowed) and listens on the first address that binds.
// Fails with "failed to bind explorer API on <bind>" and the system error.
Result<platform::TcpListener> bind_explorer_listener(const std::string& bind);

// Whether `bind` names only loopback addresses (the explorer answers anyone it can reach).
bool explorer_bind_is_loopback(const platform::SocketAddress& address);

// The accept loop and admission until `stop` is set (checked at least every 200 ms); then
// waits for the admitted connections to finish. `active` is the shared connection count, of
// connections that hold a place (a displaced one no longer does).
void serve_explorer_listener(platform::TcpListener listener, const config::Config& config,
                             const std::atomic<bool>& stop, const ExplorerRouter& router,
                             std::shared_ptr<std::atomic<uint64_t>> active,
                             const ExplorerHeadTimes& times = {});

// The `explorer-api` command: binds, prints the start lines and serves until the process
// ends. Returns only the bind failure.
Status run_explorer_api(const config::Config& config, const std::string& bind);

}  // namespace orv::explorer
