/*
 * Runs the pool join and pool mine commands on a data directory in a temporary folder and judges
 * them by status, captured output and the chain they leave on disk. The fixture writes a config,
 * saves a chain holding one pool and a wallet with one key, and sets up a relay that records a
 * block and then reports failure. Commands go through the dispatcher, or straight to the mining
 * entry point when that relay is wanted. Environment, delivery sink and captured streams are
 * swapped for the length of a test and must be restored afterwards.
 */
#include "orvd/pool_mine_commands.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "builders/pool_builders.h"
#include "config/load_config.h"
#include "orvd/command_config_fixture.h"
#include "orvd/dispatch.h"
#include "p2p/delivery/delivery_outbox.h"
#include "protocols/pools/pool_block.h"
#include "protocols/pools/pool_share.h"
#include "protocols/pools/pplns.h"
#include "records/address.h"
#include "storage/commit.h"
#include "storage/data_dir_fixture.h"
#include "storage/load_chain.h"
#include "storage/writer_lock.h"
#include "support/chain_builder.h"
#include "util/environment.h"
#include "util/process_mode.h"
#include "wallet/coin_fixture.h"
#include "wallet/wallet_file.h"

namespace orv::orvd {
namespace {

using nlohmann::json;
using storage::testing::TempDir;

// Has to agree with the address prefix of the command config: a key whose address carries another
// prefix is refused with "address prefix mismatch".
constexpr const char* kPrefix = "rorv";
// Height of the block that creates the pool, and the tip once SetUp is done. It lies above the
// pool activation height of 100, and counting genesis the saved chain has 111 blocks.
constexpr uint32_t kCreatedAt = 110;

const test::TestKey& miner() { return test::fixed_key(1); }

std::string address_of(const test::TestKey& key) {
  return chain::address_to_string(key.address(kPrefix));
}

// Under the daemon's rules, a committed chain whose block 110 creates a pool of the wallet's
// only key (commission 5%), with pooled mining on from block 100 and P2P off.
class PoolMineCommandTest : public ::testing::Test {
 protected:
  // The order matters: the environment is replaced before the config is loaded, the pool is
  // created with coins mined just before, and chain and wallet are saved last, since the commands
  // under test read both from disk.
  void SetUp() override {
    set_cli_process_mode();
    environment_.emplace([this](Environment& e) {
      test::use_daemon_protocol_rules(e);
      e.wallet_seal_key_path = dir_.path() / "config-home" / "orvex-coin" / "wallet-seal.key";
    });
    const std::string path = test::write_command_config(dir_.path());
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    std::string toml = test::with_section_settings(
        text.str(), "pools",
        {{"enabled", "true"},
         {"activation_height", "100"},
         {"protocol_address", "\"" + address_of(test::fixed_key(9)) + "\""}});
    toml = test::with_section_settings(toml, "features", {{"pooled_mining_enabled", "true"}});
    // The changed settings go back into the same file, so config_path_ and config_ describe the
    // same setup when both are handed to the dispatcher.
    std::ofstream(path) << toml;
    config_path_ = path;
    auto config = config::load_config(path);
    ASSERT_TRUE(config.ok()) << config.error().full_text();
    config_ = *config;

    test::ChainBuilder builder(config_);
    // The coinbases go to the miner key so that the wallet has coins to fund the pool creation.
    // Blocks 1 to 109 are mined empty and the creation then lands in block 110.
    builder.pay_coinbase_to(miner());
    ASSERT_TRUE(builder.mine_empty_blocks(kCreatedAt - 1, miner()).ok());
    wallet_ = wallet::testing::wallet_of({&miner()});
    wallet_.network = config_.network.name;
    // wallet_of is given no prefix, so the entry is replaced by one made for kPrefix.
    wallet_.keys[0] = wallet::testing::wallet_key_for(miner(), kPrefix);
    auto create = builders::build_pool_create_transaction(
        wallet_, test::in_memory_chain(builder), config_, "Orvex", miner().address(kPrefix), 500, 8,
        1'000);
    ASSERT_TRUE(create.ok()) << create.error().full_text();
    // A pool is named by the txid of the transaction that created it, written in hex.
    pool_id_ = chain::hash32_to_hex(chain::compute_txid(*create));
    builder.add_transaction(*create);
    ASSERT_TRUE(builder.mine_block().ok());
    ASSERT_TRUE(storage::save_chain(config_, test::in_memory_chain(builder)).ok());
    ASSERT_TRUE(wallet::save_wallet_file(config_, wallet_).ok());
    p2p::set_delivery_line_sink_for_tests([](std::string_view) {});
    // Failing after recording the block lets the tests check two things at once: that the block
    // was handed over, and that a failed relay is only a warning.
    hooks_.relay = [this](const config::Config&, const chain::Block& block) -> Result<p2p::BlockRelayReport> {
      relayed_.push_back(block);
      return Error("no peers answered");
    };
  }
  // The sink is process-wide, so it is cleared here. The environment goes while dir_, which its
  // key path points into, still exists.
  void TearDown() override {
    p2p::set_delivery_line_sink_for_tests(nullptr);
    environment_.reset();
  }

  struct Outcome {
    Status status;
    std::string out;
    std::string err;
    std::string error() const { return status.ok() ? "" : status.error().full_text(); }
  };
  // Both streams are captured around one run and read back before returning, because GoogleTest
  // allows only one active capturer per stream. A run must therefore not call capture again inside
  // itself.
  template <typename Run>
  Outcome capture(Run run) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Status status = run();
    std::string out = ::testing::internal::GetCapturedStdout();
    return {std::move(status), std::move(out), ::testing::internal::GetCapturedStderr()};
  }
  // Calls run_pool_mine directly instead of the dispatcher, since that is where hooks_ can be
  // passed in.
  Outcome pool_mine(uint32_t blocks, const config::Config& config) {
    return capture([&] { return run_pool_mine(config, pool_id_, blocks, std::nullopt, hooks_); });
  }
  // Loads from disk on every call, so a test sees what a command saved and not a copy in memory. A
  // failed load is recorded as a test failure and yields an empty state.
  chain::ChainState chain() {
    auto loaded = storage::load_chain(config_);
    EXPECT_TRUE(loaded.ok());
    return loaded.ok() ? *loaded : chain::ChainState{};
  }

