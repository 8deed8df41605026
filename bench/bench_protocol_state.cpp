// The protocol state carried from block to block against the replay of the chain per block.
// One regtest chain of 4,000 blocks is built once, each block carrying two name registrations,
// two Library actions (a post and a comment or vote, each signed by its author) and a VUK
// transfer between a few holders; its first 2,000 blocks are the shorter case.
//
// validate_chain_from_genesis of both lengths runs in rounds, the order reversed every other
// round so that drift in the machine's load hits both; the summary takes each case's median.
// Beside it, the replay-per-block form of the same block rules (the names', VUK's and the
// Library's, each rebuilding its state from the blocks below) at 500 and 1,000 blocks: it grows
// with the square of the length. Then admission of one Library post to a chain whose mempool holds
// 10,000 pooled Library transactions against the same post to an empty mempool, alternated.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "chain/kept_protocol_states.h"
#include "chain/script.h"
#include "chain/signature_check_queue.h"
#include "chain/validation.h"
#include "mempool/admission.h"
#include "protocols/library/library_state.h"
#include "protocols/ons/ons.h"
#include "protocols/protocol_rules_provider.h"
#include "protocols/vuk/vuk_block_rules.h"
#include "records/address.h"
#include "records/hashing.h"
#include "protocol_chains.h"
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
constexpr int kAuthors = 4;
constexpr uint64_t kPostCoins = 20;  // posts admitted per sample
constexpr size_t kPooled = 10'000;

