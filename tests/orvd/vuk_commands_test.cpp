/*
 * Runs the VUK wallet commands against a real data directory and checks their printed report,
 * their error text and what they leave on disk. The fixture builds a chain in memory with
 * builder_, saves it with a one-key wallet, and hands each command the adjusted config_. The
 * commands load and save that directory themselves, so the helpers read the chain and the outbox
 * back from disk instead of asking builder_. Mining goes the other way: the saved mempool is fed
 * to builder_, and its new chain is written over the saved one. Exact texts are compared
 * throughout, so a reworded report or error fails here.
 */
#include "orvd/vuk_commands.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "config/load_config.h"
#include "orvd/command_config_fixture.h"
#include "orvd/dispatch.h"
#include "orvd/tx_commands.h"
#include "p2p/delivery/delivery_outbox.h"
#include "protocols/vuk/vuk_amounts.h"
#include "records/address.h"
#include "records/hashing.h"
#include "storage/commit.h"
#include "storage/data_dir_fixture.h"
#include "storage/load_chain.h"
#include "support/chain_builder.h"
#include "util/environment.h"
#include "util/process_mode.h"
#include "util/text.h"
#include "util/warning.h"
#include "wallet/outbox.h"
#include "wallet/wallet_file.h"

namespace orv::orvd {
namespace {

using storage::testing::TempDir;

// Passed to convert-vuk-token as the target address; the test expects it unchanged in the
// transaction's marker.
constexpr const char* kMatrix = "efr8CqDwSRbq3TyeVnRBrdGANvC1iSg2ZrXAxRhQiPPHtLa4F";

// What one command run gives back: its result and all it wrote to standard output meanwhile.
struct Outcome {
  Status status;
  std::string out;
};

// A default nlohmann::json object keeps its keys sorted, so the expected lists in the tests are
// alphabetical, not in the order in which a command fills the report.
std::vector<std::string> keys_of(const nlohmann::json& doc) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  return keys;
}

// The shipped regtest with VUK and its sale on from block 1; the wallet's key is the
// protocol address, so it holds the whole supply.
class VukCommandTest : public ::testing::Test {
 protected:
  // The order matters: the environment override comes before the config is loaded, the config is
  // complete before builder_ takes it, and the chain is mined before it is saved. The features are
  // switched on in config_ alone; the file at config_path_ keeps what write_command_config put
  // there.
  void SetUp() override {
    set_cli_process_mode();
    env_.emplace([this](Environment& e) {
      test::use_daemon_protocol_rules(e);
      // Keeps the wallet's seal key inside the temporary directory, away from the configuration of
      // the user running the tests.
      e.wallet_seal_key_path = dir_.path() / "config-home" / "orvex-coin" / "wallet-seal.key";
    });
    config_path_ = test::write_command_config(dir_.path());
    auto config = config::load_config(config_path_);
    ASSERT_TRUE(config.ok()) << config.error().full_text();
    config_ = *config;
    config_.features.vuk_native_coin_enabled = true;
    config_.vuk.enabled = true;
    config_.vuk.activation_height = 1;
    config_.vuk.conversion_activation_height = 1;
    config_.vuk.allow_fee_in_vuk = true;
    // Because the sender is also the protocol address, whatever a command pays to that address
    // comes back to the same balance; the expected figures below depend on it.
    config_.vuk.protocol_address = address_of(owner());
    config_.vuk_swap.enabled = true;
    config_.vuk_swap.activation_height = 1;
    builder_.emplace(config_);
    builder_->pay_coinbase_to(owner());
    // Every coinbase pays the owner, which gives the wallet ORV to spend. The reports below expect
    // this height of 105.
    ASSERT_TRUE(builder_->mine_empty_blocks(105, owner()).ok());
    ASSERT_TRUE(storage::save_chain(config_, test::in_memory_chain(*builder_)).ok());
    ASSERT_TRUE(wallet::save_wallet_file(config_, test::one_key_wallet(config_, owner())).ok());
    // Drops the delivery lines. The sink outlives a single test, so TearDown has to put it back.
    p2p::set_delivery_line_sink_for_tests([](std::string_view) {});
  }
  void TearDown() override {
    p2p::set_delivery_line_sink_for_tests(nullptr);
    env_.reset();
  }