  TempDir dir_;
  // Optional because the override starts in SetUp and has to end in TearDown, not with the
  // fixture's lifetime.
  std::optional<ScopedEnvironment> environment_;
  std::string config_path_;
  config::Config config_;
  wallet::WalletFile wallet_;
  std::string pool_id_;
  MineHooks hooks_;
  std::vector<chain::Block> relayed_;
};

TEST_F(PoolMineCommandTest, MinerKeyLookup) {
  wallet::WalletFile no_default = wallet_;
  no_default.default_index.reset();
  const std::string other = address_of(test::fixed_key(2));
  std::string upper = address_of(miner());
  // Raises only the hex letters after the prefix and separator: in "rorv1..." index 4 is the '1',
  // so changes start at index 5, and subtracting 32 turns 'a' (97) into 'A' (65). The expected
  // result is still the address as stored in the wallet.
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'f' && &c > &upper[4] ? c - 32 : c);
  struct Case {
    const char* name;
    const wallet::WalletFile* wallet;
    std::optional<std::string> address;
    std::string expected;  // the key's address, or the error
  };
  const Case cases[] = {
      {"default key", &wallet_, std::nullopt, address_of(miner())},
      {"named in other letter case", &wallet_, upper, address_of(miner())},
      {"not in the wallet", &wallet_, other, "wallet does not contain private key for " + other},
      {"another network", &wallet_, chain::address_to_string(miner().address("orv")), "address prefix mismatch"},
      {"no default key", &no_default, std::nullopt,
       "wallet empty; create a key with wallet-new or pass miner-address"},
  };
  for (const Case& c : cases) {
    auto key = find_pool_miner_key(kPrefix, *c.wallet, c.address);
    // Address and error text share one column, so a lookup that succeeds where it should fail
    // shows up as a mismatch too.
    EXPECT_EQ(key.ok() ? key->address : key.error().full_text(), c.expected) << c.name;
  }
}

// The writer lock as a node on the same directory holds it while it commits a block: taken
// before the command, and let go once the command has found it held and tries again.
class NodeCommitDuringSave final : public platform::ForwardingFileOps {
 public:
  NodeCommitDuringSave(std::filesystem::path lock, std::function<void()> commit_done)
      : ForwardingFileOps(platform::posix_file_ops()), lock_(std::move(lock)),
        commit_done_(std::move(commit_done)) {}
  int attempts() const { return attempts_; }

  using FileOps::create_exclusive;
  // Only calls for the lock path are counted, because the path test comes first in the condition.
  // On the second one the holder lets go before the call is forwarded, so the real file creation
  // then succeeds; the first is forwarded with the lock still held.
  Result<std::optional<int>> create_exclusive(const std::filesystem::path& path,
                                              uint32_t mode) override {
    if (path == lock_ && ++attempts_ == 2) commit_done_();
    return base().create_exclusive(path, mode);
  }

