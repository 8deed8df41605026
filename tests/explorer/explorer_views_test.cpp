// The explorer's chain-backed answers on a chain holding one transaction of every kind: golden
// answers byte for byte, with the facts each golden stands for checked beside it, and tables
// for the block identifier, the paging, the search order and the lookups' exactness.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chain/script.h"
#include "explorer/explorer_blocks.h"
#include "explorer/explorer_outputs.h"
#include "explorer_views_fixture.h"
#include "protocols/pool_block_tag_cases.h"
#include "records/address.h"
#include "records/hashing.h"
#include "protocols/protocol_tx_rules.h"
#include "util/environment.h"
#include "util/text.h"

namespace orv::explorer_test {
namespace {

using nlohmann::json;

// The helpers below turn hashes and ids into the lower-case hex the answers carry, so expectations
// are compared as text.
std::string hex_of(const chain::Hash32& h) { return chain::hash32_to_hex(h); }
std::string txid_of(const chain::Transaction& tx) { return hex_of(chain::compute_txid(tx)); }
std::string upper(std::string s) {
  // std::toupper is undefined for a negative argument other than EOF, and a plain char may be
  // negative, so each character goes through unsigned char first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// One chain is built for the whole suite and read by all its tests, so a test must not change it.
// A test that needs another mempool copies the ChainState and puts a new vector into the copy.
class ExplorerViewsTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test. The accessors below dereference kinds_ without a
  // check, so they work only between this call and TearDownTestSuite.
  static void SetUpTestSuite() { kinds_ = new KindsChain(build_kinds_chain()); }
  static void TearDownTestSuite() {
    delete kinds_;
    kinds_ = nullptr;
  }
  const config::Config& config() const { return kinds_->config; }
  const KindsChain& kinds() const { return *kinds_; }
  explorer::ExplorerChainView view() const { return view_of(kinds_->config, kinds_->chain); }
  const std::vector<chain::Block>& blocks() const { return *kinds_->chain.blocks; }
  std::string block_hash(size_t h) const { return hex_of(chain::block_header_hash(blocks()[h].header)); }

  // Looks a transaction up by its own id, the way a client would. An ASSERT cannot be used in a
  // function that returns a value, so a failed lookup is recorded with EXPECT and gives a null
  // json, on which the caller's further checks then fail too.
  json tx(const chain::Transaction& t) const {
    auto found = explorer::explorer_transaction(config(), view(), txid_of(t));
    EXPECT_TRUE(found.ok()) << (found.ok() ? "" : found.error().full_text());
    return found.ok() ? *found : json();
  }

  // Static because gtest makes a new fixture object for each test, while the chain must outlive
  // them. SetUpTestSuite creates what it points to and TearDownTestSuite deletes it.
  static KindsChain* kinds_;
};
KindsChain* ExplorerViewsTest::kinds_ = nullptr;

// Covers a block in the middle of the chain and both ends, where one neighbour is missing. The
// heights run from 0 to 18, so 18 is the tip.
TEST_F(ExplorerViewsTest, BlockAnswerMatchesGoldenAndLinksItsNeighbours) {
  auto block = explorer::explorer_block(config(), view(), "17");
  // The streamed text is evaluated only when the check fails, which is why error() may be called
  // here although a good result has no error.
  ASSERT_TRUE(block.ok()) << block.error().full_text();
  expect_golden("block_17", *block);
  EXPECT_EQ((*block)["prev"], block_hash(16));
  EXPECT_EQ((*block)["next"], block_hash(18));
  // The block itself counts as one confirmation: 18 - 17 + 1 = 2, and by the same rule the tip
  // below has 1.
  EXPECT_EQ((*block)["confirmations"], 2);
  EXPECT_EQ((*block)["tx_count"], 8);
  EXPECT_EQ((*block)["transactions"].size(), 8u);

  // The tip is asked for by hash instead of height, so both forms of identifier are exercised in
  // this test.
  auto tip = explorer::explorer_block(config(), view(), block_hash(18));
  ASSERT_TRUE(tip.ok());
  EXPECT_EQ((*tip)["confirmations"], 1);
  EXPECT_TRUE((*tip)["next"].is_null());
  auto genesis = explorer::explorer_block(config(), view(), "0");
  ASSERT_TRUE(genesis.ok());
  // "prev" is a link to a block that can be opened, so genesis has none, while "prev_block_hash"
  // still repeats what the header holds.
  EXPECT_TRUE((*genesis)["prev"].is_null());
  EXPECT_EQ((*genesis)["prev_block_hash"], hex_of(blocks()[0].header.prev_block_hash));
}

TEST_F(ExplorerViewsTest, CoinbaseAndSpendWithFee) {
  const json coinbase = tx(blocks()[17].transactions.front());
  expect_golden("tx_coinbase", coinbase);
  EXPECT_TRUE(coinbase["tx"]["coinbase"].get<bool>());
  // The fee is null and not 0: a coinbase creates coins and spends no earlier output, so there is
  // no input sum to take a fee from.
  EXPECT_TRUE(coinbase["tx"]["fee_atoms"].is_null());
  EXPECT_TRUE(coinbase["tx"]["inputs"][0]["coinbase"].get<bool>());
  EXPECT_EQ(coinbase["status"], "confirmed");

  const json spend = tx(kinds().spend_with_fee);
  expect_golden("tx_spend_with_fee", spend);
  // One coin is 100,000,000 atoms, so 10,000 atoms are 0.0001 coins. The amount is given both as a
  // number and as decimal text, and the two must agree.
  EXPECT_EQ(spend["tx"]["fee_atoms"], 10'000);
  EXPECT_EQ(spend["tx"]["fee_orv"], "0.0001");
  // An input carries only the outpoint it spends. The address shown comes from the output behind
  // that outpoint, here one that paid key 1.
  EXPECT_EQ(spend["tx"]["inputs"][0]["prev_address"], address_of(config(), test::fixed_key(1)));
  // Its payment to key 2 was spent in the next block.
  EXPECT_EQ(spend["tx"]["outputs"][0]["spent_by"]["txid"], txid_of(kinds().respend));
  EXPECT_EQ(spend["tx"]["outputs"][0]["spent_by"]["height"], 18);
  // The change is spent only by the mempool, which the index leaves out.
  EXPECT_TRUE(spend["tx"]["outputs"][1]["spent_by"].is_null());
}

// A share can have a null outpoint as its input, as share_of below builds it, which is also how a
// coinbase input looks. The answer must still tell the two apart, both for the transaction and for
// its input.
TEST_F(ExplorerViewsTest, PoolShareHasNoFeeAndShowsItsShareTwice) {
  const json share = tx(kinds().pool_share);
  expect_golden("tx_pool_share", share);
  // This local hides the fixture's view() for the rest of the test, so lookups have to be made
  // before it, as the one above is.
  const json& view = share["tx"];
  EXPECT_FALSE(view["coinbase"].get<bool>());
  EXPECT_TRUE(view["fee_atoms"].is_null());
  EXPECT_EQ(view["output_sum_orv"], "0");
  EXPECT_EQ(view["pool_share"]["parent_height"], 5);
  // The decoded share is given for the transaction and again on its input; comparing the whole
  // objects keeps the two from drifting apart.
  EXPECT_EQ(view["inputs"][0]["pool_share"], view["pool_share"]);
  EXPECT_FALSE(view["inputs"][0]["coinbase"].get<bool>());
}

TEST_F(ExplorerViewsTest, MarkerOutputsDecodeTheirKindAndNothingElse) {
  // The keys an output row can decode into among those this chain produces or must leave empty. A
  // new kind of marker belongs here too, or a row that wrongly fills its key would go unnoticed by
  // the loop below.
  const std::vector<std::string> decoded_keys = {"ons_registration", "orv_vuk_infusion",
                                                 "pool_commission", "pool_create",
                                                 "pool_rename",      "pool_top_up"};
  struct Case {
    std::string golden;
    const chain::Transaction* tx;
    size_t vout;
    std::string decoded;  // the one key that holds an object; empty: none
  };
  const std::vector<Case> cases = {
      {"tx_ons_registration", &kinds().ons_registration, 1, "ons_registration"},
      {"tx_infusion", &kinds().infusion, 0, "orv_vuk_infusion"},
      {"tx_melt", &kinds().melt, 0, "orv_vuk_infusion"},
      {"tx_library_post", &kinds().library_post, 0, ""},
      {"tx_zoviz_vault", &kinds().zoviz_vault, 0, ""},
  };
  // For each kind the golden fixes the whole answer, and the checks after it say what matters in
  // it: no address, the raw script still present, and at most one decoded key.
  for (const Case& c : cases) {
    const json answer = tx(*c.tx);
    expect_golden(c.golden, answer);
    // The row is a const reference into answer. Reading a missing key through a const json is not
    // allowed, so a row has to carry each of the decoded keys, with null where nothing was
    // decoded.
    const json& row = answer["tx"]["outputs"][c.vout];
    EXPECT_TRUE(row["address"].is_null()) << c.golden;
    EXPECT_FALSE(row["script_pubkey_hex"].get<std::string>().empty()) << c.golden;
    for (const std::string& key : decoded_keys)
      EXPECT_EQ(row[key].is_object(), key == c.decoded) << c.golden << " " << key;
  }
  // Copied by value on purpose: tx() returns a temporary, and a reference into it would dangle
  // once this statement ends.
  const json ons = tx(kinds().ons_registration)["tx"]["outputs"][1]["ons_registration"];
  EXPECT_EQ(ons, (json{{"address", address_of(config(), test::fixed_key(2))}, {"name", "alice.orv"}}));
  // More units than 64 bits hold stay exact as text.
  const json infuse = tx(kinds().infusion)["tx"]["outputs"][0]["orv_vuk_infusion"];
  EXPECT_EQ(infuse["amount_units"], "123456789012345678901234");
  EXPECT_EQ(infuse["kind"], "infuse_vuk_into_orv");
  const json melt = tx(kinds().melt)["tx"]["outputs"][0]["orv_vuk_infusion"];
  // The same amount in two units: 250,000,000 atoms at 100,000,000 to the coin make 2.5. The
  // minimum below uses another scale, where 5,000,000,000,000,000,000 units read as 5, so one
  // formatter cannot serve both.
  EXPECT_EQ(melt["orv_atoms"], 250'000'000);
  EXPECT_EQ(melt["orv"], "2.5");
  EXPECT_EQ(melt["min_vuk_units"], "5000000000000000000");
  EXPECT_EQ(melt["min_vuk"], "5");
}

TEST_F(ExplorerViewsTest, AddressViewMatchesGoldenWithMempoolOnTop) {
  auto address = explorer::explorer_address(config(), view(), address_of(config(), test::fixed_key(2)),
                                            explorer::ExplorerPage{});
  ASSERT_TRUE(address.ok()) << address.error().full_text();
  expect_golden("address_key2", *address);
  const json& a = *address;
  // Key 2 was paid 5 coins, passed on 2 and kept the rest less 5,000 atoms: 500,000,000 -
  // 200,000,000 - 5,000 = 299,995,000. The sums below follow from these two numbers: received
  // 799,995,000, spent 500,000,000, balance 299,995,000.
  const uint64_t five = 5 * chain::kAtomsPerCoin;
  const uint64_t change = five - 2 * chain::kAtomsPerCoin - 5'000;
  EXPECT_EQ(a["received_atoms"], five + change);
  EXPECT_EQ(a["spent_atoms"], five);
  EXPECT_EQ(a["balance_atoms"], change);
  EXPECT_EQ(a["spendable_atoms"], change);
  // Only the change is counted. The 3 coins waiting in the mempool appear in the history below but
  // add nothing to the balance, the spendable sum or this count.
  EXPECT_EQ(a["utxo_count"], 1);
  EXPECT_EQ(a["ons_names"], json::array({"alice.orv"}));
  // ASSERT and not EXPECT, because the checks below index rows 0 to 3. The mempool row is part of
  // this total, so it takes up a place when the history is paged.
  ASSERT_EQ(a["history_total"], 4);
  // Unconfirmed first; then height 18 (the spend of the payment and the change it left, in
  // outpoint order); then the payment itself at 17.
  const json& h = a["history"];
  EXPECT_EQ(h[0]["kind"], "mempool_received");
  EXPECT_TRUE(h[0]["height"].is_null());
  EXPECT_EQ(h[0]["value_atoms"], 3 * chain::kAtomsPerCoin);
  const std::string paid = txid_of(kinds().spend_with_fee) + ":0";
  // Both rows belong to height 18 and their order depends on how two transaction ids compare, so
  // the rows are told apart by kind rather than by a fixed position.
  const json& spent = h[1]["kind"] == "spent" ? h[1] : h[2];
  const json& change_row = h[1]["kind"] == "spent" ? h[2] : h[1];
  EXPECT_EQ(spent["spent_outpoint"], paid);
  EXPECT_EQ(spent["height"], 18);
  EXPECT_EQ(change_row["kind"], "received");
  EXPECT_EQ(change_row["txid"], txid_of(kinds().respend));
  EXPECT_EQ(h[3]["kind"], "received");
  EXPECT_EQ(h[3]["height"], 17);
  EXPECT_EQ(h[3]["txid"], txid_of(kinds().spend_with_fee));
}

TEST_F(ExplorerViewsTest, AddressSpellingsAndErrors) {
  const std::string canonical = address_of(config(), test::fixed_key(2));
  auto reference = explorer::explorer_address(config(), view(), canonical, {});
  ASSERT_TRUE(reference.ok());
  // The first spelling has its body in upper case and its five-letter prefix put back in lower
  // case; the second has blanks around it. Both must find the same address.
  for (const std::string& spelling : {upper(canonical).replace(0, 5, "orvrt"), "  " + canonical + " "}) {
    auto other = explorer::explorer_address(config(), view(), spelling, {});
    ASSERT_TRUE(other.ok()) << spelling;
    // The answer repeats the text that was asked for, not the canonical form. That is the one
    // member that may differ, so it is erased from both copies before they are compared.
    EXPECT_EQ((*other)["address"], spelling);
    json a = *other, b = *reference;
    a.erase("address");
    b.erase("address");
    EXPECT_EQ(a, b) << spelling;
  }
  // The key hash is that of key 2, which has a history here; only the prefix belongs to another
  // network. It must be refused rather than answered with key 2's coins.
  const std::string foreign =
      chain::address_to_string(chain::Address{"orv", test::fixed_key(2).key_hash});
  struct Case {
    std::string address;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{{foreign, "address prefix mismatch"},
                                         {"orvrtxyz", "address missing separator"}}) {
    auto answer = explorer::explorer_address(config(), view(), c.address, {});
    // Each bad address must end in an error with its own message. An empty history would look like
    // an address that was not used yet.
    ASSERT_FALSE(answer.ok()) << c.address;
    EXPECT_EQ(answer.error().message(), c.error) << c.address;
  }
}

TEST_F(ExplorerViewsTest, CoinbaseMaturityBoundary) {
  // Tip 18, maturity 10: the coinbase at height 8 is mature, the one at 9 is not.
  auto a = explorer::explorer_address(config(), view(), address_of(config(), test::fixed_key(1)),
                                      {});
  ASSERT_TRUE(a.ok());
  // Keyed by height, which is enough because a block has a single coinbase. Outputs that are not
  // from a coinbase are skipped in the loop, as maturity does not bind them.
  std::map<uint32_t, bool> mature;
  uint64_t immature = 0;
  for (const json& row : (*a)["utxos"]) {
    if (!row["coinbase"].get<bool>()) continue;
    mature[row["height"].get<uint32_t>()] = row["mature"].get<bool>();
    // Adding up the rows gives the full immature sum only while the list holds all outputs of the
    // address. It is cut at 100 rows, which this chain of 19 blocks does not reach for key 1's
    // coinbases.
    if (!row["mature"].get<bool>()) immature += row["value_atoms"].get<uint64_t>();
  }
  // Depth is counted from the tip: 18 - 8 = 10 is enough and 18 - 9 = 9 is not. Counting from the
  // next block, 19, would wrongly let height 9 through.
  EXPECT_TRUE(mature.at(8));
  // at() throws if the row is missing. With operator[] a missing row would read as false and this
  // check would pass for nothing.
  EXPECT_FALSE(mature.at(9));
  EXPECT_FALSE(mature.at(18));
  EXPECT_EQ((*a)["immature_atoms"], immature);
  // Balance takes in the immature coinbases, spendable does not, and the difference between them
  // must be exactly the immature sum.
  EXPECT_EQ((*a)["spendable_atoms"].get<uint64_t>(),
            (*a)["balance_atoms"].get<uint64_t>() - immature);
}

TEST_F(ExplorerViewsTest, BlockIdentifierParse) {
  struct Case {
    std::string segment;
    std::optional<uint32_t> height;  // none: "block not found"
  };
  // A segment is a height or a block hash. A plus sign and leading zeros are accepted in a height,
  // a blank or a minus is not. 18446744073709551615 is the largest 64-bit value and must not be
  // cut down to 32 bits; ten times that no longer fits 64 bits at all. A hash must be lower case
  // and complete: 62 digits are only 31 bytes.
  const std::vector<Case> cases = {
      {"0", 0u},
      {"3", 3u},
      {"+3", 3u},
      {"003", 3u},
      {" 3", std::nullopt},
      {"-3", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"18", 18u},
      {"19", std::nullopt},  // the block count
      {"18446744073709551615", std::nullopt},
      {"184467440737095516150", std::nullopt},
      {block_hash(5), 5u},
      {upper(block_hash(5)), std::nullopt},
      {block_hash(5).substr(0, 62), std::nullopt},
  };
  for (const Case& c : cases) {
    auto answer = explorer::explorer_block(config(), view(), c.segment);
    // Tests whether a height is present, not whether it is zero, so the genesis case with height 0
    // goes on to the checks below.
    if (!c.height) {
      ASSERT_FALSE(answer.ok()) << c.segment;
      // A segment that cannot be parsed and a height past the tip give the same message, so a
      // caller cannot tell them apart by it.
      EXPECT_EQ(answer.error().message(), "block not found");
      continue;
    }
    ASSERT_TRUE(answer.ok()) << c.segment;
    EXPECT_EQ((*answer)["height"], *c.height) << c.segment;
  }
}

// Rows run from the tip downwards, so an offset counts blocks from the newest. With offset 17 of
// 19 blocks, heights 18 to 2 are skipped and 1 and 0 remain, however large the limit.
TEST_F(ExplorerViewsTest, BlockListPaging) {
  struct Case {
    uint32_t limit;
    uint64_t offset;
    std::vector<uint32_t> heights;
  };
  // Adding a limit of 100 to this offset would wrap round to 99, and a page end computed that way
  // would look valid. The answer must be an empty page.
  const uint64_t huge = std::numeric_limits<uint64_t>::max();
  const std::vector<Case> cases = {
      {3, 0, {18, 17, 16}}, {2, 1, {17, 16}}, {25, 17, {1, 0}},
      {25, 19, {}},         {1, 18, {0}},     {100, huge, {}},
  };
  for (const Case& c : cases) {
    auto answer = explorer::explorer_blocks(config(), view(), explorer::ExplorerPage{c.limit, c.offset});
    ASSERT_TRUE(answer.ok());
    std::vector<uint32_t> heights;
    for (const json& row : (*answer)["blocks"]) heights.push_back(row["height"]);
    EXPECT_EQ(heights, c.heights) << c.limit << "/" << c.offset;
    // The total stays the number of blocks on the chain whatever page is asked for, and limit and
    // offset come back as given, so a client can work out the next page.
    EXPECT_EQ((*answer)["total"], 19);
    EXPECT_EQ((*answer)["limit"], c.limit);
    EXPECT_EQ((*answer)["offset"], c.offset);
  }
  // Every list pages the same way past its end: empty rows, the full count.
  auto history = explorer::explorer_address(config(), view(), address_of(config(), test::fixed_key(2)),
                                            explorer::ExplorerPage{25, 4});
  // The offset equals the number of rows, 4 here and 2 for the names below, which is the first
  // offset that has nothing left to show.
  ASSERT_TRUE(history.ok());
  EXPECT_TRUE((*history)["history"].empty());
  EXPECT_EQ((*history)["history_total"], 4);
  auto names = explorer::explorer_ons_list(config(), view(), explorer::ExplorerPage{25, 2});
  ASSERT_TRUE(names.ok());
  EXPECT_TRUE((*names)["names"].empty());
  EXPECT_EQ((*names)["total"], 2);
}

TEST_F(ExplorerViewsTest, SearchOrder) {
  const std::string key2 = address_of(config(), test::fixed_key(2));
  const std::string coinbase5 = txid_of(blocks()[5].transactions.front());
  // In an error case, type holds the expected message and the other two members are not looked at.
  // An empty field means that only the type of the answer is checked.
  struct Case {
    std::string q;
    std::string type;   // or the error text when `error`
    std::string field;  // a member the answer must hold ...
    json value;         // ... with this value
    bool error = false;
  };
  // Text ending in ".orv" is treated as a name and goes no further: an unregistered one is not
  // found, a malformed one is an error. An address of another network is merely not found here,
  // while the address view reports an error for it. Heights and hashes follow the same rules as in
  // the block lookup, so "+2" is height 2 and "19" finds nothing.
  const std::vector<Case> cases = {
      {"", "empty search query", "", nullptr, true},
      {"ALICE.ORV", "ons", "address", key2},
      {"bob.orv", "not_found", "query", "bob.orv"},
      {".orv", "ONS name is empty", "", nullptr, true},
      {"al-ce.orv", "ONS accepts only latin letters a-z and digits 0-9", "", nullptr, true},
      {key2, "address", "address", key2},
      {chain::address_to_string(chain::Address{"orv", test::fixed_key(2).key_hash}), "not_found",
       "", nullptr},
      {"0", "block", "height", 0},
      {"+2", "block", "height", 2},
      {"19", "not_found", "", nullptr},
      {block_hash(7), "block", "height", 7},
      {coinbase5, "tx", "block_hash", block_hash(5)},
      {txid_of(kinds().pending), "tx", "status", "mempool"},
      {upper(coinbase5), "not_found", "", nullptr},
      {std::string(64, '7'), "not_found", "", nullptr},
  };
  for (const Case& c : cases) {
    auto answer = explorer::explorer_search(config(), view(), c.q);
    // Only an empty query and a malformed name are errors. A query that matches nothing is a good
    // result with the type "not_found", checked further down.
    if (c.error) {
      ASSERT_FALSE(answer.ok()) << c.q;
      EXPECT_EQ(answer.error().message(), c.type) << c.q;
      continue;
    }
    ASSERT_TRUE(answer.ok()) << c.q << ": " << answer.error().full_text();
    EXPECT_EQ((*answer)["type"], c.type) << c.q;
    if (!c.field.empty()) EXPECT_EQ((*answer)[c.field], c.value) << c.q;
  }
}

TEST_F(ExplorerViewsTest, TransactionLookupIsExactAndPrefersTheChain) {
  auto pending = explorer::explorer_transaction(config(), view(), txid_of(kinds().pending));
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ((*pending)["status"], "mempool");
  // The envelope says 0 confirmations for a pending transaction, while the transaction object
  // inside it holds null, as does its height. Clients reading either place depend on that
  // difference.
  EXPECT_EQ((*pending)["confirmations"], 0);
  // contains() is needed here: operator[] on a mutable json would insert the missing key as null,
  // and absence could no longer be seen.
  EXPECT_FALSE(pending->contains("height"));
  EXPECT_TRUE((*pending)["tx"]["height"].is_null());
  EXPECT_TRUE((*pending)["tx"]["confirmations"].is_null());

  // Upper case and a leading blank are refused, although the address lookup allows both.
  // Sixty-four zeros are what the names list shows as the txid of the reserved name, yet no
  // transaction answers to it.
  for (const std::string& text : {upper(txid_of(kinds().respend)), " " + txid_of(kinds().respend),
                                  std::string(64, '0')}) {
    auto answer = explorer::explorer_transaction(config(), view(), text);
    ASSERT_FALSE(answer.ok()) << text;
    EXPECT_EQ(answer.error().message(), "transaction not found");
  }

  // A transaction that is also still in the mempool is shown as confirmed.
  chain::ChainState both = kinds().chain;
  // The copy gets a new vector in place of the old pointer, so the mempool of the suite's shared
  // chain stays as it was. The one entry is a transaction already confirmed in the tip.
  both.mempool = std::make_shared<std::vector<chain::Transaction>>(1, kinds().respend);
  auto confirmed = explorer::explorer_transaction(config(), view_of(config(), both),
                                                  txid_of(kinds().respend));
  ASSERT_TRUE(confirmed.ok());
  EXPECT_EQ((*confirmed)["status"], "confirmed");
  EXPECT_EQ((*confirmed)["tx"]["confirmations"], 1);
}

TEST_F(ExplorerViewsTest, SummaryAndMempool) {
  auto summary = explorer::explorer_summary(config(), view());
  ASSERT_TRUE(summary.ok());
  const json& s = *summary;
  // ASSERT because entries 0 and 9 are read next. Ten blocks from the tip at 18 go down to height
  // 9.
  ASSERT_EQ(s["best_blocks"].size(), 10u);
  EXPECT_EQ(s["best_blocks"][0]["height"], 18);
  EXPECT_EQ(s["best_blocks"][9]["height"], 9);
  EXPECT_EQ(s["bestblockhash"], block_hash(18));
  EXPECT_EQ(s["mempooltx"], 1);
  // Heights 0 to 16 are 17 blocks with one transaction each, block 17 has 8 and block 18 has 2,
  // which makes 27. The pending transaction is not among them.
  EXPECT_EQ(s["confirmed_txs"], 17 + 8 + 2);
  EXPECT_EQ(s["ons_count"], 2);  // the protocol's reserved name and alice
  EXPECT_EQ(s["peer_snapshot"], (json{{"known_peers", 0}, {"reachable_peers", 0}}));
  EXPECT_FALSE(s["pools_enabled"].get<bool>());
  // This is the largest 32-bit height, so the next block, 19, is still before activation and the
  // flag below must be false.
  EXPECT_EQ(s["orv_vuk_infusion"]["activation_height"], 4294967295u);
  EXPECT_FALSE(s["orv_vuk_infusion"]["active_next_block"].get<bool>());
  EXPECT_NE(s["total_work_hex"], "0");
  // The supply is added up here from the unspent outputs, independently of the explorer, so an
  // error in its own count shows up instead of being compared with itself.
  uint64_t supply = 0;
  for (const auto& [outpoint, coin] : *kinds().chain.utxos) supply += coin.tx_out.value;
  EXPECT_EQ(s["supply_atoms"], supply);

  auto mempool = explorer::explorer_mempool(config(), view());
  ASSERT_TRUE(mempool.ok());
  EXPECT_EQ((*mempool)["count"], 1);
  EXPECT_EQ((*mempool)["transactions"][0]["txid"], txid_of(kinds().pending));
  EXPECT_TRUE((*mempool)["transactions"][0]["height"].is_null());

  chain::ChainState empty = kinds().chain;
  empty.mempool = std::make_shared<std::vector<chain::Transaction>>();
  auto none = explorer::explorer_mempool(config(), view_of(config(), empty));
  ASSERT_TRUE(none.ok());
  // The whole object is compared, so an extra or missing member fails too, and an empty mempool
  // must give an empty array and not null.
  EXPECT_EQ(*none, (json{{"count", 0}, {"network", "regtest"}, {"transactions", json::array()}}));
}

// A view that differs only in its mempool shares its tip's index and what is kept with it;
// the summary must still show that view's own mempool.
TEST_F(ExplorerViewsTest, SummaryKeptForATipFollowsEachViewsMempool) {
  // The view is kept in a variable because its index is handed to build_explorer_index below as
  // the previous one.
  const explorer::ExplorerChainView first = view();
  // This summary has to be asked for first: it may leave something kept with the index, and the
  // second view must then not be answered with the first one's mempool count.
  auto before = explorer::explorer_summary(config(), first);
  ASSERT_TRUE(before.ok());

  chain::ChainState emptied = kinds().chain;
  emptied.mempool = std::make_shared<std::vector<chain::Transaction>>();
  auto shared = std::make_shared<const chain::ChainState>(emptied);
  auto index = explorer::build_explorer_index(*shared, config(), first.index);
  ASSERT_TRUE(index.ok());
  // Compares the pointers, not the contents. If the index were built anew, the two views would
  // share nothing and the rest of the test would prove nothing.
  ASSERT_EQ(*index, first.index);
  auto after = explorer::explorer_summary(config(), explorer::ExplorerChainView{shared, *index});
  ASSERT_TRUE(after.ok());
  EXPECT_EQ((*before)["mempooltx"], 1);
  EXPECT_EQ((*after)["mempooltx"], 0);
  // Once the mempool count is put back, the two summaries must be equal in full, so no other
  // member may depend on the mempool.
  json rest = *after;
  rest["mempooltx"] = 1;
  EXPECT_EQ(rest, *before);
}

TEST_F(ExplorerViewsTest, NamesAndPools) {
  auto found = explorer::explorer_ons_name(config(), view(), "alice.orv");
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE((*found)["found"].get<bool>());
  EXPECT_EQ((*found)["height"], 17);
  EXPECT_EQ((*found)["txid"], txid_of(kinds().ons_registration));
  // Letter case, the suffix, blanks around the name and a dot at the end make no difference. The
  // complete answers are equal, so the name comes back in its canonical form, unlike the address
  // view, which repeats the spelling it was given.
  for (const std::string& spelling : {"Alice", "ALICE.ORV", " alice.orv."}) {
    auto same = explorer::explorer_ons_name(config(), view(), spelling);
    ASSERT_TRUE(same.ok()) << spelling;
    EXPECT_EQ(*same, *found) << spelling;
  }
  // A valid name that nobody holds is a good answer with found set to false; only a malformed
  // name, like the one with an underscore below, is an error.
  auto free = explorer::explorer_ons_name(config(), view(), "bob");
  ASSERT_TRUE(free.ok());
  EXPECT_FALSE((*free)["found"].get<bool>());
  EXPECT_EQ((*free)["name"], "bob.orv");
  EXPECT_TRUE((*free)["available_after_activation"].get<bool>());
  auto bad = explorer::explorer_ons_name(config(), view(), "b_b");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "ONS accepts only latin letters a-z and digits 0-9");

  auto list = explorer::explorer_ons_list(config(), view(), explorer::ExplorerPage{});
  ASSERT_TRUE(list.ok());
  ASSERT_EQ((*list)["names"].size(), 2u);
  EXPECT_EQ((*list)["names"][0]["name"], "alice.orv");
  EXPECT_EQ((*list)["names"][1]["name"], "ons.orv");
  // The reserved name was not registered by any transaction, so its price is 0 and its txid is all
  // zeros, while it is still listed and counted like other names.
  EXPECT_EQ((*list)["names"][1]["price_atoms"], 0);
  EXPECT_EQ((*list)["names"][1]["txid"], std::string(64, '0'));

  auto pools = explorer::explorer_pools(config(), view(), explorer::ExplorerPage{});
  ASSERT_TRUE(pools.ok());
  EXPECT_EQ((*pools)["total"], 0);
  struct Case {
    std::string id;
    std::string error;
  };
  // 62 hex digits are valid but make 31 bytes, so the length is reported. Upper-case digits are
  // accepted for a pool id, unlike a transaction id, and get as far as "pool not found". "zz" is
  // also too short, but the bad character is reported first.
  for (const Case& c : std::vector<Case>{{std::string(62, 'a'), "expected 32-byte hash"},
                                         {std::string(64, 'A'), "pool not found"},
                                         {"zz", "Invalid character 'z' at position 0"}}) {
    auto pool = explorer::explorer_pool(config(), view(), c.id);
    ASSERT_FALSE(pool.ok()) << c.id;
    EXPECT_EQ(pool.error().message(), c.error) << c.id;
  }
}

// Builds a block holding only a coinbase. The caller chooses the first output, worth 7 atoms; the
// second pays 3 atoms to key 1 in each case, so a test can tell whether the miner is read from the
// first output or from any that has an address.
chain::Block block_with_coinbase(const std::string& script, chain::Bytes first_output, uint32_t bits) {
  chain::Block block;
  block.header.bits = bits;
  chain::Transaction coinbase;
  // The null outpoint makes this a coinbase input. Its signature script carries the text from
  // which the pool labels are read.
  coinbase.inputs.push_back(
      chain::TxIn{chain::OutPoint::null(), chain::Bytes(script.begin(), script.end()), 0});
  coinbase.outputs.push_back(chain::TxOut{7, std::move(first_output)});
  coinbase.outputs.push_back(chain::TxOut{3, test::fixed_key(1).p2pkh()});
  block.transactions.push_back(coinbase);
  return block;
}

TEST(BlockSummaryTest, PoolLabelsMinerAndBits) {
  const config::Config config = explorer_test_config();
  const std::string id(64, 'b');
  const chain::Bytes paid = test::fixed_key(1).p2pkh();
  const chain::Bytes marker = {'O', 'N', 'S', '1', '|'};
  struct Case {
    std::string name;
    std::string script;
    chain::Bytes first_output;
    bool pool_block, consensus, compat;
    json pool_id, reason;
    std::string miner;
  };
  const std::string miner = address_of(config, test::fixed_key(1));
  // A compatibility script names a pool and a reason, which makes it a pool block without a
  // consensus marker. With a marker as the first output the miner is "unknown", although the
  // second output pays key 1: the search does not go on to later outputs.
  const std::vector<Case> cases = {
      {"solo", "height 5", paid, false, false, false, nullptr, nullptr, miner},
      {"compatibility", "POOLCOMPAT1|" + id + "|melt", paid, true, false, true, id, "melt", miner},
      {"marker first", "height 5", marker, false, false, false, nullptr, nullptr, "unknown"},
  };
  for (const Case& c : cases) {
    const json row = explorer::block_summary_json(config.network.address_prefix,
                                                  block_with_coinbase(c.script, c.first_output, 0x0000ffff), 4);
    EXPECT_EQ(row["pool_block"], c.pool_block) << c.name;
    EXPECT_EQ(row["pool_consensus_marker"], c.consensus) << c.name;
    EXPECT_EQ(row["pool_compatibility"], c.compat) << c.name;
    EXPECT_EQ(row["pool_id"], c.pool_id) << c.name;
    EXPECT_EQ(row["pool_compatibility_reason"], c.reason) << c.name;
    EXPECT_EQ(row["miner_address"], c.miner) << c.name;
    // The compact target is written with all eight digits, so its leading zeros must be kept.
    EXPECT_EQ(row["bits"], "0x0000ffff") << c.name;
    // The reward is the sum of both outputs, 7 + 3, and not just what the miner's output holds.
    EXPECT_EQ(row["reward_atoms"], 10) << c.name;
    EXPECT_TRUE(row["coinbase_only"].get<bool>()) << c.name;
  }
  // The block tag is read as the network reads it.
  const std::string tagged = chain::hash32_to_hex(test::tagged_pool_id());
  for (const test::PoolBlockTagCase& c : test::pool_block_tag_cases()) {
    chain::Block block = block_with_coinbase("", paid, 0x0000ffff);
    // The tag cases bring their scripts as bytes, so the empty text passed above is overwritten.
    // The list is changed through edit(), which gives write access to it.
    block.transactions.edit()[0].inputs[0].signature_script = c.script;
    const json row = explorer::block_summary_json(config.network.address_prefix, block, 4);
    EXPECT_EQ(row["pool_consensus_marker"], c.names_pool) << c.name;
    // Where no pool is named, only the missing marker is checked, since such a script is free to
    // be labelled otherwise.
    if (!c.names_pool) continue;
    EXPECT_EQ(row["pool_id"], tagged) << c.name;
    EXPECT_EQ(row["pool_block"], true) << c.name;
    EXPECT_EQ(row["pool_compatibility"], false) << c.name;
  }
  // A block without transactions has no coinbase to read from, and the summary must cope with
  // that. It is not "coinbase only" either, as that needs the one transaction to be there.
  const json empty = explorer::block_summary_json("orvrt", chain::Block{}, 0);
  EXPECT_EQ(empty["reward_atoms"], 0);
  EXPECT_EQ(empty["miner_address"], "unknown");
  EXPECT_FALSE(empty["coinbase_only"].get<bool>());
}

TEST(OutputRowTest, ScriptsThatAreNotWhatTheyLookLike) {
  const config::Config config = explorer_test_config();
  chain::ChainState empty;
  // An index over an empty chain, with no previous index to go on from, knows of no spends, so
  // "spent_by" must be null in the rows below.
  auto index = explorer::build_explorer_index(empty, config, nullptr);
  ASSERT_TRUE(index.ok());
  chain::Bytes almost = test::fixed_key(1).p2pkh();
  // The other bytes stay those of a real payment script, so this one byte alone must cost the row
  // its address.
  almost[24] = 0xad;
  const std::string foreign_owner =
      chain::address_to_string(chain::Address{"orv", test::fixed_key(2).key_hash});
  // Well formed as a name registration except that the owner's address has another network's
  // prefix. It must show as an undecoded script and not as a registration.
  const std::string ons_foreign = "ONS1|alice|" + foreign_owner;
  struct Case {
    std::string name;
    chain::Bytes script;
    bool address;
  };
  const std::vector<Case> cases = {
      {"pay to key hash", test::fixed_key(1).p2pkh(), true},
      {"wrong tail", almost, false},
      {"name for another network", chain::Bytes(ons_foreign.begin(), ons_foreign.end()), false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) {
    const json row = explorer::describe_transaction_outputs_json(config, chain::Hash32{}, **index, 0,
                                                                 chain::TxOut{chain::kMaxMoney + 1, c.script});
    EXPECT_EQ(row["address"].is_string(), c.address) << c.name;
    for (const char* key : {"ons_registration", "orv_vuk_infusion", "pool_create", "pool_top_up",
                            "pool_commission", "pool_rename", "spent_by"})
      EXPECT_TRUE(row[key].is_null()) << c.name << " " << key;
    // Whatever could not be decoded, the raw script is still shown, so nothing in an output is
    // hidden; the empty script gives empty text.
    EXPECT_EQ(row["script_pubkey_hex"], hex_encode(c.script)) << c.name;
    // Above the most money there can be, the atom count itself.
    EXPECT_EQ(row["value_orv"], std::to_string(chain::kMaxMoney + 1)) << c.name;
  }
}

// Each pool action marker fills its own key of an output row, whatever its value or height.
TEST(OutputRowTest, PoolActionMarkersAreShownDecoded) {
  const config::Config config = explorer_test_config();
  chain::ChainState empty;
  auto index = explorer::build_explorer_index(empty, config, nullptr);
  ASSERT_TRUE(index.ok());
  const std::string manager = chain::address_to_string(
      test::fixed_key(3).address(config.network.address_prefix));
  const std::string pool(64, 'a');
  struct Case {
    std::string script;
    const char* key;
    json want;
  };
  // Names travel as hex inside the script and are shown as text: 616c706861 becomes "alpha". In
  // the create marker the commission comes before the capacity, so "250|8" means 250 basis points
  // and 8 slots. Numbers must come out as json numbers, not text.
  const std::vector<Case> cases = {
      {"POOLCREATE1|616c706861|" + manager + "|250|8", "pool_create",
       json{{"capacity_slots", 8}, {"commission_bps", 250}, {"manager_address", manager},
            {"name", "alpha"}}},
      {"POOLTOPUP1|" + pool + "|" + manager + "|16", "pool_top_up",
       json{{"extra_capacity_slots", 16}, {"manager_address", manager}, {"pool_id", pool}}},
      {"POOLCOMMISSION1|" + pool + "|" + manager + "|100", "pool_commission",
       json{{"manager_address", manager}, {"new_commission_bps", 100}, {"pool_id", pool}}},
      {"POOLRENAME1|" + pool + "|" + manager + "|62657461", "pool_rename",
       json{{"manager_address", manager}, {"new_name", "beta"}, {"pool_id", pool}}},
  };
  for (const Case& c : cases) {
    const json row = explorer::describe_transaction_outputs_json(
        config, chain::Hash32{}, **index, 1, chain::TxOut{7, chain::Bytes(c.script.begin(), c.script.end())});
    for (const char* key : {"pool_create", "pool_top_up", "pool_commission", "pool_rename"}) {
      // Both sides are char pointers, so one is made a std::string; comparing them directly would
      // compare addresses.
      if (std::string(key) == c.key) {
        EXPECT_EQ(row[key], c.want) << c.script;
      } else {
        EXPECT_TRUE(row[key].is_null()) << c.script << " " << key;
      }
    }
  }
}

}  // namespace
}  // namespace orv::explorer_test

namespace orv::explorer_test {
namespace {

// Needs more than 100 outputs on one address, hence the 150 mined blocks, and a payment that is
// spent again in the block that holds it.
TEST(AddressViewTest, UtxoRowsStopAtAHundredHighestFirstAndASameBlockSpendShowsBothRows) {
  const config::Config config = explorer_test_config();
  const test::TestKey& miner = test::fixed_key(5);
  test::ChainBuilder builder(config);
  ASSERT_TRUE(builder.mine_empty_blocks(150, miner).ok());
  // Key 6 is paid and pays on in one block.
  const test::TestKey& relay = test::fixed_key(6);
  auto in = builder.add_spend(miner, relay, 3 * chain::kAtomsPerCoin, 1'000);
  ASSERT_TRUE(in.ok());
  // Spends output 0 of the transaction just added: of 300,000,000 atoms, 100,000,000 go back to
  // the miner and 500 are the fee, so 199,999,500 return to the relay as the third row of its
  // history.
  const chain::Transaction on = signed_spend(relay, *in, 0, 3 * chain::kAtomsPerCoin,
                                             {chain::TxOut{chain::kAtomsPerCoin, miner.p2pkh()}}, 500);
  // Added after the payment it spends and before the block is mined, so that both end up in block
  // 151 in a valid order.
  builder.add_transaction(on);
  ASSERT_TRUE(builder.mine_block().ok());
  const chain::ChainState chain = test::in_memory_chain(builder);
  const explorer::ExplorerChainView view = view_of(config, chain);

  auto mined = explorer::explorer_address(config, view, address_of(config, miner), {});
  ASSERT_TRUE(mined.ok());
  const uint64_t count = (*mined)["utxo_count"];
  // The count covers all outputs while the rows stop at 100. Without more than 100 of them the
  // next check could not show the cut.
  EXPECT_GT(count, 100u);
  ASSERT_EQ((*mined)["utxos"].size(), 100u);
  // Starts at the largest value so that the first row passes; after that the heights may stay
  // equal or fall but not rise.
  uint32_t last = std::numeric_limits<uint32_t>::max();
  for (const json& row : (*mined)["utxos"]) {
    EXPECT_LE(row["height"].get<uint32_t>(), last);
    last = row["height"];
  }
  EXPECT_EQ((*mined)["utxos"][0]["height"], 151);
  // The 150 coinbases less the one spent, plus the change and the payment back; the rows are
  // those of the highest heights.
  EXPECT_EQ(count, 151u);
  // Two rows are at height 151, which leaves 98 for coinbases. From 150 downwards they reach 53,
  // or 52 if the spent one lay in between, so the bound of 51 holds either way.
  EXPECT_GE(last, 151u - 100u);

  auto relayed = explorer::explorer_address(config, view, address_of(config, relay), {});
  ASSERT_TRUE(relayed.ok());
  const json& h = (*relayed)["history"];
  // The payment in, spent, and the change it left, all in block 151; the spent output's
  // "spent" row comes right before its "received" row.
  ASSERT_EQ(h.size(), 3u);
  for (size_t i = 0; i < h.size(); ++i) EXPECT_EQ(h[i]["height"], 151) << i;
  // The place of the change row is not fixed, so the spent row is searched for. If there is none
  // the loop ends at the size, and the ASSERT below then stops the test before a row past the end
  // is read.
  size_t spent_at = 0;
  while (spent_at < h.size() && h[spent_at]["kind"] != "spent") ++spent_at;
  ASSERT_LT(spent_at + 1, h.size());
  EXPECT_EQ(h[spent_at + 1]["kind"], "received");
  EXPECT_EQ(h[spent_at + 1]["txid"], txid_of(*in));
  EXPECT_EQ(h[spent_at]["spent_outpoint"], txid_of(*in) + ":0");
}

}  // namespace
}  // namespace orv::explorer_test

namespace orv::explorer_test {
namespace {

// The default rules with a fixed pool registry.
class FixedPools final : public protocols::TransactionProtocolRules {
 public:
  explicit FixedPools(protocols::PoolRegistry registry)
      : registry_(std::make_shared<const protocols::PoolRegistry>(std::move(registry))) {}
  // Ignores both arguments: the same registry is returned for any chain, so pools can be listed
  // without creating them in blocks.
  Result<std::shared_ptr<const protocols::PoolRegistry>> pool_registry_at_height(
      const config::Config&, const std::vector<chain::Block>&) const override {
    return registry_;
  }
  // This and the checks after it pass their arguments on to the default rules unchanged, so
  // transactions are judged as usual and the registry is the only thing replaced.
  Status validate_pool_transaction(protocols::PoolShareContext& context, const chain::Transaction& tx,
                                   const std::vector<chain::Block>& blocks, const chain::UtxoSet& utxos,
                                   uint32_t height, uint64_t fee, const config::Config& config) const override {
    return base().validate_pool_transaction(context, tx, blocks, utxos, height, fee, config);
  }
  Result<u128> check_vuk_transaction(const chain::Transaction& tx, const chain::ChainState& chain,
                                     uint32_t height, const config::Config& config) const override {
    return base().check_vuk_transaction(tx, chain, height, config);
  }
  Status check_infusion_transaction(const chain::Transaction& tx, const chain::ChainState& chain,
                                    uint32_t height, const config::Config& config) const override {
    return base().check_infusion_transaction(tx, chain, height, config);
  }
  Result<uint64_t> check_vuk_sale_buy(const chain::Transaction& tx, const chain::ChainState& chain,
                                      uint32_t height, const config::Config& config) const override {
    return base().check_vuk_sale_buy(tx, chain, height, config);
  }
  Status check_ons_transaction(const chain::Transaction& tx, const chain::ChainState& chain,
                               uint32_t height, const config::Config& config) const override {
    return base().check_ons_transaction(tx, chain, height, config);
  }
  Status check_library_transaction(const chain::Transaction& tx, const chain::ChainState& chain,
                                   const chain::UtxoSet& utxos, uint32_t height,
                                   const config::Config& config) const override {
    return base().check_library_transaction(tx, chain, utxos, height, config);
  }
  Status check_governance_transaction(const chain::Transaction& tx, const chain::ChainState& chain,
                                      const chain::UtxoSet& utxos, uint32_t height,
                                      const config::Config& config) const override {
    return base().check_governance_transaction(tx, chain, utxos, height, config);
  }