  static const test::TestKey& owner() { return test::fixed_key(1); }
  static const test::TestKey& other() { return test::fixed_key(2); }
  std::string address_of(const test::TestKey& key) const {
    return chain::address_to_string(chain::Address{config_.network.address_prefix, key.key_hash});
  }

  // Captures standard output around exactly one command. The members of a braced list are
  // evaluated left to right, and the capture is ended in the second one, after the command has
  // returned.
  Outcome run(const std::function<Status()>& command) {
    ::testing::internal::CaptureStdout();
    Status status = command();
    return {std::move(status), ::testing::internal::GetCapturedStdout()};
  }
  // Goes through the command table, so args[0] is the command's name and left-out arguments get
  // the table's defaults. Tests that call a run_ function directly bypass that step.
  Outcome dispatch(const std::vector<std::string>& args) {
    return run([&] { return dispatch_command(args, config_, config_path_); });
  }
  // Reads the chain from disk each time, so a test sees what the command saved. A failed load is
  // recorded as a test failure and gives an empty state.
  chain::ChainState saved_chain() {
    auto chain = storage::load_chain(config_);
    EXPECT_TRUE(chain.ok());
    return chain.ok() ? *chain : chain::ChainState{};
  }
  std::vector<std::string> saved_mempool() {
    std::vector<std::string> ids;
    for (const chain::Transaction& tx : *saved_chain().mempool)
      ids.push_back(chain::hash32_to_hex(chain::compute_txid(tx)));
    return ids;
  }
  // The fee in ORV atoms of the newest mempool transaction, worked out by the input check for the
  // next block's height. A fee paid in VUK does not appear here, so such a transaction gives 0.
  uint64_t miner_fee_of_last() {
    const chain::ChainState chain = saved_chain();
    auto fee = chain::verify_transaction_inputs(chain.mempool->back(), *chain.utxos,
                                                chain::chain_next_height(chain), config_);
    EXPECT_TRUE(fee.ok());
    // The largest 64-bit value stands for a failed check, so it cannot be mistaken for a fee of 0.
    return fee.ok() ? *fee : ~uint64_t{0};
  }
  // VUK transactions carry their data as plain text in an output script. A multi-send has a marker
  // per entry, hence the output index.
  std::string marker_of_last(size_t output = 0) {
    const chain::Bytes& script = saved_chain().mempool->back().outputs[output].script_pubkey;
    return std::string(script.begin(), script.end());
  }
  // Finds the outbox record by transaction id. An empty text means that no record matched or that
  // the file did not load, so comparing with a label fails in both cases.
  std::string outbox_label(const std::string& txid) {
    auto file = wallet::load_pending_tx_file(config_);
    EXPECT_TRUE(file.ok());
    if (file.ok())
      for (const wallet::PendingTxRecord& r : file->txs)
        if (chain::hash32_to_hex(r.txid) == txid) return r.label;
    return "";
  }
  // Builds a block from the saved mempool and then replaces the saved chain with the builder's, so
  // that the next command starts from the mined state.
  void mine_the_mempool() {
    for (const chain::Transaction& tx : *saved_chain().mempool) builder_->add_transaction(tx);
    ASSERT_TRUE(builder_->mine_block().ok());
    ASSERT_TRUE(storage::save_chain(config_, test::in_memory_chain(*builder_)).ok());
  }
  // Takes the text after the "vuk: " line's label, six characters counting the line feed before
  // it, so expected values end in a line feed. The vuk_units line does not match because of the
  // colon. If the label is missing, the whole output is returned and shows up in the failure
  // message.
  std::string vuk_of(const std::string& address) {
    Outcome shown = run([&] { return run_vuk_balance(config_, address); });
    EXPECT_TRUE(shown.status.ok()) << shown.status.error().full_text();
    const size_t at = shown.out.find("\nvuk: ");
    return at == std::string::npos ? shown.out : shown.out.substr(at + 6);
  }

