// Makes pool shares for the end-to-end tests: for each parent height given, a share of the
// fixture wallet's key (fixed key 1) for the pool, built on the block at that height of the
// committed chain, mined to the share target and signed. Prints one transaction per line as
// JSON, in the order of the heights given.
//
// usage: orv-pool-share-fixture <config.toml> <pool-id> <parent-height>...

#include <cstdio>
#include <cstdlib>
#include <string>

#include "chain/records_json.h"
#include "config/load_config.h"
#include "fixture_wallet.h"
#include "rpc/full_node.h"
#include "protocols/pools/pool_share_target.h"
#include "protocols/pools/pool_share.h"
#include "records/hashing.h"
#include "storage/load_chain.h"
#include "util/process_mode.h"

namespace {

int fail(const std::string& text) {
  std::fprintf(stderr, "error: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orv;
  if (argc < 4) return fail("usage: orv-pool-share-fixture <config.toml> <pool-id> <parent-height>...");
  set_cli_process_mode();
  install_environment(rpc::full_node_environment());
  auto config = config::load_config(argv[1]);
  if (!config.ok()) return fail(config.error().full_text());
  auto pool_id = chain::parse_hash32_hex(argv[2]);
  if (!pool_id.ok()) return fail(pool_id.error().full_text());
  auto chain = storage::load_chain(*config);
  if (!chain.ok()) return fail(chain.error().full_text());
  auto bits = protocols::parse_share_target_bits(config->pools.share_target_bits);
  if (!bits.ok()) return fail(bits.error().full_text());
  const test::TestKey& owner = test::fixed_key(1);
  const std::string miner = test::fixture_address(*config, owner);
  for (int i = 3; i < argc; ++i) {
    const uint32_t parent = static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 10));
    if (parent >= chain->blocks->size()) return fail("no block at that height");
    const chain::Hash32 parent_hash = chain::block_header_hash((*chain->blocks)[parent].header);
    const protocols::ShareWorkHasher hasher(*pool_id, miner, parent, parent_hash);
    auto nonce = protocols::search_pool_share_nonce(hasher, *bits, 0);
    if (!nonce.ok()) return fail(nonce.error().full_text());
    const chain::Hash32 digest =
        protocols::pool_share_signing_hash(*pool_id, miner, parent, parent_hash, *nonce);
    const chain::Transaction share = protocols::build_pool_share_transaction(
        protocols::pool_share_marker_text(*pool_id, miner, parent, parent_hash, *nonce,
                                          hex_encode(owner.public_key.data(), 33),
                                          hex_encode(owner.sign_der(digest))));
    std::string line;
    chain::append_json(line, share);
    std::printf("%s\n", line.c_str());
  }
  return 0;
}
