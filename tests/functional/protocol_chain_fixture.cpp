// Writes a regtest data directory for the end-to-end tests whose chain carries valid actions of
// every protocol, interleaved block after block: names, Library posts, comments, votes, edits
// and deletions, Zoviz vaults and claims, VUK transfers, conversions and sale purchases, pool
// creations and actions, pool shares and pool blocks paying their split, and every governance
// action. Each block is connected by the node's own block connection, as if a peer had sent
// it; the first one refused ends the fixture with its height and the refusal. The chain is
// then committed through the storage engine. Prints one line of JSON: the tip and the count of
// every action kind in the chain.
//
// On a configuration named "mainnet" the chain reaches the main network's heights: its blocks
// carry nothing but their coinbase, but for random blocks right after the VUK activation and
// right below the tip; the first actor takes the rest of every subsidy and, right after the
// activation, VUK from the supply's holder, and is the wallet's one key. The chain names its own block
// 10367 as the fork-safety checkpoint, which the JSON line gives as "checkpoint".
//
// usage: orv-protocol-chain-fixture <config.toml> actors
//          (the six actors' addresses, one a line; the sixth must hold the VUK supply)
//        orv-protocol-chain-fixture <config.toml> <blocks> <seed>
//          (a chain of <blocks> blocks above genesis, the same for the same seed)

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "chain/genesis.h"
#include "config/load_config.h"
#include "fixture_wallet.h"
#include "rpc/full_node.h"
#include "protocols/protocol_rules_provider.h"
#include "protocols/random_protocol_blocks.h"
#include "records/address.h"
#include "records/hashing.h"
#include "storage/block_connect.h"
#include "storage/commit.h"
#include "util/process_mode.h"
#include "util/text.h"

namespace {

using namespace orv;
using protocols::testing::address_of;
using protocols::testing::kActors;

int fail(const std::string& text) {
  std::fprintf(stderr, "error: %s\n", text.c_str());
  return 1;
}

Result<uint64_t> parse_number(std::string_view text) {
  ORV_ASSIGN_OR_RETURN(const u128 value, parse_u128(text));
  if (value > UINT64_MAX) return Error(fmt::format("number out of range: {}", text));
  return static_cast<uint64_t>(value);
}

// Random blocks on the main network: this many after the VUK activation and below the tip.
constexpr uint64_t kMainnetRandomStretch = 30;
constexpr uint8_t kWalletActor = 1;
// What the wallet's actor receives at the VUK activation.
constexpr u128 kWalletVukUnits = 1'000 * protocols::testing::kVuk;

bool is_mainnet(const config::Config& config) { return config.network.name == "mainnet"; }

// Which kind of block comes at `height` of a chain of `blocks` blocks above genesis.
enum class Next { kRandom, kQuiet, kVukGift };
Next next_kind(const config::Config& config, uint64_t height, uint64_t blocks) {
  if (!is_mainnet(config)) return Next::kRandom;
  // The block at the activation height is judged against the ledger below it, still empty.
  const uint64_t vuk = config.vuk.activation_height;
  if (height == vuk + 1) return Next::kVukGift;
  if ((height > vuk + 1 && height <= vuk + 1 + kMainnetRandomStretch) ||
      height + kMainnetRandomStretch > blocks) {
    return Next::kRandom;
  }
  return Next::kQuiet;
}

Result<std::string> generate(const config::Config& config, uint64_t blocks, uint64_t seed) {
  if (config.vuk.protocol_address != chain::address_to_string(address_of(kActors, config))) {
    return Error("the VUK protocol address must be the sixth actor's (see: actors)");
  }
  ORV_ASSIGN_OR_RETURN(chain::ChainState chain, chain::new_chain_from_genesis(config));
  protocols::testing::RandomProtocolBlocks random(
      config, seed, /*valid_only=*/true,
      is_mainnet(config) ? std::optional<uint8_t>(kWalletActor) : std::nullopt);
  protocols::testing::SyntheticCheckpoint checkpoint;
  while (chain.blocks->size() <= blocks) {
    ORV_ASSIGN_OR_RETURN(const auto state, protocols::keep_tip_protocol_state(chain, config));
    const uint32_t height = static_cast<uint32_t>(chain.blocks->size());
    chain::Block block;
    switch (next_kind(config, height, blocks)) {
      case Next::kRandom: block = random.next_block(*chain.blocks, *state, *chain.utxos); break;
      case Next::kQuiet: block = random.quiet_block(*chain.blocks); break;
      case Next::kVukGift:
        block = random.vuk_gift_block(*chain.blocks, *state, *chain.utxos, kWalletActor,
                                      kWalletVukUnits);
        break;
    }
    checkpoint.note(config, height, block);
    if (auto connected = storage::connect_block_to_chain(chain, std::move(block), config);
        !connected.ok()) {
      return Error(fmt::format("block {} refused by the node: {}", height,
                               connected.error().full_text()));
    }
  }
  ORV_TRY(storage::save_chain(config, chain));
  if (is_mainnet(config)) {
    ORV_TRY(test::save_fixture_wallet(config, protocols::testing::key_of(kWalletActor)));
  }
  std::string line = fmt::format(
      "{{\"height\":{},\"tip\":\"{}\",", chain.blocks->size() - 1,
      chain::hash32_to_hex(chain::block_header_hash(chain.blocks->back().header)));
  if (!checkpoint.hash().empty()) line += fmt::format("\"checkpoint\":\"{}\",", checkpoint.hash());
  line += "\"actions\":{";
  bool first = true;
  const auto counts = protocols::testing::count_protocol_actions(*chain.blocks, config);
  for (const auto& [kind, count] : counts) {
    line += fmt::format("{}\"{}\":{}", first ? "" : ",", kind, count);
    first = false;
  }
  return line + "}}";
}

}  // namespace

int main(int argc, char** argv) {
  constexpr const char* kUsage =
      "usage: orv-protocol-chain-fixture <config.toml> actors | <blocks> <seed>";
  if (argc < 3) return fail(kUsage);
  // A short-lived process: the storage engine's post-commit work runs inline.
  set_cli_process_mode();
  // The chain is connected and saved under the rules the daemon that opens it runs with.
  install_environment(rpc::full_node_environment());
  auto config = config::load_config(argv[1]);
  if (!config.ok()) return fail(config.error().full_text());
  if (argc == 3 && std::string_view(argv[2]) == "actors") {
    for (uint8_t actor = 1; actor <= kActors; ++actor) {
      std::printf("%s\n", chain::address_to_string(address_of(actor, *config)).c_str());
    }
    return 0;
  }
  if (argc != 4) return fail(kUsage);
  auto blocks = parse_number(argv[2]);
  if (!blocks.ok()) return fail(blocks.error().full_text());
  auto seed = parse_number(argv[3]);
  if (!seed.ok()) return fail(seed.error().full_text());
  auto line = generate(*config, *blocks, *seed);
  if (!line.ok()) return fail(line.error().full_text());
  std::printf("%s\n", line->c_str());
  return 0;
}
