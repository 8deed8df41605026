// The public sale: listings and the reserve lock, prices and the fee halves, the purchase
// check with its texts, the block rule over a listing's capacity, the pending view of the
// mempool, and a fee setting other than 10 bps refused alike by every check.
#include "protocols/vuk/vuk_sale.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "chain/script.h"
#include "chain/validation.h"
#include "mempool/admission.h"
#include "mining/block_template.h"
#include "mining/protocol_template_rules.h"
#include "protocols/protocol_rules_provider.h"
#include "protocols/protocol_state.h"
#include "records/address.h"
#include "records/hashing.h"
#include "storage/block_connect.h"
#include "support/chain_builder.h"
#include "util/environment.h"
#include "vuk_sale_fixture.h"

namespace orv::protocols {
namespace {

using testing::buyer_key;
using testing::kVuk;
using testing::marker_output;
using testing::protocol_key;
using testing::sale_config;
using testing::stranger_key;

std::string text_of(const Status& s) { return s.ok() ? "" : s.error().full_text(); }
template <typename T>
std::string text_of(const Result<T>& r) {
  return r.ok() ? "" : r.error().full_text();
}

TEST(VukSaleListings, CapacityPriceAndTheMainnetReserveLock) {
  config::Config c = sale_config();
  struct Case {
    std::string network;
    uint32_t listing;
    uint32_t height;
    std::string capacity;  // VUK, or the error text
  } cases[] = {
      {"regtest", 0, 1, "1000000"},
      {"regtest", 84, 1, "1000000"},
      {"regtest", 85, 1, "invalid VUK sale listing id"},
      {"regtest", 84, 16666, "1000000"},  // the lock is mainnet's alone
      {"mainnet", 84, 16665, "1000000"},
      {"mainnet", 84, 16666, "0"},
      {"mainnet", 84, 16667, "0"},
      {"mainnet", 43, 16666, "0"},  // the first of the final 42
      {"mainnet", 42, 16666, "1000000"},
      {"mainnet", 42, 16667, "1000000"},
      {"mainnet", 85, 16666, "invalid VUK sale listing id"},
  };
  for (const Case& k : cases) {
    c.network.name = k.network;
    const Result<u128> capacity = vuk_sale_listing(c, k.listing, k.height);
    EXPECT_EQ(capacity.ok() ? format_vuk_amount(*capacity) : text_of(capacity), k.capacity)
        << k.network << " listing " << k.listing << " at " << k.height;
  }

  // Fewer listings than the lock covers: on mainnet all of them are locked.
  c.network.name = "mainnet";
  c.vuk_swap.sale_total_units = "10";
  c.vuk_swap.sale_batch_units = "3";
  EXPECT_EQ(*vuk_sale_listing_count(c), 4u);
  EXPECT_EQ(*vuk_sale_listing(c, 3, 16665), u128{1});
  EXPECT_EQ(*vuk_sale_listing(c, 0, 16666), u128{0});

  struct Sizes {
    std::string total, batch, error;
  } sizes[] = {
      {"10", "0", "VUK sale batch size is zero"},
      {"4294967296", "1", "too many VUK sale batches"},
      {"4294967295", "1", ""},
      {"ten", "1", "invalid digit found in string"},
      {"10", "-1", "invalid VUK units"},
  };
  c.network.name = "regtest";
  for (const Sizes& s : sizes) {
    c.vuk_swap.sale_total_units = s.total;
    c.vuk_swap.sale_batch_units = s.batch;
    EXPECT_EQ(text_of(vuk_sale_listing(c, 0, 1)), s.error) << s.total << "/" << s.batch;
    EXPECT_EQ(text_of(vuk_sale_batch_price(c, 0)), s.error) << s.total << "/" << s.batch;
  }
  c.vuk_swap.sale_total_units = "340282366920938463463374607431768211455";  // 2^128 - 1
  c.vuk_swap.sale_batch_units = "340282366920938463463374607431768211455";
  EXPECT_EQ(*vuk_sale_listing_count(c), 1u);  // no wrap in the rounded-up count
}

TEST(VukSaleListings, PricesAndFeeHalves) {
  config::Config c = sale_config();
  EXPECT_EQ(*vuk_sale_batch_price(c, 0), 1'000'000u);
  EXPECT_EQ(*vuk_sale_batch_price(c, 84), 9'400'000u);
  EXPECT_EQ(*vuk_sale_price(c, 0, kVuk), 1'000'000u);
  EXPECT_EQ(*vuk_sale_price(c, 2, 3 * kVuk), 3'600'000u);
  EXPECT_EQ(text_of(vuk_sale_price(c, 0, kVuk + kVuk / 2)),
            "VUK public sale uses whole VUK units only");
  EXPECT_EQ(text_of(vuk_sale_price(c, 0, 0)), "VUK sale amount must be non-zero");
  EXPECT_EQ(text_of(vuk_sale_price(c, 0, kVuk * 20'000'000'000'000ull)),
            "VUK sale price out of range");
  c.vuk_swap.sale_start_price_atoms_per_vuk = UINT64_MAX;
  c.vuk_swap.sale_step_price_atoms_per_vuk = 1;
  EXPECT_EQ(*vuk_sale_batch_price(c, 0), UINT64_MAX);
  EXPECT_EQ(text_of(vuk_sale_batch_price(c, 1)), "VUK sale price overflow");

  // Each half is rounded up on its own: the protocol and the miner each get at least 1 atom.
  const std::pair<uint64_t, uint64_t> halves[] = {
      {0, 0}, {1, 1}, {2000, 1}, {2001, 2}, {1'000'000, 500}, {UINT64_MAX, 9223372036854776}};
  for (const auto& [price, half] : halves) EXPECT_EQ(vuk_sale_fee_half(price), half) << price;
}

class SaleTest : public ::testing::Test, public testing::SaleChain {
 protected:
  Result<uint64_t> check(const chain::Transaction& tx, VukSaleState& sold,
                         std::optional<uint32_t> at = std::nullopt) const {
    const uint32_t height = at.value_or(builder_.next_height());
    return validate_vuk_sale_buy(
        collect_vuk_sale_buy_markers(tx.outputs, config_.network.address_prefix), tx,
        chain::UtxoSetView(builder_.utxos()), sold, height, config_);
  }

