// The index kept per tip against the whole-chain scan of every request: after every block of
// a run that grows, reorganises onto a fork and grows again, every view answers the same bytes
// over both, and a view that differs only in its mempool keeps the index it had.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "explorer_views_fixture.h"
#include "protocols/ons/ons.h"
#include "records/address.h"
#include "records/hashing.h"
#include "chain/script.h"

namespace orv::explorer_test {
namespace {

using nlohmann::json;

constexpr int kSenders = 6;
// Small runs, so that a short chain stacks, folds and caps them as a long one does.
constexpr size_t kTestSegmentCap = 24;

const test::TestKey& sender(int i) { return test::fixed_key(static_cast<uint8_t>(1 + i)); }
const test::TestKey& coinbase_key() { return test::fixed_key(9); }

std::string text_of(const Result<json>& answer) {
  return answer.ok() ? answer->dump() : "error: " + answer.error().message();
}

// Every view over both indexes, for every block, transaction, address and name of the chain.
void expect_same_answers(const config::Config& config, const chain::ChainState& chain,
                         const std::shared_ptr<const explorer::ExplorerIndex>& kept,
                         const std::vector<std::string>& names, const std::string& when) {
  auto shared = std::make_shared<const chain::ChainState>(chain);
  const explorer::ExplorerChainView a{shared, kept};
  const explorer::ExplorerChainView b{shared, explorer::scan_explorer_index(chain, config)};
  std::vector<std::pair<std::string, std::function<Result<json>(const explorer::ExplorerChainView&)>>>
      calls;
  auto add = [&](std::string name, auto fn) { calls.emplace_back(std::move(name), std::move(fn)); };
  add("summary", [&](const auto& v) { return explorer::explorer_summary(config, v); });
  add("mempool", [&](const auto& v) { return explorer::explorer_mempool(config, v); });
  add("blocks", [&](const auto& v) { return explorer::explorer_blocks(config, v, {100, 0}); });
  add("ons", [&](const auto& v) { return explorer::explorer_ons_list(config, v, {100, 0}); });
  add("stats", [&](const auto& v) { return explorer::explorer_mining_stats(config, v, 256); });
  std::vector<std::string> queries = {"0", "1", "+3", "unknown.orv"};
  for (const std::string& name : names) queries.push_back(name);
  for (size_t h = 0; h < chain.blocks->size(); ++h) {
    const chain::Block& block = (*chain.blocks)[h];
    const std::string hash = chain::hash32_to_hex(chain::block_header_hash(block.header));
    add("block " + hash, [&config, hash](const auto& v) { return explorer::explorer_block(config, v, hash); });
    queries.push_back(hash);
    for (const chain::Transaction& tx : block.transactions)
      queries.push_back(chain::hash32_to_hex(chain::compute_txid(tx)));
  }
  for (const chain::Transaction& tx : *chain.mempool)
    queries.push_back(chain::hash32_to_hex(chain::compute_txid(tx)));
  for (int i = 0; i <= kSenders; ++i) {
    const std::string address = address_of(config, i == kSenders ? coinbase_key() : sender(i));
    queries.push_back(address);
    add("address " + address, [&config, address](const auto& v) {
      return explorer::explorer_address(config, v, address, {100, 0});
    });
    add("address page " + address, [&config, address](const auto& v) {
      return explorer::explorer_address(config, v, address, {2, 1});
    });
  }
  for (const std::string& q : queries) {
    add("search " + q, [&config, q](const auto& v) { return explorer::explorer_search(config, v, q); });
    add("tx " + q, [&config, q](const auto& v) { return explorer::explorer_transaction(config, v, q); });
  }
  for (const std::string& name : names)
    add("name " + name, [&config, name](const auto& v) { return explorer::explorer_ons_name(config, v, name); });
  for (const auto& [name, call] : calls) {
    const std::string kept_text = text_of(call(a));
    const std::string scan_text = text_of(call(b));
    ASSERT_EQ(kept_text, scan_text) << when << ": " << name;
  }
}

class BranchBuilder {
 public:
  BranchBuilder(const config::Config& config, uint32_t seed) : builder_(config), rng_(seed) {}

