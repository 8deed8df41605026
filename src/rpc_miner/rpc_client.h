#pragma once
// The miner's own HTTP/1.1 client for the node's RPC server: plain TCP, one connection per
// request, the token in a request header, JSON both ways, and the answer read until the
// server closes the connection. No TLS, redirects, chunked decoding, reuse or retry.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/json_tree_reader.h"
#include "util/result.h"

namespace orv::rpc_miner {

inline constexpr uint16_t kDefaultRpcPort = 17445;
// The largest answer read: the RPC server's own document limit. A full batch of jobs is a
// small fraction of it.
inline constexpr size_t kMaxRpcAnswerBytes = 2097152;
// Deeper answers are no document of the server's; refusing them keeps the reader's stack small.
inline constexpr size_t kMaxRpcAnswerDepth = 64;
// The time a whole answer may take, head and body, counted from the connection: a server that
// trickles its bytes cannot hold the miner for longer than a silent one.
inline constexpr std::chrono::milliseconds kRpcAnswerDeadline{30000};

struct RpcEndpoint {
  // Without brackets for IPv6.
  std::string host;
  // Empty, or "/" and the endpoint's path without its outer slashes.
  std::string base_path;
  uint16_t port = kDefaultRpcPort;

  // "host:port", or "[host]:port" for a host with a colon: what is resolved and sent as Host.
  std::string address_text() const;
};

// Refuses control characters anywhere in the text: the host and path go into the request
// head, where a line break would start a header of the text's choosing.
Result<RpcEndpoint> parse_rpc_endpoint(std::string_view text);

// Whether the text holds a byte below 0x20 or DEL: none of them belongs in a request head.
bool has_control_bytes(std::string_view text);

// Every byte but ASCII letters, digits and "-._~" as "%XX".
std::string encode_query_component(std::string_view text);

// The JSON value of the answer to one request; `route` is the route path with its query.
// Blocking, for at most the connect wait, the send time-out and `answer_within`.
Result<nlohmann::json> rpc_request(const RpcEndpoint& endpoint, std::string_view token,
                                   std::string_view method, std::string_view route,
                                   const nlohmann::json* body,
                                   std::chrono::milliseconds answer_within = kRpcAnswerDeadline);

// The request as written on the wire.
std::string rpc_request_text(const RpcEndpoint& endpoint, std::string_view token,
                             std::string_view method, std::string_view route,
                             std::string_view body);

// An answer's bytes as read up to the close: its JSON value when the status is 2xx.
Result<nlohmann::json> parse_rpc_answer(std::string_view bytes);

using orv::compact_json;
using orv::read_json_tree;

}  // namespace orv::rpc_miner
