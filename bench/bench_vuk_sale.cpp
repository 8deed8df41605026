// Chains whose every block carries a VUK sale purchase: the sold state is carried from block
// to block, so validating 4,000 blocks costs about twice 2,000. One regtest chain of 4,000
// blocks is built once, each block with a purchase of 1 VUK and a plain payment; its first
// 2,000 blocks are the shorter case. validate_chain_from_genesis of both lengths runs in rounds,
// the order reversed every other round so that drift in the machine's load hits both; the
// summary takes each case's median.
//
// Then admission of one purchase to the 2,000-block chain with 10,000 pooled plain payments
// against the same purchase to an empty mempool, alternated: the pending view reads the pool's
// purchases, and plain payments only cost the look at their outputs.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "chain/kept_protocol_states.h"
#include "chain/signature_check_queue.h"
#include "chain/validation.h"
#include "mempool/admission.h"
#include "protocols/protocol_rules_provider.h"
#include "protocols/vuk/vuk_sale.h"
#include "records/address.h"
#include "records/hashing.h"
#include "seconds_of.h"
#include "support/chain_builder.h"
#include "util/clock.h"
#include "util/environment.h"
#include "util/text.h"

namespace {

using orv::chain::Block;
using orv::chain::OutPoint;
using orv::chain::Transaction;
using orv::chain::TxIn;
using orv::chain::TxOut;
using orv::chain::UtxoSet;

constexpr int kRounds = 5;
constexpr uint64_t kBuysPerSample = 20;
constexpr size_t kPooled = 10'000;
constexpr orv::u128 kVuk = static_cast<orv::u128>(1'000'000'000'000'000'000ull);

orv::config::Config bench_config() {
  orv::config::Config c = orv::test::regtest_test_config();
  c.features.vuk_native_coin_enabled = true;
  c.vuk.enabled = true;
  c.vuk.activation_height = orv::config::kUnscheduledHeight;
  orv::chain::Address protocol{c.network.address_prefix, {}};
  protocol.payload.fill(0xB0);
  c.vuk.protocol_address = orv::chain::address_to_string(protocol);
  c.vuk_swap.enabled = true;
  c.vuk_swap.activation_height = 1;
  c.vuk_swap.marker_output_atoms = 1;
  c.vuk_swap.sale_total_units = "85000000000000000000000000";
  c.vuk_swap.sale_batch_units = "1000000000000000000000000";
  // Cheap enough that one coin pays every block's purchase.
  c.vuk_swap.sale_start_price_atoms_per_vuk = 100'000;
  c.vuk_swap.sale_step_price_atoms_per_vuk = 100'000;
  c.vuk_swap.protocol_fee_bps = 10;
  c.mempool.max_transactions = 20'000;
  return c;
}

const orv::test::TestKey& buyer() { return orv::test::fixed_key(30); }
const orv::test::TestKey& payer() { return orv::test::fixed_key(31); }

struct Coin {
  OutPoint outpoint;
  uint64_t value = 0;
};

// A signed spend of `coin` by `key` with `outputs` and `fee`, change to the key last; the
// coin becomes the change.
Transaction spend(const orv::test::TestKey& key, Coin& coin, std::vector<TxOut> outputs,
                  uint64_t fee) {
  Transaction tx;
  tx.version = 1;
  tx.inputs.push_back(TxIn{coin.outpoint, {}, 0xFFFFFFFF});
  uint64_t out = 0;
  for (const TxOut& o : outputs) out += o.value;
  tx.outputs = std::move(outputs);
  tx.outputs.push_back(TxOut{coin.value - out - fee, key.p2pkh()});
  orv::test::sign_input(tx, 0, key, key.p2pkh());
  coin = Coin{OutPoint{orv::chain::compute_txid(tx), static_cast<uint32_t>(tx.outputs.size() - 1)},
              tx.outputs.back().value};
  return tx;
}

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
  std::vector<Coin> buy_coins;  // for the admitted purchases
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
    for (uint64_t i = 0; i < 2 * kRounds * kBuysPerSample; ++i) {
      payees.push_back({&buyer(), 10'000'000});
    }
    auto fan = chain.add_payments(miner, payees);
    if (!fan.ok()) std::abort();
    const orv::chain::Hash32 fan_id = orv::chain::compute_txid(*fan);
    Coin buying{OutPoint{fan_id, 0}, 4'000'000'000};
    Coin paying{OutPoint{fan_id, 1}, 1'000'000'000};
    for (uint32_t i = 2; i < payees.size(); ++i) {
      b.buy_coins.push_back(Coin{OutPoint{fan_id, i}, 10'000'000});
    }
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double validate_seconds(const Bench& b, size_t length) {
  orv::Status status;
  const double s = orv::bench::seconds_of([&] {
    status = orv::chain::validate_chain_from_genesis(b.blocks.at(length), b.utxos.at(length),
                                                     b.config, orv::unix_time_now());
  });
  if (!status.ok()) {
    std::fprintf(stderr, "replay failed: %s\n", status.error().full_text().c_str());
    std::abort();
  }
  return s;
}

orv::chain::ChainState pool_chain(const Bench& b, const std::vector<Transaction>& pooled) {
  orv::chain::ChainState chain;
  chain.network = b.config.network.name;
  chain.blocks = std::make_shared<std::vector<Block>>(b.blocks.at(2000));
  chain.utxos = std::make_shared<UtxoSet>(b.utxos.at(2000));
  chain.mempool = std::make_shared<std::vector<Transaction>>();
  chain.mempool->reserve(pooled.size() + kBuysPerSample);
  chain.mempool->insert(chain.mempool->end(), pooled.begin(), pooled.end());
  orv::mempool::ensure_mempool_index(chain);
  orv::chain::MempoolIndex& index = *chain.mempool_index;
  index.txids.reserve(pooled.size() + kBuysPerSample);
  index.txid_set.reserve(pooled.size() + kBuysPerSample);
  index.spent.reserve(pooled.size() + kBuysPerSample);
  if (!orv::chain::keep_tip_protocol_state(chain, b.config, orv::protocols::protocol_rules_provider())
           .ok()) {
    std::abort();
  }
  return chain;
}

double admit_seconds(orv::chain::ChainState& chain, const Bench& b,
                     const std::vector<Transaction>& buys) {
  return orv::bench::seconds_of([&] {
    for (const Transaction& buy : buys) {
      auto admitted = orv::mempool::admit_transaction_to_mempool(chain, buy, b.config);
      if (!admitted.ok()) {
        std::fprintf(stderr, "admission failed: %s\n", admitted.error().full_text().c_str());
        std::abort();
      }
    }
  });
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  orv::ScopedEnvironment env([](orv::Environment& e) {
    e.protocol_rules = orv::protocols::protocol_rules_provider();
    e.transaction_rules = orv::protocols::protocol_transaction_rules_provider();
  });
  Bench& b = bench();
  orv::chain::set_signature_check_threads(1);

  std::vector<double> t2000;
  std::vector<double> t4000;
  for (int round = 0; round < kRounds; ++round) {
    if (round % 2 == 0) {
      t2000.push_back(validate_seconds(b, 2000));
      t4000.push_back(validate_seconds(b, 4000));
    } else {
      t4000.push_back(validate_seconds(b, 4000));
      t2000.push_back(validate_seconds(b, 2000));
    }
  }
  const double m2000 = median(t2000);
  const double m4000 = median(t4000);
  std::printf("validate_chain_from_genesis with a sale purchase in every block: 2000 blocks "
              "%.3f s, 4000 blocks %.3f s, ratio %.2f (target <= 2.10)\n",
              m2000, m4000, m4000 / m2000);

  // Plain payments on coins the chain does not hold: admission reads the pool's spent coins
  // and ids, and the pending view looks at their outputs only.
  std::vector<Transaction> pooled;
  pooled.reserve(kPooled);
  for (size_t i = 0; i < kPooled; ++i) {
    Transaction tx;
    tx.version = 1;
    orv::chain::Hash32 fake{};
    fake[0] = static_cast<uint8_t>(i);
    fake[1] = static_cast<uint8_t>(i >> 8);
    fake[2] = 0xEE;
    tx.inputs.push_back(TxIn{OutPoint{fake, 0}, {}, 0xFFFFFFFF});
    tx.outputs.push_back(TxOut{1000, payer().p2pkh()});
    tx.outputs.push_back(TxOut{1000, buyer().p2pkh()});
    pooled.push_back(std::move(tx));
  }
  std::vector<std::vector<Transaction>> buy_sets(2 * kRounds);
  for (size_t i = 0; i < b.buy_coins.size(); ++i) {
    Coin coin = b.buy_coins[i];
    buy_sets[i / kBuysPerSample].push_back(purchase(b.config, coin, 1));
  }
  std::vector<double> empty_pool;
  std::vector<double> full_pool;
  const std::vector<Transaction> none;
  for (int round = 0; round < kRounds; ++round) {
    orv::chain::ChainState empty = pool_chain(b, none);
    orv::chain::ChainState full = pool_chain(b, pooled);
    const auto& first_set = buy_sets[2 * round];
    const auto& second_set = buy_sets[2 * round + 1];
    if (round % 2 == 0) {
      empty_pool.push_back(admit_seconds(empty, b, first_set));
      full_pool.push_back(admit_seconds(full, b, second_set));
    } else {
      full_pool.push_back(admit_seconds(full, b, first_set));
      empty_pool.push_back(admit_seconds(empty, b, second_set));
    }
  }
  const double empty_median = median(empty_pool) / kBuysPerSample;
  const double full_median = median(full_pool) / kBuysPerSample;
  std::printf("admission of a sale purchase: empty mempool %.1f us, %zu pooled %.1f us, ratio "
              "%.2f\n",
              empty_median * 1e6, kPooled, full_median * 1e6, full_median / empty_median);
  return 0;
}
