/*
 * Runs the Library commands against a temporary data directory and checks what they print, save
 * and refuse. A command loads the chain and wallet from there and leaves its transaction in the
 * saved mempool, with a labelled record in the outbox file. mine() then moves that mempool into a
 * block, after which list and read can show the result. builder_ keeps the confirmed chain in
 * memory and overwrites the saved one with each mined block. The chain and wallet have to be saved
 * before a command runs, and a test that changes config_ changes what later commands see.
 */
#include "orvd/library_commands.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "config/load_config.h"
#include "orvd/command_config_fixture.h"
#include "orvd/dispatch.h"
#include "p2p/delivery/delivery_outbox.h"
#include "protocols/library/library_markers.h"
#include "protocols/protocol_rules_provider.h"
#include "records/address.h"
#include "records/hashing.h"
#include "storage/commit.h"
#include "storage/data_dir.h"
#include "storage/data_dir_fixture.h"
#include "storage/load_chain.h"
#include "support/chain_builder.h"
#include "util/environment.h"
#include "util/process_mode.h"
#include "util/text.h"
#include "wallet/outbox.h"
#include "wallet/wallet_file.h"

namespace orv::orvd {
namespace {

using nlohmann::json;
using storage::testing::TempDir;

const test::TestKey& owner() { return test::fixed_key(1); }
const test::TestKey& stranger() { return test::fixed_key(2); }

constexpr uint32_t kBlocks = 31;  // heights 0..30; the Library opens with the next block

// What one command returned and what it printed. json::parse throws on text that is not JSON,
// empty text included, so report() is for a command that succeeded.
struct Outcome {
  Status status;
  std::string out;
  std::string error() const { return status.ok() ? "" : status.error().full_text(); }
  json report() const { return json::parse(out); }
};

// A data directory whose wallet (the owner's key) has mature coins, with the Library open
// from the next block; blocks are mined here from the saved mempool.
class LibraryCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_cli_process_mode();
    // The seal key goes inside the temporary directory, so a test's wallet does not depend on a
    // key kept elsewhere. Both rule providers are in place before a chain is built or loaded.
    env_.emplace([this](Environment& e) {
      e.wallet_seal_key_path = dir_.path() / "config-home" / "orvex-coin" / "wallet-seal.key";
      e.protocol_rules = protocols::protocol_rules_provider();
      e.transaction_rules = protocols::protocol_transaction_rules_provider();
    });
    auto config = config::load_config(test::write_command_config(dir_.path()));
    ASSERT_TRUE(config.ok()) << config.error().full_text();
    config_ = *config;
    // With a maturity of 10, coins from the early blocks can be spent at height 31: a coinbase
    // from block 21 is then 10 blocks deep, and the stranger's from blocks 1 to 10 are deeper
    // still.
    config_.consensus.coinbase_maturity = 10;
    config_.library.enabled = true;
    config_.library.activation_height = kBlocks;
    outbox_ = storage::data_dir_paths(config_.node.data_dir).pending_txs_json;

    builder_.emplace(config_);
    builder_->pay_coinbase_to(stranger());
    // Blocks 1 to 10 pay the stranger, so that its wallet can fund a post too;
    // RefusalsLeaveNothingBehind needs one that the owner did not write.
    ASSERT_TRUE(builder_->mine_empty_blocks(10, stranger()).ok());
    // kBlocks - 11 is 20 blocks, heights 11 to 30, which pay the owner and bring the tip to 30.
    ASSERT_TRUE(builder_->mine_empty_blocks(kBlocks - 11, owner()).ok());
    ASSERT_TRUE(storage::save_chain(config_, test::in_memory_chain(*builder_)).ok());
    save_wallet_of(owner());
    // The sink is shared by the whole process and swallows delivery lines during the test;
    // TearDown sets it back to null so that it does not outlast the fixture.
    p2p::set_delivery_line_sink_for_tests([](std::string_view) {});
  }
  void TearDown() override {
    p2p::set_delivery_line_sink_for_tests(nullptr);
    env_.reset();
  }

  // The wallet file holds `key` alone, as its default key.
  void save_wallet_of(const test::TestKey& key) {
    // Starts from an empty wallet rather than adding to the saved one, so calling this again
    // switches the author that the next command acts as.
    wallet::WalletFile wallet;
    wallet.network = config_.network.name;
    wallet.keys.push_back({address_of(key), hex_encode(key.public_key.data(), key.public_key.size()),
                           hex_encode(key.secret.data(), key.secret.size()), "default", 0});
    wallet.default_index = 0;
    ASSERT_TRUE(wallet::save_wallet_file(config_, wallet).ok());
  }

