/*
 * Runs the desktop's VUK workers (sale listings, purchase, conversion, infusion and melt) against
 * a node directory written to disk. The fixture patches a shipped config file, mines a chain in
 * memory, then saves chain and wallet where the workers find them through `source_`. The tests
 * call the worker functions directly and compare texts exactly. A successful send is checked by
 * reading the saved mempool and outbox back. Tests that need another holder, network or height
 * call `make_node` again, which replaces the fixture's config, builder and paths, so later calls
 * see just the newest node.
 */
#include "desktop/screens/vuk_workers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "config/config.h"
#include "desktop/data/node_config.h"
#include "desktop/wallet/send_worker.h"
#include "desktop_fixture.h"
#include "mining/protocol_template_rules.h"
#include "protocols/protocol_rules_provider.h"
#include "protocols/vuk/vuk_amounts.h"
#include "records/address.h"
#include "records/hashing.h"
#include "storage/commit.h"
#include "storage/data_dir.h"
#include "storage/load_chain.h"
#include "support/chain_builder.h"
#include "support/one_key_wallet.h"
#include "util/environment.h"
#include "wallet/wallet_file.h"

namespace orv::desktop {
namespace {

using testing::TempProfile;

// The first block at which infusion and melt are accepted on the main network. A chain of
// `kBootstrapHeight - 2` blocks above genesis has 16776 as its next block and is refused; one
// block more and the next is 16777.
constexpr size_t kBootstrapHeight = 16777;

// An empty list of lines marks a preview case that must succeed but is not compared line by line.
// Real previews are never empty, so the two cannot be confused.
Result<std::vector<std::string>> Ok() { return std::vector<std::string>{}; }

// `key = value` in `[section]` of a TOML text, replaced or added.
std::string set_key(std::string toml, const std::string& section, const std::string& key, const std::string& value) {
  // The brackets and both newlines are part of the search, so `vuk` finds `[vuk]` and not
  // `[vuk_swap]`. A section that is not found is appended at the end with its one key.
  const std::string head = "\n[" + section + "]\n";
  const size_t start = toml.find(head);
  if (start == std::string::npos) return toml + head + key + " = " + value + "\n";
  const size_t body = start + head.size();
  // The section ends just before the newline that precedes the next header, so that newline stays
  // in the tail and the header keeps its own line. The last section runs to the end of the text.
  size_t end = toml.find("\n[", body);
  if (end == std::string::npos) end = toml.size();
  std::string part = toml.substr(body, end - body);
  // The key must start at a line start, so `enabled` does not match inside `allow_enabled`. It
  // goes into the pattern unescaped, and after `$1` in the replacement, so keys should be plain
  // names that do not begin with a digit. `$1` puts back the newline that the match consumed.
  const std::regex line("(^|\n)" + key + " = [^\n]*");
  part = std::regex_search(part, line) ? std::regex_replace(part, line, "$1" + key + " = " + value)
                                       : key + " = " + value + "\n" + part;
  return toml.substr(0, body) + part + toml.substr(end);
}

// Reads a config from the source tree through the compile-time `ORV_SOURCE_DIR`, so the tests do
// not depend on the working directory.
std::string source_config(const std::string& name) {
  std::ifstream in(std::string(ORV_SOURCE_DIR) + "/config/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A node directory of `network` with 105 blocks paid to key 1, whose wallet holds that key, the
// second asset and its sale live from block 1 and the VUK supply held by `holder`.
class VukWorkerTest : public ::testing::Test {
 protected:
  // Key 2 holds the VUK supply while the wallet has key 1, so by default the wallet owns mined ORV
  // but not the supply. With 105 blocks above genesis the next block is 106, a number the refusal
  // texts repeat.
  void SetUp() override { make_node("regtest.toml", test::fixed_key(2), 105); }

  // Can be called again within a test. Its assertions return from this function only, so a failure
  // here is recorded but does not by itself stop the test body that called it.
  void make_node(const std::string& file, const test::TestKey& holder, size_t blocks) {
    // The protocol rules are in place before the config is loaded and the chain is mined. The
    // checkpoint stays out for now, because its hash does not exist until the blocks do.
    install_environment("");
    std::string toml = source_config(file);
    // The counter gives every call its own directory, so a second node in the same test starts
    // without the first one's chain, mempool, outbox or wallet.
    toml = set_key(toml, "node", "data_dir", "\"" + (profile_.root() / ("node-" + std::to_string(++nodes_))).string() + "\"");
    toml = set_key(toml, "p2p", "enabled", "false");
    toml = set_key(toml, "features", "vuk_native_coin_enabled", "true");
    toml = set_key(toml, "vuk", "enabled", "true");
    toml = set_key(toml, "vuk", "activation_height", "1");
    toml = set_key(toml, "vuk", "conversion_activation_height", "1");
    toml = set_key(toml, "vuk", "allow_fee_in_vuk", "true");
    toml = set_key(toml, "vuk_swap", "enabled", "true");
    toml = set_key(toml, "vuk_swap", "activation_height", "1");
    toml = set_key(toml, "consensus", "pow_bits", "\"0x207fffff\"");
    toml = set_key(toml, "consensus", "genesis_bits", "\"0x207fffff\"");
    source_.config_path = (profile_.root() / file).string();
    // Must come before the protocol address is written below, since `address_of` builds the
    // address with this prefix.
    prefix_ = file == "mainnet.toml" ? "orv" : "rorv";
    toml = set_key(toml, "vuk", "protocol_address", "\"" + address_of(holder) + "\"");
    TempProfile::write(source_.config_path, toml);
    auto config = load_gui_node_config(source_.config_path);
    ASSERT_TRUE(config.ok()) << config.error().full_text();
    config_ = *config;
    builder_.emplace(config_);
    builder_->pay_coinbase_to(test::fixed_key(1));
    const Status mined = builder_->mine_empty_blocks(blocks, test::fixed_key(1));
    ASSERT_TRUE(mined.ok()) << mined.error().full_text();
    // The main network's fork-safety checkpoint names this chain's own block 10367 here.
    if (prefix_ == "orv") {
      // Needs a chain longer than 10367 blocks, which both main network lengths used here (16775
      // and 16776) are. The environment is then installed a second time, now with the hash, before
      // the chain is saved and any worker loads it.
      const std::string ours = chain::hash32_to_hex(chain::block_header_hash(builder_->blocks().at(10367).header));
      install_environment(ours);
    }
    ASSERT_TRUE(storage::save_chain(config_, test::in_memory_chain(*builder_)).ok());
    ASSERT_TRUE(wallet::save_wallet_file(config_, test::one_key_wallet(config_, test::fixed_key(1))).ok());
  }

  // Replaces the current override. An empty `checkpoint` leaves the environment's default hash
  // untouched.
  void install_environment(const std::string& checkpoint) {
    env_.reset();
    env_.emplace([this, checkpoint](Environment& e) {
      e.protocol_rules = protocols::protocol_rules_provider();
      e.transaction_rules = protocols::protocol_transaction_rules_provider();
      e.template_protocols = mining::protocol_template_rules();
      e.wallet_seal_key_path = profile_.root() / "seal" / "wallet-seal.key";
      if (!checkpoint.empty()) e.fork_safety_checkpoint_hash = checkpoint;
    });
  }

  std::string address_of(const test::TestKey& key) const {
    return chain::address_to_string(chain::Address{prefix_, key.key_hash});
  }

  // The saved chain's mempool holds it, and the outbox has its record under `origin`.
  void expect_sent(const std::string& txid, std::string_view origin) {
    // Read from disk rather than from `builder_`, since the worker changes the saved chain and the
    // builder knows nothing of it.
    auto chain = storage::load_chain(config_);
    ASSERT_TRUE(chain.ok()) << chain.error().full_text();
    bool in_mempool = false;
    // The local `chain` does not hide the namespace here: before `::` the compiler looks only for
    // namespaces, types and templates.
    for (const chain::Transaction& tx : *chain->mempool) in_mempool |= chain::hash32_to_hex(chain::compute_txid(tx)) == txid;
    EXPECT_TRUE(in_mempool) << txid;
    // An unreadable outbox becomes an empty text, in which the txid cannot be found, so the check
    // below fails instead of passing unnoticed.
    const std::string outbox = TempProfile::read(storage::data_dir_paths(config_.node.data_dir).pending_txs_json).value_or("");
    const size_t at = outbox.find(txid);
    ASSERT_NE(at, std::string::npos);
    // The quotes make the origin match a whole JSON string and not a part of a longer one.
    EXPECT_NE(outbox.find("\"" + std::string(origin) + "\""), std::string::npos) << outbox;
  }

  // Overwrites the node's wallet with one that has the right network but no keys, to reach the
  // workers' refusal of a keyless wallet.
  void empty_wallet() {
    wallet::WalletFile empty;
    empty.network = config_.network.name;
    ASSERT_TRUE(wallet::save_wallet_file(config_, empty).ok());
  }

  // Members are destroyed in reverse order, so the environment, whose seal key path lies in the
  // profile, goes before the profile does. Keep `profile_` first.
  TempProfile profile_;
  std::optional<ScopedEnvironment> env_;
  NodeConfigSource source_;
  config::Config config_;
  std::optional<test::ChainBuilder> builder_;
  std::string prefix_ = "rorv";
  int nodes_ = 0;
};

TEST_F(VukWorkerTest, ListingsAreTheSalesBatchesLessWhatIsSoldOrWaitingInTheMempool) {
  auto loaded = load_vuk_sale_listings(source_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().full_text();
  EXPECT_EQ(loaded->total_text, "85,000,000");
  // Points into `loaded`, so after the reload further down the same name reads the new rows.
  const std::vector<VukSaleListingRow>* rows = &loaded->rows;
  // 85 listings of 1,000,000 VUK make up the total of 85,000,000, and their ids run from 0 to 84.
  ASSERT_EQ(rows->size(), 85u);
  EXPECT_EQ(rows->front(), (VukSaleListingRow{0, 1'000'000 * protocols::kVukUnitsPerVuk, "0.01", "1000000", "0",
                                               "1000000"}));
  EXPECT_EQ(rows->back().listing_id, 84u);
  EXPECT_EQ(rows->back().price_text, "0.094");  // 0.01 + 84 steps of 0.001

  // The spaces around the amount are deliberate: the worker must accept them.
  auto bought = run_buy_vuk_listing({source_, "0", " 100 ", "0.00001"});
  ASSERT_TRUE(bought.ok()) << bought.error().full_text();
  EXPECT_EQ(bought->local_mempool, 1u);
  EXPECT_TRUE(bought->delivery_warning.empty());
  expect_sent(bought->txid, kBuyVukOrigin);
  // The waiting purchase already lowers its listing.
  loaded = load_vuk_sale_listings(source_);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(rows->front().sold_text, "100");
  // 1,000,000 less the 100 just bought. The next listing must stay untouched.
  EXPECT_EQ(rows->front().remaining_text, "999900");
  EXPECT_EQ(rows->at(1).sold_text, "0");

  // Through the thread body and its channel.
  auto [tx, rx] = make_channel<WorkerOutcome<SaleListings>>();
  // Called on the test's own thread, so it has finished and its answer is waiting when `try_recv`
  // polls once. A failure outcome would make `std::get` throw.
  run_vuk_sale_listing_worker(std::move(tx), source_);
  std::optional<WorkerOutcome<SaleListings>> answer;
  ASSERT_EQ(rx.try_recv(answer), PollState::kValue);
  EXPECT_EQ(std::get<SaleListings>(*answer).rows, *rows);

  // The window names the sale's total as configured, not the default's.
  config::Config odd = config_;
  odd.vuk_swap.sale_total_units = "2500000000000000000000000";  // 2,500,000 VUK
  EXPECT_EQ(*sale_total_text(odd), "2,500,000");
  // One VUK is 10^18 units, so 1.5 × 10^18 units must show a fraction, where whole totals show
  // none.
  odd.vuk_swap.sale_total_units = "1500000000000000000";
  EXPECT_EQ(*sale_total_text(odd), "1.5");
}

// Each request in the table breaks one rule: more than 50,000 VUK, a fraction, zero, and id 85,
// one past the last listing.
TEST_F(VukWorkerTest, PurchaseRefusalsKeepTheirTextsAndLeaveNothingBehind) {
  struct Case {
    VukSaleBuyRequest request;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {{source_, "0", "60000", "0.00001"}, "HF106 safety policy: split VUK buys into <= 50,000 VUK per transaction"},
           {{source_, "0", "1.5", "0.00001"}, "VUK public sale uses whole VUK units only"},
           {{source_, "0", "0", "0.00001"}, "VUK sale amount must be non-zero"},
           {{source_, "85", "1", "0.00001"}, "invalid VUK sale listing id"},
       }) {
    auto failed = run_buy_vuk_listing(c.request);
    ASSERT_FALSE(failed.ok()) << c.request.amount;
    EXPECT_EQ(failed.error().full_text(), c.error);
  }
  // The parsers speak in order: listing, amount, fee.
  auto listing = run_buy_vuk_listing({source_, "x", "y", "z"});
  // One more leading field is valid than in the request before, so the error moves on to the next
  // parser.
  auto amount = run_buy_vuk_listing({source_, "0", "y", "z"});
  auto fee = run_buy_vuk_listing({source_, "0", "1", "z"});
  ASSERT_FALSE(listing.ok() || amount.ok() || fee.ok());
  // Expected texts come from the parsers themselves, so rewording a parser's error does not break
  // this test; only the order is fixed.
  EXPECT_EQ(listing.error().full_text(), parse_u32("x").error().full_text());
  EXPECT_EQ(amount.error().full_text(), protocols::parse_vuk_amount("y").error().full_text());
  EXPECT_EQ(fee.error().full_text(), chain::parse_amount("z").error().full_text());
  // Checked before the wallet is emptied: none of the refused purchases may have reached the saved
  // mempool.
  EXPECT_EQ(storage::load_chain(config_)->mempool->size(), 0u);

  empty_wallet();
  auto keyless = run_buy_vuk_listing({source_, "0", "100", "0.00001"});
  ASSERT_FALSE(keyless.ok());
  EXPECT_EQ(keyless.error().full_text(), "wallet has no local private key");
  auto missing = load_vuk_sale_listings({(profile_.root() / "missing.toml").string(), ""});
  EXPECT_FALSE(missing.ok());
}

// The fee asset picks the fee's parser: a bad fee `y` gives the VUK parser's error for `VUK` and
// the ORV parser's for `ORV`, even though the amount `x` is bad too. With a valid fee the amount's
// error appears.
TEST_F(VukWorkerTest, ConversionFeesAreParsedBeforeTheAmountAndTheBuilderJudges) {
  // The wallet's own key holds the supply here, so that it has VUK to convert.
  make_node("regtest.toml", test::fixed_key(1), 105);
  const std::string matrix = "efE3abcdEFGH1234efE3abcdEFGH1234efE3abcdEFGH1234";
  struct Case {
    ConversionRequest request;
    std::string error;  // empty: sent
  };
  for (const Case& c : std::vector<Case>{
           {{source_, matrix, "x", "y", "VUK"}, protocols::parse_vuk_amount("y").error().full_text()},
           {{source_, matrix, "x", "y", "ORV"}, chain::parse_amount("y").error().full_text()},
           {{source_, matrix, "x", "0.001", "VUK"}, protocols::parse_vuk_amount("x").error().full_text()},
           {{source_, matrix, "1.5", "0.001", "VUK"},
            "VUK Token conversion requires whole VUK because VUK Token has no decimals"},
           {{source_, "not-a-matrix-address-at-all!", "1", "0.001", "VUK"},
            "Matrixchain address may contain only latin letters and digits"},
           {{source_, matrix, "1", "0.001", "ENJ"}, "VUK conversion fee asset must be ORV or VUK"},
           {{source_, matrix, "1", "0.001", "VUK"}, ""},
           {{source_, matrix, "2", "0.00001", "ORV"}, ""},
       }) {
    auto sent = run_vuk_conversion(c.request);
    // Cases run in order on one node, so the second conversion is built while the first still
    // waits in the mempool. That is why two transactions are expected at the end.
    if (c.error.empty()) {
      ASSERT_TRUE(sent.ok()) << sent.error().full_text();
      expect_sent(sent->txid, kGuiTransactionOrigin);
    } else {
      ASSERT_FALSE(sent.ok()) << c.request.amount;
      EXPECT_EQ(sent.error().full_text(), c.error);
    }
  }
  EXPECT_EQ(storage::load_chain(config_)->mempool->size(), 2u);
}

TEST_F(VukWorkerTest, InfusionIsRefusedOffTheMainNetwork) {
  InfusionPreviewRequest preview{source_, "1", "0.00001", "0", "k", true};
  InfusionPreview answer = compute_infusion_preview(preview);
  // The key comes back even with a failure, so an answer can be matched to its request.
  EXPECT_EQ(answer.request_key, "k");
  ASSERT_TRUE(std::holds_alternative<WorkerFailure>(answer.lines));
  EXPECT_EQ(std::get<WorkerFailure>(answer.lines).text,
            "ORV/VUK infusion activates at block #4294967295; local next block would be #106");
  // An empty chain's next block is block 1.
  auto none = infusion_preview_lines(config_, chain::ChainState{}, preview);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().full_text(), "ORV/VUK infusion activates at block #4294967295; local next block would be #1");

  // Amounts and fees are well formed here, so the height alone causes the refusal. Unlike the
  // preview, the worker's text does not name the next block.
  for (bool melt : {false, true}) {
    auto refused = run_infuse_melt({source_, melt ? "1" : "0.0021", "0.00001", "", melt});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().full_text(), "ORV/VUK infusion activates at block #4294967295");
  }
  empty_wallet();
  // Amount and fee are both unreadable and the height is still too low, yet the wallet's error is
  // the one returned: the key is checked first.
  auto keyless = run_infuse_melt({source_, "x", "y", "", true});
  ASSERT_FALSE(keyless.ok());
  EXPECT_EQ(keyless.error().full_text(), "wallet has no local private key");
}

// The main network's own heights: the preview refuses below the bootstrap block, and from it
// on reads the vault the bootstrap opens (2 VUK per ORV over the full supply).
TEST_F(VukWorkerTest, PreviewAtTheMainNetworksHeights) {
  // Blocks 1 to 16775 above genesis: the next block is 16776.
  make_node("mainnet.toml", test::fixed_key(2), kBootstrapHeight - 2);
  // Captures by reference and rebuilds the chain state on each call, so the same lambda sees the
  // block mined below and moves from next block 16776 to 16777.
  const auto lines_at = [&](bool melt, std::string amount, std::string min) {
    return infusion_preview_lines(config_, test::in_memory_chain(*builder_),
                                  {source_, std::move(amount), "0.00001", std::move(min), "", melt});
  };
  auto refused = lines_at(false, "0.0021", "");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().full_text(),
            "ORV/VUK infusion activates at block #16777; local next block would be #16776");
  ASSERT_TRUE(builder_->mine_empty_blocks(1, test::fixed_key(1)).ok());
  // The six lines that open infusion and melt previews alike. Case tails follow them, so the first
  // tail line has index 6.
  const std::vector<std::string> common = {
      "Activation: #16777 | local next spend height: #16777", "Active VUK inside ORV: 42000000 VUK",
      "Lifetime infused VUK: 42000000 VUK", "True max ORV supply: 21000000 ORV",
      "Current per-ORV backing: 2 VUK/ORV", "Extra ORV miner fee: 0.00001 ORV"};
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> all = common;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  struct Case {
    bool melt;
    std::string amount, min;
    Result<std::vector<std::string>> lines;
  };
  // The exact step is one VUK unit for each ORV atom: 21,000,000 ORV × 10^8 atoms = 2.1 × 10^15
  // units = 0.0021 VUK. One step adds 10^8 units, or 0.0000000001 VUK, per ORV. For a melt, a
  // minimum of `0` or nothing becomes the full payout of 2 VUK, a lower one is kept, and a higher
  // one is refused.
  for (const Case& c : std::vector<Case>{
           {false, "0.0021", "",
            with({"Minimum/current exact infusion step: 0.0021 VUK", "Infuse amount: 0.0021 VUK",
                  "Per-ORV increase after confirmation: +0.0000000001 VUK/ORV",
                  "Projected per-ORV backing: 2.0000000001 VUK/ORV",
                  "Native VUK Coin is debited from the signing ORV address and credited into the ORV/VUK infusion "
                  "vault."})},
           {false, "0.003", "",
            Error("amount must be a multiple of 0.0021 VUK so every current ORV atom receives an exact increment")},
           {false, "0", "", Error("VUK infusion amount must be non-zero")},
           {true, "1", "0",
            with({"Melt amount: 1 ORV", "Expected native VUK payout: 2 VUK",
                  "Minimum VUK guard used by transaction: 2 VUK", "Projected true max ORV supply: 20999999 ORV",
                  "Projected active VUK inside ORV: 41999998 VUK",
                  "The melted ORV is removed from true max ORV supply; native VUK Coin is credited to the same ORV "
                  "address after confirmation."})},
           {true, "1", "", with({"Melt amount: 1 ORV", "Expected native VUK payout: 2 VUK",
                                 "Minimum VUK guard used by transaction: 2 VUK",
                                 "Projected true max ORV supply: 20999999 ORV",
                                 "Projected active VUK inside ORV: 41999998 VUK",
                                 "The melted ORV is removed from true max ORV supply; native VUK Coin is credited to "
                                 "the same ORV address after confirmation."})},
           {true, "1", "1.5", Ok()},
           {true, "1", "3", Error("current payout 2 VUK is below the minimum guard 3 VUK")},
           {true, "0", "", Error("ORV melt amount must be non-zero")},
       }) {
    auto got = lines_at(c.melt, c.amount, c.min);
    if (!c.lines.ok()) {
      ASSERT_FALSE(got.ok()) << c.amount;
      EXPECT_EQ(got.error().full_text(), c.lines.error().full_text());
    } else if (c.lines->empty()) {
      ASSERT_TRUE(got.ok()) << got.error().full_text();
      // Index 8 is the third line of the melt tail, after the amount and the expected payout.
      EXPECT_EQ(got->at(8), "Minimum VUK guard used by transaction: 1.5 VUK");
    } else {
      ASSERT_TRUE(got.ok()) << got.error().full_text();
      EXPECT_EQ(*got, *c.lines) << c.amount;
    }
  }
  // The fee is read before any line: without one there is no preview.
  auto feeless = infusion_preview_lines(config_, test::in_memory_chain(*builder_), {source_, "1", "", "", "", true});
  EXPECT_FALSE(feeless.ok());
}

// The worker's road at those heights: refused while the next block is 16776, then a melt
// guarded by the backing its block will have, and an infusion of one exact step.
TEST_F(VukWorkerTest, InfuseAndMeltAtTheMainNetworksHeights) {
  make_node("mainnet.toml", test::fixed_key(1), kBootstrapHeight - 2);
  auto refused = run_infuse_melt({source_, "0.001", "0.00001", "", true});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().full_text(), "ORV/VUK infusion activates at block #16777");