  // Random payments between the senders, now and then a name registration and an output
  // spent in the block that made it.
  void mine_busy_block(std::vector<std::string>& names, const std::string& tag) {
    const config::Config& c = builder_.config();
    const uint32_t h = builder_.next_height();
    const int payments = static_cast<int>(rng_() % 6);
    for (int p = 0; p < payments; ++p) {
      const int from = static_cast<int>(rng_() % kSenders);
      const int to = static_cast<int>(rng_() % kSenders);
      const uint64_t amount = (1 + rng_() % 40) * 1'000'000;
      (void)builder_.add_spend(sender(from), sender(to), amount, (rng_() % 3) * 1'000);
    }
    // A name paid from the coinbase key's coin of ten blocks ago (mature now).
    if (h > 22 && rng_() % 2 == 0) {
      const chain::Transaction& coin = builder_.blocks()[h - 10].transactions.front();
      const std::string label = tag + std::to_string(rng_() % 6);
      const uint64_t price = *protocols::ons_registration_price(c, label);
      auto protocol = chain::parse_address(c.ons.protocol_address);
      builder_.add_transaction(signed_spend(
          coinbase_key(), coin, 0, coin.outputs.front().value,
          {chain::TxOut{protocols::ons_protocol_share(c, price, h), chain::p2pkh_script(protocol->payload)},
           marker_output("ONS1|" + label + "|" + address_of(c, sender(static_cast<int>(rng_() % kSenders))),
                         c.ons.marker_output_atoms)},
          1'000));
      names.push_back(label + ".orv");
    }
    ASSERT_TRUE(builder_.mine_block().ok());
  }

  test::ChainBuilder& builder() { return builder_; }

 private:
  test::ChainBuilder builder_;
  std::mt19937 rng_;
};

// The same input-less transaction at two heights (which the builder will not mine): a txid's
// first place and an outpoint's latest creation are what the lookups must find.
void add_repeated_transaction(chain::ChainState& chain) {
  chain::Transaction twice;
  twice.version = 1;
  twice.outputs.push_back(chain::TxOut{12'345, sender(1).p2pkh()});
  std::vector<chain::Block>& blocks = chain.mutable_blocks();
  for (size_t h : {15, 19})
    if (h < blocks.size()) blocks[h].transactions.push_back(twice);
}

chain::ChainState with_mempool(const test::ChainBuilder& builder, std::mt19937& rng) {
  // A pending payment that the next block would carry, when a sender can pay it.
  test::ChainBuilder next = builder;
  std::vector<chain::Transaction> pending;
  auto tx = next.add_spend(sender(static_cast<int>(rng() % kSenders)), sender(0), 5'000'000, 500);
  if (tx.ok()) pending.push_back(*tx);
  chain::ChainState chain = test::in_memory_chain(builder, std::move(pending));
  add_repeated_transaction(chain);
  return chain;
}

TEST(ExplorerIndexTest, KeptIndexAnswersAsTheWholeChainScanThroughAReorganisation) {
  const config::Config config = explorer_test_config();
  BranchBuilder main(config, 7);
  main.builder().pay_coinbase_to(sender(0));
  ASSERT_TRUE(main.builder().mine_empty_blocks(12, sender(0)).ok());
  main.builder().pay_coinbase_to(coinbase_key());
  std::mt19937 rng(11);
  std::vector<std::string> names;
  std::shared_ptr<const explorer::ExplorerIndex> kept;

  auto step = [&](const test::ChainBuilder& builder, const std::string& when) {
    const chain::ChainState chain = with_mempool(builder, rng);
    auto next = explorer::build_explorer_index_capped(chain, config, kept, kTestSegmentCap);
    ASSERT_TRUE(next.ok());
    kept = *next;
    expect_same_answers(config, chain, kept, names, when);
    // The same tip with another mempool keeps the index.
    chain::ChainState other = chain;
    other.mempool = std::make_shared<std::vector<chain::Transaction>>();
    auto again = explorer::build_explorer_index_capped(other, config, kept, kTestSegmentCap);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->get(), kept.get()) << when;
  };

  step(main.builder(), "start");
  for (int i = 0; i < 14; ++i) {
    main.mine_busy_block(names, "m");
    step(main.builder(), "main " + std::to_string(main.builder().next_height()));
  }
  // The fork leaves the main branch six blocks below its tip, is first shorter, then longer.
  BranchBuilder fork(config, 23);
  for (size_t h = 1; h + 6 < main.builder().blocks().size(); ++h) {
    // The same blocks as the main branch up to the fork point.
    ASSERT_TRUE(fork.builder().append(main.builder().blocks()[h]).ok());
  }
  fork.builder().pay_coinbase_to(coinbase_key());
  fork.builder().set_time_step(7);
  for (int i = 0; i < 10; ++i) {
    fork.mine_busy_block(names, "f");
    step(fork.builder(), "fork " + std::to_string(fork.builder().next_height()));
  }
  // Back onto the main branch, now the shorter one, and on to a rebuild from nothing.
  step(main.builder(), "main again");
  kept.reset();
  step(fork.builder(), "from scratch");
}

TEST(ExplorerIndexTest, EmptyChainFindsNothing) {
  const config::Config config = explorer_test_config();
  chain::ChainState empty;
  auto index = explorer::build_explorer_index(empty, config, nullptr);
  ASSERT_TRUE(index.ok());
  EXPECT_EQ((*index)->output(explorer::OutKey{}), nullptr);
  EXPECT_EQ((*index)->spend(explorer::OutKey{}), nullptr);
  EXPECT_FALSE((*index)->find_block(chain::Hash32{}).has_value());
  EXPECT_FALSE((*index)->find_transaction(chain::Hash32{}).has_value());
  auto blocks = explorer::explorer_blocks(config, {std::make_shared<const chain::ChainState>(empty), *index}, {});
  ASSERT_TRUE(blocks.ok());
  EXPECT_TRUE((*blocks)["blocks"].empty());
  EXPECT_EQ((*blocks)["total"], 0);
}

}  // namespace
}  // namespace orv::explorer_test
