/*
 * These tests run the wallet's workers against a real node directory on disk: recipient lookup,
 * single, multi and vault sends, and adding keys to the wallet. The fixture writes a
 * configuration, a chain and a wallet, and each worker call gets only the source that names the
 * configuration file, so it has to load the rest itself. Results are then checked by reading the
 * chain, the outbox, the wallet or the code file again. Refusals are checked for their exact text
 * and often for leaving the stored files as they were.
 */
#include "desktop/wallet/send_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <regex>
#include <sstream>

#include "config/config.h"
#include "desktop/data/node_config.h"
#include "desktop/wallet/address_actions.h"
#include "desktop/wallet/blast_codes.h"
#include "desktop_fixture.h"
#include "mining/protocol_template_rules.h"
#include "protocols/protocol_rules_provider.h"
#include "records/address.h"
#include "records/hashing.h"
#include "storage/commit.h"
#include "storage/data_dir.h"
#include "storage/load_chain.h"
#include "support/chain_builder.h"
#include "support/one_key_wallet.h"
#include "util/environment.h"
#include "util/text.h"
#include "wallet/wallet_file.h"

namespace orv::desktop {
namespace {

using testing::TempProfile;


// A regtest node directory with 105 mined blocks paid to key 1, whose wallet holds that key.
class SendWorkerTest : public ::testing::Test {
 protected:
  // The order matters: the node rules are installed before the configuration is loaded, and the
  // chain and wallet are saved through that loaded configuration, so they land where the workers
  // will look. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    testing::install_node_rules(env_, profile_.root());
    const std::string toml = testing::regtest_node_toml(profile_.root() / "node");
    source_.config_path = (profile_.root() / "regtest.toml").string();
    TempProfile::write(source_.config_path, toml);
    auto config = load_gui_node_config(source_.config_path);
    ASSERT_TRUE(config.ok()) << config.error().full_text();
    config_ = *config;

    const test::TestKey& owner = test::fixed_key(1);
    test::ChainBuilder builder(config_);
    builder.pay_coinbase_to(owner);
    ASSERT_TRUE(builder.mine_empty_blocks(105, owner).ok());
    ASSERT_TRUE(storage::save_chain(config_, test::in_memory_chain(builder)).ok());
    ASSERT_TRUE(wallet::save_wallet_file(config_, test::one_key_wallet(config_, owner)).ok());
  }

  // An empty prefix means the configured network's own. Passing another one, such as torv, gives
  // the same key hash an address of a different network.
  std::string address_of(const test::TestKey& key, std::string prefix = "") const {
    return chain::address_to_string(
        chain::Address{prefix.empty() ? config_.network.address_prefix : prefix, key.key_hash});
  }
  std::string codes_path() const { return blast_codes_file_of(config_); }

  // The saved chain's mempool holds it, and the outbox has its record.
  void expect_sent(const std::string& txid) {
    // The chain is loaded from disk again, so this proves the send was stored and not merely
    // reported. A missing outbox file reads as empty text and fails the last check.
    auto chain = storage::load_chain(config_);
    ASSERT_TRUE(chain.ok()) << chain.error().full_text();
    bool in_mempool = false;
    for (const chain::Transaction& tx : *chain->mempool) in_mempool |= chain::hash32_to_hex(chain::compute_txid(tx)) == txid;
    EXPECT_TRUE(in_mempool) << txid;
    auto outbox = TempProfile::read(storage::data_dir_paths(config_.node.data_dir).pending_txs_json);
    EXPECT_NE(outbox.value_or("").find(txid), std::string::npos);
  }

