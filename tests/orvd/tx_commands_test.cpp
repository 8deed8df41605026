#include "orvd/tx_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "builders/send_builders.h"
#include "config/load_config.h"
#include "mempool/admission.h"
#include "orvd/command_config_fixture.h"
#include "p2p/delivery/delivery_outbox.h"
#include "platform/user_file_lock.h"
#include "records/address.h"
#include "records/hashing.h"
#include "storage/chain_update_lock.h"
#include "storage/commit.h"
#include "storage/commit_fixture.h"
#include "storage/data_dir.h"
#include "storage/data_dir_fixture.h"
#include "storage/load_chain.h"
#include "support/chain_builder.h"
#include "support/held_lock_watch.h"
#include "util/environment.h"
#include "util/process_mode.h"
#include "util/text.h"
#include "util/warning.h"
#include "wallet/outbox.h"
#include "wallet/outbox_fault_fixture.h"
#include "wallet/wallet_file.h"

namespace orv::orvd {
namespace {

using storage::testing::TempDir;

struct SendOutcome {
  Status status;
  std::string out;
  std::string err;
  std::vector<std::string> warnings;
};

class SendFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_cli_process_mode();
    seal_key_.emplace([this](Environment& e) {
      test::use_daemon_protocol_rules(e);
      e.wallet_seal_key_path = dir_.path() / "config-home" / "orvex-coin" / "wallet-seal.key";
    });
    auto config = config::load_config(test::write_command_config(dir_.path()));
    ASSERT_TRUE(config.ok()) << config.error().full_text();
    config_ = *config;
    outbox_ = storage::data_dir_paths(config_.node.data_dir).pending_txs_json;

    const test::TestKey& owner = test::fixed_key(1);
    test::ChainBuilder builder(config_);
    builder.pay_coinbase_to(owner);
    ASSERT_TRUE(builder.mine_empty_blocks(105, owner).ok());
    ASSERT_TRUE(storage::save_chain(config_, test::in_memory_chain(builder)).ok());
    wallet::WalletFile wallet;
    wallet.network = config_.network.name;
    wallet.keys.push_back({address_of(owner), hex_encode(owner.public_key.data(), owner.public_key.size()),
                           hex_encode(owner.secret.data(), owner.secret.size()), "default", 0});
    wallet.default_index = 0;
    ASSERT_TRUE(wallet::save_wallet_file(config_, wallet).ok());
    p2p::set_delivery_line_sink_for_tests([](std::string_view) {});
  }
  void TearDown() override {
    p2p::set_delivery_line_sink_for_tests(nullptr);
    seal_key_.reset();
  }

  std::string address_of(const test::TestKey& key) const {
    return chain::address_to_string(chain::Address{config_.network.address_prefix, key.key_hash});
  }

  SendOutcome send(std::string_view amount = "1") {
    ScopedWarningRecorder warnings;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Status status = run_send(config_, address_of(test::fixed_key(2)), amount, kDefaultSendFee);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    return {std::move(status), std::move(out), std::move(err), warnings.warnings()};
  }

  std::vector<std::string> saved_mempool() {
    auto chain = storage::load_chain(config_);
    EXPECT_TRUE(chain.ok());
    std::vector<std::string> ids;
    if (chain.ok())
      for (const chain::Transaction& tx : *chain->mempool)
        ids.push_back(chain::hash32_to_hex(chain::compute_txid(tx)));
    return ids;
  }

  // Back to the chain as mined, without an outbox: the next case starts afresh.
  void forget_the_payment() {
    std::filesystem::remove(outbox_);
    auto chain = storage::load_chain(config_);
    ASSERT_TRUE(chain.ok());
    chain->mutable_mempool().clear();
    ASSERT_TRUE(storage::save_chain(config_, *chain).ok());
  }

  // An outbox of `count` records that no block confirms.
  static wallet::PendingTxFile outbox_of(uint32_t count, std::string network = "regtest") {
    wallet::PendingTxFile file;
    file.network = std::move(network);
    for (uint32_t i = 0; i < count; ++i) {
      wallet::PendingTxRecord r;
      r.tx = storage::testing::dummy_transaction(i);
      r.txid = chain::compute_txid(r.tx);
      r.label = "wallet-send";
      r.confirmations_required = 2;
      file.txs.push_back(std::move(r));
    }
    return file;
  }
  void write_outbox_text(const std::string& text) { std::ofstream(outbox_, std::ios::binary) << text; }

  TempDir dir_;
  std::optional<ScopedEnvironment> seal_key_;
  config::Config config_;
  std::filesystem::path outbox_;
};

