#pragma once
// One RPC request as the HTTP reader hands it to the route table, and the answer the route
// table gives back. Answers carry a JSON value tree; the writer prints it in pretty form with
// keys in ascending byte order.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orv::rpc {

struct RpcRequest {
  // The request line's first word with its ASCII letters upper-cased.
  std::string method;
  // The request line's second word as received; always begins with "/", not decoded.
  std::string target;
  // Lower-case header name to its trimmed value; a repeated name keeps its last value.
  std::map<std::string, std::string> headers;
  // Exactly Content-Length bytes; empty without Content-Length.
  std::string body;
};

// An HTTP status and the JSON value written as the answer's body.
class RpcAnswer {
 public:
  RpcAnswer(uint16_t status, nlohmann::json body);
  RpcAnswer(RpcAnswer&&) noexcept;
  RpcAnswer& operator=(RpcAnswer&&) noexcept;
  RpcAnswer(const RpcAnswer&) = delete;
  RpcAnswer& operator=(const RpcAnswer&) = delete;
  ~RpcAnswer();

  uint16_t status() const { return status_; }
  const nlohmann::json& body() const { return *body_; }
  nlohmann::json& body() { return *body_; }

 private:
  uint16_t status_;
  std::unique_ptr<nlohmann::json> body_;
};

// The error answer's body: {"detail": ..., "error": ...}, or {"error": ...} alone when
// `detail` is empty. Codes that carry another member ("expected", "hash") add it themselves.
struct RpcErrorBody {
  std::string error;
  std::string detail;

  nlohmann::json to_json() const;
};

// Shorthands for the error answers every route and the reader give.
RpcAnswer rpc_error_answer(uint16_t status, std::string_view error);
RpcAnswer rpc_error_answer(uint16_t status, std::string_view error, std::string_view detail);

}  // namespace orv::rpc