  // Members are destroyed in reverse order, so env_ is gone before the profile directory it was
  // set up with.
  TempProfile profile_;
  std::optional<ScopedEnvironment> env_;
  NodeConfigSource source_;
  // Loaded once in SetUp. A test that rewrites the configuration file later changes what the
  // workers read through source_, not this copy.
  config::Config config_;
};

TEST_F(SendWorkerTest, ResolvesRecipientsOnTheConfiguredChain) {
  const std::string mine = address_of(test::fixed_key(2));
  struct Case {
    std::string text, result;
    bool ok;
  };
  // The first case hides a zero-width space after the ninth character and must still resolve to
  // the plain address. The name cases show that the error repeats the name in the case the user
  // typed. For a failing case, result holds the error text.
  for (const Case& c : std::vector<Case>{
           {"  \"" + mine.substr(0, 9) + "\u200b" + mine.substr(9) + "\"", mine, true},
           {"nobody.orv", "ONS name not found: nobody.orv", false},
           {"Nobody.ORV", "ONS name not found: Nobody.ORV", false},
           {address_of(test::fixed_key(2), "torv"), "address prefix mismatch", false},
       }) {
    auto resolved = resolve_gui_recipient(source_, c.text);
    ASSERT_EQ(resolved.ok(), c.ok) << c.text;
    EXPECT_EQ(c.ok ? *resolved : resolved.error().full_text(), c.result) << c.text;
  }
  EXPECT_FALSE(resolve_gui_recipient(source_, "").ok());
  auto no_config = resolve_gui_recipient({(profile_.root() / "missing.toml").string(), ""}, mine);
  ASSERT_FALSE(no_config.ok());
  // Only the start of the message is compared, because the cause that follows it is not part of
  // this rule.
  EXPECT_TRUE(no_config.error().full_text().starts_with("could not load config: ")) << no_config.error().full_text();
}

TEST_F(SendWorkerTest, SingleAndMultiSendsTakeTheWholeRoad) {
  auto single = run_gui_send({SingleSendRequest{address_of(test::fixed_key(2)), "1.5", "0.00001", "ORV", "ORV"}}, source_);
  ASSERT_TRUE(single.ok()) << single.error().full_text();
  EXPECT_EQ(single->txid.size(), 64u);
  EXPECT_EQ(single->local_mempool, 1u);
  EXPECT_EQ(single->relayed_to_peers, 0u);  // P2P is off
  EXPECT_TRUE(single->delivery_warning.empty());
  expect_sent(single->txid);

  // The three lines mix the comma and the colon and end without a newline, so the splitter's
  // tolerance is exercised through the complete send.
  const std::string lines = address_of(test::fixed_key(2)) + ",1\n" + address_of(test::fixed_key(3)) + ":2\n" +
                            address_of(test::fixed_key(4)) + ",0.5";
  auto multi = run_gui_send({MultiSendRequest{lines, "0.00001", "ORV", "ORV"}}, source_);
  ASSERT_TRUE(multi.ok()) << multi.error().full_text();
  EXPECT_EQ(multi->local_mempool, 2u);  // built beside the first, not on its coins
  expect_sent(multi->txid);

  struct Case {
    GuiSendRequest request;
    std::string error;
  };
  // Each refusal comes from a different step: name lookup, asset check, line splitting. The second
  // case has two faults, a bad recipient and a bad asset, so its empty error text means that
  // either message will do.
  for (const Case& c : std::vector<Case>{
           {{SingleSendRequest{"nobody.orv", "1", "0.00001", "ORV", "ORV"}}, "ONS name not found: nobody.orv"},
           {{MultiSendRequest{"x,1", "0.00001", "ENJ", "ORV"}}, ""},
           {{MultiSendRequest{address_of(test::fixed_key(2)) + ",1", "0.00001", "ENJ", "ORV"}}, "asset must be ORV or VUK"},
           {{MultiSendRequest{"a.orv 1", "0.00001", "ORV", "ORV"}}, "each multi-send line must be address_or_ons,amount"},
       }) {
    auto failed = run_gui_send(c.request, source_);
    ASSERT_FALSE(failed.ok());
    if (!c.error.empty()) {
      EXPECT_EQ(failed.error().full_text(), c.error);
    }
  }
  auto chain = storage::load_chain(config_);
  EXPECT_EQ(chain->mempool->size(), 2u);  // the refusals left nothing behind
}

TEST_F(SendWorkerTest, VaultCodeIsSavedPendingBeforeTheVaultIsSent) {
  // When the code cannot be kept, no vault is funded.
  std::filesystem::create_directories(codes_path() + ".lock/blocked");
  // A directory with something in it now occupies the lock file's path, so the code file cannot be
  // locked and saving the code fails. The send must stop there, because a vault funded without its
  // stored code could not be claimed by its owner.
  auto refused = run_gui_send({BlastCreateRequest{"10", "1", "10", generate_blast_private_code(), "0.00001"}}, source_);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().full_text().starts_with("Zoviz code could not be saved, so the vault was not created"))
      << refused.error().full_text();
  EXPECT_EQ(storage::load_chain(config_)->mempool->size(), 0u);
  // The blocking directory is not empty, so it takes remove_all to clear it. If it stayed, the
  // next vault would be refused as well.
  std::filesystem::remove_all(codes_path() + ".lock");

