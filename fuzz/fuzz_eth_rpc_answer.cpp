// What an Ethereum endpoint answers, as the runner and the client read it: the runner's JSON
// reading of any output, then the answer to its text result and that text as a quantity. A
// result is only ever a text, and a quantity read back from its own hexadecimal is itself.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/external/ethereum_rpc.h"
#include "desktop/external/json_runner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  orv::Result<nlohmann::json> answer = orv::desktop::read_runner_json(text, text.substr(0, size / 4));
  if (!answer.ok()) return 0;
  orv::Result<std::string> result = orv::desktop::read_ethereum_rpc_answer("https://fuzz.invalid", *answer);
  if (!result.ok()) return 0;
  if (!answer->is_object() || !(*answer)["result"].is_string()) std::abort();
  orv::Result<orv::desktop::BigUint> quantity = orv::desktop::parse_hex_quantity(*result);
  if (quantity.ok()) {
    orv::Result<orv::desktop::BigUint> again = orv::desktop::parse_hex_quantity("0x" + quantity->str(0, std::ios::hex));
    if (!again.ok() || *again != *quantity || *quantity < 0) std::abort();
  }
  return 0;
}