std::string hex(const std::string& text) {
  return orv::hex_encode(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

orv::chain::Bytes bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

orv::config::Config bench_config() {
  orv::config::Config c = orv::test::regtest_test_config();
  orv::bench::enable_names_and_library(c);
  c.mempool.max_transactions = 20'000;
  c.features.vuk_native_coin_enabled = true;
  c.vuk.enabled = true;
  c.vuk.activation_height = 1;
  c.vuk.marker_output_atoms = 1;
  return c;
}

// The VUK supply sits with this key, which hands it round a few holders.
const orv::test::TestKey& vuk_holder(int i) {
  return orv::test::fixed_key(static_cast<uint8_t>(40 + i));
}
constexpr int kVukHolders = 3;

const orv::test::TestKey& author(int i) { return orv::test::fixed_key(static_cast<uint8_t>(20 + i)); }

std::string address_text(const orv::config::Config& c, const orv::test::TestKey& key) {
  return orv::chain::address_to_string(orv::chain::Address{c.network.address_prefix, key.key_hash});
}

orv::config::Config with_vuk_holder(orv::config::Config c) {
  c.vuk.protocol_address = address_text(c, vuk_holder(0));
  return c;
}

// The Library fee of a post's outputs plus an ordinary fee.
uint64_t post_fee(const orv::config::Config& c, const std::vector<TxOut>& outputs) {
  auto fee = orv::protocols::check_library_fees(c, outputs, 1);
  if (!fee.ok()) std::abort();
  return *fee + 10'000;
}

using orv::bench::Coin;
using orv::bench::spend;

struct Bench {
  orv::config::Config config = with_vuk_holder(bench_config());
  std::map<size_t, std::vector<Block>> blocks;
  std::map<size_t, UtxoSet> utxos;
  std::vector<Coin> post_coins;  // the last author's coins for the admitted posts
};

Bench& bench() {
  static Bench built = [] {
    Bench b;
    const orv::config::Config& c = b.config;
    orv::test::ChainBuilder chain(c);
    const auto& miner = orv::test::fixed_key(1);
    if (!chain.mine_empty_blocks(c.consensus.coinbase_maturity + 1, miner).ok()) std::abort();
    std::vector<std::pair<const orv::test::TestKey*, uint64_t>> payees;
    for (int i = 0; i < kAuthors; ++i) payees.push_back({&author(i), 1'000'000'000});
    for (int i = 0; i < kVukHolders; ++i) payees.push_back({&vuk_holder(i), 1'000'000'000});
    for (uint64_t i = 0; i < 2 * kRounds * kPostCoins; ++i) payees.push_back({&author(0), 100'000});
    auto fan = chain.add_payments(miner, payees);
    if (!fan.ok()) std::abort();
    const orv::chain::Hash32 fan_id = orv::chain::compute_txid(*fan);
    std::vector<Coin> coins;
    for (int i = 0; i < kAuthors; ++i) {
      coins.push_back(Coin{OutPoint{fan_id, static_cast<uint32_t>(i)}, 1'000'000'000});
    }
    std::vector<Coin> vuk_coins;
    for (int i = 0; i < kVukHolders; ++i) {
      vuk_coins.push_back(Coin{OutPoint{fan_id, static_cast<uint32_t>(kAuthors + i)}, 1'000'000'000});
    }
    for (uint32_t i = kAuthors + kVukHolders; i < payees.size(); ++i) {
      b.post_coins.push_back(Coin{OutPoint{fan_id, i}, 100'000});
    }
    if (!chain.mine_block().ok()) std::abort();
    const orv::chain::Bytes protocol = orv::chain::p2pkh_script(
        orv::chain::parse_address(c.ons.protocol_address).value().payload);
    std::vector<std::string> posts;
    uint64_t serial = 0;
    uint64_t vuk_turn = 0;
    for (size_t length : {size_t{500}, size_t{1000}, size_t{2000}, size_t{4000}}) {
      while (chain.blocks().size() < length) {
        for (int n = 0; n < 2; ++n) {
          const std::string name = "n" + std::to_string(serial++);
          const uint64_t price = *orv::protocols::ons_registration_price(c, name);
          const auto& key = author(n);
          chain.add_transaction(spend(
              key, coins[n],
              {TxOut{price / 2, protocol},
               TxOut{1, bytes_of("ONS1|" + name + "|" + address_text(c, key))}},
              price - price / 2 + 10'000));
        }
        const auto& poster = author(2);
        const std::vector<TxOut> page = {
            TxOut{1, bytes_of("LIB1|post|v1|" + address_text(c, poster) + "|" + hex("title") +
                              "|" + hex("cat") + "|0|1|" + hex("a page of text"))}};
        Transaction post = spend(poster, coins[2], page, post_fee(c, page));
        const std::string post_id = orv::chain::hash32_to_hex(orv::chain::compute_txid(post));
        chain.add_transaction(std::move(post));
        const auto& other = author(3);
        const std::string me = address_text(c, other);
        std::string action =
            posts.empty() || serial % 2 == 0
                ? "LIB1|comment|v1|" + (posts.empty() ? post_id : posts[serial % posts.size()]) +
                      "|-|" + me + "|" + hex("a reply")
                : "LIB1|vote|v1|post|" + posts[serial % posts.size()] + "|" + me + "|up";
        // The comment may name the post of this very block: the block's working state has it.
        if (posts.empty()) action = "LIB1|comment|v1|" + post_id + "|-|" + me + "|" + hex("first");
        chain.add_transaction(spend(other, coins[3], {TxOut{1, bytes_of(action)}}, 10'000));
        posts.push_back(post_id);
        // Round the holders: the supply's holder first hands out, later each passes some on.
        const int from = static_cast<int>(vuk_turn++ % kVukHolders);
        const int to = (from + 1) % kVukHolders;
        // 1,000 VUK out, 2 on, 1 back: each holder keeps more than it sends with its fee.
        const std::string vuk_amount = from == 0   ? "1000000000000000000000"
                                       : from == 1 ? "2000000000000000000"
                                                   : "1000000000000000000";
        chain.add_transaction(spend(
            vuk_holder(from), vuk_coins[from],
            {TxOut{1, bytes_of("VUK1|transfer|" + address_text(c, vuk_holder(from)) + "|" +
                               address_text(c, vuk_holder(to)) + "|" + vuk_amount + "|1000|VUK")}},
            10'000));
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

// The block rules of names, VUK and the Library as the text states them, each replaying the
// blocks below the block, with the coins threaded through.
void replay_per_block(const std::vector<Block>& blocks, const orv::config::Config& c) {
  UtxoSet utxos;
  const std::span<const Block> all(blocks);
  for (size_t h = 1; h < blocks.size(); ++h) {
    const Block& block = blocks[h];
    const uint32_t height = static_cast<uint32_t>(h);
    if (!orv::protocols::validate_block_ons_rules(block.transactions, all.first(h), height, c)
             .ok() ||
        !orv::protocols::validate_block_vuk_rules_replay(block.transactions, all.first(h), utxos,
                                                         height, c)
             .ok() ||
        !orv::protocols::validate_block_library_rules(block, all.first(h), utxos, height, c)
             .ok()) {
      std::abort();
    }
    for (size_t t = 0; t < block.transactions.size(); ++t) {
      if (!orv::chain::connect_transaction_utxos(block.transactions[t], utxos, height, t == 0)
               .ok()) {
        std::abort();
      }
    }
  }
}

double validate_seconds(const Bench& b, size_t length) {
  return orv::bench::validate_seconds(b.blocks.at(length), b.utxos.at(length), b.config);
}

// The chain of 2,000 blocks with `pooled` Library votes waiting, its own copy of the list.
orv::chain::ChainState pool_chain(const Bench& b, const std::vector<Transaction>& pooled) {
  orv::chain::ChainState chain;
  chain.network = b.config.network.name;
  chain.blocks = std::make_shared<std::vector<Block>>(b.blocks.at(2000));
  chain.utxos = std::make_shared<UtxoSet>(b.utxos.at(2000));
  chain.mempool = std::make_shared<std::vector<Transaction>>();
  // Room for the posts in the list and its index, so that a sample measures admission rather
  // than the one growth step of the list that would fall into it.
  chain.mempool->reserve(pooled.size() + kPostCoins);
  chain.mempool->insert(chain.mempool->end(), pooled.begin(), pooled.end());
  orv::mempool::ensure_mempool_index(chain);
  orv::chain::MempoolIndex& index = *chain.mempool_index;
  index.txids.reserve(pooled.size() + kPostCoins);
  index.txid_set.reserve(pooled.size() + kPostCoins);
  index.spent.reserve(pooled.size() + kPostCoins);
  return chain;
}

// Seconds to admit kPostCoins posts, each spending its own coin, one after another.
double admit_seconds(orv::chain::ChainState& chain, const Bench& b,
                     const std::vector<Transaction>& posts) {
  return orv::bench::seconds_of([&] {
    for (const Transaction& post : posts) {
      auto admitted = orv::mempool::admit_transaction_to_mempool(chain, post, b.config);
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
  std::printf("validate_chain_from_genesis, carried state: 2000 blocks %.3f s, 4000 blocks %.3f s, "
              "ratio %.2f (target <= 2.10)\n",
              m2000, m4000, m4000 / m2000);

  std::vector<double> r500;
  std::vector<double> r1000;
  for (int round = 0; round < 3; ++round) {
    const bool short_first = round % 2 == 0;
    if (short_first) r500.push_back(orv::bench::seconds_of([&] { replay_per_block(b.blocks.at(500), b.config); }));
    r1000.push_back(orv::bench::seconds_of([&] { replay_per_block(b.blocks.at(1000), b.config); }));
    if (!short_first) r500.push_back(orv::bench::seconds_of([&] { replay_per_block(b.blocks.at(500), b.config); }));
  }
  std::printf("block rules replaying the chain per block: 500 blocks %.3f s, 1000 blocks %.3f s, "
              "ratio %.2f; carried state at 2000 blocks validates the whole chain in %.3f s\n",
              median(r500), median(r1000), median(r1000) / median(r500), m2000);

  // 10,000 pooled Library votes by a key of their own, on coins the chain does not hold:
  // admission reads the pool's spent coins and ids, not their validity.
  std::vector<Transaction> pooled;
  pooled.reserve(kPooled);
  const auto& voter = orv::test::fixed_key(90);
  const std::string voter_text = address_text(b.config, voter);
  const std::string target = orv::chain::hash32_to_hex(
      orv::chain::compute_txid(b.blocks.at(2000).back().transactions[3]));
  for (size_t i = 0; i < kPooled; ++i) {
    Transaction tx;
    tx.version = 1;
    orv::chain::Hash32 fake{};
    fake[0] = static_cast<uint8_t>(i);
    fake[1] = static_cast<uint8_t>(i >> 8);
    fake[2] = 0xEE;
    tx.inputs.push_back(TxIn{OutPoint{fake, 0}, {}, 0xFFFFFFFF});
    tx.outputs.push_back(
        TxOut{1, bytes_of("LIB1|vote|v1|post|" + target + "|" + voter_text + "|up")});
    tx.outputs.push_back(TxOut{1000, voter.p2pkh()});
    pooled.push_back(std::move(tx));
  }
  const auto& poster = author(0);
  std::vector<std::vector<Transaction>> post_sets(2 * kRounds);
  for (size_t i = 0; i < b.post_coins.size(); ++i) {
    Coin coin = b.post_coins[i];
    const std::vector<TxOut> page = {
        TxOut{1, bytes_of("LIB1|post|v1|" + address_text(b.config, poster) + "|" + hex("t") +
                          "|" + hex("c") + "|0|1|" + hex("post " + std::to_string(i)))}};
    post_sets[i / kPostCoins].push_back(spend(poster, coin, page, post_fee(b.config, page)));
  }
  std::vector<double> empty_pool;
  std::vector<double> full_pool;
  const std::vector<Transaction> none;
  for (int round = 0; round < kRounds; ++round) {
    orv::chain::ChainState empty = pool_chain(b, none);
    orv::chain::ChainState full = pool_chain(b, pooled);
    // Both read the tip's kept state, as the node's chain has it after its last block.
    for (auto* chain : {&empty, &full}) {
      if (!orv::chain::keep_tip_protocol_state(*chain, b.config,
                                               orv::protocols::protocol_rules_provider())
               .ok()) {
        std::abort();
      }
    }
    const auto& first_set = post_sets[2 * round];
    const auto& second_set = post_sets[2 * round + 1];
    if (round % 2 == 0) {
      empty_pool.push_back(admit_seconds(empty, b, first_set));
      full_pool.push_back(admit_seconds(full, b, second_set));
    } else {
      full_pool.push_back(admit_seconds(full, b, first_set));
      empty_pool.push_back(admit_seconds(empty, b, second_set));
    }
  }
  const double empty_median = median(empty_pool) / kPostCoins;
  const double full_median = median(full_pool) / kPostCoins;
  std::printf("admission of a Library post: empty mempool %.1f us, %zu pooled %.1f us, ratio %.2f "
              "(target <= 1.50)\n",
              empty_median * 1e6, kPooled, full_median * 1e6, full_median / empty_median);
  return 0;
}
