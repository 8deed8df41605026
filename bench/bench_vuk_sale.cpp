// Chains whose every block carries a VUK sale purchase: the sold state is carried from block
// to block, so validating 4,000 blocks costs about twice 2,000. One regtest chain of 4,000
// blocks is built once, each block with a purchase of 1 VUK and a plain payment; its first
// 2,000 blocks are the shorter case. validate_chain_from_genesis of both lengths runs in rounds,
// the order reversed every other round so that drift in the machine's load hits both; the
// summary takes each case's median.

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "chain/signature_check_queue.h"
#include "protocols/protocol_rules_provider.h"
#include "protocols/vuk/vuk_sale.h"
#include "records/address.h"
#include "records/hashing.h"
#include "alternated_medians.h"
#include "protocol_chains.h"
#include "protocols/vuk_sale_config.h"
#include "support/chain_builder.h"
#include "util/environment.h"
#include "util/text.h"

namespace {

using orv::chain::Block;
using orv::chain::OutPoint;
using orv::chain::Transaction;
using orv::chain::TxOut;
using orv::chain::UtxoSet;

constexpr int kRounds = 5;
using orv::protocols::testing::kVuk;

orv::config::Config bench_config() {
  orv::config::Config c = orv::protocols::testing::sale_config();
  c.consensus.coinbase_maturity = orv::test::regtest_test_config().consensus.coinbase_maturity;
  // Cheap enough that one coin pays every block's purchase.
  c.vuk_swap.sale_start_price_atoms_per_vuk = 100'000;
  return c;
}

const orv::test::TestKey& buyer() { return orv::test::fixed_key(30); }
const orv::test::TestKey& payer() { return orv::test::fixed_key(31); }

using orv::bench::Coin;
using orv::bench::spend;

// A purchase of 1 VUK from the listing the chain has reached, paid from `coin`.
Transaction purchase(const orv::config::Config& c, Coin& coin, uint32_t listing) {
  const uint64_t price = *orv::protocols::vuk_sale_price(c, listing, kVuk);
  const uint64_t fee = orv::protocols::vuk_sale_fee_half(price);
  const std::string me =
      orv::chain::address_to_string(orv::chain::Address{c.network.address_prefix, buyer().key_hash});
  const std::string marker = "VUKSWAP1|sale-buy|v1|" + me + "|" + std::to_string(listing) + "|" +
                             orv::u128_to_string(kVuk) + "|" + std::to_string(price) + "|" +
                             std::to_string(fee);
  const orv::chain::Bytes protocol = orv::chain::p2pkh_script(
      orv::chain::parse_address(c.vuk.protocol_address).value().payload);
  return spend(buyer(), coin,
               {TxOut{price + fee, protocol}, TxOut{1, {marker.begin(), marker.end()}}},
               fee + 10'000);
}

struct Bench {
  orv::config::Config config = bench_config();
  std::map<size_t, std::vector<Block>> blocks;
  std::map<size_t, UtxoSet> utxos;
};

Bench& bench() {
  static Bench built = [] {
    Bench b;
    const orv::config::Config& c = b.config;
    orv::test::ChainBuilder chain(c);
    const auto& miner = orv::test::fixed_key(1);
    if (!chain.mine_empty_blocks(c.consensus.coinbase_maturity + 1, miner).ok()) std::abort();
    std::vector<std::pair<const orv::test::TestKey*, uint64_t>> payees{
        {&buyer(), 4'000'000'000}, {&payer(), 1'000'000'000}};
    auto fan = chain.add_payments(miner, payees);
    if (!fan.ok()) std::abort();
    const orv::chain::Hash32 fan_id = orv::chain::compute_txid(*fan);
    Coin buying{OutPoint{fan_id, 0}, 4'000'000'000};
    Coin paying{OutPoint{fan_id, 1}, 1'000'000'000};
    if (!chain.mine_block().ok()) std::abort();
    for (size_t length : {size_t{2000}, size_t{4000}}) {
      while (chain.blocks().size() < length) {
        chain.add_transaction(purchase(c, buying, 0));
        chain.add_transaction(spend(payer(), paying, {TxOut{1000, miner.p2pkh()}}, 10'000));
        if (!chain.mine_block().ok()) std::abort();
      }
      b.blocks.emplace(length, chain.blocks());
      b.utxos.emplace(length, chain.utxos());
    }
    return b;
  }();
  return built;
}

double validate_seconds(const Bench& b, size_t length) {
  return orv::bench::validate_seconds(b.blocks.at(length), b.utxos.at(length), b.config);
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  orv::ScopedEnvironment env(
      [](orv::Environment& e) { e.protocol_rules = orv::protocols::protocol_rules_provider(); });
  Bench& b = bench();
  orv::chain::set_signature_check_threads(1);

  const auto [m2000, m4000] = orv::bench::alternated_medians(
      kRounds, [&] { return validate_seconds(b, 2000); }, [&] { return validate_seconds(b, 4000); });
  std::printf("validate_chain_from_genesis with a sale purchase in every block: 2000 blocks "
              "%.3f s, 4000 blocks %.3f s, ratio %.2f (target <= 2.10)\n",
              m2000, m4000, m4000 / m2000);
  return 0;
}
