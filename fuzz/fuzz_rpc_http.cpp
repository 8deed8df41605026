// The RPC request reader over arbitrary bytes, delivered in pieces whose size the first byte
// picks, so that terminators and bodies straddle reads. Every outcome is rendered as it would
// go on the wire.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "rpc/rpc_http.h"

namespace {

constexpr char kToken[] = "fuzz-token-0123456789abcdef";

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orv::rpc;
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t offset = 0;
  const RpcByteSource source = [&](char* out, size_t want) -> orv::Result<size_t> {
    const size_t n = std::min({want, piece, input.size() - offset});
    std::memcpy(out, input.data() + offset, n);
    offset += n;
    return n;
  };
  const RpcReadLimits limits{1024, 256};
  RpcReadOutcome outcome = read_rpc_request(source, limits, kToken);
  check(outcome.request.has_value() != outcome.answer.has_value());
  if (outcome.request) {
    const RpcRequest& request = *outcome.request;
    check(!request.target.empty() && request.target[0] == '/');
    check(request.body.size() <= limits.max_body_bytes);
    for (char c : request.method) check(!(c >= 'a' && c <= 'z'));
    auto rendered = render_rpc_body(nlohmann::json{{"method", request.method}, {"target", request.target}});
    check(rendered.ok());
  } else {
    const uint16_t status = outcome.answer->status();
    check(status == 400 || status == 401 || status == 413);
    auto body = render_rpc_body(outcome.answer->body());
    check(body.ok());
    check(render_rpc_response_head(status, body->size()).ok());
  }
  (void)parse_rpc_head(input, limits.max_body_bytes);
  return 0;
}