  const std::string code = generate_blast_private_code();
  auto vault = run_gui_send({BlastCreateRequest{"10", "1", "10", code, "0.00001"}}, source_);
  ASSERT_TRUE(vault.ok()) << vault.error().full_text();
  expect_sent(vault->txid);
  auto records = read_blast_codes_file(codes_path());
  ASSERT_TRUE(records.ok()) << records.error().full_text();
  ASSERT_EQ(records->size(), 1u);
  // The record carries the id of the transaction that was sent, and its claim payload joins that
  // id, the 0 and the code. The state is still pending after the send has returned.
  EXPECT_EQ(records->at(0).txid, vault->txid);
  EXPECT_EQ(records->at(0).private_code, code);
  EXPECT_EQ(records->at(0).claim_payload, "VOZEDAVA1|" + vault->txid + "|0|" + code);
  EXPECT_EQ(records->at(0).state, kBlastCodePending);
  // The reader gave the code back in full above, yet the raw file must not contain it as plain
  // text.
  EXPECT_EQ(TempProfile::read(codes_path()).value_or("").find(code), std::string::npos);

  // A vault that cannot be built leaves the saved codes as they were.
  auto failed = run_gui_send({BlastCreateRequest{"100000000", "1000000", "100", generate_blast_private_code(), "0.00001"}}, source_);
  ASSERT_FALSE(failed.ok());
  // The one record left is the vault sent above. The failed request must neither add its own code
  // nor disturb that one.
  EXPECT_EQ(read_blast_codes_file(codes_path())->size(), 1u);
}

TEST_F(SendWorkerTest, WalletWithoutKeysRefuses) {
  // This wallet replaces the one SetUp saved. It names the right network, so the missing keys are
  // the only thing wrong with it.
  wallet::WalletFile empty;
  empty.network = config_.network.name;
  ASSERT_TRUE(wallet::save_wallet_file(config_, empty).ok());
  auto refused = run_gui_send({SingleSendRequest{address_of(test::fixed_key(2)), "1", "0.00001", "ORV", "ORV"}}, source_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().full_text(), "wallet has no local private key");
}

TEST_F(SendWorkerTest, AddressesAreAddedSealedUnderTheWalletsLock) {
  // Two creations and an import at once: every key survives.
  std::vector<std::thread> threads;
  // The vector has its final size before any thread starts, and each thread writes only its own
  // element, so no lock is needed here. A slot that was never filled would show up as "not run".
  std::vector<Result<std::string>> made(2, Error("not run"));
  // The index is captured by value because the loop goes on changing it while the threads run.
  for (size_t i = 0; i < made.size(); ++i) threads.emplace_back([&, i] { made[i] = create_gui_address(source_, true); });
  const std::string secret = hex_encode(test::fixed_key(5).secret.data(), test::fixed_key(5).secret.size());
  // The import runs on this thread while the two creations are under way. Its blank label is
  // replaced by a default, and the spaces around the key are trimmed.
  auto imported = import_gui_key(source_, "  ", "  " + secret + " ");
  // Joining comes before the assertions: a failed ASSERT returns at once, and destroying a thread
  // that is still joinable ends the whole program.
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(imported.ok()) << imported.error().full_text();
  EXPECT_EQ(*imported, address_of(test::fixed_key(5)));
  auto wallet = wallet::load_wallet_file(config_);
  ASSERT_TRUE(wallet.ok());
  // One key from SetUp, two created and one imported make 4. If two writers had loaded the same
  // old wallet, the later save would have dropped a key and the count would be lower.
  ASSERT_EQ(wallet->keys.size(), 4u);
  for (const auto& result : made) {
    ASSERT_TRUE(result.ok()) << result.error().full_text();
    // The keys are searched by address, since the order in which the three writers got their turn
    // is not fixed. 105 is the height of the chain that SetUp mined.
    EXPECT_TRUE(std::any_of(wallet->keys.begin(), wallet->keys.end(), [&](const wallet::WalletKey& k) {
      return k.address == *result && k.label == "gui-miner" && k.created_height == 105;
    }));
  }
  for (const wallet::WalletKey& key : wallet->keys) {
    if (key.address == *imported) {
      EXPECT_EQ(key.label, "imported-gui-key");
    }
  }
  // Every key created or imported here is sealed at rest.
  const std::string text = TempProfile::read(storage::data_dir_paths(config_.node.data_dir).wallet_json).value_or("");
  EXPECT_EQ(text.find(secret), std::string::npos);

  struct Case {
    std::string secret, error;
  };
  // The first case imports key 5 again. Cutting two hex digits leaves 31 bytes and adding two
  // gives 33, so both sides of the required 32 are covered.
  for (const Case& c : std::vector<Case>{{secret, "wallet already contains this address"},
                                         {secret.substr(2), "secret key must be 32 bytes"},
                                         {secret + "00", "secret key must be 32 bytes"},
                                         {std::string(64, '0'), "malformed or out-of-range secret key"}}) {
    auto failed = import_gui_key(source_, "x", c.secret);
    ASSERT_FALSE(failed.ok()) << c.secret;
    EXPECT_EQ(failed.error().full_text(), c.error);
  }
  EXPECT_EQ(wallet::load_wallet_file(config_)->keys.size(), 4u);
}

