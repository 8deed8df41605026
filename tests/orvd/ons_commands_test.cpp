/*
 * Runs the name-service commands against a real chain saved on disk and compares the JSON they
 * print, or the exact error text they return. The fixture mines blocks, builds a registration for
 * alice, saves chain and wallet to a temporary directory, and leaves the commands to find that
 * state through the config alone. Commands are called either directly or through dispatch_command,
 * which adds argument counting and defaults. Tests that send something then reload the saved chain
 * to see what reached its mempool. The fixture must set up its environment before it loads the
 * config, and must save before a command runs.
 */
#include "orvd/ons_commands.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "builders/ons_builders.h"
#include "chain/transaction_rules.h"
#include "config/load_config.h"
#include "rpc/full_node.h"
#include "orvd/dispatch.h"
#include "orvd/ons_command_fixture.h"
#include "orvd/tx_commands.h"
#include "p2p/delivery/delivery_outbox.h"
#include "records/address.h"
#include "records/amount.h"
#include "records/hashing.h"
#include "storage/commit.h"
#include "storage/data_dir_fixture.h"
#include "storage/load_chain.h"
#include "support/chain_builder.h"
#include "util/environment.h"
#include "util/process_mode.h"
#include "wallet/coin_fixture.h"
#include "wallet/outbox.h"
#include "wallet/wallet_file.h"