 private:
  static const protocols::TransactionProtocolRules& base() {
    return protocols::default_transaction_protocol_rules();
  }
  // Held as a shared pointer to const, so each caller gets the same registry without a copy and
  // cannot change it.
  std::shared_ptr<const protocols::PoolRegistry> registry_;
};

// Builds a share for the given pool with a null outpoint and no outputs. The nonce is part of the
// script, so two shares of one miner differ and have different ids. The miner may be any text
// here, as the scores are expected to repeat it unchanged.
chain::Transaction share_of(const chain::Hash32& pool, const std::string& miner, uint64_t nonce) {
  chain::Transaction tx;
  tx.version = chain::kPoolShareTxVersion;
  const std::string script = "POOLSHARE1|" + chain::hash32_to_hex(pool) + "|" + miner + "|1|" +
                             std::string(64, 'd') + "|" + std::to_string(nonce) + "|02|30";
  tx.inputs.push_back(chain::TxIn{chain::OutPoint::null(), chain::Bytes(script.begin(), script.end()), 0});
  return tx;
}

TEST(PoolViewsTest, PoolsByCreationThenIdAndScoresByShareCountThenAddress) {
  config::Config config = explorer_test_config();
  // Three blocks are enough to place one share just outside the window and keep the chain short.
  config.pools.share_window_blocks = 3;
  chain::Hash32 old_pool{}, low_id{}, high_id{};
  old_pool.fill(0xee);
  low_id.fill(0x11);
  high_id.fill(0x99);
  protocols::PoolRegistry registry;
  // Two pools share height 7 and are entered with the higher id first, so the listing can only be
  // right if equal heights are ordered by id. These heights come from the registry alone; the
  // chain built below ends at 6.
  registry.pools[high_id] = protocols::PoolEntry{.pool_id = high_id, .manager_address = "m", .capacity_slots = 10, .commission_bps = 250, .created_height = 7};
  registry.pools[low_id] = protocols::PoolEntry{.pool_id = low_id, .manager_address = "m", .capacity_slots = 10, .commission_bps = 5, .created_height = 7};
  registry.pools[old_pool] = protocols::PoolEntry{.pool_id = old_pool, .manager_address = "m", .capacity_slots = 10, .commission_bps = 0, .created_height = 3};
  // Declared before the chain is built and viewed, and alive until the test ends, so the fixed
  // registry is in force for all that follows.
  ScopedEnvironment scope([&](Environment& env) {
    env.transaction_rules = std::make_shared<const FixedPools>(registry);
  });

  test::ChainBuilder builder(config);
  // The chain grows to heights 1 and 2 here. The share below the window lands in block 3, the
  // counted ones in block 4, and two empty blocks bring the tip to 6.
  ASSERT_TRUE(builder.mine_empty_blocks(2, test::fixed_key(1)).ok());
  // Below the window of the three blocks under the next one (heights 4 to 6): must not count.
  builder.add_transaction(share_of(low_id, "zed", 1));
  ASSERT_TRUE(builder.mine_block().ok());
  // Carol appears twice, and bob comes before alice, so a tie broken by arrival instead of by
  // address would give a different order from the one expected.
  for (const auto& [miner, nonce] : std::vector<std::pair<std::string, uint64_t>>{
           {"carol", 2}, {"bob", 3}, {"alice", 4}, {"carol", 5}})
    builder.add_transaction(share_of(low_id, miner, nonce));
  // A share for another pool in the same block: dave must not turn up in the scores of low_id.
  builder.add_transaction(share_of(high_id, "dave", 6));
  ASSERT_TRUE(builder.mine_block().ok());
  ASSERT_TRUE(builder.mine_empty_blocks(2, test::fixed_key(1)).ok());
  const chain::ChainState chain = test::in_memory_chain(builder);
  const explorer::ExplorerChainView view = view_of(config, chain);

  auto pools = explorer::explorer_pools(config, view, explorer::ExplorerPage{});
  ASSERT_TRUE(pools.ok());
  EXPECT_EQ((*pools)["total"], 3);
  std::vector<std::string> ids;
  for (const json& row : (*pools)["pools"]) ids.push_back(row["pool_id"]);
  // The pool from height 3 comes first in spite of its high id, then the two from height 7 by id.
  EXPECT_EQ(ids, (std::vector<std::string>{hex_of(old_pool), hex_of(low_id), hex_of(high_id)}));
  // The third pool has 250 basis points, which is 2.50 percent; the text keeps two decimals even
  // when the last is zero.
  EXPECT_EQ((*pools)["pools"][2]["commission_percent"], "2.50");
  // Limit 1 and offset 1 pick the second pool of the same order, so paging is applied after
  // sorting.
  auto paged = explorer::explorer_pools(config, view, explorer::ExplorerPage{1, 1});
  ASSERT_TRUE(paged.ok());
  ASSERT_EQ((*paged)["pools"].size(), 1u);
  EXPECT_EQ((*paged)["pools"][0]["pool_id"], hex_of(low_id));

  // The id is given in upper case and must find the same pool, as ids are parsed to bytes and not
  // matched as text.
  auto pool = explorer::explorer_pool(config, view, upper(hex_of(low_id)));
  ASSERT_TRUE(pool.ok()) << pool.error().full_text();
  // Carol leads with 2 shares; alice and bob have 1 each and follow by address. Zed is missing
  // because block 3 lies below the window of 4 to 6.
  EXPECT_EQ((*pool)["scores"], json::parse(R"([{"address":"carol","shares":2},
      {"address":"alice","shares":1},{"address":"bob","shares":1}])"));
  EXPECT_EQ((*pool)["pplns_window_blocks"], 3);
}

}  // namespace
}  // namespace orv::explorer_test