  // Declared first and so destroyed last, after the members that point into the directory.
  TempDir dir_;
  std::optional<ScopedEnvironment> env_;
  std::string config_path_;
  config::Config config_;
  std::optional<test::ChainBuilder> builder_;
};

// A transfer with the defaults (a fee of 0.001 VUK): reported, saved, in the outbox, and the
// balances show it before it is mined, and the same once it is.
TEST_F(VukCommandTest, SendVukMovesVukBeforeAndAfterItIsMined) {
  // The spaces around the amount are accepted and do not reach the report, which shows 2.5.
  Outcome sent = dispatch({"send-vuk", address_of(other()), " 2.5 "});
  ASSERT_TRUE(sent.status.ok()) << sent.status.error().full_text();
  const std::vector<std::string> pool = saved_mempool();
  ASSERT_EQ(pool.size(), 1u);
  EXPECT_EQ(sent.out, "txid: " + pool[0] +
                          "\nasset: VUK\namount_vuk: 2.5\nfee_asset: VUK\nlocal_mempooltx: 1\n"
                          "acknowledged_by_peers: 0\nrelayed_to_peers: 0\n");
  EXPECT_EQ(outbox_label(pool[0]), "cli-send-vuk");
  // One VUK is 10^18 units, so 2.5 VUK is 2500000000000000000 and the default fee of 0.001 VUK is
  // 1000000000000000. The last field names the fee's asset.
  EXPECT_EQ(marker_of_last(), "VUK1|transfer|" + address_of(owner()) + "|" + address_of(other()) +
                                  "|2500000000000000000|1000000000000000|VUK");
  EXPECT_EQ(miner_fee_of_last(), 0u);

  // The leading space is echoed, which is why the expected text has two spaces after "address:",
  // while the lookup itself still finds the balance.
  Outcome other_balance = run([&] { return run_vuk_balance(config_, " " + address_of(other())); });
  ASSERT_TRUE(other_balance.status.ok()) << other_balance.status.error().full_text();
  EXPECT_EQ(other_balance.out, "address:  " + address_of(other()) +
                                   "\nvuk_units: 2500000000000000000\nvuk: 2.5 VUK\n");
  // Without an address the command uses the wallet's own. The supply of 105,000,000 less 2.5 sent
  // and 0.001 in fee leaves 104,999,997.499 VUK, although nothing has been mined yet.
  Outcome mine = run([&] { return run_vuk_balance(config_, std::nullopt); });
  ASSERT_TRUE(mine.status.ok()) << mine.status.error().full_text();
  EXPECT_EQ(mine.out, "address: " + address_of(owner()) +
                          "\nvuk_units: 104999997499000000000000000\nvuk: 104999997.499 VUK\n");
  Outcome balance = run([&] { return run_balance(config_); });
  ASSERT_TRUE(balance.status.ok()) << balance.status.error().full_text();
  EXPECT_TRUE(balance.out.ends_with("\nvuk:       104999997.499 VUK\n")) << balance.out;

  // Mined in a block whose coinbase pays the sender: the VUK fee comes back to it.
  mine_the_mempool();
  EXPECT_EQ(vuk_of(address_of(other())), "2.5 VUK\n");
  EXPECT_EQ(vuk_of(address_of(owner())), "104999997.5 VUK\n");
}

// The fee asset picks the fee's parser; the builder then refuses an asset it does not know.
TEST_F(VukCommandTest, SendVukFeeFollowsItsAsset) {
  // The asset's name is taken without regard to case or outer spaces. With "eur", a fee of 0.001
  // gets as far as the builder's refusal, while one with too many decimals fails with the VUK
  // parser's text: names other than ORV are parsed as VUK, and parsing comes before the asset
  // check. ORV has 8 decimals, so 0.0001 is 10,000 atoms and a ninth decimal is refused.
  struct Case {
    std::string fee, asset;
    std::optional<std::string> error;  // nothing: sent
    std::string shown_asset;
    uint64_t miner_fee;
  } cases[] = {
      {"0.0001", " orv ", std::nullopt, "ORV", 10'000},
      {"0.0001", "Orv", std::nullopt, "ORV", 10'000},
      {"0.5", "vuk", std::nullopt, "VUK", 0},
      {"0.001", "eur", "VUK fee asset must be ORV or VUK", "", 0},
      {"0.000000000000000000001", "eur", "invalid VUK fractional amount", "", 0},
      {"0.000000001", "ORV", "invalid fractional amount", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fee + " " + c.asset);
    // The accepted cases pile up in one mempool, so a refusal is checked against the count just
    // before it, not against zero.
    const size_t before = saved_mempool().size();
    Outcome sent = run([&] {
      return run_send_vuk(config_, address_of(other()), "1", c.fee, c.asset);
    });
    if (c.error) {
      ASSERT_FALSE(sent.status.ok());
      EXPECT_EQ(sent.status.error().full_text(), *c.error);
      EXPECT_EQ(sent.out, "");
      EXPECT_EQ(saved_mempool().size(), before);
      continue;
    }
    ASSERT_TRUE(sent.status.ok()) << sent.status.error().full_text();
    EXPECT_NE(sent.out.find("\nfee_asset: " + c.shown_asset + "\n"), std::string::npos);
    EXPECT_TRUE(marker_of_last().ends_with("|" + c.shown_asset));
    // An ORV fee is seen by the input check as atoms; a VUK fee of 0.5 leaves 0 there.
    EXPECT_EQ(miner_fee_of_last(), c.miner_fee);
  }
}

TEST_F(VukCommandTest, VukBalanceRefusals) {
  // Same key hash as another test address but under a different prefix than this network's, so the
  // prefix alone causes the refusal.
  Outcome foreign = run([&] {
    return run_vuk_balance(config_,
                           chain::address_to_string(chain::Address{"orv", other().key_hash}));
  });
  ASSERT_FALSE(foreign.status.ok());
  EXPECT_EQ(foreign.status.error().full_text(), "address prefix mismatch");
  // Replaces the wallet file by one without keys. With no address given and no default key to fall
  // back on, vuk-balance answers with its usage text.
  wallet::WalletFile empty;
  empty.network = config_.network.name;
  ASSERT_TRUE(wallet::save_wallet_file(config_, empty).ok());
  Outcome none = dispatch({"vuk-balance"});
  ASSERT_FALSE(none.status.ok());
  EXPECT_EQ(none.status.error().full_text(), "usage: vuk-balance [address]");
  // And balance prints no VUK line without a default key.
  Outcome balance = run([&] { return run_balance(config_); });
  ASSERT_TRUE(balance.status.ok());
  EXPECT_EQ(balance.out.find("vuk:"), std::string::npos);
}

// A buy with a listing id written with "+", shown as sold by the listing before it is mined.
TEST_F(VukCommandTest, BuyVukAndTheSaleList) {
  // The sign is accepted by the number parser, and the report gives the id back as the plain
  // number 1.
  Outcome bought = dispatch({"buy-vuk", "+1", "3"});
  ASSERT_TRUE(bought.status.ok()) << bought.status.error().full_text();
  const nlohmann::json report = nlohmann::json::parse(bought.out);
  EXPECT_EQ(keys_of(report), (std::vector<std::string>{"acknowledged_by_peers", "amount_vuk",
                                                       "listing_id", "local_mempooltx",
                                                       "relayed_to_peers", "txid"}));
  EXPECT_EQ(report["amount_vuk"], "3");
  EXPECT_EQ(report["listing_id"], 1);
  ASSERT_EQ(saved_mempool(), std::vector<std::string>{report["txid"]});
  EXPECT_EQ(outbox_label(report["txid"]), "cli-buy-vuk");
  // 3 VUK at 1,100,000 atoms, a fee half of 1,650 atoms each way, and the default fee.
  EXPECT_EQ(miner_fee_of_last(), 1'650u + 1'000u);

  Outcome listed = dispatch({"vuk-sale-list"});
  ASSERT_TRUE(listed.status.ok()) << listed.status.error().full_text();
  const nlohmann::json list = nlohmann::json::parse(listed.out);
  EXPECT_EQ(keys_of(list), (std::vector<std::string>{"active", "height", "listings"}));
  EXPECT_EQ(list["active"], true);
  // The height is still that of the saved chain, yet listing 1 below already counts the 3 VUK
  // waiting in the mempool.
  EXPECT_EQ(list["height"], 105);
  // This count follows from the configured sale total and batch size; the uneven sale below
  // overrides both and gets another one.
  ASSERT_EQ(list["listings"].size(), 85u);
  EXPECT_EQ(list["listings"][1], (nlohmann::json{{"listing_id", 1},
                                                 {"price_orv_per_vuk", "0.011"},
                                                 {"remaining_vuk", "999997"},
                                                 {"sold_vuk", "3"},
                                                 {"total_vuk", "1000000"}}));
  // A neighbouring listing stays untouched, so the purchase was booked under the id that was asked
  // for.
  EXPECT_EQ(list["listings"][0]["sold_vuk"], "0");

  // The first two rows fail while the id is read, before the amount matters. The last is one VUK
  // over the limit of 50,000 per transaction.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"buy-vuk", "-1", "3"}, "invalid digit found in string"},
      {{"buy-vuk", "", "3"}, "cannot parse integer from empty string"},
      {{"buy-vuk", "0", "0.5"}, "VUK public sale uses whole VUK units only"},
      {{"buy-vuk", "0", "50001"},
       "HF106 safety policy: split VUK buys into <= 50,000 VUK per transaction"},
  };
  for (const Case& c : cases) {
    Outcome refused = dispatch(c.args);
    ASSERT_FALSE(refused.status.ok()) << c.error;
    EXPECT_EQ(refused.status.error().full_text(), c.error);
  }
}

// The listing overview of a sale whose total does not divide into batches.
TEST_F(VukCommandTest, SaleListOfAnUnevenSale) {
  // Amounts in base units: 10 units in batches of 3 give listings of 3, 3, 3 and 1, so the count
  // is rounded up and the last listing holds the remainder. One unit prints as 18 decimals.
  config_.vuk_swap.sale_total_units = "10";
  config_.vuk_swap.sale_batch_units = "3";
  // Above the saved height of 105, so the sale is reported as inactive, while its listings are
  // still worked out.
  config_.vuk_swap.activation_height = 200;
  Outcome listed = dispatch({"vuk-sale-list"});
  ASSERT_TRUE(listed.status.ok()) << listed.status.error().full_text();
  const nlohmann::json list = nlohmann::json::parse(listed.out);
  EXPECT_EQ(list["active"], false);
  ASSERT_EQ(list["listings"].size(), 4u);
  EXPECT_EQ(list["listings"][3]["total_vuk"], "0.000000000000000001");
  EXPECT_EQ(list["listings"][2]["total_vuk"], "0.000000000000000003");
  // Listing 1 costs 0.011 in the test above and listing 3 costs 0.013 here, with a far smaller
  // batch: the price goes by the id, not by the batch size.
  EXPECT_EQ(list["listings"][3]["price_orv_per_vuk"], "0.013");
  // The number of listings comes from dividing by the batch size, so zero has to end in an error
  // before that division.
  config_.vuk_swap.sale_batch_units = "0";
  Outcome zero = dispatch({"vuk-sale-list"});
  ASSERT_FALSE(zero.status.ok());
  EXPECT_EQ(zero.status.error().full_text(), "VUK sale batch size is zero");
}

TEST_F(VukCommandTest, SendMultiReadsItsEntries) {
  const std::string a = address_of(other());
  const std::string b = address_of(test::fixed_key(3));
  // Entries are split at commas and at the colon, spaces around each part are dropped, and blank
  // pieces are skipped. This text therefore holds two entries in spite of its four commas.
  Outcome sent = dispatch({"send-multi", " vuk ", "  " + a + " : 1 , ,  " + b + ":0.25,", "0.01"});
  ASSERT_TRUE(sent.status.ok()) << sent.status.error().full_text();
  nlohmann::json report = nlohmann::json::parse(sent.out);
  EXPECT_EQ(keys_of(report), (std::vector<std::string>{"acknowledged_by_peers", "asset", "entries",
                                                       "local_mempooltx", "relayed_to_peers",
                                                       "txid"}));
  EXPECT_EQ(report["asset"], "VUK");
  EXPECT_EQ(report["entries"], 2);
  EXPECT_EQ(outbox_label(report["txid"]), "cli-multi-send-vuk");
  // The default fee asset is ORV.
  EXPECT_TRUE(marker_of_last(1).ends_with("|250000000000000000|0|ORV")) << marker_of_last(1);
  // Output 1 is the second entry's marker: 0.25 VUK is 250000000000000000 units and its fee field
  // is 0. The fee of 0.01 ORV appears as 1,000,000 atoms of miner fee instead.
  EXPECT_EQ(miner_fee_of_last(), 1'000'000u);

  // ORV pays in ORV, whatever fee asset is named.
  Outcome orv = dispatch({"send-multi", "ORV", a + ":1," + b + ":2", "0.0001", "VUK"});
  ASSERT_TRUE(orv.status.ok()) << orv.status.error().full_text();
  report = nlohmann::json::parse(orv.out);
  EXPECT_EQ(report["asset"], "ORV");
  EXPECT_EQ(outbox_label(report["txid"]), "cli-multi-send-orv");
  // 0.0001 read as ORV is 10,000 atoms. Had the named asset VUK been used, the miner fee would be
  // 0.
  EXPECT_EQ(miner_fee_of_last(), 10'000u);

  std::string many;
  // One entry over the limit of 256. The comma at the end adds no entry, and repeating an address
  // is no way round the count.
  for (int i = 0; i < 257; ++i) many += a + ":1,";
  // A text of blank pieces counts as no entries, and an entry without an amount fails in the
  // amount parser. A recipient that is a name is looked up, so an unknown one has its own error.
  // The last row lacks the entries argument and gets the usage text.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"send-multi", "ORV", many}, "multi-send supports at most 256 entries"},
      {{"send-multi", "ORV", a + " 1"}, "multi-send entry must be address_or_ons:amount"},
      {{"send-multi", "ORV", " , "}, "multi-send needs at least one entry"},
      {{"send-multi", "ORV", a + ":"}, "invalid amount"},
      {{"send-multi", "EUR", a + ":1"}, "asset must be ORV or VUK"},
      {{"send-multi", "ORV", "nobody.orv:1"}, "ONS name not found: nobody.orv"},
      {{"send-multi", "VUK", a + ":1", "0.001", "EUR"}, "VUK fee asset must be ORV or VUK"},
      {{"send-multi", "ORV"}, std::string(kSendMultiUsage)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Outcome refused = dispatch(c.args);
    ASSERT_FALSE(refused.status.ok());
    EXPECT_EQ(refused.status.error().full_text(), c.error);
    // A refused command must not leave half a report on standard output.
    EXPECT_EQ(refused.out, "");
  }
}

TEST_F(VukCommandTest, ConvertVukToken) {
  // The leading space is echoed in the report, hence two spaces after "matrix_address:" below, but
  // it is not in the marker.
  Outcome converted = dispatch({"convert-vuk-token", std::string(" ") + kMatrix, "2"});
  ASSERT_TRUE(converted.status.ok()) << converted.status.error().full_text();
  const std::vector<std::string> pool = saved_mempool();
  ASSERT_EQ(pool.size(), 1u);
  EXPECT_EQ(converted.out, "txid: " + pool[0] +
                               "\ntype: VUK Coin -> VUK Token conversion\nmatrix_address:  " +
                               kMatrix +
                               "\namount_vuk: 2\nfee_asset: VUK\nlocal_mempooltx: 1\n"
                               "acknowledged_by_peers: 0\nrelayed_to_peers: 0\n");
  EXPECT_EQ(outbox_label(pool[0]), "cli-convert-vuk-token");
  EXPECT_EQ(marker_of_last(), "VUK1|convert-token|" + address_of(owner()) + "|" + kMatrix +
                                  "|2000000000000000000|1000000000000000|VUK");
  // The 2 VUK return to the sender, who is the protocol address; the fee of 0.001 is what is
  // missing from 105,000,000 until a block pays it out.
  EXPECT_EQ(vuk_of(address_of(owner())), "104999999.999 VUK\n");  // back at the protocol address

  // The same address as above and a fee in ORV, so the fraction in the amount is what gets
  // refused.
  Outcome fraction = dispatch({"convert-vuk-token", kMatrix, "2.5", "0.001", "orv"});
  ASSERT_FALSE(fraction.status.ok());
  EXPECT_EQ(fraction.status.error().full_text(),
            "VUK Token conversion requires whole VUK because VUK Token has no decimals");
}

// Infusion and melt are mainnet's: elsewhere the report says so and the builders refuse.
TEST_F(VukCommandTest, InfusionOutsideMainnet) {
  Outcome report = dispatch({"orv-vuk-infusion"});
  ASSERT_TRUE(report.status.ok()) << report.status.error().full_text();
  const nlohmann::json doc = nlohmann::json::parse(report.out);
  // 4294967295 is the largest 32-bit value, far above height 105, so the feature is inactive for
  // the next block too. VUK units are texts in this report and ORV atoms are numbers: 21,000,000
  // ORV at 10^8 atoms each is 2,100,000,000,000,000. The smallest step of 0.0021 VUK is the same
  // figure in units, one for each atom of that maximum.
  EXPECT_EQ(doc, (nlohmann::json{{"activation_height", 4294967295u},
                                 {"active_infused_vuk", "0"},
                                 {"active_infused_vuk_units", "0"},
                                 {"active_next_block", false},
                                 {"bootstrap_vuk", "0"},
                                 {"height", 105},
                                 {"lifetime_infused_vuk", "0"},
                                 {"lifetime_infused_vuk_units", "0"},
                                 {"melted_orv", "0"},
                                 {"melted_orv_atoms", 0},
                                 {"minimum_infuse_step_vuk", "0.0021"},
                                 {"minimum_infuse_step_vuk_units", "2100000000000000"},
                                 {"reserved_sale_batches", 42},
                                 {"sale_reserve_lock_height", 4294967295u},
                                 {"true_max_orv", "21000000"},
                                 {"true_max_orv_atoms", 2'100'000'000'000'000u},
                                 {"units_per_orv_atom", "0"},
                                 {"vuk_per_orv", "0 VUK/ORV"}}));
  // The rows show the order of the checks: a missing argument gives the usage text, then the
  // amount is read, and activation is tested last. "melt-orv-vuk 0" therefore fails on its amount,
  // not on the height.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"infuse-vuk-orv", "1"}, "ORV/VUK infusion activates at block #4294967295"},
      {{"infuse-vuk-orv"}, std::string(kInfuseVukOrvUsage)},
      {{"infuse-vuk-orv", "-1"}, "invalid VUK amount"},
      {{"melt-orv-vuk", "0"}, "ORV melt amount must be non-zero"},
      {{"melt-orv-vuk", "1"}, "ORV/VUK infusion activates at block #4294967295"},
      {{"melt-orv-vuk"}, std::string(kMeltOrvVukUsage)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Outcome refused = dispatch(c.args);
    ASSERT_FALSE(refused.status.ok());
    EXPECT_EQ(refused.status.error().full_text(), c.error);
  }
  // None of the refusals above may leave a transaction behind.
  EXPECT_TRUE(saved_mempool().empty());
}

// Each row leaves out at least one required argument, so the table has to answer with the usage
// text of that very command before running it.
TEST_F(VukCommandTest, TheCommandTableNamesEachUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string_view usage;
  } cases[] = {
      {{"send-vuk", address_of(other())}, kSendVukUsage},
      {{"buy-vuk", "0"}, kBuyVukUsage},
      {{"convert-vuk-token", kMatrix}, kConvertVukTokenUsage},
      {{"send-multi"}, kSendMultiUsage},
  };
  for (const Case& c : cases) {
    Outcome refused = dispatch(c.args);
    ASSERT_FALSE(refused.status.ok());
    EXPECT_EQ(refused.status.error().full_text(), c.usage);
  }
}

}  // namespace
}  // namespace orv::orvd
