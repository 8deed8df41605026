/*
 * Follows pool actions from marker text to registry: the prices, the replay that folds a chain's
 * blocks into a registry, the rules that judge a single transaction or block, the cache of
 * registries by chain tip, and the report. A pool's id is the txid of its create, so the tests
 * build the create first and form later markers from that txid. The replay books prices without
 * looking at payments; validation also checks the protocol output, the fee and the spent coins.
 * The cache and its counters are shared by the process, so those tests use their own protocol
 * names and compare counter differences.
 */
#include "protocols/pools/pool_registry.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "marker_fixtures.h"
#include "pool_markers_fixture.h"
#include "protocols/pools/pool_block.h"
#include "protocols/pools/pool_markers.h"
#include "protocols/pools/pool_registry_cache.h"
#include "protocols/pools/pool_report.h"
#include "protocols/pools/pool_validation.h"
#include "protocols/protocol_rules_provider.h"
#include "protocols/protocol_state.h"
#include "records/address.h"
#include "records/hashing.h"
#include "chain/script.h"

namespace orv::protocols {
namespace {

using test::bytes_of;

std::string manager_text(const config::Config& c, uint8_t fill = 0x33) {
  return test::address_text(fill, c.network.address_prefix);
}

// The parsed address is used without a check, so the text given here must be a valid address.
chain::Bytes p2pkh_of(const std::string& address) {
  return chain::p2pkh_script(chain::parse_address(address)->payload);
}

chain::Bytes protocol_script(const config::Config& c) { return p2pkh_of(c.pools.protocol_address); }

// A transaction spending `spends` (a distinct fake outpoint per call) with the given outputs.
chain::Transaction action_tx(std::vector<chain::TxOut> outputs, uint8_t spends = 1) {
  chain::Transaction tx;
  tx.version = 1;
  chain::Hash32 prev;
  // ActionFixture::own stores its coins under the same fill and index 0, so this number decides
  // whose coin, if any, the transaction spends.
  prev.fill(spends);
  tx.inputs.push_back(chain::TxIn{chain::OutPoint{prev, 0}, {}, 0xFFFFFFFF});
  tx.outputs = std::move(outputs);
  return tx;
}

chain::TxOut marker(const std::string& text, uint64_t value = 1) { return {value, bytes_of(text)}; }

// The transaction holds the marker and no payment to the protocol. That is enough for the replay,
// but validation under active rules would need the price halves as well.
chain::Transaction create_tx(const config::Config& c, const std::string& name, uint32_t slots,
                             uint16_t commission = 100, uint8_t spends = 1) {
  return action_tx({marker(pool_create_marker_text(name, manager_text(c), commission, slots))},
                   spends);
}

// Blocks whose coinbase differs per height, so that every block has its own hash.
chain::Block block_of(std::vector<chain::Transaction> txs, uint32_t nonce) {
  chain::Transaction coinbase;
  coinbase.version = 1;
  coinbase.inputs.push_back(chain::TxIn{chain::OutPoint::null(), {}, 0xFFFFFFFF});
  coinbase.outputs.push_back(chain::TxOut{nonce, {}});
  chain::Block block;
  // The nonce is also the value of the coinbase output. Nothing here links a block to its parent
  // or searches for work, so these blocks suit code that reads transactions and tells blocks apart
  // by hash, not full block validation.
  block.header.nonce = nonce;
  block.transactions.push_back(std::move(coinbase));
  for (auto& tx : txs) block.transactions.push_back(std::move(tx));
  return block;
}

// The index in the vector is the block's height, starting at 0. The salt shifts the nonces, so
// chain_of(4, 1000) uses 1000 to 1003 and shares no block with an unsalted chain of that length.
std::vector<chain::Block> chain_of(size_t length, uint32_t salt = 0) {
  std::vector<chain::Block> blocks;
  for (size_t h = 0; h < length; ++h) blocks.push_back(block_of({}, static_cast<uint32_t>(h) + salt));
  return blocks;
}

// A pass becomes the empty string, which lets a table hold passes and errors in one text column.
std::string message_of(const Status& status) { return status.ok() ? "" : status.error().message(); }

TEST(PoolPrices, CreateAndTopUpPricesFollowTheExampleSettings) {
  const config::Config c = test::pools_config();
  struct Case {
    uint32_t slots;
    std::string create;  // price, or the error
    std::string top_up;
  };
  // A create pays the base for its first 8 slots and one step for each 8 more: 24 slots cost
  // 2,500,000,000 + 2 x 1,000,000,000. A top-up pays for all its steps, so 24 slots cost
  // 3,000,000,000. At 136 slots the create is above the maximum of 128, while the top-up still has
  // a price because its function is given no maximum.
  const std::vector<Case> cases = {
      {0, "invalid initial pool capacity slots", "invalid pool top-up capacity slots"},
      {4, "invalid initial pool capacity slots", "invalid pool top-up capacity slots"},
      {8, "2500000000", "1000000000"},
      {12, "invalid initial pool capacity slots", "invalid pool top-up capacity slots"},
      {16, "3500000000", "2000000000"},
      {24, "4500000000", "3000000000"},
      {128, "17500000000", "16000000000"},
      {136, "invalid initial pool capacity slots", "17000000000"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.slots);
    auto create = pool_create_price(c, k.slots);
    EXPECT_EQ(create.ok() ? std::to_string(*create) : create.error().message(), k.create);
    auto top_up = pool_top_up_price(c.pools.capacity_step_atoms, c.pools.capacity_step_slots, k.slots);
    EXPECT_EQ(top_up.ok() ? std::to_string(*top_up) : top_up.error().message(), k.top_up);
  }
  // Two steps of half the 64-bit range still fit, at UINT64_MAX - 1, and it is adding the base
  // that overflows the create price. For the top-up the three steps overflow by themselves.
  config::Config huge = c;
  huge.pools.capacity_step_atoms = UINT64_MAX / 2;
  EXPECT_EQ(pool_create_price(huge, 24).error().message(), "pool create price overflow");
  EXPECT_EQ(pool_top_up_price(UINT64_MAX / 2, 8, 24).error().message(), "pool top-up price overflow");
}

TEST(PoolPrices, OnlyOutputsPayingExactlyTheProtocolScriptCount) {
  config::Config c = test::pools_config();
  const std::vector<chain::TxOut> outputs = {{700, protocol_script(c)},
                                             {5, p2pkh_of(manager_text(c))},
                                             {300, protocol_script(c)}};
  // 700 and 300 are added up although another output stands between them; the 5 atoms to the
  // manager are left out.
  EXPECT_EQ(*pool_protocol_payment_atoms(outputs, c), 1000u);
  // An address with a foreign prefix is an error and not a payment of zero, so a wrong setting
  // cannot pass for a transaction that paid nothing.
  c.pools.protocol_address = test::address_text(0x44, "orv");
  EXPECT_EQ(pool_protocol_payment_atoms(outputs, c).error().message(), "address prefix mismatch");
}

TEST(PoolReplay, ActionsApplyAsTheRegistryRulesSay) {
  const config::Config c = test::pools_config(/*activation_height=*/3);
  const std::string m = manager_text(c);
  const std::string other = manager_text(c, 0x44);
  const chain::Transaction create = create_tx(c, "Alpha", 120, 500);
  const chain::Hash32 id = chain::compute_txid(create);

  struct Step {
    std::string label;
    std::vector<chain::Transaction> txs;
    std::string error;  // of the replay with this block on top
    uint32_t capacity;
    uint16_t commission;
    std::string name;
    uint64_t paid;
  };
  // The create asks for 120 slots, which is the base of 8 and (120 - 8) / 8 = 14 steps, or
  // 16,500,000,000 atoms.
  const uint64_t base = 2'500'000'000 + 14 * 1'000'000'000ull;
  // The steps build on each other: each expected state is that of all blocks so far, so their
  // order matters. The first adds 16 slots to 120, which is capped from 136 to 128, yet its whole
  // price of 2,000,000,000 is added to the total. From then on the total stays the same, since
  // commission changes and renames cost nothing. The replay passes over actions it cannot apply,
  // and the last step is the one that makes it fail as a whole.
  const std::vector<Step> steps = {
      {"top-up capped at the maximum, paid in full",
       {action_tx({marker(pool_top_up_marker_text(id, m, 16))}, 2)}, "", 128, 500, "Alpha",
       base + 2'000'000'000},
      {"commission change to the current value keeps it",
       {action_tx({marker(pool_commission_marker_text(id, m, 500))}, 3)}, "", 128, 500, "Alpha",
       base + 2'000'000'000},
      {"a higher commission is passed over",
       {action_tx({marker(pool_commission_marker_text(id, m, 900))}, 4)}, "", 128, 500, "Alpha",
       base + 2'000'000'000},
      {"a lower commission applies, even with another manager text",
       {action_tx({marker(pool_commission_marker_text(id, other, 250))}, 5)}, "", 128, 250,
       "Alpha", base + 2'000'000'000},
      {"a rename by another manager text is passed over",
       {action_tx({marker(pool_rename_marker_text(id, other, "Evil"))}, 6)}, "", 128, 250,
       "Alpha", base + 2'000'000'000},
      {"a rename by the manager applies",
       {action_tx({marker(pool_rename_marker_text(id, m, "Beta"))}, 7)}, "", 128, 250, "Beta",
       base + 2'000'000'000},
      {"a top-up of an unknown pool changes nothing, whatever its slots",
       {action_tx({marker(pool_top_up_marker_text(chain::Hash32{}, m, 3))}, 8)}, "", 128, 250,
       "Beta", base + 2'000'000'000},
      {"a top-up of a known pool that is no step ends the replay",
       {action_tx({marker(pool_top_up_marker_text(id, m, 3))}, 9)},
       "invalid pool top-up capacity slots", 0, 0, "", 0},
  };

  std::vector<chain::Block> blocks = chain_of(3);
  // Below the activation height a create is nothing; in the activation block it counts.
  blocks[2] = block_of({create_tx(c, "Early", 8, 0, 0x77)}, 2);
  // Three blocks fill heights 0 to 2, so this one lands on height 3, the activation height.
  blocks.push_back(block_of({create}, 3));
  Result<PoolRegistry> start = replay_pool_registry(c, blocks);
  ASSERT_TRUE(start.ok());
  ASSERT_EQ(start->size(), 1u);
  // The entry keeps the height of its block, 3, and the full price as paid, although the
  // transaction has no protocol output.
  EXPECT_EQ(*start->find(id), (PoolEntry{id, "Alpha", m, 120, 500, 3, id, base}));

  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    // The step is tried on a copy. The chain moves on to it at the end of the loop, after the
    // checks, so a failing step leaves the chain as it was.
    std::vector<chain::Block> next = blocks;
    next.push_back(block_of(step.txs, static_cast<uint32_t>(next.size())));
    Result<PoolRegistry> replayed = replay_pool_registry(c, next);
    if (!step.error.empty()) {
      ASSERT_FALSE(replayed.ok());
      EXPECT_EQ(replayed.error().message(), step.error);
      continue;
    }
    ASSERT_TRUE(replayed.ok()) << replayed.error().full_text();
    const PoolEntry* pool = replayed->find(id);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->capacity_slots, step.capacity);
    EXPECT_EQ(pool->commission_bps, step.commission);
    EXPECT_EQ(pool->name, step.name);
    EXPECT_EQ(pool->total_paid_atoms, step.paid);
    // No action in the table hands the pool over, not even the commission change that names
    // another manager.
    EXPECT_EQ(pool->manager_address, m);
    blocks = std::move(next);
  }
}

TEST(PoolReplay, OneTransactionAppliesCreatesThenTopUpsThenRenamesAndTheCoinbaseNever) {
  const config::Config c = test::pools_config(1);
  const std::string m = manager_text(c);
  const chain::Transaction first = create_tx(c, "First", 8);
  const chain::Hash32 id = chain::compute_txid(first);
  // The rename comes first in the outputs but is applied after the create and the top-up.
  chain::Transaction mixed = action_tx({marker(pool_rename_marker_text(id, m, "Renamed")),
                                        marker(pool_create_marker_text("One", m, 1, 8)),
                                        marker(pool_top_up_marker_text(id, m, 8)),
                                        marker(pool_create_marker_text("Two", m, 2, 16))},
                                       2);
  const chain::Hash32 mixed_id = chain::compute_txid(mixed);
  std::vector<chain::Block> blocks = chain_of(1);
  // The order inside the block matters: the transactions are applied one after another, so the
  // pool made by the first is there when the second tops it up and renames it.
  blocks.push_back(block_of({first, mixed}, 1));
  // A coinbase carrying a create is never applied.
  chain::Block with_coinbase_marker = block_of({}, 2);
  with_coinbase_marker.transactions.edit()[0].outputs.push_back(
      marker(pool_create_marker_text("Coinbase", m, 0, 8)));
  blocks.push_back(with_coinbase_marker);

  Result<PoolRegistry> registry = replay_pool_registry(c, blocks);
  ASSERT_TRUE(registry.ok());
  ASSERT_EQ(registry->size(), 2u);
  EXPECT_EQ(registry->find(id)->name, "Renamed");
  // The 8 slots of the create and 8 of the top-up.
  EXPECT_EQ(registry->find(id)->capacity_slots, 16u);
  // Two creates in one transaction: one pool, the later marker's values.
  EXPECT_EQ(registry->find(mixed_id)->name, "Two");
  EXPECT_EQ(registry->find(mixed_id)->capacity_slots, 16u);

  // With the feature off the same blocks give an empty registry and no error, as does a chain of
  // the genesis block alone.
  config::Config off = c;
  off.features.pooled_mining_enabled = false;
  EXPECT_EQ(replay_pool_registry(off, blocks)->size(), 0u);
  EXPECT_EQ(replay_pool_registry(c, chain_of(1))->size(), 0u);
}

// ----- the action rules -----

struct ActionFixture {
  config::Config c = test::pools_config(5);
  std::string manager = manager_text(c);
  chain::UtxoSet utxos;
  // Ten blocks fill heights 0 to 9, so the transaction under test is judged for height 10, the
  // next block. A test that changes height without changing blocks is checking a height rule.
  std::vector<chain::Block> blocks = chain_of(10);
  uint32_t height = 10;

  // A coin of `owner` for outpoint fill `spends`.
  void own(uint8_t spends, const std::string& owner) {
    chain::Hash32 prev;
    prev.fill(spends);
    // The coin holds 1,000 atoms, far less than the outputs some tests pay. That does no harm,
    // because judge is handed the fee and the rules do not work it out from the coins.
    utxos[chain::OutPoint{prev, 0}] = chain::CoinRecord{{1'000, p2pkh_of(owner)}, 1, false};
  }
  // The context is the caller's and carries over between calls: a pass leaves its registry with
  // the action applied. Use one context for a sequence of actions and a new one for independent
  // cases.
  std::string judge(PoolShareContext& context, const chain::Transaction& tx, uint64_t fee) {
    return message_of(validate_pool_transaction(context, tx, blocks, chain::UtxoSetView(utxos),
                                                height, fee, c));
  }
};

// A transaction, its fee and the rules' answer ("" for a pass).
struct ActionCase {
  std::string label;
  chain::Transaction tx;
  uint64_t fee;
  std::string error;
};

TEST(PoolActionRules, CreateSplitsItsPriceAndKeepsTheRegistryLimits) {
  ActionFixture f;
  const uint64_t price = 2'500'000'000;  // 8 slots
  const auto create = [&](std::vector<chain::TxOut> extra, uint64_t marker_value = 1,
                          uint16_t commission = 0, uint32_t slots = 8) {
    std::vector<chain::TxOut> outputs = {
        marker(pool_create_marker_text("Pool", f.manager, commission, slots), marker_value)};
    for (auto& out : extra) outputs.push_back(std::move(out));
    return action_tx(std::move(outputs));
  };
  // The price is halved, 1,250,000,000 atoms to the protocol and as much as block fee. One atom
  // less reads as 12.49999999 ORV in the error, at 100,000,000 atoms to the coin.
  const chain::TxOut half{price / 2, protocol_script(f.c)};
  const chain::TxOut short_half{price / 2 - 1, protocol_script(f.c)};
  // No coin is stored in this test, so the passing cases also show that a create needs no input
  // owned by the manager. The refusals pay enough except where the payment itself is the point, so
  // the expected error is the one that decides.
  const std::vector<ActionCase> cases = {
      {"exact split", create({half}), price - price / 2, ""},
      {"overpaying both", create({half, half}), price, ""},
      {"one atom short to the protocol", create({short_half}), price - price / 2,
       "pool create underpayment: need 12.5 ORV to protocol, paid 12.49999999 ORV"},
      {"one atom short as fee", create({half}), price - price / 2 - 1,
       "pool create miner split underpayment: required 1250000000 atoms as block fee, got "
       "1249999999"},
      {"marker one atom over", create({half}, 2), price,
       "pool create marker output must be exactly 1 atom(s)"},
      {"commission over the maximum", create({half}, 1, 2001), price, "pool commission exceeds max"},
      {"commission at the maximum", create({half}, 1, 2000), price - price / 2, ""},
      {"capacity off the steps", create({half}, 1, 0, 12), price, "invalid pool capacity"},
      {"two actions", create({half, marker(pool_create_marker_text("B", f.manager, 0, 8))}), price,
       "a transaction may contain exactly one pool protocol action"},
      {"beside a name registration",
       create({half, marker("ONS1|alice.orv|" + f.manager)}), price,
       "pool protocol actions cannot be mixed with ONS/VUK protocol markers in the same "
       "transaction"},
  };
  // The rules read f.c when judge is called, so names can be switched on after the table is built.
  // Height 10 is past their activation, which makes the registration marker in the last case
  // count.
  f.c.ons.enabled = true;
  f.c.ons.activation_height = 1;
  f.c.ons.max_label_chars = 32;
  for (const ActionCase& k : cases) {
    SCOPED_TRACE(k.label);
    PoolShareContext context;
    // This second pointer keeps the starting registry in view. A passing create must put a new
    // registry into the context and leave this one empty, since other holders may be reading it.
    const auto shared = context.registry;
    EXPECT_EQ(f.judge(context, k.tx, k.fee), k.error);
    EXPECT_EQ(shared->size(), 0u) << "a shared registry is never written";
    EXPECT_EQ(context.registry->size(), k.error.empty() ? 1u : 0u);
  }
  // The pool is entered with the spend height and the txid as its id.
  PoolShareContext context;
  const chain::Transaction tx = create({half});
  ASSERT_EQ(f.judge(context, tx, price), "");
  const chain::Hash32 id = chain::compute_txid(tx);
  // The protocol gets half the price and the fee is the whole of it, 3,750,000,000 atoms together,
  // but the entry books the price of 8 slots, 2,500,000,000.
  EXPECT_EQ(*context.registry->find(id), (PoolEntry{id, "Pool", f.manager, 8, 0, 10, id, price}));
}

TEST(PoolActionRules, ThePreambleRefusesActionsWhenPoolsAreOffOrNotYetActive) {
  ActionFixture f;
  const chain::Transaction create = create_tx(f.c, "Pool", 8);
  const chain::Transaction payment = action_tx({{10, p2pkh_of(f.manager)}});
  PoolShareContext context;
  // With pools off an ordinary payment still passes; it is the marker that is refused. The creates
  // in this test pay nothing, so the errors also show that these checks come before the price.
  f.c.features.pooled_mining_enabled = false;
  EXPECT_EQ(f.judge(context, payment, 0), "");
  EXPECT_EQ(f.judge(context, create, 0), "pooled mining is disabled on this network");
  f.c.features.pooled_mining_enabled = true;
  f.height = 4;
  EXPECT_EQ(f.judge(context, create, 0), "pool transaction before activation height 5");
  // The height is put back so that the coinbase case is not stopped by the activation check. A
  // null previous output is what makes the transaction a coinbase.
  f.height = 10;
  chain::Transaction coinbase = create;
  coinbase.inputs[0].previous_output = chain::OutPoint::null();
  EXPECT_EQ(f.judge(context, coinbase, 0), "coinbase cannot contain pool protocol actions");
}

TEST(PoolActionRules, ManagerActionsNeedTheManagersTextAndInput) {
  ActionFixture f;
  // Room for the pool created below and one more, so the third create meets the limit.
  f.c.pools.max_active_pools = 2;
  const std::string stranger = manager_text(f.c, 0x55);
  f.own(2, f.manager);
  f.own(3, stranger);
  // One context through the sequence: a create, then the actions on the new pool.
  PoolShareContext context;
  // 112 slots are the base and 13 steps, 15,500,000,000 atoms. The protocol gets 7,750,000,000 and
  // the fee of 8,000,000,000 covers the other half. Starting 16 slots below the maximum leaves
  // room for exactly one top-up of two steps.
  const chain::Transaction create = action_tx(
      {marker(pool_create_marker_text("Pool", f.manager, 300, 112)),
       {(2'500'000'000 + 13'000'000'000ull) / 2, protocol_script(f.c)}},
      9);
  ASSERT_EQ(f.judge(context, create, 8'000'000'000), "");
  const chain::Hash32 id = chain::compute_txid(create);
  const uint64_t step = 1'000'000'000;
  const chain::TxOut half_step{step / 2, protocol_script(f.c)};
  // The second argument picks the spent coin: 2 belongs to the manager and 3 to the stranger. The
  // other fills have no coin, which is enough for creates.
  const auto by = [&](const std::string& text, uint8_t spends, std::vector<chain::TxOut> extra = {},
                      uint64_t value = 1) {
    std::vector<chain::TxOut> outputs = {marker(text, value)};
    for (auto& out : extra) outputs.push_back(std::move(out));
    return action_tx(std::move(outputs), spends);
  };
  chain::Hash32 unknown;
  unknown.fill(0x99);
  // The cases run in order on one registry. A top-up by 24 would reach 136 and is refused, then
  // one by 16 reaches 128. The case with a marker of 5 atoms comes after that and still reports
  // the marker, so the output value is checked before the capacity. The commission goes from 300
  // to 10, where 301 is refused and 300 is allowed. Naming the stranger fails even when the
  // stranger's own coin is spent, because the text is compared with the pool's manager.
  const std::vector<ActionCase> cases = {
      {"top-up of an unknown pool", by(pool_top_up_marker_text(unknown, f.manager, 8), 2, {half_step}),
       step, "unknown pool_id for top-up"},
      {"top-up naming another manager", by(pool_top_up_marker_text(id, stranger, 8), 3, {half_step}),
       step, "pool top-up manager mismatch"},
      {"top-up paid by another address", by(pool_top_up_marker_text(id, f.manager, 8), 3, {half_step}),
       step, "pool top-up is not authorized by a manager-owned input"},
      {"top-up of no step", by(pool_top_up_marker_text(id, f.manager, 4), 2, {half_step}), step,
       "invalid pool top-up capacity"},
      {"top-up one step beyond the maximum",
       by(pool_top_up_marker_text(id, f.manager, 24), 2, {{3 * step, protocol_script(f.c)}}),
       3 * step, "pool capacity exceeds max_capacity_slots"},
      {"top-up one atom short as fee", by(pool_top_up_marker_text(id, f.manager, 8), 2, {half_step}),
       step / 2 - 1,
       "pool top-up miner split underpayment: required 500000000 atoms as block fee, got 499999999"},
      {"top-up to exactly the maximum",
       by(pool_top_up_marker_text(id, f.manager, 16), 2, {{step, protocol_script(f.c)}}), step, ""},
      {"top-up marker over", by(pool_top_up_marker_text(id, f.manager, 8), 2, {half_step}, 5), step,
       "pool top-up marker output must be exactly 1 atom(s)"},
      {"commission up", by(pool_commission_marker_text(id, f.manager, 301), 2), 0,
       "pool commission can only decrease"},
      {"commission unchanged", by(pool_commission_marker_text(id, f.manager, 300), 2), 0, ""},
      {"commission by another input", by(pool_commission_marker_text(id, f.manager, 10), 3), 0,
       "pool commission update is not authorized by a manager-owned input"},
      {"commission down", by(pool_commission_marker_text(id, f.manager, 10), 2), 0, ""},
      {"commission of an unknown pool", by(pool_commission_marker_text(unknown, f.manager, 1), 2), 0,
       "unknown pool_id for commission update"},
      {"rename by another manager text", by(pool_rename_marker_text(id, stranger, "X"), 3), 0,
       "pool rename manager mismatch"},
      {"rename by the manager's text with another input",
       by(pool_rename_marker_text(id, f.manager, "X"), 3), 0,
       "pool rename is not authorized by a manager-owned input"},
      {"rename by the manager", by(pool_rename_marker_text(id, f.manager, "Renamed"), 2), 0, ""},
      {"a second create while below max_active_pools",
       by(pool_create_marker_text("C", f.manager, 0, 8), 4, {{1'250'000'000, protocol_script(f.c)}}),
       1'250'000'000, ""},
      {"a third create", by(pool_create_marker_text("D", f.manager, 0, 8), 5,
                            {{1'250'000'000, protocol_script(f.c)}}),
       1'250'000'000, "max active pools reached"},
  };
  for (const ActionCase& k : cases) {
    SCOPED_TRACE(k.label);
    // A copy of the contents and not of the pointer, so a refused action that had changed an entry
    // in place would be noticed.
    const PoolRegistry before = *context.registry;
    EXPECT_EQ(f.judge(context, k.tx, k.fee), k.error);
    if (!k.error.empty()) {
      EXPECT_EQ(*context.registry, before);
    }
  }
  const PoolEntry& pool = *context.registry->find(id);
  EXPECT_EQ(pool.capacity_slots, 128u);
  EXPECT_EQ(pool.commission_bps, 10u);
  EXPECT_EQ(pool.name, "Renamed");
  // The create's 13 steps and the top-up's 2 come to 17,500,000,000 atoms, the same as a create of
  // 128 slots would cost.
  EXPECT_EQ(pool.total_paid_atoms, 2'500'000'000 + 13 * step + 2 * step);
}

TEST(PoolBlockRule, PoolDataIsRefusedWherePoolsAreOffOrNotYetActiveAndAPoolBlockNeedsItsPool) {
  ActionFixture f;
  const chain::Transaction create =
      action_tx({marker(pool_create_marker_text("Pool", f.manager, 0, 8))}, 2);
  const chain::Transaction payment = action_tx({{5, p2pkh_of(f.manager)}});
  config::Config off = f.c;
  off.pools.enabled = false;
  struct Case {
    std::string label;
    chain::Block block;
    uint32_t height;
    const config::Config* config;
    std::string error;
  };
  // The tag stands behind four other bytes in the coinbase script, so it is found without being at
  // the start. The literal is split after \x03 because a, b and c are hex digits and would be read
  // as part of the escape. The registry given below is empty, so any pool id is unknown.
  chain::Block pool_block = block_of({}, 10);
  pool_block.transactions.edit()[0].inputs[0].signature_script =
      bytes_of("\x03" "abcPOOLBLOCK1|" + std::string(64, 'f'));
  // The same create is refused in an ordinary transaction and ignored as an output of the
  // coinbase, even with pools off. Each case points to its configuration, which must outlive the
  // loop.
  const std::vector<Case> cases = {
      {"no pool data, pools off", block_of({payment}, 10), 10, &off, ""},
      {"an action, pools off", block_of({create}, 10), 10, &off,
       "block contains pool data but pooled mining is disabled"},
      {"an action below the activation", block_of({create}, 4), 4, &f.c,
       "pool protocol data before activation height 5"},
      {"an action in the coinbase only", [&] {
         chain::Block b = block_of({payment}, 10);
         b.transactions.edit()[0].outputs.push_back(create.outputs[0]);
         return b;
       }(), 10, &off, ""},
      {"a pool block of an unknown pool", pool_block, 10, &f.c, "unknown pool_id for payout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(message_of(validate_block_pool_rules(c.block.transactions, {},
                                                   std::make_shared<const PoolRegistry>(), f.utxos,
                                                   c.height, *c.config)),
              c.error);
  }
}

// ----- the cache -----

TEST(PoolRegistryCache, HitsExtendsAndEvictsByTip) {
  config::Config c = test::pools_config(1);
  c.pools.protocol_name = "cache-test.orv";  // keys of its own in this process
  std::vector<chain::Block> blocks = chain_of(4, 1000);
  blocks.push_back(block_of({create_tx(c, "Cached", 8)}, 1004));
  // Other tests in the process may have moved the counters already, so the checks below use
  // differences from this reading.
  const auto before = pool_registry_cache_counters();

  // Nothing is stored under this name yet, so the first call replays all five blocks; the same
  // call again must return the very same object.
  auto first = pool_registry_at_height(c, blocks);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)->size(), 1u);
  auto again = pool_registry_at_height(c, blocks);
  EXPECT_EQ(again->get(), first->get()) << "an exact hit shares the registry";
  auto after_hit = pool_registry_cache_counters();
  EXPECT_EQ(after_hit.replays - before.replays, 1u);
  EXPECT_EQ(after_hit.exact_hits - before.exact_hits, 1u);

  // One block more: the cached registry is copied and only the new block is applied.
  blocks.push_back(block_of({create_tx(c, "Next", 16, 0, 2)}, 1005));
  auto extended = pool_registry_at_height(c, blocks);
  ASSERT_TRUE(extended.ok());
  // The extended registry has both pools while the first one still has one, which holds because
  // callers share the cached object and an extension works on a copy.
  EXPECT_EQ((*extended)->size(), 2u);
  EXPECT_EQ((*first)->size(), 1u) << "the cached registry stays untouched";
  auto after_extend = pool_registry_cache_counters();
  EXPECT_EQ(after_extend.extensions - after_hit.extensions, 1u);
  EXPECT_EQ(after_extend.blocks_applied - after_hit.blocks_applied, 1u);
  EXPECT_EQ(after_extend.replays, after_hit.replays);

  // A competing tip at the same height extends the common ancestor, not the old tip.
  std::vector<chain::Block> fork = blocks;
  fork.back() = block_of({}, 2005);
  auto forked = pool_registry_at_height(c, fork);
  EXPECT_EQ((*forked)->size(), 1u);
  // A prefix below every cached tip but genesis-rooted: an entry above it is never used.
  std::vector<chain::Block> prefix(blocks.begin(), blocks.begin() + 3);
  auto short_chain = pool_registry_at_height(c, prefix);
  EXPECT_EQ((*short_chain)->size(), 0u);
  auto after_fork = pool_registry_cache_counters();
  // The one extension is the fork's and the one replay is the prefix's.
  EXPECT_EQ(after_fork.extensions - after_extend.extensions, 1u);
  EXPECT_EQ(after_fork.replays - after_extend.replays, 1u);

  // Another setting is another key: nothing cached is reused.
  config::Config other = c;
  // A single changed pool setting is enough to miss the entries, even for the same blocks.
  other.pools.max_active_pools += 1;
  ASSERT_TRUE(pool_registry_at_height(other, blocks).ok());
  EXPECT_EQ(pool_registry_cache_counters().replays - after_fork.replays, 1u);

  // An entry leaves after eight newer insertions, however often it was hit meanwhile.
  std::vector<chain::Block> fresh = blocks;
  fresh.push_back(block_of({}, 4000));
  ASSERT_TRUE(pool_registry_at_height(c, fresh).ok());
  std::vector<chain::Block> grown = blocks;
  // The lookups under the other settings add one entry per round, and the lookup of fresh after
  // each adds none while it hits. Seven newer entries still leave it in place and the eighth
  // pushes it out, so age since insertion counts and not last use. That last lookup has to build
  // the registry again.
  for (uint64_t i = 1; i <= 8; ++i) {
    grown.push_back(block_of({}, 3000 + static_cast<uint32_t>(i)));
    ASSERT_TRUE(pool_registry_at_height(other, grown).ok());
    const uint64_t hits = pool_registry_cache_counters().exact_hits;
    ASSERT_TRUE(pool_registry_at_height(c, fresh).ok());
    EXPECT_EQ(pool_registry_cache_counters().exact_hits - hits, i < 8 ? 1u : 0u) << i;
  }
  EXPECT_EQ(pool_registry_cache_counters().entries, kPoolRegistryCacheEntries);

  // Pools off: a fresh empty registry, the cache as it was.
  config::Config off = c;
  off.pools.enabled = false;
  const auto quiet = pool_registry_cache_counters();
  auto empty = pool_registry_at_height(off, blocks);
  EXPECT_EQ((*empty)->size(), 0u);
  const auto still = pool_registry_cache_counters();
  // None of the three ways of answering is counted, so the switch is tested before the cache is
  // consulted.
  EXPECT_EQ(still.exact_hits + still.extensions + still.replays,
            quiet.exact_hits + quiet.extensions + quiet.replays);
}

TEST(PoolRegistryCache, EveryAnswerIsTheReplaysOverAChainWithForks) {
  config::Config c = test::pools_config(1);
  c.pools.protocol_name = "cache-oracle.orv";
  std::vector<chain::Block> blocks = chain_of(1, 5000);
  for (uint32_t h = 1; h < 40; ++h) {
    std::vector<chain::Transaction> txs;
    // The loop number also fills the spent outpoint, so each create has its own txid and makes its
    // own pool.
    if (h % 3 == 0) txs.push_back(create_tx(c, "P" + std::to_string(h), 8, 0, static_cast<uint8_t>(h)));
    // Two blocks are dropped before one is added, so a tip cached earlier is no longer on the
    // chain and may hold pools that the new one lacks. After this the loop number is no longer the
    // height of the block.
    if (h % 7 == 0 && blocks.size() > 5) blocks.resize(blocks.size() - 2);  // a fork
    blocks.push_back(block_of(std::move(txs), 5000 + h * 31));
    // The full chain, the one without its tip and the lower half ask for exact hits, extensions
    // and replays in a changing mix. The chain has at least two blocks here, so no part is empty.
    for (size_t n : {blocks.size(), blocks.size() - 1, blocks.size() / 2}) {
      const std::vector<chain::Block> part(blocks.begin(), blocks.begin() + static_cast<long>(n));
      auto cached = pool_registry_at_height(c, part);
      ASSERT_TRUE(cached.ok());
      // Compares contents with a plain replay of the same blocks, so a cache that extended from
      // the wrong ancestor would show up here.
      EXPECT_EQ(**cached, *replay_pool_registry(c, part)) << "height " << h << " length " << n;
    }
  }
}

// Admission reads the registry the chain carries for its tip, and the cache then holds that
// same registry for the tip's blocks.
TEST(PoolRegistrySeam, TheProvidersTipRegistryIsTheCarriedStates) {
  config::Config c = test::pools_config(1);
  c.pools.protocol_name = "seam-test.orv";
  std::vector<chain::Block> blocks = chain_of(3, 9000);
  blocks.push_back(block_of({create_tx(c, "Seam", 8)}, 9003));
  chain::ChainState chain;
  // The chain state gets a vector of its own, so the hit on blocks below depends on the blocks'
  // contents and not on where they are stored.
  chain.blocks = std::make_shared<std::vector<chain::Block>>(blocks);
  auto state = keep_tip_protocol_state(chain, c);
  ASSERT_TRUE(state.ok()) << state.error().full_text();
  ASSERT_EQ((*state)->pools->size(), 1u);
  const auto rules = protocol_transaction_rules_provider();
  auto at_tip = rules->pool_registry_at_tip(c, chain);
  ASSERT_TRUE(at_tip.ok());
  // Pointers are compared: the provider must hand out the carried registry itself and not an equal
  // one. The exact hit below shows that keeping the tip state also put that object into the cache.
  EXPECT_EQ(at_tip->get(), (*state)->pools.get());
  const auto before = pool_registry_cache_counters();
  auto cached = rules->pool_registry_at_height(c, blocks);
  EXPECT_EQ(cached->get(), (*state)->pools.get());
  EXPECT_EQ(pool_registry_cache_counters().exact_hits - before.exact_hits, 1u);
}

// ----- the report -----

chain::Transaction share_tx(const chain::Hash32& pool, const std::string& miner, uint64_t nonce) {
  chain::Transaction tx;
  tx.version = 0x4F525653;
  // The fields are the pool id, miner, parent height, parent hash, nonce, key and signature. Key
  // and signature are one byte each, and the report still counts the share, so its figures come
  // from the marker text alone.
  tx.inputs.push_back(chain::TxIn{chain::OutPoint::null(),
                                  bytes_of("POOLSHARE1|" + chain::hash32_to_hex(pool) + "|" + miner +
                                           "|1|" + std::string(64, '0') + "|" +
                                           std::to_string(nonce) + "|02|30"),
                                  0xFFFFFFFF});
  return tx;
}

TEST(PoolReport, FiguresComeFromTheWindowBelowTheNextBlock) {
  const config::Config c = test::pools_config(1);
  chain::Hash32 id;
  id.fill(0x5A);
  chain::Hash32 other;
  other.fill(0x5B);
  // 35 x 100,000,000 atoms, which the report prints as 35 ORV.
  PoolEntry pool{id, "Report", manager_text(c), 8, 250, 1, id, 35 * 100'000'000ull};
  // Heights 1 to 12: miner i shares at height i; at height 3 a share of another pool; at
  // height 12 miner 1 shares twice more.
  std::vector<chain::Block> blocks = chain_of(1, 7000);
  // The loop number is height, miner and nonce at once. The added shares use nonces 99 to 101,
  // which keeps them distinct from the others.
  for (uint32_t h = 1; h <= 12; ++h) {
    std::vector<chain::Transaction> txs = {share_tx(id, manager_text(c, static_cast<uint8_t>(h)), h)};
    if (h == 3) txs.push_back(share_tx(other, manager_text(c, 0x77), 99));
    if (h == 12) {
      txs.push_back(share_tx(id, manager_text(c, 1), 100));
      txs.push_back(share_tx(id, manager_text(c, 1), 101));
    }
    blocks.push_back(block_of(std::move(txs), 7000 + h));
  }
  struct Case {
    uint32_t window;
    uint16_t commission;
    uint64_t active, open, recent;
    std::string percent;
  };
  // The next block is height 13, so a window of 3 covers heights 10 to 12. They hold five shares
  // by four miners, since miner 1 shares twice at height 12, and 8 - 4 slots are open. With a
  // window of 12 there are 12 + 2 shares, and the open slots stop at 0 instead of going below. The
  // commission is basis points divided by 100 with two decimals, so 250 gives 2.50.
  const std::vector<Case> cases = {
      {12, 250, 12, 0, 14, "2.50"},  // 12 active miners in 8 slots leave none open
      {3, 0, 4, 4, 5, "0.00"},       // heights 10 to 12: miners 10, 11, 12 and 1
      {1, 2000, 2, 6, 3, "20.00"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.window);
    pool.commission_bps = k.commission;
    const nlohmann::json doc = pool_info_json(k.window, blocks, pool);
    EXPECT_EQ(doc["active_miners"], k.active);
    EXPECT_EQ(doc["open_slots"], k.open);
    EXPECT_EQ(doc["recent_shares"], k.recent);
    EXPECT_EQ(doc["commission_percent"], k.percent);
    EXPECT_EQ(doc["total_paid_orv"], "35");
    // nlohmann::json keeps object keys sorted, so the first key is the alphabetically smallest and
    // not the one written first.
    EXPECT_EQ(doc.begin().key(), "active_miners");
  }
  // With the genesis block alone the window is empty, even though 360 is far more than the chain
  // has.
  const nlohmann::json quiet = pool_info_json(360, chain_of(1), pool);
  EXPECT_EQ(quiet["active_miners"], 0);
  EXPECT_EQ(quiet["open_slots"], 8);
  // At the top of the 64-bit range the text is the plain atom count, not one divided into whole
  // coins.
  pool.total_paid_atoms = UINT64_MAX;
  EXPECT_EQ(pool_info_json(1, blocks, pool)["total_paid_orv"], "18446744073709551615");

  // Miner 1 has one share at height 1 and two at height 12.
  EXPECT_EQ(pool_window_share_counts(12, blocks, 13, id).at(manager_text(c, 1)), 3u);
  // Decimal and hex input both come out as 0x and eight lower-case digits, padded with zeros.
  // 503382015 is 503316480 + 65535, that is 0x1e000000 + 0xffff.
  EXPECT_EQ(*format_share_target_bits("503382015"), "0x1e00ffff");
  EXPECT_EQ(*format_share_target_bits("0x207FFFFF"), "0x207fffff");
  EXPECT_EQ(*format_share_target_bits("0x1"), "0x00000001");
  EXPECT_FALSE(format_share_target_bits("nonsense").ok());
}

}  // namespace
}  // namespace orv::protocols