  // Listings of `batch` VUK up to `total`, no relay fee, and the rules admission runs with.
  void admitting_into_listings(u128 batch, u128 total) {
    config_.vuk_swap.sale_batch_units = u128_to_string(batch);
    config_.vuk_swap.sale_total_units = u128_to_string(total);
    config_.mempool.min_relay_fee_atoms = 0;
    grow();
    rules_.emplace([](Environment& e) {
      e.protocol_rules = protocol_rules_provider();
      e.transaction_rules = protocol_transaction_rules_provider();
    });
  }

  std::optional<ScopedEnvironment> rules_;
};

TEST_F(SaleTest, PurchaseCheckInOrderWithItsTexts) {
  const std::string stranger =
      chain::address_to_string(stranger_key().address(config_.network.address_prefix));
  struct Case {
    const char* what;
    Buy buy;
    std::string error;
  } cases[] = {
      {"1 VUK at listing 0", {}, ""},
      {"3 VUK at listing 84", {.listing = 84, .units = 3 * kVuk}, ""},
      {"overpaid", {.pay = 2'000'000}, ""},
      {"marker of 2 atoms", {.marker_value = 2}, "VUK sale marker output must be exactly 1 atom(s)"},
      {"another buyer", {.buyer = stranger},
       "VUK sale purchase must be authorized by a ORV input from buyer address"},
      {"nothing", {.units = 0}, "VUK sale amount must be non-zero"},
      {"1.5 VUK", {.units = kVuk + kVuk / 2}, "VUK public sale uses whole VUK units only"},
      {"no such listing", {.listing = 85}, "invalid VUK sale listing id"},
      {"more than a listing", {.units = 1'000'001 * kVuk, .price = 1, .fee = 1},
       "VUK sale listing has insufficient remaining VUK"},
      {"price one short", {.price = 999'999}, "VUK sale price mismatch"},
      {"fee one short", {.fee = 499}, "VUK sale protocol fee mismatch"},
      {"fee one over", {.fee = 501}, "VUK sale protocol fee mismatch"},
      {"paid one short", {.pay = 1'000'499},
       "VUK sale underpayment to protocol: need 1000500, paid 1000499"},
  };
  for (const Case& k : cases) {
    VukSaleState sold{{7, 5 * kVuk}};
    const VukSaleState before = sold;
    const chain::Transaction tx = purchase(k.buy);
    const Result<uint64_t> fee = check(tx, sold);
    EXPECT_EQ(text_of(fee), k.error) << k.what;
    if (fee.ok()) {
      EXPECT_EQ(*fee, vuk_sale_fee_half(*vuk_sale_price(config_, k.buy.listing, k.buy.units)))
          << k.what;
      VukSaleState expected = before;
      expected[k.buy.listing] += k.buy.units;
      EXPECT_EQ(sold, expected) << k.what;
    } else {
      EXPECT_EQ(sold, before) << "a refused purchase changes nothing: " << k.what;
    }
  }
}

TEST_F(SaleTest, ShapesThatAreNoPurchaseOrNoBuyer) {
  VukSaleState sold;
  // Two markers in one transaction.
  chain::Transaction two = purchase({});
  two.outputs.push_back(two.outputs[1]);
  EXPECT_EQ(text_of(check(two, sold)), "a transaction may buy from one VUK sale listing at a time");
  // A coinbase-shaped transaction.
  chain::Transaction coinbase = purchase({});
  coinbase.inputs = {chain::TxIn{chain::OutPoint::null(), {1, 2}, 0xFFFFFFFF}};
  EXPECT_EQ(text_of(check(coinbase, sold)), "coinbase cannot buy VUK public sale listings");
  // A buyer of another network or a ninth field: no marker, so no purchase at all.
  chain::Transaction foreign = purchase(
      {.buyer = chain::address_to_string(buyer_key().address("orvx"))});
  EXPECT_EQ(*check(foreign, sold), 0u);
  chain::Transaction ninth = purchase({});
  ninth.outputs[1].script_pubkey.push_back('|');
  EXPECT_EQ(*check(ninth, sold), 0u);
  EXPECT_TRUE(sold.empty());
  // A payment split over two outputs to the protocol counts as one.
  chain::Transaction split = purchase({.pay = 600'000});
  split.outputs.insert(split.outputs.begin() + 2, chain::TxOut{400'500, protocol_key().p2pkh()});
  split.outputs.back().value -= 400'500;
  EXPECT_EQ(*check(split, sold), 500u);
  // The sale off, or not yet on: every purchase is refused with the activation height.
  config_.vuk_swap.activation_height = 20;
  EXPECT_EQ(text_of(check(purchase({}), sold, 19)), "VUK public sale activates at block #20");
  config_.vuk_swap.activation_height = 1;
  config_.features.vuk_native_coin_enabled = false;
  EXPECT_EQ(text_of(check(purchase({}), sold)), "VUK public sale activates at block #1");
  config_.features.vuk_native_coin_enabled = true;
  config_.vuk.protocol_address = "orvx1" + std::string(48, '0');
  EXPECT_FALSE(check(purchase({}), sold).ok());
}

// A price of 1 atom per VUK: the protocol address is owed 2 atoms, the miner 1 more.
TEST_F(SaleTest, FeeHalvesOfTheSmallestPrice) {
  config_.vuk_swap.sale_start_price_atoms_per_vuk = 1;
  grow();
  VukSaleState sold;
  EXPECT_EQ(text_of(check(purchase({.pay = 1}), sold)),
            "VUK sale underpayment to protocol: need 2, paid 1");
  const chain::Transaction tx = purchase({});
  EXPECT_EQ(tx.outputs[0].value, 2u);
  EXPECT_EQ(*check(tx, sold), 1u);
  EXPECT_EQ(*vuk_swap_protocol_fee(config_, tx.outputs, builder_.next_height()), 1u);
}

// The block rule shares a listing's capacity among the block's purchases in block order,
// carried and replayed alike, and so does block connection.
TEST_F(SaleTest, TwoPurchasesOverAListingsCapacityFailTheBlock) {
  config_.vuk_swap.sale_batch_units = u128_to_string(5 * kVuk);
  config_.vuk_swap.sale_total_units = u128_to_string(12 * kVuk);
  grow();
  ScopedEnvironment env([](Environment& e) { e.protocol_rules = protocol_rules_provider(); });
  const uint32_t h = builder_.next_height();
  const chain::Transaction first = purchase({.units = 3 * kVuk});
  const chain::Transaction second = purchase({.units = 3 * kVuk});
  const chain::Transaction fits = purchase({.units = 2 * kVuk});
  const chain::Transaction other_listing = purchase({.listing = 2, .units = 2 * kVuk});
  const chain::Transaction one = purchase({.units = kVuk});
  struct Case {
    std::vector<chain::Transaction> txs;
    std::string error;
  } cases[] = {
      {{first, fits}, ""},
      {{first, other_listing, fits}, ""},
      {{first, second}, "VUK sale listing has insufficient remaining VUK"},
      {{fits, first, one}, "VUK sale listing has insufficient remaining VUK"},
      // Listing 2 holds what is left of the total: 2 VUK.
      {{other_listing, purchase({.listing = 2})}, "VUK sale listing has insufficient remaining VUK"},
  };
  const ProtocolState tip = *initial_protocol_state(config_);
  for (const Case& k : cases) {
    std::vector<chain::Transaction> txs{chain::Transaction{}};  // the coinbase's place
    txs.insert(txs.end(), k.txs.begin(), k.txs.end());
    EXPECT_EQ(text_of(validate_block_vuk_sale_rules_against(txs, tip.vuk.sale, builder_.utxos(),
                                                            h, config_)),
              k.error);
    EXPECT_EQ(text_of(validate_block_vuk_sale_rules(txs, builder_.blocks(), builder_.utxos(), h,
                                                    config_)),
              k.error);
    orv::test::ChainBuilder block = builder_;
    for (const chain::Transaction& tx : k.txs) block.add_transaction(tx);
    chain::ChainState chain = orv::test::in_memory_chain(builder_);
    EXPECT_EQ(text_of(storage::connect_block_to_chain(chain, *block.assemble(), config_)), k.error);
    if (k.error.empty()) {
      auto state = tip_protocol_state(chain, config_);
      ASSERT_TRUE(state.ok());
      EXPECT_EQ((*state)->vuk.sale, *replay_vuk_sale_purchases(config_, *chain.blocks));
      EXPECT_FALSE((*state)->vuk.sale.empty());
    }
  }
}

// A purchase may be authorised by a coin that an earlier transaction of its block made.
TEST_F(SaleTest, ABuyerCoinMadeEarlierInTheBlockAuthorises) {
  auto [outpoint, coin] = next_coin();
  chain::Transaction fund;
  fund.version = 1;
  fund.inputs.push_back(chain::TxIn{outpoint, {}, 0xFFFFFFFF});
  fund.outputs.push_back(chain::TxOut{coin.tx_out.value - 1000, stranger_key().p2pkh()});
  orv::test::sign_input(fund, 0, buyer_key(), coin.tx_out.script_pubkey);
  const std::string stranger =
      chain::address_to_string(stranger_key().address(config_.network.address_prefix));
  chain::Transaction buy;
  buy.version = 1;
  buy.inputs.push_back(chain::TxIn{chain::OutPoint{chain::compute_txid(fund), 0}, {}, 0xFFFFFFFF});
  buy.outputs.push_back(chain::TxOut{1'000'500, protocol_key().p2pkh()});
  buy.outputs.push_back(marker_output(stranger, 0, kVuk, 1'000'000, 500));
  buy.outputs.push_back(chain::TxOut{fund.outputs[0].value - 1'000'501 - 1000, stranger_key().p2pkh()});
  orv::test::sign_input(buy, 0, stranger_key(), fund.outputs[0].script_pubkey);
  const uint32_t h = builder_.next_height();
  const std::vector<chain::Transaction> in_order{chain::Transaction{}, fund, buy};
  EXPECT_EQ(text_of(validate_block_vuk_sale_rules_against(in_order, {}, builder_.utxos(), h,
                                                          config_)),
            "");
  EXPECT_EQ(text_of(validate_block_vuk_sale_rules(in_order, builder_.blocks(), builder_.utxos(),
                                                  h, config_)),
            "");
  const std::vector<chain::Transaction> reversed{chain::Transaction{}, buy, fund};
  const std::string unauthorised =
      "VUK sale purchase must be authorized by a ORV input from buyer address";
  EXPECT_EQ(text_of(validate_block_vuk_sale_rules_against(reversed, {}, builder_.utxos(), h,
                                                          config_)),
            unauthorised);
  EXPECT_EQ(text_of(validate_block_vuk_sale_rules(reversed, builder_.blocks(), builder_.utxos(),
                                                  h, config_)),
            unauthorised);
}

// Synthetic block lists around the mainnet lock: a purchase from listing 84 in the block at
// 16665 passes, at 16666 and 16667 it does not; what was sold before stays sold in the replay
// while the overview shows the locked listing empty.
TEST_F(SaleTest, MainnetReserveLockAroundItsHeight) {
  config_.network.name = "mainnet";
  const chain::Transaction buy = purchase({.listing = 84, .units = 2 * kVuk});
  struct Case {
    uint32_t height;
    std::string error;
  } cases[] = {
      {16665, ""},
      {16666, "VUK sale listing has insufficient remaining VUK"},
      {16667, "VUK sale listing has insufficient remaining VUK"},
  };
  for (const Case& k : cases) {
    std::vector<chain::Block> below(k.height);
    const std::vector<chain::Transaction> txs{chain::Transaction{}, buy};
    EXPECT_EQ(text_of(validate_block_vuk_sale_rules(txs, below, builder_.utxos(), k.height,
                                                    config_)),
              k.error)
        << k.height;
    EXPECT_EQ(text_of(validate_block_vuk_sale_rules_against(txs, {}, builder_.utxos(), k.height,
                                                            config_)),
              k.error)
        << k.height;
    EXPECT_EQ(text_of(vuk_swap_protocol_fee(config_, buy.outputs, k.height)), "") << k.height;
  }
  // Bought at 16665, replayed past the lock.
  std::vector<chain::Block> blocks(16668);
  blocks[16665].transactions = {chain::Transaction{}, buy};
  const VukSaleState sold = *replay_vuk_sale_purchases(config_, blocks);
  EXPECT_EQ(sold, (VukSaleState{{84, 2 * kVuk}}));
  const auto before = *vuk_sale_listings(config_, sold, 16665);
  const auto after = *vuk_sale_listings(config_, sold, 16666);
  EXPECT_EQ(before[84].sold_units, 2 * kVuk);
  EXPECT_EQ(before[84].remaining_units, 999'998 * kVuk);
  EXPECT_EQ(after[84].total_units, u128{0});
  EXPECT_EQ(after[84].sold_units, u128{0});
  EXPECT_EQ(after[84].remaining_units, u128{0});
  EXPECT_EQ(after[42].remaining_units, 1'000'000 * kVuk);
}

TEST_F(SaleTest, ReplayCountsFromTheActivationHeightWithTheSwitchesOn) {
  std::vector<chain::Block> blocks(6);
  const chain::Transaction buy = purchase({.units = 2 * kVuk});
  for (uint32_t h = 0; h < 6; ++h) blocks[h].transactions = {chain::Transaction{}, buy};
  config_.vuk_swap.activation_height = 4;
  // The genesis block and the heights below activation are skipped: 4 and 5 count.
  EXPECT_EQ(*replay_vuk_sale_purchases(config_, blocks), (VukSaleState{{0, 4 * kVuk}}));
  config_.vuk.enabled = false;
  EXPECT_TRUE(replay_vuk_sale_purchases(config_, blocks)->empty());
  config_.vuk.enabled = true;
  config_.vuk_swap.sale_total_units = "x";  // the replay reads no listing
  EXPECT_EQ(replay_vuk_sale_purchases(config_, blocks)->size(), 1u);
  // An overflowing sold sum is an error, not a wrap.
  blocks[5].transactions.edit()[1].outputs[1] =
      marker_output(buyer(), 0, ~static_cast<u128>(0), 1, 1);
  EXPECT_EQ(text_of(replay_vuk_sale_purchases(config_, blocks)), "VUK sale sold overflow");
}

TEST_F(SaleTest, PendingViewTakesTheFirstOfTwoPurchasesOfOneCoin) {
  config_.vuk_swap.sale_batch_units = u128_to_string(5 * kVuk);
  config_.vuk_swap.sale_total_units = u128_to_string(20 * kVuk);
  grow();
  const chain::OutPoint coin = next_coin().first;
  chain::Transaction a = purchase({.units = 1 * kVuk}, coin);
  chain::Transaction b = purchase({.units = 2 * kVuk}, coin);
  const chain::Transaction c = purchase({.listing = 1, .units = 4 * kVuk});
  const chain::Transaction refused = purchase({.listing = 2, .price = 5});
  chain::Transaction late = purchase({.units = 1 * kVuk});
  late.outputs[0].value -= 1;  // underpays: left out of the view
  const bool a_first = chain::compute_txid(a) < chain::compute_txid(b);
  const u128 first_units = a_first ? 1 * kVuk : 2 * kVuk;
  chain::ChainState chain = orv::test::in_memory_chain(builder_, {b, c, refused, a, late});
  const VukSaleState view = *build_vuk_sale_state(config_, chain, std::nullopt);
  EXPECT_EQ(view, (VukSaleState{{0, first_units}, {1, 4 * kVuk}}));
  EXPECT_EQ(pending_vuk_sale_state({}, chain, config_, std::nullopt), view);
  // Left out by txid, the other purchase of the coin counts instead.
  const chain::Transaction& first = a_first ? a : b;
  EXPECT_EQ(*build_vuk_sale_state(config_, chain, chain::compute_txid(first)),
            (VukSaleState{{0, 3 * kVuk - first_units}, {1, 4 * kVuk}}));

  // The mempool check judges against the tip and the others: 1 VUK of listing 1 is left.
  const chain::Transaction more = purchase({.listing = 1, .units = 2 * kVuk});
  EXPECT_EQ(text_of(check_vuk_sale_buy(more, chain, builder_.next_height(), config_)),
            "VUK sale listing has insufficient remaining VUK");
  EXPECT_EQ(text_of(check_vuk_sale_buy_against(more, {}, chain, builder_.next_height(), config_)),
            "VUK sale listing has insufficient remaining VUK");
  EXPECT_EQ(*check_vuk_sale_buy(purchase({.listing = 1, .units = kVuk}), chain, builder_.next_height(), config_),
            vuk_sale_fee_half(1'100'000));
  // A pending purchase over the standard size stays out of the view.
  config_.vuk_swap.sale_batch_units = u128_to_string(100'000 * kVuk);
  config_.vuk_swap.sale_total_units = config_.vuk_swap.sale_batch_units;
  config_.vuk_swap.sale_start_price_atoms_per_vuk = 1;
  config_.vuk_swap.sale_step_price_atoms_per_vuk = 0;
  grow();
  const chain::Transaction large = purchase({.units = 50'001 * kVuk});
  chain::ChainState big = orv::test::in_memory_chain(builder_, {large});
  VukSaleState sold;
  EXPECT_TRUE(check(large, sold).ok());
  EXPECT_TRUE(build_vuk_sale_state(config_, big, std::nullopt)->empty());
}

// The entries carrying purchases are kept between admissions to a pool that grows; the view
// still follows a pool whose list is replaced.
TEST_F(SaleTest, PendingViewFollowsAGrowingAndAReplacedMempool) {
  admitting_into_listings(3 * kVuk, 9 * kVuk);
  chain::ChainState pool = orv::test::in_memory_chain(builder_);
  std::vector<chain::Transaction> admitted;
  for (uint32_t listing : {0u, 0u, 1u, 0u, 2u, 1u}) {
    const chain::Transaction buy = purchase({.listing = listing, .units = kVuk});
    if (mempool::admit_transaction_to_mempool(pool, buy, config_).ok()) admitted.push_back(buy);
    // A plain payment between purchases, which the view passes over.
    auto [outpoint, coin] = next_coin();
    chain::Transaction pay;
    pay.version = 1;
    pay.inputs.push_back(chain::TxIn{outpoint, {}, 0xFFFFFFFF});
    pay.outputs.push_back(chain::TxOut{coin.tx_out.value - 1000, stranger_key().p2pkh()});
    orv::test::sign_input(pay, 0, buyer_key(), coin.tx_out.script_pubkey);
    ASSERT_TRUE(mempool::admit_transaction_to_mempool(pool, pay, config_).ok());
    EXPECT_EQ(pending_vuk_sale_state({}, pool, config_, std::nullopt),
              *build_vuk_sale_state(config_, pool, std::nullopt));
  }
  EXPECT_EQ(admitted.size(), 6u);
  EXPECT_EQ(pending_vuk_sale_state({}, pool, config_, std::nullopt),
            (VukSaleState{{0, 3 * kVuk}, {1, 2 * kVuk}, {2, kVuk}}));
  // The same pool without its first purchase, as a rebuild after a block leaves it.
  std::vector<chain::Transaction> rest(pool.mempool->begin() + 1, pool.mempool->end());
  pool.mempool = std::make_shared<std::vector<chain::Transaction>>(std::move(rest));
  pool.mempool_index.reset();
  (void)mempool::ensure_mempool_index(pool);
  EXPECT_EQ(pending_vuk_sale_state({}, pool, config_, std::nullopt),
            (VukSaleState{{0, 2 * kVuk}, {1, 2 * kVuk}, {2, kVuk}}));
  EXPECT_EQ(pending_vuk_sale_state({}, pool, config_, std::nullopt),
            *build_vuk_sale_state(config_, pool, std::nullopt));
}

// A fee setting other than 10 bps: the policy, the purchase check, the miner share, admission,
// templates and blocks refuse a purchase with the same text.
TEST_F(SaleTest, AFeeSettingOtherThanTenBasisPointsIsRefusedEverywhere) {
  ScopedEnvironment env([](Environment& e) {
    e.protocol_rules = protocol_rules_provider();
    e.transaction_rules = protocol_transaction_rules_provider();
  });
  const std::string refused = "VUK swap protocol fee must be 10 bps";
  for (uint64_t bps : {0u, 9u, 11u, 20u}) {
    config_.vuk_swap.protocol_fee_bps = bps;
    const chain::Transaction tx = purchase({});
    VukSaleState sold;
    EXPECT_EQ(text_of(check(tx, sold)), refused) << bps;
    EXPECT_EQ(text_of(check_vuk_sale_mempool_policy(tx.outputs, config_)), refused) << bps;
    EXPECT_EQ(text_of(vuk_swap_protocol_fee(config_, tx.outputs, builder_.next_height())), refused) << bps;
    chain::ChainState pool = orv::test::in_memory_chain(builder_);
    EXPECT_EQ(text_of(mempool::admit_transaction_to_mempool(pool, tx, config_)), refused) << bps;
    orv::test::ChainBuilder block = builder_;
    block.add_transaction(tx);
    chain::ChainState chain = orv::test::in_memory_chain(builder_);
    EXPECT_EQ(text_of(storage::connect_block_to_chain(chain, *block.assemble(), config_)), refused)
        << bps;
  }
  // At 10 bps all of them pass.
  config_.vuk_swap.protocol_fee_bps = 10;
  const chain::Transaction tx = purchase({});
  chain::ChainState pool = orv::test::in_memory_chain(builder_);
  EXPECT_EQ(text_of(mempool::admit_transaction_to_mempool(pool, tx, config_)), "");
  orv::test::ChainBuilder block = builder_;
  block.add_transaction(tx);
  chain::ChainState chain = orv::test::in_memory_chain(builder_);
  EXPECT_EQ(text_of(storage::connect_block_to_chain(chain, *block.assemble(), config_)), "");
}

// Admission owes the miner the fee half, and a second purchase waiting beside the first
// meets what the first took.
TEST_F(SaleTest, AdmissionOwesTheMinerHalfAndSeesPendingPurchases) {
  admitting_into_listings(5 * kVuk, 20 * kVuk);
  chain::ChainState pool = orv::test::in_memory_chain(builder_);
  // 3 VUK at 1,000,000 atoms: the miner is owed 1,500 atoms.
  EXPECT_EQ(text_of(mempool::admit_transaction_to_mempool(
                pool, purchase({.units = 3 * kVuk, .miner_fee = 1'499}), config_)),
            "miner fee underpayment: required 1500 atoms as block fee, got 1499");
  EXPECT_EQ(text_of(mempool::admit_transaction_to_mempool(
                pool, purchase({.units = 3 * kVuk, .miner_fee = 1'500}), config_)),
            "");
  EXPECT_EQ(text_of(mempool::admit_transaction_to_mempool(pool, purchase({.units = 3 * kVuk}),
                                                          config_)),
            "VUK sale listing has insufficient remaining VUK");
  EXPECT_EQ(text_of(mempool::admit_transaction_to_mempool(pool, purchase({.units = 2 * kVuk}),
                                                          config_)),
            "");
  EXPECT_EQ(pool.mempool->size(), 2u);
}

// A template takes the purchases that fit a listing in transaction order and leaves the rest
// waiting; its block connects. With a fee setting other than 10 bps it takes none.
TEST_F(SaleTest, TemplatesShareAListingAsTheBlockRuleDoes) {
  config_.vuk_swap.sale_batch_units = u128_to_string(5 * kVuk);
  config_.vuk_swap.sale_total_units = u128_to_string(20 * kVuk);
  grow();
  ScopedEnvironment env([](Environment& e) {
    e.protocol_rules = protocol_rules_provider();
    e.template_protocols = mining::protocol_template_rules();
  });
  std::vector<chain::Transaction> waiting;
  for (u128 units : {3 * kVuk, 3 * kVuk, 2 * kVuk, 1 * kVuk}) {
    waiting.push_back(purchase({.units = units}));
  }
  const std::string payout = buyer();
  auto units_taken = [&](const mining::BlockTemplate& t) {
    u128 units = 0;
    for (const chain::Transaction& tx : t.transactions) {
      for (const auto& m : collect_vuk_sale_buy_markers(tx.outputs, config_.network.address_prefix)) {
        units += m.units;
      }
    }
    return units;
  };
  chain::ChainState chain = orv::test::in_memory_chain(builder_, waiting);
  auto t = mining::assemble_block_template(chain, config_, payout, false, std::nullopt);
  ASSERT_TRUE(t.ok()) << t.error().full_text();
  EXPECT_LT(t->transactions.size(), waiting.size());
  EXPECT_LE(units_taken(*t), 5 * kVuk);
  EXPECT_GE(units_taken(*t), 4 * kVuk);  // whichever comes first, a later one still fits
  auto coinbase = mining::build_coinbase_transaction(
      t->height, t->coinbase_value, buyer_key().address(config_.network.address_prefix), 0);
  chain::Block block = mining::build_candidate_block(*t, *coinbase);
  orv::test::reseal_block(block);
  EXPECT_EQ(text_of(storage::connect_block_to_chain(chain, block, config_)), "");

  config_.vuk_swap.protocol_fee_bps = 20;
  chain::ChainState again = orv::test::in_memory_chain(builder_, waiting);
  auto none = mining::assemble_block_template(again, config_, payout, false, std::nullopt);
  ASSERT_TRUE(none.ok()) << none.error().full_text();
  EXPECT_TRUE(none->transactions.empty());
}

TEST(VukSaleListings, OverviewOfSmallListings) {
  config::Config c = sale_config();
  c.vuk_swap.sale_total_units = "10";
  c.vuk_swap.sale_batch_units = "3";
  const std::vector<VukSaleListing> rows = *vuk_sale_listings(c, {{0, 2}, {3, 7}}, 5);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (VukSaleListing{0, 1'000'000, 3, 2, 1}));
  EXPECT_EQ(rows[1], (VukSaleListing{1, 1'100'000, 3, 0, 3}));
  EXPECT_EQ(rows[3], (VukSaleListing{3, 1'300'000, 1, 1, 0}));  // sold clamped to the size
  c.vuk_swap.sale_total_units = "0";
  EXPECT_TRUE(vuk_sale_listings(c, {}, 5)->empty());
  c.vuk_swap.sale_batch_units = "0";
  EXPECT_EQ(text_of(vuk_sale_listings(c, {}, 5)), "VUK sale batch size is zero");
}

}  // namespace
}  // namespace orv::protocols
