/*
 * Builds the answers the routes give back: a status with an owned JSON body, plus error bodies
 * whose empty detail is left out.
 */
#include "rpc/rpc_request.h"

#include <nlohmann/json.hpp>

namespace orv::rpc {

RpcAnswer::RpcAnswer(uint16_t status, nlohmann::json body)
    : status_(status), body_(std::make_unique<nlohmann::json>(std::move(body))) {}
// Defaulted here, where the JSON type is complete, since the header only forward-declares it. A
// moved-from answer holds no body, so body() must not be called on it.
RpcAnswer::RpcAnswer(RpcAnswer&&) noexcept = default;
RpcAnswer& RpcAnswer::operator=(RpcAnswer&&) noexcept = default;
RpcAnswer::~RpcAnswer() = default;

nlohmann::json RpcErrorBody::to_json() const {
  nlohmann::json body = nlohmann::json::object();
  if (!detail.empty()) body["detail"] = detail;
  body["error"] = error;
  return body;
}

RpcAnswer rpc_error_answer(uint16_t status, std::string_view error) {
  return RpcAnswer(status, RpcErrorBody{std::string(error), {}}.to_json());
}

RpcAnswer rpc_error_answer(uint16_t status, std::string_view error, std::string_view detail) {
  return RpcAnswer(status, RpcErrorBody{std::string(error), std::string(detail)}.to_json());
}

}  // namespace orv::rpc
