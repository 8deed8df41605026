// The RPC route inputs over arbitrary bytes: the submit-block and tx-submit bodies and the
// request target. Every body gives a request or exactly its one refusal text; a transaction
// read survives a write and a second read unchanged; a decoded target is valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "chain/records_json.h"
#include "rpc/rpc_routes.h"
#include "rpc/rpc_submit.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto block = orv::rpc::parse_submit_block_request(text);
  if (!block.ok() && block.error().full_text() != "invalid submit-block JSON") std::abort();

  auto tx = orv::rpc::parse_tx_submit_body(text);
  if (tx.ok()) {
    auto again = orv::rpc::parse_tx_submit_body(orv::chain::to_json_string(*tx));
    if (!again.ok() || !(*again == *tx)) std::abort();
  } else if (tx.error().full_text() != "invalid tx-submit JSON" &&
             tx.error().full_text() != "invalid transaction object") {
    std::abort();
  }

  const orv::rpc::RpcTarget target = orv::rpc::split_rpc_target(text);
  if (!target.path.empty() && target.path.back() == '/') std::abort();
  for (const auto& [name, value] : target.params) {
    if (!orv::is_valid_utf8(name) || !orv::is_valid_utf8(value)) std::abort();
  }
  return 0;
}