// Everything the outbox step refuses is known before the save: the command fails, and
// nothing left the node, so running it again once the outbox is mended pays once.
TEST_F(SendFrameTest, OutboxRefusalsComeBeforeTheSave) {
  const std::string full =
      "could not persist the reliable transaction outbox: durable transaction outbox is full "
      "(512 records); wait for confirmations or inspect wallet-pending-txs.json before creating "
      "another transaction";
  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::string error;  // a prefix of the error's full text
  } cases[] = {
      {"another network",
       [&] { write_outbox_text(wallet::pending_tx_file_to_json(outbox_of(0, "testnet"))); },
       "could not persist the reliable transaction outbox: pending tx network mismatch"},
      {"full", [&] { write_outbox_text(wallet::pending_tx_file_to_json(outbox_of(512))); }, full},
      {"damaged", [&] { write_outbox_text("{\"version\": 2,"); },
       "could not persist the reliable transaction outbox: the transaction outbox file " +
           outbox_.string() + " is damaged; it was left untouched: EOF while parsing"},
      {"lock unavailable",
       [&] {
         std::filesystem::remove(platform::user_file_lock_path(outbox_));
         std::filesystem::create_directories(platform::user_file_lock_path(outbox_));
       },
       "could not persist the reliable transaction outbox: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    const bool had_file = std::filesystem::is_regular_file(outbox_);
    const std::string before = had_file ? storage::testing::read_text(outbox_) : "";
    SendOutcome refused = send();
    ASSERT_FALSE(refused.status.ok());
    EXPECT_EQ(refused.status.error().full_text().rfind(c.error, 0), 0u)
        << refused.status.error().full_text();
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(saved_mempool().empty());
    if (had_file) EXPECT_EQ(storage::testing::read_text(outbox_), before);
    // Refused before the save: no txid was shown, for none could have gone out.
    EXPECT_EQ(refused.err, "");
    EXPECT_TRUE(refused.warnings.empty());

    std::filesystem::remove_all(platform::user_file_lock_path(outbox_));
    std::filesystem::remove(outbox_);
    SendOutcome sent = send();
    ASSERT_TRUE(sent.status.ok()) << sent.status.error().full_text();
    const std::vector<std::string> pool = saved_mempool();
    ASSERT_EQ(pool.size(), 1u);
    EXPECT_EQ(sent.out.substr(0, 71), "txid: " + pool[0] + "\n");
    // The early copy comes first on standard error, before anything delivery writes there.
    EXPECT_EQ(sent.err.rfind("txid: " + pool[0] + "\n", 0), 0u) << sent.err;
    EXPECT_TRUE(sent.warnings.empty());

    forget_the_payment();
  }
}

// An outbox that still refuses after the save (another process changed it meanwhile, or the
// disk refused the write): the payment has left, so the command reports it with its txid,
// warns, and succeeds.
TEST_F(SendFrameTest, OutboxFailureAfterTheSaveKeepsTheTxid) {
  struct Case {
    std::string name;
    std::string replacement;
    bool fail_write;
    std::string cause;
  } cases[] = {
      {"another network", wallet::pending_tx_file_to_json(outbox_of(0, "testnet")), false,
       "pending tx network mismatch"},
      {"full", wallet::pending_tx_file_to_json(outbox_of(512)), false,
       "durable transaction outbox is full (512 records)"},
      {"write refused", "", true, "install replacement"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_the_payment();
    // One record already, so that both the check and the recording read the file.
    write_outbox_text(wallet::pending_tx_file_to_json(outbox_of(1)));

    auto ops = std::make_shared<wallet::testing::OutboxChangesAfterCheck>(outbox_);
    ops->replacement = c.replacement;
    ops->fail_write = c.fail_write;
    SendOutcome sent;
    {
      ScopedEnvironment env([&](Environment& e) { e.file_ops = ops; });
      sent = send();
    }
    ASSERT_TRUE(sent.status.ok()) << sent.status.error().full_text();
    const std::vector<std::string> pool = saved_mempool();
    ASSERT_EQ(pool.size(), 1u);
    EXPECT_EQ(sent.out, "txid: " + pool[0] +
                            "\nlocal_mempooltx: 1\nacknowledged_by_peers: 0\nrelayed_to_peers: 0\n");
    ASSERT_EQ(sent.warnings.size(), 1u);
    const std::string warning = sent.warnings[0];
    EXPECT_EQ(warning.rfind("transaction " + pool[0] +
                                " is saved locally and will be relayed from the mempool; do not "
                                "create it again. It has no outbox record, so no delivery worker "
                                "retries it: could not persist the reliable transaction outbox: " +
                                c.cause,
                            0),
              0u)
        << warning;
    auto file = wallet::load_pending_tx_file(config_);
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file->txs.size(), 1u);  // the new transaction has no record
  }
}

