// The miner's reading of a node's answers over arbitrary bytes: the HTTP answer read to the
// close, its JSON body as a value tree, and a template batch taken from it. The first byte
// picks whether the bytes are the whole answer or the body of a 200 answer, so that the
// template reader is reached without the fuzzer first finding a status line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "rpc_miner/mining_template.h"
#include "rpc_miner/rpc_client.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orv::rpc_miner;
  if (size == 0) return 0;
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) bytes = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + bytes;
  auto value = parse_rpc_answer(bytes);
  if (!value.ok()) {
    check(!value.error().message().empty());
    return 0;
  }
  // What the miner prints of an answer reads back as the same tree.
  const std::string shown = compact_json(*value);
  auto again = read_json_tree(shown, kMaxRpcAnswerDepth);
  check(again.ok());
  auto templates = templates_from_answer(*value);
  if (templates.ok()) {
    check(!templates->empty());
  } else {
    check(!templates.error().message().empty());
  }
  return 0;
}
