// `orvd` for a synthetic main-network chain, as orv-protocol-chain-fixture makes one: the
// daemon itself but for the fork-safety checkpoint, which names the chain's own block 10367,
// given as 64 lowercase hexadecimal digits in ORV_TEST_CHECKPOINT_HASH. Tests only.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "rpc/full_node.h"
#include "orvd/daemon_process.h"

namespace {

bool is_hash_text(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* given = std::getenv("ORV_TEST_CHECKPOINT_HASH");
  const std::string hash = given == nullptr ? "" : given;
  if (!is_hash_text(hash)) {
    std::fprintf(stderr, "error: ORV_TEST_CHECKPOINT_HASH must hold 64 lowercase hex digits\n");
    return 1;
  }
  orv::Environment env = orv::rpc::full_node_environment();
  env.fork_safety_checkpoint_hash = hash;
  return orv::orvd::run_daemon_process(argc, argv, std::move(env));
}