// Another command of the data directory holds the chain update lock from its load to its save:
// a send started meanwhile waits, then builds on what that command saved, so that the two
// never spend one coin nor save over each other's mempool.
TEST_F(SendFrameTest, WaitsForAnotherCommandsSaveAndBuildsOnIt) {
  using namespace std::chrono_literals;
  auto ops = std::make_shared<test::HeldLockWatch>();
  ScopedEnvironment env([&](Environment& e) { e.file_ops = ops; });
  std::optional<Result<platform::UserFileLock>> other(storage::lock_chain_update(config_, 0ms));
  ASSERT_TRUE(other->ok()) << other->error().full_text();

  std::optional<SendOutcome> sent;
  std::thread sender([&] { sent.emplace(send()); });
  if (!ops->wait_until_held_seen(1)) {
    other.reset();
    sender.join();
    FAIL() << "the send never waited for the chain update lock";
  }
  // The other command's own payment of the same amount to the same address.
  auto chain = storage::load_chain(config_);
  ASSERT_TRUE(chain.ok());
  auto wallet = wallet::load_wallet_file(config_);
  ASSERT_TRUE(wallet.ok());
  auto recipient = chain::parse_address_with_prefix(address_of(test::fixed_key(2)),
                                                    config_.network.address_prefix);
  ASSERT_TRUE(recipient.ok());
  auto tx = builders::build_send_transaction(*wallet, *chain, config_, *recipient, 100'000'000,
                                             1'000);
  ASSERT_TRUE(tx.ok()) << tx.error().full_text();
  auto theirs = mempool::admit_transaction_to_mempool(*chain, *tx, config_);
  ASSERT_TRUE(theirs.ok()) << theirs.error().full_text();
  ASSERT_TRUE(storage::save_chain(config_, *chain).ok());
  other.reset();
  sender.join();

  ASSERT_TRUE(sent->status.ok()) << sent->status.error().full_text();
  const std::vector<std::string> pool = saved_mempool();
  ASSERT_EQ(pool.size(), 2u);
  EXPECT_EQ(pool[0], chain::hash32_to_hex(*theirs));
  EXPECT_NE(pool[1], pool[0]);
  EXPECT_EQ(sent->out, "txid: " + pool[1] +
                           "\nlocal_mempooltx: 2\nacknowledged_by_peers: 0\nrelayed_to_peers: 0\n");
}

// A node on the same data directory commits a block between the command's load and its save:
// the engine refuses the older chain before writing anything, and the payment is built again
// on the node's tip instead of failing.
TEST_F(SendFrameTest, ABlockCommittedDuringTheCommandIsBuiltOn) {
  const test::TestKey& owner = test::fixed_key(1);
  test::ChainBuilder longer(config_);
  longer.pay_coinbase_to(owner);
  ASSERT_TRUE(longer.mine_empty_blocks(106, owner).ok());
  const chain::ChainState node_tip = test::in_memory_chain(longer);

  auto recipient = chain::parse_address_with_prefix(address_of(test::fixed_key(2)),
                                                    config_.network.address_prefix);
  ASSERT_TRUE(recipient.ok());
  std::vector<size_t> built_on;
  ScopedWarningRecorder warnings;
  ::testing::internal::CaptureStderr();
  Result<SentTransaction> sent = run_transaction_frame(
      config_, kSendOriginTag,
      [&](const chain::ChainState& chain,
          const wallet::WalletFile& wallet) -> Result<chain::Transaction> {
        built_on.push_back(chain.blocks->size());
        if (built_on.size() == 1) ORV_TRY(storage::save_chain(config_, node_tip));
        return builders::build_send_transaction(wallet, chain, config_, *recipient, 100'000'000,
                                                1'000);
      },
      {});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(sent.ok()) << sent.error().full_text();
  EXPECT_EQ(built_on, (std::vector<size_t>{106, 107}));
  auto saved = storage::load_chain(config_);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->blocks->size(), 107u);
  EXPECT_EQ(saved_mempool(), std::vector<std::string>{chain::hash32_to_hex(sent->txid)});
  // What the user was shown last is what was saved.
  EXPECT_NE(err.rfind("txid: " + chain::hash32_to_hex(sent->txid)), std::string::npos) << err;
}

}  // namespace
}  // namespace orv::orvd