 private:
  const std::filesystem::path lock_;
  const std::function<void()> commit_done_;
  int attempts_ = 0;
};

TEST_F(PoolMineCommandTest, JoinWaitsForANodesCommitInsteadOfFailing) {
  const storage::DataDirPaths paths = storage::data_dir_paths(config_.node.data_dir);
  auto taken = storage::acquire_zad_writer_lock(paths);
  ASSERT_TRUE(taken.ok()) << taken.error().full_text();
  // Kept in an optional so that the callback can release the lock in the middle of the command by
  // resetting it.
  std::optional<storage::ZadWriterLock> node(std::move(taken).value());
  auto ops = std::make_shared<NodeCommitDuringSave>(paths.write_lock, [&] { node.reset(); });
  std::optional<ScopedEnvironment> files(std::in_place, [&](Environment& e) { e.file_ops = ops; });

  Outcome joined = capture([&] { return dispatch_command({"pool-join", pool_id_}, config_, config_path_); });
  files.reset();
  ASSERT_TRUE(joined.status.ok()) << joined.error();
  // Two means one refused attempt and one that succeeded. One would mean the lock was not found
  // held, and more would mean further tries or a second locking.
  EXPECT_EQ(ops->attempts(), 2);
  const json doc = json::parse(joined.out);
  ASSERT_EQ(chain().mempool->size(), 1u);
  EXPECT_EQ(chain::hash32_to_hex(chain::compute_txid(chain().mempool->front())), doc["share_txid"]);
}

TEST_F(PoolMineCommandTest, JoinThenMineBootstrapThenPoolBlock) {
  Outcome joined = capture([&] { return dispatch_command({"pool-join", pool_id_}, config_, config_path_); });
  ASSERT_TRUE(joined.status.ok()) << joined.error();
  const json doc = json::parse(joined.out);
  EXPECT_EQ(doc["joined_by_share"], true);
  EXPECT_EQ(doc["parent_height"], kCreatedAt);
  EXPECT_EQ(doc["local_mempooltx"], 1);
  EXPECT_EQ(doc["miner_address"], address_of(miner()));
  EXPECT_EQ(doc["pool_id"], pool_id_);
  ASSERT_EQ(chain().mempool->size(), 1u);
  EXPECT_EQ(chain::hash32_to_hex(chain::compute_txid(chain().mempool->front())), doc["share_txid"]);

  // The first pass searches from nonce 0 on the same tip: the same share again, refused, which
  // is only a warning. No share is mined below, so the block is the bootstrap form
  // that pays by the template's own share.
  Outcome first = pool_mine(1, config_);
  ASSERT_TRUE(first.status.ok()) << first.error() << first.err;
  EXPECT_NE(first.err.find("pool share warning: "), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("block delivery warning: no peers answered; automatic retry remains active"),
            std::string::npos);
  EXPECT_NE(first.out.find("pooled mined height=111 "), std::string::npos) << first.out;
  chain::ChainState after = chain();
  // Genesis, the 110 blocks from SetUp and the new block at height 111.
  ASSERT_EQ(after.blocks->size(), 112u);
  const chain::Block& bootstrap = after.blocks->back();
  ASSERT_EQ(bootstrap.transactions.size(), 2u);  // the coinbase and the share
  const std::string script(bootstrap.transactions[0].inputs[0].signature_script.begin(),
                           bootstrap.transactions[0].inputs[0].signature_script.end());
  EXPECT_NE(script.find("POOLCOMPAT1|" + pool_id_ + "|share-bootstrap"), std::string::npos);

  // The next pass finds a fresh share on block 111, and the window now holds the mined share:
  // a POOLBLOCK1 block paying exactly the split.
  Outcome second = pool_mine(1, config_);
  ASSERT_TRUE(second.status.ok()) << second.error() << second.err;
  EXPECT_TRUE(std::regex_search(second.out, std::regex("pool share submitted txid=[0-9a-f]{64} nonce=\\d+\n")))
      << second.out;
  after = chain();
  ASSERT_EQ(after.blocks->size(), 113u);
  const chain::Block& pool_block = after.blocks->back();
  EXPECT_EQ(protocols::coinbase_pool_block_id(pool_block.transactions),
            chain::parse_hash32_hex(pool_id_).value());
  // The split is worked out from the chain as it stood before the pool block, so that block is
  // left out.
  const std::vector<chain::Block> below(after.blocks->begin(), after.blocks->end() - 1);
  // The total is taken from the block itself, so the comparison below checks how the amount is
  // divided and to whom it goes, not how large it is.
  uint64_t paid = 0;
  for (const chain::TxOut& out : pool_block.transactions[0].outputs) paid += out.value;
  protocols::PoolRegistry pools;
  protocols::PoolEntry entry;
  entry.manager_address = address_of(miner());
  entry.commission_bps = 500;
  // Built by hand with the values the pool was created with: the miner as manager and 500 basis
  // points, which is 5%.
  pools.pools[chain::parse_hash32_hex(pool_id_).value()] = entry;
  auto expected = protocols::compute_pool_coinbase_outputs(config_, pools, below,
                                                           chain::parse_hash32_hex(pool_id_).value(), paid);
  ASSERT_TRUE(expected.ok()) << expected.error().full_text();
  EXPECT_EQ(pool_block.transactions[0].outputs, *expected);
  // One relay call per mined block, even though the first had already failed.
  EXPECT_EQ(relayed_.size(), 2u);
}

TEST_F(PoolMineCommandTest, NotMinedReportsPrintAndFail) {
  config::Config idle = config_;
  idle.mining.duty_cycle_percent = 0;
  const size_t mempool_before = chain().mempool->size();
  Outcome duty = pool_mine(1, idle);
  EXPECT_EQ(duty.error(), "invalid duty cycle");
  const json report = json::parse(duty.out);
  EXPECT_EQ(report["pool_block_not_mined"], "invalid duty cycle");
  EXPECT_EQ(report["miner_address"], address_of(miner()));
  EXPECT_EQ(report["pool_id"], pool_id_);
  EXPECT_EQ(chain().mempool->size(), mempool_before);  // refused before any share was made

  // Has the 64 hex digits of a real id but names no pool, so it gets as far as the pool lookup.
  // The share step only warns; the block template is what fails the command.
  const std::string unknown(64, 'c');
  Outcome template_failed =
      capture([&] { return run_pool_mine(config_, unknown, 1, std::nullopt, hooks_); });
  EXPECT_EQ(template_failed.error(), "unknown pool_id");
  EXPECT_EQ(json::parse(template_failed.out)["pool_block_not_mined"], "unknown pool_id");
  EXPECT_NE(template_failed.err.find("pool share warning: unknown pool_id; create/confirm pool first"),
            std::string::npos);
  EXPECT_EQ(chain().blocks->size(), kCreatedAt + 1);
}

TEST_F(PoolMineCommandTest, DispatcherArguments) {
  // Keeps only the error text. An unexpected success gives an empty string and so fails the
  // comparison.
  auto run = [&](std::vector<std::string> args) {
    return capture([&] { return dispatch_command(args, config_, config_path_); }).error();
  };
  EXPECT_EQ(run({"pool-mine"}), "usage: pool-mine <pool-id> [blocks] [miner-address]");
  EXPECT_EQ(run({"pool-join"}), "usage: pool-join <pool-id> [miner-address]");
  EXPECT_EQ(run({"pool-mine", pool_id_, "-1"}), "invalid digit found in string");
  EXPECT_EQ(run({"pool-join", pool_id_, address_of(test::fixed_key(3))}),
            "wallet does not contain private key for " + address_of(test::fixed_key(3)));
}

TEST_F(PoolMineCommandTest, NoBlocksCreatesTheMinerKeyOnly) {
  // Overwrites the wallet saved by SetUp with one that has no keys, which is what makes the
  // command create one.
  ASSERT_TRUE(wallet::save_wallet_file(config_, wallet::WalletFile{1, config_.network.name, {}, {}}).ok());
  Outcome made = pool_mine(0, config_);
  ASSERT_TRUE(made.status.ok()) << made.error();
  EXPECT_TRUE(std::regex_match(made.out, std::regex("created pool miner address: rorv1[0-9a-f]{48}\n"))) << made.out;
  auto wallet = wallet::load_wallet_file(config_);
  ASSERT_TRUE(wallet.ok());
  ASSERT_EQ(wallet->keys.size(), 1u);
  EXPECT_EQ(wallet->keys[0].label, "pool-miner");
  EXPECT_EQ(chain().mempool->size(), 0u);
  // The key from the first run is found now, so nothing is created and nothing is printed.
  EXPECT_EQ(pool_mine(0, config_).out, "");
}

}  // namespace
}  // namespace orv::orvd