namespace orv::orvd {
namespace {

using nlohmann::json;
using storage::testing::TempDir;

// Four distinct fixed keys, one for each role. The first mines and pays, the second owns
// alice.orv, the third owns no name and the last receives protocol payments. Giving two roles the
// same key would change the counts that the listing test expects.
const test::TestKey& payer() { return test::fixed_key(1); }
const test::TestKey& alice() { return test::fixed_key(2); }
const test::TestKey& nobody() { return test::fixed_key(7); }
const test::TestKey& protocol() { return test::fixed_key(9); }

// SetUp mines 105 empty blocks and then one with the registration, so this is also the height of
// the saved tip.
constexpr uint32_t kRegisteredAt = 106;
constexpr const char* kPrefix = "rorv";  // the shipped regtest network's

// What one command left behind: its result and the text it wrote to stdout. A refused command is
// expected to print nothing, and parsing an empty string as JSON throws, so check status before
// calling doc().
struct Outcome {
  Status status;
  std::string out;
  json doc() const { return json::parse(out); }
};

// Under the daemon's environment, a committed chain of 106 blocks whose last one registers alice.orv for alice's key, paid
// from the wallet's only key; the name service is active from block 1, without the split.
class OnsCommandTest : public ::testing::Test {
 protected:
  // The steps depend on each other. The environment comes first because the config, the blocks and
  // the wallet are all handled under it. The registration needs coins that were mined earlier, and
  // its id is noted before the block is sealed. Saving comes last, once the chain in memory is
  // complete.
  void SetUp() override {
    set_cli_process_mode();
    // The daemon's rules: the chain's blocks and the mempool are judged by the name rules.
    environment_.emplace([this](Environment& e) {
      e = rpc::full_node_environment();
      // The seal key path points into the temporary directory, so the wallet saved below works
      // with a key path that belongs to this test alone.
      e.wallet_seal_key_path = dir_.path() / "config-home" / "orvex-coin" / "wallet-seal.key";
    });
    config_path_ = test::write_ons_command_config(dir_.path(), address_of(protocol()));
    auto config = config::load_config(config_path_);
    ASSERT_TRUE(config.ok()) << config.error().full_text();
    config_ = *config;
    ASSERT_EQ(config_.network.address_prefix, kPrefix);

    test::ChainBuilder builder(config_);
    // The payer has to receive the block rewards, since the wallet built below holds no other key
    // and must cover the registration's price and fee.
    builder.pay_coinbase_to(payer());
    ASSERT_TRUE(builder.mine_empty_blocks(kRegisteredAt - 1, payer()).ok());
    // The wallet is made generic and then adapted: its network name and its key's address prefix
    // have to agree with the loaded config, because the commands open this wallet with that same
    // config.
    wallet_ = wallet::testing::wallet_of({&payer()});
    wallet_.network = config_.network.name;
    wallet_.keys[0] = wallet::testing::wallet_key_for(payer(), kPrefix);
    // The last argument is the fee in atoms. At 100,000,000 atoms to the coin, 1'000 atoms are
    // 0.00001, the same fee that the refusal cases write out as text.
    auto registration = builders::build_ons_registration_transaction(
        wallet_, test::in_memory_chain(builder), config_, "alice", alice_address(), 1'000);
    ASSERT_TRUE(registration.ok()) << registration.error().full_text();
    registration_txid_ = chain::hash32_to_hex(chain::compute_txid(*registration));
    builder.add_transaction(*registration);
    ASSERT_TRUE(builder.mine_block().ok());
    // The commands receive a config and not a chain object, so the chain has to be on disk before
    // they run.
    Status saved = storage::save_chain(config_, test::in_memory_chain(builder));
    ASSERT_TRUE(saved.ok()) << saved.error().full_text();
    ASSERT_TRUE(wallet::save_wallet_file(config_, wallet_).ok());
    // An empty sink swallows the delivery messages. It is installed through a free function and so
    // outlives the fixture object, which is why TearDown has to clear it.
    p2p::set_delivery_line_sink_for_tests([](std::string_view) {});
  }
  void TearDown() override {
    p2p::set_delivery_line_sink_for_tests(nullptr);
    environment_.reset();
  }

  // Spells the key's address with the regtest prefix. Tests that need an address of a foreign
  // network call key.address with another prefix instead.
  static std::string address_of(const test::TestKey& key) {
    return chain::address_to_string(key.address(kPrefix));
  }
  static chain::Address alice_address() { return alice().address(kPrefix); }
  // The configured price of a label of `length` characters.
  uint64_t price_of_length(uint64_t length) const {
    // The price grows with the square of the distance from the longest permitted label. A label of
    // max_label_chars gives one step, so it costs the base plus one coefficient; a label one
    // character shorter gives two steps and costs the base plus four coefficients. The length must
    // not exceed the maximum, as the subtraction is unsigned.
    const uint64_t steps = config_.ons.max_label_chars - length + 1;
    return config_.ons.base_registration_atoms + config_.ons.price_coefficient_atoms * steps * steps;
  }

  // Runs a command while stdout is redirected and returns its status together with the text.
  // GoogleTest permits one stdout capture at a time, so the callable must not call capture again.
  template <typename Run>
  Outcome capture(Run run) {
    ::testing::internal::CaptureStdout();
    Status status = run();
    return {std::move(status), ::testing::internal::GetCapturedStdout()};
  }

  // Reads the mempool back from disk, so it shows what a command really stored. If the chain does
  // not load, the failed expectation marks the test even though an empty list is returned, so an
  // emptiness check cannot hide the failure.
  std::vector<chain::Transaction> saved_mempool() {
    auto chain = storage::load_chain(config_);
    EXPECT_TRUE(chain.ok());
    return chain.ok() ? *chain->mempool : std::vector<chain::Transaction>{};
  }

  // Declared ahead of environment_, which holds a path inside this directory. Members are
  // destroyed in reverse order, so the directory outlives the environment.
  TempDir dir_;
  std::optional<ScopedEnvironment> environment_;
  std::string config_path_;
  config::Config config_;
  wallet::WalletFile wallet_;
  std::string registration_txid_;
};

TEST_F(OnsCommandTest, PriceQuotesTheNormalisedNameWithoutReadingTheChain) {
  // The comparison is on the whole object, so an added or missing field fails the test as surely
  // as a wrong value does.
  const json expected = {{"activation_height", 1},
                         {"marker_atoms", config_.ons.marker_output_atoms},
                         {"name", "alice.orv"},
                         {"price_atoms", price_of_length(5)},
                         {"price_orv", chain::format_orv_amount(price_of_length(5))},
                         {"protocol_address", address_of(protocol())},
                         {"protocol_name", "ons.orv"}};
  // alice.orv is registered: the quote does not care.
  for (const char* spelling : {"alice", "ALICE.orv", " Alice.ORV. "}) {
    SCOPED_TRACE(spelling);
    Outcome quoted = capture([&] { return run_ons_price(config_, spelling); });
    ASSERT_TRUE(quoted.status.ok()) << quoted.status.error().full_text();
    EXPECT_EQ(quoted.doc(), expected);
  }
  // A label of exactly the maximum length is still accepted and has one step, which leaves the
  // base plus a single coefficient as the lowest price.
  const std::string longest(config_.ons.max_label_chars, 'z');
  Outcome longest_quote = capture([&] { return run_ons_price(config_, longest); });
  ASSERT_TRUE(longest_quote.status.ok());
  EXPECT_EQ(longest_quote.doc()["price_atoms"],
            config_.ons.base_registration_atoms + config_.ons.price_coefficient_atoms);

  const std::string too_long = std::string(config_.ons.max_label_chars + 1u, 'a');
  const std::string max_text = fmt::format("ONS label too long; max {} chars",
                                           config_.ons.max_label_chars);
  // Surrounding spaces and dots are dropped before the name is judged, so " ... " counts as empty,
  // and so does a bare suffix. A dot inside the label is not dropped: in "ali.ce.orv" it remains
  // after the suffix is removed and is refused as a character.
  const struct {
    std::string name;
    std::string error;
  } refused[] = {
      {"", "ONS name is empty"},
      {" ... ", "ONS name is empty"},
      {".orv", "ONS name is empty"},
      {too_long, max_text},
      {too_long + "-", max_text},  // the length is judged before the characters
      {"al_ice", "ONS accepts only latin letters a-z and digits 0-9"},
      {"ali.ce.orv", "ONS accepts only latin letters a-z and digits 0-9"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    Outcome quoted = capture([&] { return run_ons_price(config_, c.name); });
    ASSERT_FALSE(quoted.status.ok());
    EXPECT_EQ(quoted.status.error().full_text(), c.error);
    EXPECT_EQ(quoted.out, "");
  }

  // With the base already at the money limit, the steps for a five-letter label push the sum past
  // it, and the quote has to fail instead of returning a number. The change touches this test's
  // own config_ and does not reach the config file.
  config_.ons.base_registration_atoms = chain::kMaxMoney;
  Outcome beyond = capture([&] { return run_ons_price(config_, "alice"); });
  ASSERT_FALSE(beyond.status.ok());
  EXPECT_EQ(beyond.status.error().full_text(), "amount exceeds MAX_MONEY");
}

TEST_F(OnsCommandTest, ResolveFindsRegisteredAndReservedNamesAndNamesFreeOnes) {
  const json alice_record = {{"address", address_of(alice())},
                             {"found", true},
                             {"height", kRegisteredAt},
                             {"name", "alice.orv"},
                             {"price_orv", chain::format_orv_amount(price_of_length(5))},
                             {"txid", registration_txid_}};
  // The protocol's own name resolves although no transaction registered it. Height 0, price 0 and
  // an id of 64 zeros stand in for the registration data it does not have.
  const json reserved = {{"address", address_of(protocol())},
                         {"found", true},
                         {"height", 0},
                         {"name", "ons.orv"},
                         {"price_orv", "0"},
                         {"txid", std::string(64, '0')}};
  // A free name is an answer, not an error: the status is ok and the object holds just found and
  // the normalised name. "Nobody" therefore comes back as nobody.orv, lowercased and with the
  // suffix added.
  const struct {
    const char* name;
    json expected;
  } cases[] = {
      {"alice", alice_record},
      {"ALICE.ORV", alice_record},
      {" Alice.orv. ", alice_record},
      {"ons", reserved},
      {"Nobody", {{"found", false}, {"name", "nobody.orv"}}},
      {"bob.ORV", {{"found", false}, {"name", "bob.orv"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome resolved = capture([&] { return run_ons_resolve(config_, c.name); });
    ASSERT_TRUE(resolved.status.ok()) << resolved.status.error().full_text();
    EXPECT_EQ(resolved.doc(), c.expected);
  }
  // A name that breaks the character rule is an error, unlike a well-formed name that nobody owns.
  Outcome bad = capture([&] { return run_ons_resolve(config_, "bad name"); });
  ASSERT_FALSE(bad.status.ok());
  EXPECT_EQ(bad.status.error().full_text(), "ONS accepts only latin letters a-z and digits 0-9");
}

TEST_F(OnsCommandTest, ListTakesAnyParsedSpellingOfTheOwner) {
  // Without an owner the list holds two names, alice.orv and the reserved ons.orv. The reserved
  // one comes second although its height resolves to 0, so the list is not in ascending order of
  // height.
  Outcome all = capture([&] { return run_ons_list(config_, std::nullopt); });
  ASSERT_TRUE(all.status.ok()) << all.status.error().full_text();
  const json doc = all.doc();
  EXPECT_EQ(doc["count"], 2);
  EXPECT_EQ(doc["height"], kRegisteredAt);
  EXPECT_EQ(doc["network"], "regtest");
  ASSERT_EQ(doc["names"].size(), 2u);
  EXPECT_EQ(doc["names"][0],
            (json{{"address", address_of(alice())},
                  {"height", kRegisteredAt},
                  {"name", "alice.orv"},
                  {"price_orv", chain::format_orv_amount(price_of_length(5))},
                  {"txid", registration_txid_}}));
  EXPECT_EQ(doc["names"][1]["name"], "ons.orv");

  const std::string owner = address_of(alice());
  std::string upper = owner;
  // Uppercases only the part after the separator '1' and leaves the prefix as it is. The prefix
  // "rorv" contains no '1', so the first one found is the separator.
  for (size_t i = owner.find('1') + 1; i < upper.size(); ++i)
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  // Makes sure that at least one letter changed; otherwise the uppercase case would repeat the
  // first one and prove nothing.
  ASSERT_NE(upper, owner);
  for (const std::string& spelling : {owner, upper, "  " + owner + "\t "}) {
    SCOPED_TRACE(spelling);
    Outcome listed = capture([&] { return run_ons_list(config_, spelling); });
    ASSERT_TRUE(listed.status.ok()) << listed.status.error().full_text();
    EXPECT_EQ(listed.doc()["count"], 1);
    ASSERT_EQ(listed.doc()["names"].size(), 1u);
    EXPECT_EQ(listed.doc()["names"][0]["name"], "alice.orv");
  }

  // A valid address without names gives an empty array and a count of 0, not an error.
  Outcome none = capture([&] { return run_ons_list(config_, address_of(nobody())); });
  ASSERT_TRUE(none.status.ok());
  EXPECT_EQ(none.doc()["count"], 0);
  EXPECT_EQ(none.doc()["names"], json::array());

  // The owner has to be an address of this network. Alice's own key under the prefix "orv" is
  // refused, and a registered name is not looked up: "alice.orv" contains no '1' and fails as an
  // address.
  const struct {
    std::string owner;
    std::string error;
  } refused[] = {
      {chain::address_to_string(alice().address("orv")), "address prefix mismatch"},
      {"alice.orv", "address missing separator"},
  };
  for (const auto& c : refused) {
    Outcome listed = capture([&] { return run_ons_list(config_, c.owner); });
    ASSERT_FALSE(listed.status.ok()) << c.owner;
    EXPECT_EQ(listed.status.error().full_text(), c.error);
    EXPECT_EQ(listed.out, "");
  }
}

TEST_F(OnsCommandTest, RegisterDeliversThroughTheFrameAndReportsTheName) {
  // Through the command table, so the default fee is the table's.
  Outcome registered = capture([&] {
    return dispatch_command({"ons-register", "Carol.ORV", address_of(alice())}, config_,
                            config_path_);
  });
  ASSERT_TRUE(registered.status.ok()) << registered.status.error().full_text();
  // The registration waits in the mempool and is not mined, so the id in the reply can be checked
  // against the one transaction stored there.
  const std::vector<chain::Transaction> pool = saved_mempool();
  ASSERT_EQ(pool.size(), 1u);
  const std::string txid = chain::hash32_to_hex(chain::compute_txid(pool[0]));
  EXPECT_EQ(registered.doc(), (json{{"acknowledged_by_peers", 0},
                                    {"local_mempooltx", 1},
                                    {"name", "carol.orv"},
                                    {"price_orv", chain::format_orv_amount(price_of_length(5))},
                                    {"relayed_to_peers", 0},
                                    {"target_address", address_of(alice())},
                                    {"txid", txid}}));
  // The fee is worked out from the saved coins, not taken from the reply. Inputs are checked for
  // the block after the tip, height 107, where the name rules are already active.
  auto chain = storage::load_chain(config_);
  ASSERT_TRUE(chain.ok());
  // Before the split the whole price goes to the protocol: the fee is the default 0.00001.
  EXPECT_EQ(*chain::verify_transaction_inputs(pool[0], *chain->utxos,
                                              chain::chain_next_height(*chain), config_),
            1'000u);
  // The second output carries the claim as plain text with three fields parted by bars. The name
  // in it is the normalised carol.orv, although the command was given Carol.ORV.
  const std::string marker(pool[0].outputs[1].script_pubkey.begin(),
                           pool[0].outputs[1].script_pubkey.end());
  EXPECT_EQ(marker, "ONS1|carol.orv|" + address_of(alice()));
  // The transaction is also kept in the wallet's pending file, under a label that tells which
  // command made it.
  auto outbox = wallet::load_pending_tx_file(config_);
  ASSERT_TRUE(outbox.ok()) << outbox.error().full_text();
  ASSERT_EQ(outbox->txs.size(), 1u);
  EXPECT_EQ(outbox->txs[0].label, "cli-ons-register");

  // Without a target the wallet's default key owns the name.
  Outcome own = capture([&] { return run_ons_register(config_, "dave", std::nullopt, "0.001"); });
  ASSERT_TRUE(own.status.ok()) << own.status.error().full_text();
  EXPECT_EQ(own.doc()["target_address"], address_of(payer()));
  EXPECT_EQ(own.doc()["local_mempooltx"], 2);
}

TEST_F(OnsCommandTest, RegisterRefusesBeforeAnythingLeaves) {
  // Each case spoils one argument and keeps the others usable, so the message can be tied to that
  // argument. The bad fee has nine decimals, one more than an amount can hold. The last case
  // parses well and fails later, when the wallet's coins cannot cover it.
  const struct {
    const char* what;
    std::string name;
    std::optional<std::string> target;
    std::string fee;
    std::string error;
  } cases[] = {
      {"taken", "ALICE", std::nullopt, "0.00001", "ONS name already registered"},
      {"reserved", "ons.orv", std::nullopt, "0.00001", "ONS name already registered"},
      {"bad name", "a-b", std::nullopt, "0.00001",
       "ONS accepts only latin letters a-z and digits 0-9"},
      {"target of another network", "bob", chain::address_to_string(alice().address("orv")),
       "0.00001", "address prefix mismatch"},
      {"a name as target", "bob", "alice.orv", "0.00001", "address missing separator"},
      {"bad fee", "bob", std::nullopt, "0.000000001", "invalid fractional amount"},
      {"fee beyond the coins", "bob", std::nullopt, "1000000", "insufficient spendable balance for ONS registration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome refused = capture([&] { return run_ons_register(config_, c.name, c.target, c.fee); });
    ASSERT_FALSE(refused.status.ok());
    EXPECT_EQ(refused.status.error().full_text(), c.error);
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(saved_mempool().empty());
  }

  // This overwrites the saved wallet with one that has no keys, so it has to follow the cases
  // above, which rely on the payer's coins. Here the name is free and the fee is valid; what fails
  // is finding a default owner.
  wallet::WalletFile empty;
  empty.network = config_.network.name;
  ASSERT_TRUE(wallet::save_wallet_file(config_, empty).ok());
  Outcome refused = capture([&] { return run_ons_register(config_, "bob", std::nullopt, "0.00001"); });
  ASSERT_FALSE(refused.status.ok());
  EXPECT_EQ(refused.status.error().full_text(),
            "wallet empty; pass target-address or create a wallet key");
}

TEST_F(OnsCommandTest, SendPaysTheOwnerOfARegisteredName) {
  // An unset error means that the payment must succeed. The not-found message repeats the name as
  // typed, trimmed but not lowercased: "Nobody.ORV" keeps its capitals, while " nobody.orv\t"
  // loses its blanks.
  const struct {
    const char* recipient;
    std::optional<std::string> error;
  } cases[] = {
      {"alice.orv", std::nullopt},
      {"  ALICE.Orv ", std::nullopt},
      {"Nobody.ORV", "ONS name not found: Nobody.ORV"},
      {" nobody.orv\t", "ONS name not found: nobody.orv"},
      {"no-body.orv", "ONS accepts only latin letters a-z and digits 0-9"},
      {".orv", "ONS name is empty"},
      {"alice", "address missing separator"},  // no suffix: an address
  };
  // Counts the payments so far, because the mempool is not cleared between cases. The two good
  // names come first, so each refusal after them must leave the pool at two.
  size_t paid = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recipient);
    Outcome sent = capture([&] { return run_send(config_, c.recipient, "1.5", "0.00001"); });
    const std::vector<chain::Transaction> pool = saved_mempool();
    if (c.error) {
      ASSERT_FALSE(sent.status.ok());
      EXPECT_EQ(sent.status.error().full_text(), *c.error);
      EXPECT_EQ(pool.size(), paid);
      continue;
    }
    ASSERT_TRUE(sent.status.ok()) << sent.status.error().full_text();
    ASSERT_EQ(pool.size(), ++paid);
    EXPECT_EQ(pool.back().outputs[0].script_pubkey, alice().p2pkh());
    // The amount 1.5 is 150,000,000 atoms, at 100,000,000 to the coin. The first output is the
    // payment, locked to the key that owns the name.
    EXPECT_EQ(pool.back().outputs[0].value, 150'000'000u);
    // The first line is 71 characters long: 6 for "txid: ", 64 hex digits and the line break.
    // Whatever the command prints after it is not compared.
    EXPECT_EQ(sent.out.substr(0, 71),
              "txid: " + chain::hash32_to_hex(chain::compute_txid(pool.back())) + "\n");
  }
}

TEST_F(OnsCommandTest, TheCommandTableNamesEachUsage) {
  // With just the command word given, the required name is absent and the table has to answer with
  // the usage line of that very command.
  const struct {
    std::vector<std::string> args;
    std::string usage;
  } cases[] = {
      {{"ons-price"}, "usage: ons-price <name.orv>"},
      {{"ons-resolve"}, "usage: ons-resolve <name.orv>"},
      {{"ons-register"}, "usage: ons-register <name.orv> [target-address] [fee]"},
  };
  for (const auto& c : cases) {
    Outcome run = capture([&] { return dispatch_command(c.args, config_, config_path_); });
    ASSERT_FALSE(run.status.ok()) << c.usage;
    EXPECT_EQ(run.status.error().full_text(), c.usage);
  }
  // Extra words are ignored, and the owner of ons-list is optional.
  Outcome listed = capture([&] { return dispatch_command({"ons-list"}, config_, config_path_); });
  ASSERT_TRUE(listed.status.ok());
  EXPECT_EQ(listed.doc()["count"], 2);
  Outcome resolved = capture(
      [&] { return dispatch_command({"ons-resolve", "alice", "extra"}, config_, config_path_); });
  ASSERT_TRUE(resolved.status.ok());
  EXPECT_EQ(resolved.doc()["found"], true);
}

}  // namespace
}  // namespace orv::orvd