TEST_F(SendWorkerTest, CreatingAnAddressNeedsTheConfirmationOrTheConfigurationsPermission) {
  // Swaps the setting in the configuration file whichever value it has now. The workers see the
  // change because they load the file through source_.
  const auto allow = [&](bool allowed) {
    std::string toml = TempProfile::read(source_.config_path).value_or("");
    toml = std::regex_replace(toml, std::regex("plaintext_keys_allowed = (true|false)"),
                              std::string("plaintext_keys_allowed = ") + (allowed ? "true" : "false"));
    TempProfile::write(source_.config_path, toml);
  };
  allow(false);
  const std::filesystem::path wallet_path = storage::data_dir_paths(config_.node.data_dir).wallet_json;
  const std::optional<std::string> before = TempProfile::read(wallet_path);
  // Without this check, two missing files would compare equal below and the comparison would prove
  // nothing.
  ASSERT_TRUE(before.has_value());

  // Neither the user's confirmation nor the configuration allows it: nothing is made.
  auto refused = create_gui_address(source_, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().full_text(),
            "keeping keys in the local wallet is not confirmed; tick the confirmation under ORV Chain first");
  EXPECT_EQ(TempProfile::read(wallet_path), before);
  // The refusal reaches the user through the worker's one message.
  auto [sender, receiver] = make_channel<WorkerOutcome<std::string>>();
  run_create_address_worker(std::move(sender), source_, false);
  std::optional<WorkerOutcome<std::string>> message;
  // The worker was called directly on this thread, so its message is already waiting and a single
  // try_recv is enough.
  ASSERT_EQ(receiver.try_recv(message), PollState::kValue);
  ASSERT_TRUE(std::holds_alternative<WorkerFailure>(*message));
  EXPECT_EQ(std::get<WorkerFailure>(*message).text, refused.error().full_text());
  EXPECT_EQ(TempProfile::read(wallet_path), before);

  // The configuration's permission is enough on its own.
  allow(true);
  auto made = create_gui_address(source_, false);
  ASSERT_TRUE(made.ok()) << made.error().full_text();
  auto wallet = wallet::load_wallet_file(config_);
  ASSERT_TRUE(wallet.ok());
  ASSERT_EQ(wallet->keys.size(), 2u);
  // A new key is appended, so SetUp's key keeps index 0 and the default index still points at it.
  EXPECT_EQ(wallet->keys[1].address, *made);
  EXPECT_EQ(wallet->default_index, 0u);  // the wallet's default stays
}

TEST_F(SendWorkerTest, AWalletWithoutDefaultTakesTheImportedKeyButNotTheCreatedOne) {
  wallet::WalletFile two = test::one_key_wallet(config_, test::fixed_key(1));
  two.keys.push_back(test::one_key_wallet(config_, test::fixed_key(2)).keys[0]);
  // Saving the two-key wallet again at the start of each round drops the key added in the round
  // before, so both rounds end with 3 keys.
  for (const bool import : {false, true}) {
    two.default_index.reset();
    ASSERT_TRUE(wallet::save_wallet_file(config_, two).ok());
    const std::string secret = hex_encode(test::fixed_key(7).secret.data(), test::fixed_key(7).secret.size());
    auto added = import ? import_gui_key(source_, "", secret) : create_gui_address(source_, true);
    ASSERT_TRUE(added.ok()) << added.error().full_text();
    auto wallet = wallet::load_wallet_file(config_);
    ASSERT_TRUE(wallet.ok());
    ASSERT_EQ(wallet->keys.size(), 3u);
    // With no default stored, an import makes the new key the default, at index 2. A creation
    // settles on the first key instead, at index 0.
    EXPECT_EQ(wallet->default_index, import ? 2u : 0u) << import;
  }
}

}  // namespace
}  // namespace orv::desktop
