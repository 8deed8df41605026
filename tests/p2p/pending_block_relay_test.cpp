/*
 * Checks the file that keeps one block waiting for delivery across restarts: its JSON layout, and
 * what loading and clearing do in each state the file can be in. Loading has three outcomes,
 * namely a record, no record, or an error after an unparsable file has been moved aside. The
 * fixture gives each test its own data directory and a fixed wall clock, so tests can write raw
 * text to the path and predict the names of the files that result.
 */
#include "p2p/relay/pending_block_relay.h"

#include <gtest/gtest.h>

#include <optional>

#include "config/config.h"
#include "storage/data_dir_fixture.h"
#include "support/chain_builder.h"
#include "util/clock.h"
#include "util/environment.h"

namespace orv::p2p {
namespace {

using storage::testing::entries;
using storage::testing::read_text;
using storage::testing::TempDir;
using storage::testing::write_text;

// Fixed wall time, which also ends up in the name of a file that is moved aside.
constexpr int64_t kNow = 1'700'000'123;

class PendingBlockRelayTest : public ::testing::Test {
 protected:
  // The directory must exist before a test writes into it, and clock_ must be set before env_ is
  // built, because the lambda installs that clock in the environment.
  void SetUp() override {
    config_ = test::regtest_test_config();
    config_.node.data_dir = (dir_.path() / "data").string();
    std::filesystem::create_directories(config_.node.data_dir);
    clock_ = std::make_shared<ManualClock>();
    clock_->set_unix_secs(kNow);
    env_.emplace([this](Environment& e) { e.wall_clock = clock_; });
  }
  void TearDown() override { env_.reset(); }

  // Builds the same values on each call, so a loaded record can be compared with a fresh one. The
  // fields set here are nonzero or nonempty, so losing one of them in saving or loading breaks the
  // equality. The version keeps its default, which is written as 1.
  PendingBlockRelay record(std::string hash = std::string(64, 'a')) const {
    PendingBlockRelay r;
    r.network = "regtest";
    r.block_hash = std::move(hash);
    r.height = 12;
    r.block.header.version = 1;
    r.block.header.nonce = 99;
    chain::Transaction coinbase;
    coinbase.version = 1;
    coinbase.outputs.push_back({50, {1, 2, 3}});
    r.block.transactions.push_back(coinbase);
    r.created_unix = 100;
    r.last_attempt_unix = 200;
    r.attempts = 3;
    r.last_acknowledgements = 1;
    r.last_error = "a:1: refused";
    r.last_stale_parent_height = 9;
    r.last_stale_parent_tip = std::string(64, 'b');
    r.last_stale_parent_reports = 2;
    r.last_official_stale_parent_reports = 1;
    return r;
  }
  std::filesystem::path file() const { return pending_block_relay_path(config_.node.data_dir); }