  std::string address_of(const test::TestKey& key) const {
    return chain::address_to_string(chain::Address{config_.network.address_prefix, key.key_hash});
  }

  // Captures standard output around one command. GoogleTest allows one stdout capture at a time,
  // so a command passed here must not call run() itself. Fetching the text ends the capture, hence
  // the status is stored first.
  Outcome run(const std::function<Status()>& command) {
    ::testing::internal::CaptureStdout();
    Status status = command();
    return {std::move(status), ::testing::internal::GetCapturedStdout()};
  }
  // Goes through the dispatcher as typed words do, which brings in the argument counts and default
  // values that direct calls to the run_library functions skip.
  Outcome run_words(std::vector<std::string> words) {
    return run([&] { return dispatch_command(words, config_, "config/regtest.toml"); });
  }

  // Goes through load_chain rather than builder_, which knows nothing of a command's transaction
  // until mine() adds it. A failed load is recorded as a test failure and gives an empty list.
  std::vector<chain::Transaction> saved_mempool() {
    auto chain = storage::load_chain(config_);
    EXPECT_TRUE(chain.ok());
    return chain.ok() ? *chain->mempool : std::vector<chain::Transaction>{};
  }
  // The marker is the script of the newest transaction's first output, taken byte for byte as
  // text. An empty pool gives an empty string.
  std::string last_marker() {
    const std::vector<chain::Transaction> pool = saved_mempool();
    if (pool.empty()) return "";
    const chain::Bytes& script = pool.back().outputs.front().script_pubkey;
    return std::string(script.begin(), script.end());
  }
  // A missing file counts as no records, which is the state mine() and forget_the_mempool() leave
  // by removing it.
  std::vector<std::string> outbox_labels() {
    std::vector<std::string> labels;
    if (!std::filesystem::exists(outbox_)) return labels;
    auto file = wallet::load_pending_tx_file(config_);
    EXPECT_TRUE(file.ok());
    if (file.ok())
      for (const wallet::PendingTxRecord& r : file->txs) labels.push_back(r.label);
    return labels;
  }

  // The saved mempool mined into the next block; the outbox goes with it.
  void mine() {
    // The builder takes the pending transactions first, then its chain replaces the saved one. The
    // saved mempool is empty afterwards, and with the outbox file gone the next label check sees
    // just the commands run since.
    for (const chain::Transaction& tx : saved_mempool()) builder_->add_transaction(tx);
    ASSERT_TRUE(builder_->mine_block().ok());
    ASSERT_TRUE(storage::save_chain(config_, test::in_memory_chain(*builder_)).ok());
    std::filesystem::remove(outbox_);
  }
  // Drops the pending transactions without mining them. builder_ was not given them, so it still
  // agrees with the saved chain and the coins they spent are free again.
  void forget_the_mempool() {
    std::filesystem::remove(outbox_);
    auto chain = storage::load_chain(config_);
    ASSERT_TRUE(chain.ok());
    chain->mutable_mempool().clear();
    ASSERT_TRUE(storage::save_chain(config_, *chain).ok());
  }

  // Declared before env_ and so destroyed after it, since env_ refers to a path inside this
  // directory.
  TempDir dir_;
  std::optional<ScopedEnvironment> env_;
  config::Config config_;
  std::filesystem::path outbox_;
  std::optional<test::ChainBuilder> builder_;
};

TEST_F(LibraryCommandTest, ListTellsWhetherTheLibraryIsOpen) {
  // Active means open for the next block, not for the tip. With the tip at 30 the next block is
  // 31, so activation at 31 is active and at 32 is not. Switching the Library off wins even over
  // an activation height of 1, long passed.
  struct Case {
    bool enabled;
    uint32_t activation;
    bool active;
  } cases[] = {{true, kBlocks, true}, {true, kBlocks + 1, false}, {false, 1, false}};
  for (const Case& c : cases) {
    config_.library.enabled = c.enabled;
    config_.library.activation_height = c.activation;
    Outcome listed = run([&] { return run_library_list(config_); });
    ASSERT_TRUE(listed.status.ok()) << listed.error();
    // The raw text is compared rather than the parsed JSON, which pins the key order, the
    // two-space indent and the final newline.
    EXPECT_EQ(listed.out, "{\n  \"activation_height\": " + std::to_string(c.activation) +
                              ",\n  \"active\": " + (c.active ? "true" : "false") +
                              ",\n  \"posts\": []\n}\n");
  }
}