  // One block more than before, so the transaction would go into block 16777, while the saved tip
  // is still at 16776 and has no vault yet.
  make_node("mainnet.toml", test::fixed_key(1), kBootstrapHeight - 1);
  auto melt = run_infuse_melt({source_, "0.001", "0.00001", "", true});
  ASSERT_TRUE(melt.ok()) << melt.error().full_text();
  expect_sent(melt->txid, kMeltOrigin);
  // Its minimum is the payout at the bootstrap's 2 VUK per ORV, not the tip's empty vault.
  auto chain = storage::load_chain(config_);
  ASSERT_TRUE(chain.ok());
  std::string marker;
  // The melt is the only transaction of this fresh node. If no output carries the marker, `marker`
  // stays empty and the check below fails.
  for (const chain::TxOut& out : chain->mempool->front().outputs) {
    const std::string text(out.script_pubkey.begin(), out.script_pubkey.end());
    if (text.starts_with("RIDIZA1|")) marker = text;
  }
  // The last two fields are the melted atoms and the minimum payout in units: 0.001 ORV is 100000
  // atoms, and at 2 VUK per ORV it pays 0.002 VUK, or 2 × 10^15 units.
  EXPECT_TRUE(marker.ends_with("|100000|2000000000000000")) << marker;

  // A fresh node, so the waiting melt cannot affect the infusion. Key 1 holds the VUK supply here
  // and can therefore pay for it.
  make_node("mainnet.toml", test::fixed_key(1), kBootstrapHeight - 1);
  auto uneven = run_infuse_melt({source_, "0.003", "0.00001", "", false});
  ASSERT_FALSE(uneven.ok());
  EXPECT_TRUE(uneven.error().full_text().starts_with("VUK->ORV infusion amount must be a multiple of"))
      << uneven.error().full_text();
  // The refused amount before it left nothing that stops this one: exactly one step of 0.0021 VUK
  // goes through on the same node.
  auto infused = run_infuse_melt({source_, "0.0021", "0.00001", "", false});
  ASSERT_TRUE(infused.ok()) << infused.error().full_text();
  expect_sent(infused->txid, kInfuseOrigin);
}

}  // namespace
}  // namespace orv::desktop