  TempDir dir_;
  config::Config config_;
  std::shared_ptr<ManualClock> clock_;
  std::optional<ScopedEnvironment> env_;
};

TEST_F(PendingBlockRelayTest, SavedRecordLoadsEqualFromPrettyTextWithoutFinalNewline) {
  ASSERT_TRUE(save_pending_block_relay(config_.node.data_dir, record()).ok());
  const std::string text = read_text(file());
  // rfind with start position 0 can match only at the beginning, so this is a prefix test that
  // pins the indentation and the order of the first keys.
  EXPECT_EQ(text.rfind("{\n  \"version\": 1,\n  \"network\": \"regtest\",\n  \"block_hash\": ", 0), 0u)
      << text;
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("\n  \"block\": {\n    \"header\": {\n      \"version\": 1,"), std::string::npos);
  EXPECT_LT(text.find("\"last_error\""), text.find("\"last_stale_parent_height\""));
  auto loaded = load_pending_block_relay(config_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().full_text();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, record());
  // No temporary stays behind; the lock file does.
  EXPECT_EQ(entries(config_.node.data_dir),
            (std::vector<std::string>{"pending-block-relay.json", "pending-block-relay.json.lock"}));
}

TEST_F(PendingBlockRelayTest, RecordsWithoutTheStaleParentKeysStillLoad) {
  PendingBlockRelay old = record();
  std::string text = pending_block_relay_to_json(old);
  // Cuts the text from the comma before the first stale-parent key and closes the object again.
  // This works only while those four keys are the last ones written; a key added after them would
  // be cut off as well.
  text = text.substr(0, text.find(",\n  \"last_stale_parent_height\"")) + "\n}";
  write_text(file(), text);
  auto loaded = load_pending_block_relay(config_);
  ASSERT_TRUE(loaded.ok() && loaded->has_value()) << text;
  // The absent keys must load as zero or empty, while the fields before them keep their saved
  // values.
  old.last_stale_parent_height = 0;
  old.last_stale_parent_tip.clear();
  old.last_stale_parent_reports = 0;
  old.last_official_stale_parent_reports = 0;
  EXPECT_EQ(**loaded, old);
}

// A record that parses but belongs to another version or network is no error: the load succeeds
// with no value and removes the file. The network name is case-sensitive, so Regtest is foreign to
// regtest.
TEST_F(PendingBlockRelayTest, OtherVersionsAndNetworksAreDeletedAsNoRecord) {
  PendingBlockRelay v2 = record();
  v2.version = 2;
  PendingBlockRelay testnet = record();
  testnet.network = "testnet";
  PendingBlockRelay mainnet_case = record();
  mainnet_case.network = "Regtest";
  for (const PendingBlockRelay& r : {v2, testnet, mainnet_case}) {
    write_text(file(), pending_block_relay_to_json(r));
    auto loaded = load_pending_block_relay(config_);
    ASSERT_TRUE(loaded.ok());
    EXPECT_FALSE(loaded->has_value()) << r.network << " " << r.version;
    EXPECT_FALSE(std::filesystem::exists(file()));
  }
}

// In contrast to a foreign record, text that does not parse gives an error and is preserved under
// another name. That holds for an empty file, for missing fields and for a valid record with text
// after it.
TEST_F(PendingBlockRelayTest, UnparsableFilesAreMovedAsideWithTheParserError) {
  const std::string corrupt = "pending-block-relay.corrupt." + std::to_string(kNow) + ".json";
  struct Case {
    std::string text;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"", "line 1 column"},
      {"{\"version\": 1}", "missing field `network`"},
      {pending_block_relay_to_json(record()) + " x", "trailing characters"},
  };
  for (const Case& c : cases) {
    // The clock stands still, so each case is moved to the same name and must replace the file of
    // the case before it. The second load then finds nothing, which shows that the error is
    // reported once and does not block later loads.
    write_text(file(), c.text);
    auto loaded = load_pending_block_relay(config_);
    ASSERT_FALSE(loaded.ok()) << c.text;
    EXPECT_NE(loaded.error().full_text().find(c.error_part), std::string::npos)
        << loaded.error().full_text();
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_EQ(read_text(std::filesystem::path(config_.node.data_dir) / corrupt), c.text);
    auto again = load_pending_block_relay(config_);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->has_value());
  }
}

TEST_F(PendingBlockRelayTest, MissingFileOrDirectoryIsNoRecordAndClearIsSilent) {
  clear_pending_block_relay(config_.node.data_dir);
  auto loaded = load_pending_block_relay(config_);
  ASSERT_TRUE(loaded.ok());
  EXPECT_FALSE(loaded->has_value());
  // Loading from a directory that does not exist must not create it, not even to place a lock file
  // there.
  config::Config elsewhere = config_;
  elsewhere.node.data_dir = (dir_.path() / "missing").string();
  loaded = load_pending_block_relay(elsewhere);
  ASSERT_TRUE(loaded.ok());
  EXPECT_FALSE(loaded->has_value());
  EXPECT_FALSE(std::filesystem::exists(elsewhere.node.data_dir));
}

// The result tells whether a file was deleted. It is false, without an error, both when the record
// names another block (e on disk, a asked for) and when no record is left, so repeating the call
// does no harm.
TEST_F(PendingBlockRelayTest, CompareAndDeleteKeepsTheRecordOfAnotherBlock) {
  ASSERT_TRUE(save_pending_block_relay(config_.node.data_dir, record(std::string(64, 'e'))).ok());
  auto deleted = clear_pending_block_relay_if_names(config_, std::string(64, 'a'));
  ASSERT_TRUE(deleted.ok());
  EXPECT_FALSE(*deleted);
  EXPECT_TRUE(std::filesystem::exists(file()));
  deleted = clear_pending_block_relay_if_names(config_, std::string(64, 'e'));
  ASSERT_TRUE(deleted.ok());
  EXPECT_TRUE(*deleted);
  EXPECT_FALSE(std::filesystem::exists(file()));
  deleted = clear_pending_block_relay_if_names(config_, std::string(64, 'e'));
  ASSERT_TRUE(deleted.ok());
  EXPECT_FALSE(*deleted);
}

}  // namespace
}  // namespace orv::p2p