// The whole life of a post through the commands, with texts that hold control characters
// and non-ASCII letters: reports, outbox labels, what list and read show, and the delete.
TEST_F(LibraryCommandTest, PostCommentVoteEditAndDelete) {
  const std::string title = " Grüße\x1b[31m ";
  const std::string body = "line one\nline two\t\x7f ✓ ";
  Outcome created = run([&] { return run_library_create(config_, title, "misc", body, "0.00001"); });
  ASSERT_TRUE(created.status.ok()) << created.error();
  const json report = created.report();
  const std::string post_id = report["txid"];
  // The fee counts the bytes left after trimming, not characters. The title has 12 (ü and ß take
  // two each), "misc" 4 and the body 23 (✓ takes three), so stored is 39 and the protocol fee is
  // 10,000 + 100 * 39 = 13,900 atoms.
  const uint64_t stored = std::string("Grüße\x1b[31m").size() + 4 + std::string("line one\nline two\t\x7f ✓").size();
  // post_id and txid are equal because a post is known by the transaction that created it.
  // Comparing the whole object also fails on an extra field.
  EXPECT_EQ(report, json({{"acknowledged_by_peers", 0},
                          {"local_mempooltx", 1},
                          {"post_id", post_id},
                          {"protocol_fee_to_miner_atoms", 10'000 + 100 * stored},
                          {"protocol_fee_to_miner_orv", chain::format_orv_amount(10'000 + 100 * stored)},
                          {"relayed_to_peers", 0},
                          {"txid", post_id}}));
  EXPECT_EQ(outbox_labels(), std::vector<std::string>{"cli-library-create"});
  mine();

  // A dash as the parent means a comment on the post itself, which shows below as a null
  // parent_comment_id and depth 0.
  Outcome commented = run([&] { return run_library_comment(config_, post_id, "née\x07", "-", "0.00001"); });
  ASSERT_TRUE(commented.status.ok()) << commented.error();
  const std::string comment_id = commented.report()["comment_id"];
  EXPECT_EQ(commented.report()["txid"], comment_id);
  Outcome voted = run([&] { return run_library_vote(config_, "post", post_id, "up", "0.00001"); });
  ASSERT_TRUE(voted.status.ok()) << voted.error();
  // The comment, vote and edit are left pending together, so this report counts three mempool
  // transactions, and one mine() confirms them in block 32.
  Outcome edited = run([&] {
    return run_library_edit(config_, "post", post_id, title, "edited", "new\tbody", "0.00001");
  });
  ASSERT_TRUE(edited.status.ok()) << edited.error();
  const json edit_report = edited.report();
  EXPECT_EQ(edit_report.size(), 4u);
  EXPECT_EQ(edit_report["local_mempooltx"], 3);
  EXPECT_EQ(outbox_labels(),
            (std::vector<std::string>{"cli-library-comment", "cli-library-action", "cli-library-edit"}));
  mine();

  Outcome read = run([&] { return run_library_read(config_, post_id); });
  ASSERT_TRUE(read.status.ok()) << read.error();
  // Control characters are escaped; other characters are written as themselves.
  EXPECT_NE(read.out.find("\"title\": \"Grüße\\u001b[31m\""), std::string::npos) << read.out;
  EXPECT_NE(read.out.find("\"body\": \"new\\tbody\""), std::string::npos) << read.out;
  EXPECT_NE(read.out.find("\"body\": \"née\\u0007\""), std::string::npos) << read.out;
  const json shown = read.report();
  const json& post = shown["post"];
  // The edit replaces the category and body, while the id, creation height, vote and comment stay
  // with the post.
  EXPECT_EQ(post["category"], "edited");
  EXPECT_EQ(post["upvotes"], 1);
  EXPECT_EQ(post["comment_count"], 1);
  EXPECT_EQ(post["created_height"], kBlocks);
  EXPECT_EQ(post["edited_height"], kBlocks + 1);
  ASSERT_EQ(shown["comments"].size(), 1u);
  // created_time is filled in from the output itself, so this comparison pins every field but that
  // one.
  EXPECT_EQ(shown["comments"][0],
            json({{"author", address_of(owner())},
                  {"body", "née\x07"},
                  {"created_height", kBlocks + 1},
                  {"created_time", shown["comments"][0]["created_time"]},
                  {"deleted", false},
                  {"depth", 0},
                  {"downvotes", 0},
                  {"edited_height", nullptr},
                  {"edited_time", nullptr},
                  {"id", comment_id},
                  {"parent_comment_id", nullptr},
                  {"post_id", post_id},
                  {"upvotes", 0}}));
  Outcome listed = run([&] { return run_library_list(config_); });
  ASSERT_TRUE(listed.status.ok()) << listed.error();
  EXPECT_EQ(listed.report()["posts"], json::array({post}));

  std::string upper = post_id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Ids are matched exactly as typed, without trimming or folding case, unlike the target kind and
  // the vote direction.
  for (const std::string& typed : {upper, " " + post_id, post_id + " "}) {
    Outcome missing = run([&] { return run_library_read(config_, typed); });
    EXPECT_EQ(missing.error(), "post not found") << typed;
  }

  // The kind is accepted in capitals, yet the marker carries it as "post".
  Outcome deleted = run([&] { return run_library_delete(config_, "POST", post_id, "0.00001"); });
  ASSERT_TRUE(deleted.status.ok()) << deleted.error();
  EXPECT_EQ(deleted.report()["note"], kLibraryDeleteNote);
  // This has to come before mine(), which empties the saved mempool that the marker is read from.
  EXPECT_EQ(last_marker(), "LIB1|delete|v1|post|" + post_id + "|" + address_of(owner()));
  mine();
  listed = run([&] { return run_library_list(config_); });
  EXPECT_EQ(listed.report()["posts"], json::array());
  EXPECT_EQ(run([&] { return run_library_read(config_, post_id); }).error(), "post not found");
}

TEST_F(LibraryCommandTest, VoteDirections) {
  Outcome created = run([&] { return run_library_create(config_, "t", "c", "b", "0.00001"); });
  ASSERT_TRUE(created.status.ok()) << created.error();
  const std::string post_id = created.report()["post_id"];
  mine();
  // The typed direction is trimmed and lowercased, with + and - standing for up and down, so "
  // DOWN" is marked as down. The whole word must match: "++" and "upvote" are refused.
  struct Case {
    const char* typed;
    const char* marked;  // nullptr: refused
  } cases[] = {{"UP", "up"},     {"Up", "up"},      {" up ", "up"},     {"+", "up"},
               {"down", "down"}, {" DOWN", "down"}, {"-", "down"},      {"sideways", nullptr},
               {"", nullptr},    {"upvote", nullptr}, {"++", nullptr}};
  for (const Case& c : cases) {
    Outcome voted = run([&] { return run_library_vote(config_, "post", post_id, c.typed, "0.00001"); });
    if (c.marked == nullptr) {
      EXPECT_EQ(voted.error(), kLibraryVoteUsage) << c.typed;
      EXPECT_EQ(voted.out, "") << c.typed;
      EXPECT_TRUE(saved_mempool().empty()) << c.typed;
      EXPECT_TRUE(outbox_labels().empty()) << c.typed;
      continue;
    }
    ASSERT_TRUE(voted.status.ok()) << c.typed << ": " << voted.error();
    EXPECT_EQ(last_marker(), "LIB1|vote|v1|post|" + post_id + "|" + address_of(owner()) + "|" + c.marked)
        << c.typed;
    // Without this, the first refused case would find the earlier votes still pending and its
    // emptiness checks would fail.
    forget_the_mempool();
  }
}

// Whatever the chain's rules refuse is refused before the save: the command fails and
// nothing is saved or recorded.
TEST_F(LibraryCommandTest, RefusalsLeaveNothingBehind) {
  // Before the Library opens the fee is still read first, and the builder then refuses
  // whatever the other arguments hold.
  config_.library.activation_height = 1'000;
  EXPECT_EQ(run([&] { return run_library_edit(config_, "post", "x", "t", "c", "b", "abc"); }).error(),
            "invalid digit found in string");
  EXPECT_EQ(run([&] { return run_library_delete(config_, "bogus", "x", "0.00001"); }).error(),
            "Library activates at block #1000");
  // The Library has to be open again for the stranger's post to be accepted and for the cases
  // below to reach the checks on their targets.
  config_.library.activation_height = kBlocks;

  // A post by the stranger's wallet, mined; then the owner's wallet again.
  save_wallet_of(stranger());
  Outcome created = run([&] { return run_library_create(config_, "theirs", "c", "b", "0.00001"); });
  ASSERT_TRUE(created.status.ok()) << created.error();
  const std::string stranger_post = created.report()["post_id"];
  mine();
  save_wallet_of(owner());

  // Sixty-four hex digits, the length of a real id, so the refusals below come from finding
  // nothing and not from a malformed id.
  const std::string missing(64, 'c');
  // The last case also targets the stranger's post, yet its error is about the amount: the fee is
  // parsed before authorship is checked.
  struct Case {
    const char* what;
    std::function<Status()> command;
    std::string error;
  } cases[] = {
      {"edit of another's post",
       [&] { return run_library_edit(config_, "post", stranger_post, "t", "c", "b", "0.00001"); },
       "Library edit/delete author mismatch"},
      {"delete of another's post",
       [&] { return run_library_delete(config_, "post", stranger_post, "0.00001"); },
       "Library edit/delete author mismatch"},
      {"comment on a missing post",
       [&] { return run_library_comment(config_, missing, "hi", std::nullopt, "0.00001"); },
       "Library comment target post not found"},
      {"reply to a missing comment",
       [&] { return run_library_comment(config_, stranger_post, "hi", missing, "0.00001"); },
       "Library parent comment not found"},
      {"vote on a missing comment",
       [&] { return run_library_vote(config_, "comment", missing, "down", "0.00001"); },
       "Library vote target comment not found"},
      {"a fee of nine decimals",
       [&] { return run_library_edit(config_, "post", stranger_post, "t", "c", "b", "0.000000001"); },
       "invalid fractional amount"},
  };
  // The cases share one chain with no cleanup between them, so a transaction left behind by one
  // would also fail the checks of the next.
  for (const Case& c : cases) {
    Outcome refused = run(c.command);
    EXPECT_EQ(refused.error(), c.error) << c.what;
    EXPECT_EQ(refused.out, "") << c.what;
    EXPECT_TRUE(saved_mempool().empty()) << c.what;
    EXPECT_TRUE(outbox_labels().empty()) << c.what;
  }
}

TEST_F(LibraryCommandTest, DispatchFillsDefaultsAndUsages) {
  // Each list is short of a required argument. The made-up ids do not matter, because the count is
  // checked before an id is looked up.
  EXPECT_EQ(run_words({"library-edit", "post", "id", "t", "c"}).error(), kLibraryEditUsage);
  EXPECT_EQ(run_words({"library-read"}).error(), kLibraryReadUsage);
  EXPECT_EQ(run_words({"library-vote", "post", "id"}).error(), kLibraryVoteUsage);
  EXPECT_EQ(run_words({"library-create", "t", "c"}).error(), kLibraryCreateUsage);
  EXPECT_EQ(run_words({"library-delete", "post"}).error(), kLibraryDeleteUsage);
  EXPECT_EQ(run_words({"library-comment", "id"}).error(), kLibraryCommentUsage);

  Outcome created = run_words({"library-create", "t", "c", "b"});
  ASSERT_TRUE(created.status.ok()) << created.error();
  const std::string post_id = created.report()["post_id"];
  mine();
  Outcome read = run_words({"library-read", post_id});
  ASSERT_TRUE(read.status.ok()) << read.error();
  EXPECT_EQ(read.report()["comments"], json::array());
  // With three arguments the third is the parent and the fee is the default.
  Outcome commented = run_words({"library-comment", post_id, "hi", "-"});
  ASSERT_TRUE(commented.status.ok()) << commented.error();
  // The body travels as hex, h being 68 and i being 69, and the absent parent stays a dash.
  EXPECT_EQ(last_marker(), "LIB1|comment|v1|" + post_id + "|-|" + address_of(owner()) + "|6869");
  const std::vector<chain::Transaction> pool = saved_mempool();
  ASSERT_EQ(pool.size(), 1u);
  // The fee is worked out from the outputs the transaction spends, which are in builder_'s chain.
  // Its tip is block 31 after the mine() above, so the comment is checked for height 32.
  const chain::ChainState mined = test::in_memory_chain(*builder_);
  auto fee = chain::verify_transaction_inputs(pool[0], *mined.utxos, kBlocks + 1, config_);
  ASSERT_TRUE(fee.ok());
  EXPECT_EQ(*fee, 1'000u);
}

}  // namespace
}  // namespace orv::orvd
