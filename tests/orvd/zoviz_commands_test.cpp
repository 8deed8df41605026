/*
 * Checks the Zoviz commands that lock ORV in a vault under a private code and pay it out in equal
 * slices to whoever presents the claim code. The fixture mines a chain in memory, saves it with a
 * one-key wallet, and the commands then work on that directory; the tests read the mempool and the
 * outbox back from it. A vault has to be mined before it can be claimed, and each claim before the
 * next, so mine_the_mempool stands between those steps. Much of the checking is about where the
 * private code appears: in the report and on standard error, but not in warnings or refusals.
 */
#include "orvd/zoviz_commands.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <cerrno>
#include <cstdio>
#include <fstream>

#include "config/load_config.h"
#include "orvd/command_config_fixture.h"
#include "orvd/dispatch.h"
#include "p2p/delivery/delivery_outbox.h"
#include "platform/file_ops.h"
#include "protocols/protocol_rules_provider.h"
#include "protocols/zoviz/zoviz.h"
#include "records/address.h"
#include "records/hashing.h"
#include "storage/commit.h"
#include "storage/commit_fixture.h"
#include "storage/data_dir.h"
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

// One text covers several cases below: a vault still in the mempool, a vault with a claim pending,
// an unknown transaction and a vault that has been emptied.
const std::string kNotFound =
    "active Zoviz vault output not found in canonical chain, or it is already pending in local "
    "mempool";

TEST(BlastPrivateCode, DrawsAgainUntilTheBytesAreASecretKey) {
  // Zero and the group order are no secret keys; the third draw is.
  const std::array<uint8_t, 32> order = {
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
      0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};
  // Counts the calls to the source. Exactly 3 at the end means that both unusable draws were
  // thrown away and the first usable one was taken.
  int draws = 0;
  auto code = generate_blast_private_code([&](std::span<uint8_t> out) -> Status {
    EXPECT_EQ(out.size(), 32u);
    ++draws;
    if (draws == 1) std::fill(out.begin(), out.end(), 0);
    if (draws == 2) std::copy(order.begin(), order.end(), out.begin());
    // Its first byte is below the order's 0xFF, so the number is under the order and not zero,
    // which makes it usable as a secret key.
    if (draws == 3) std::fill(out.begin(), out.end(), 0xA7);
    return {};
  });
  ASSERT_TRUE(code.ok()) << code.error().full_text();
  EXPECT_EQ(draws, 3);
  // The code is the letter b and the 32 bytes as lowercase hex, 65 characters in all.
  std::string expected = "b";
  for (int i = 0; i < 32; ++i) expected += "a7";
  EXPECT_EQ(*code, expected);

  // An error from the source ends the call and is passed on as it is. Drawing again on failure
  // would never finish with this source.
  auto failed = generate_blast_private_code(
      [](std::span<uint8_t>) -> Status { return Error("system random source failed"); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().full_text(), "system random source failed");

  // The system source: the form the code rule accepts, and a new code each time.
  auto first = generate_blast_private_code();
  auto second = generate_blast_private_code();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_TRUE(std::regex_match(*first, std::regex("b[0-9a-f]{64}"))) << *first;
  // Two equal draws of 32 random bytes are too unlikely to make this check unsteady.
  EXPECT_NE(*first, *second);
  // Ties the generator to the rule for codes typed by a user: what it makes must be accepted there
  // as well.
  EXPECT_TRUE(protocols::blast_code_hash(*first).ok());
}

// Keeps the output channels apart, because the private code is allowed in some of them and must be
// absent from others.
struct Outcome {
  Status status;
  std::string out;
  std::string err;
  std::string warnings;
};

// Standard output is the report alone: one JSON document.
nlohmann::json report_of(const std::string& out) { return nlohmann::json::parse(out); }

// A fresh data directory per test, with a chain of 105 blocks whose coinbases pay the wallet's
// key. That ORV pays for the vaults.
class ZovizCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_cli_process_mode();
    // Set before the config is loaded, the chain mined or a command run, so all of these work
    // under the same protocol rules and with a seal key inside the temporary directory.
    env_.emplace([this](Environment& e) {
      e.wallet_seal_key_path = dir_.path() / "config-home" / "orvex-coin" / "wallet-seal.key";
      e.protocol_rules = protocols::protocol_rules_provider();
    });
    auto config = config::load_config(test::write_command_config(dir_.path()));
    ASSERT_TRUE(config.ok()) << config.error().full_text();
    config_ = *config;
    builder_.emplace(config_);
    builder_->pay_coinbase_to(owner());
    ASSERT_TRUE(builder_->mine_empty_blocks(105, owner()).ok());
    ASSERT_TRUE(storage::save_chain(config_, test::in_memory_chain(*builder_)).ok());
    ASSERT_TRUE(wallet::save_wallet_file(config_, test::one_key_wallet(config_, owner())).ok());
    // Silences the delivery lines. TearDown must restore the sink, since it is not tied to this
    // fixture.
    p2p::set_delivery_line_sink_for_tests([](std::string_view) {});
  }
  void TearDown() override {
    p2p::set_delivery_line_sink_for_tests(nullptr);
    env_.reset();
  }

  static const test::TestKey& owner() { return test::fixed_key(1); }
  std::string address_of(const test::TestKey& key) const {
    return chain::address_to_string(chain::Address{config_.network.address_prefix, key.key_hash});
  }

  // The recorder lives until the function returns, so its text can still be read in the last line.
  // Both captures are ended right after the command, before anything else can write.
  Outcome run(const std::function<Status()>& command) {
    ScopedWarningRecorder warnings;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Status status = command();
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    return {std::move(status), std::move(out), std::move(err), warnings.text()};
  }
  // The numbers are passed as texts because the command does the parsing and the tests want its
  // errors. No code asks the command to generate one; kBlastCodeFromStdin makes it read one.
  Outcome create(std::string total, std::string per, std::string claims,
                 std::optional<std::string> code, std::string fee = std::string(kDefaultBlastFee)) {
    return run([&] { return run_blast_create(config_, total, per, claims, code, fee); });
  }
  // Without a claimant the slice goes to the wallet's own address.
  Outcome claim(std::string code, std::optional<std::string> claimant = std::nullopt) {
    return run([&] { return run_blast_claim(config_, code, claimant); });
  }

  // Loads from disk at each call, so the tests judge what was saved. If loading fails, the test is
  // marked as failed and gets an empty state.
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
  // A block holding the saved mempool, committed.
  void mine_the_mempool() {
    for (const chain::Transaction& tx : *saved_chain().mempool) builder_->add_transaction(tx);
    ASSERT_TRUE(builder_->mine_block().ok());
    ASSERT_TRUE(storage::save_chain(config_, test::in_memory_chain(*builder_)).ok());
  }
  // Gives an empty text if no outbox record has this transaction id, which cannot pass for one of
  // the expected labels.
  std::string outbox_label(const std::string& txid) {
    auto file = wallet::load_pending_tx_file(config_);
    EXPECT_TRUE(file.ok());
    if (file.ok())
      for (const wallet::PendingTxRecord& r : file->txs)
        if (chain::hash32_to_hex(r.txid) == txid) return r.label;
    return "";
  }

  TempDir dir_;
  std::optional<ScopedEnvironment> env_;
  config::Config config_;
  std::optional<test::ChainBuilder> builder_;
};

TEST_F(ZovizCommandTest, CreateReportsTheVaultAndItsClaimCode) {
  // The number of claims may carry a plus sign and is reported as the number 3, while the total is
  // repeated as typed, with its ".0".
  Outcome made = create("3.0", "1", "+3", std::nullopt);
  ASSERT_TRUE(made.status.ok()) << made.status.error().full_text();
  ASSERT_EQ(made.out.back(), '\n');
  const nlohmann::json report = report_of(made.out);
  std::vector<std::string> keys;
  for (const auto& [key, value] : report.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"acknowledged_by_peers", "asset",
                                            "blast_vault_outpoint", "claim_code",
                                            "local_mempooltx", "max_claims", "per_claim_orv",
                                            "private_code", "qr_payload", "relayed_to_peers",
                                            "total_orv", "txid", "warning"}));
  const std::string txid = report["txid"];
  const std::string code = report["private_code"];
  EXPECT_EQ(code.size(), 65u);
  EXPECT_TRUE(std::regex_match(code, std::regex("b[0-9a-f]{64}"))) << code;
  // Four fields: the fixed prefix, the creating transaction, the index of the vault output, and
  // the private code. This text alone is what blast-claim needs.
  EXPECT_EQ(report["claim_code"], "VOZEDAVA1|" + txid + "|0|" + code);
  EXPECT_EQ(report["qr_payload"], report["claim_code"]);
  EXPECT_EQ(report["blast_vault_outpoint"], txid + ":0");
  EXPECT_EQ(report["total_orv"], "3.0");  // as typed
  EXPECT_EQ(report["per_claim_orv"], "1");
  EXPECT_EQ(report["max_claims"], 3);
  EXPECT_EQ(report["asset"], "ORV");
  EXPECT_EQ(report["local_mempooltx"], 1);
  EXPECT_EQ(report["warning"], std::string(kBlastCodeWarning));
  // The early copy, written before the save, goes to standard error: standard output is the
  // report alone (report_of parses all of it as one document).
  EXPECT_EQ(made.err.rfind("private_code: " + code + "\nclaim_code: " +
                               std::string(report["claim_code"]) + "\ntxid: " + txid + "\n",
                           0),
            0u)
      << made.err;
  EXPECT_EQ(made.out.rfind("{\n  \"acknowledged_by_peers\": 0,\n", 0), 0u) << made.out;  // pretty

  ASSERT_EQ(saved_mempool(), std::vector<std::string>{txid});
  const chain::Transaction& vault = saved_chain().mempool->front();
  // 3 ORV at 100,000,000 atoms each.
  EXPECT_EQ(vault.outputs[0].value, 300'000'000u);
  // The chain gets the hash of the code, not the code itself, along with the owner, the slice of 1
  // ORV in atoms and the number of claims.
  EXPECT_EQ(std::string(vault.outputs[0].script_pubkey.begin(), vault.outputs[0].script_pubkey.end()),
            "BLAST1|vault|ORV|" + address_of(owner()) + "|" + *protocols::blast_code_hash(code) +
                "|100000000|3");
  EXPECT_EQ(outbox_label(txid), "cli-blast-create-orv");
  // The code is meant for the caller's screen; a warning text must not carry it.
  EXPECT_EQ(made.warnings.find(code), std::string::npos);
}

// Every refusal comes before anything is stored, and none repeats the private code.
TEST_F(ZovizCommandTest, CreateRefusalsStoreNothing) {
  // A code that passes the rules, so rows using it unchanged fail for another reason, and its
  // absence from the error can be checked.
  const std::string code = "My-Private_Code-1";
  // Each row breaks one rule. The number of claims allows no spaces or line feed and has to fit 32
  // bits: 4294967296 is one too many. With 2 claims of 1 ORV the total would have to be 2, not 3.
  // In the last row 1000 x 100 does equal the total, so the wallet's balance is what refuses it.
  struct Case {
    std::string total, per, claims;
    std::optional<std::string> code;
    std::string fee;
    std::string error;
  } cases[] = {
      {"3", "1", "0", code, "0.00001", "Zoviz max_claims must be 1..256"},
      {"3", "1", "three", code, "0.00001", "invalid digit found in string"},
      {"3", "1", " 3", code, "0.00001", "invalid digit found in string"},
      {"3", "1", "3\n", code, "0.00001", "invalid digit found in string"},
      {"3", "1", "", code, "0.00001", "cannot parse integer from empty string"},
      {"3", "1", "4294967296", code, "0.00001", "number too large to fit in target type"},
      {"3", "1", "2", code, "0.00001", "Zoviz total must equal per_claim * max_claims in v1.4.8"},
      {"3", "1.000000001", "3", code, "0.00001", "invalid fractional amount"},
      {"3", "1", "3", code, " ", "invalid amount"},
      {"3", "1", "3", code, "x", "invalid digit found in string"},
      {"3", "1", "3", std::string("short"), "0.00001", "Zoviz code must be 12..128 characters"},
      {"3", "1", "3", code + "!", "0.00001",
       "Zoviz code may contain only letters, digits, '-' and '_'"},
      {"100000", "1000", "100", code, "0.00001",
       "insufficient spendable balance; wait for pending txs to confirm or lower the amount"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.claims + " " + c.fee);
    Outcome refused = create(c.total, c.per, c.claims, c.code, c.fee);
    ASSERT_FALSE(refused.status.ok());
    EXPECT_EQ(refused.status.error().full_text(), c.error);
    // Error texts may end up in logs, so they must not contain the private code.
    EXPECT_EQ(refused.status.error().full_text().find(code), std::string::npos);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "");  // nothing was admitted, so no early copy either
    EXPECT_TRUE(saved_mempool().empty());
  }
}

// The road of one vault on one data directory: created, refused while pending, mined,
// claimed for the wallet and for another address, refused once empty.
TEST_F(ZovizCommandTest, ClaimsFromAMinedVaultUntilItIsEmpty) {
  const std::string code = "Campaign-Code_2026";
  // Two slices of 1 ORV, one for each round of the loop below; a third claim then finds nothing.
  Outcome made = create("2", "1", "2", code);
  ASSERT_TRUE(made.status.ok()) << made.status.error().full_text();
  const std::string claim_code = report_of(made.out)["claim_code"];

  // The vault is looked up in the saved chain's blocks, so while its transaction sits in the
  // mempool the claim is refused.
  Outcome pending = claim(claim_code);
  ASSERT_FALSE(pending.status.ok());
  EXPECT_EQ(pending.status.error().full_text(), kNotFound);
  mine_the_mempool();

  const std::string other = address_of(test::fixed_key(2));
  // The first round pays the wallet itself, the second another address given with spaces around
  // it, which must be ignored. Both use the same claim code, although it names the transaction
  // that created the vault.
  for (const std::optional<std::string>& claimant :
       {std::optional<std::string>(), std::optional<std::string>(" " + other + " ")}) {
    Outcome claimed = claim(claim_code, claimant);
    ASSERT_TRUE(claimed.status.ok()) << claimed.status.error().full_text();
    const nlohmann::json report = nlohmann::json::parse(claimed.out);
    std::vector<std::string> keys;
    for (const auto& [key, value] : report.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"acknowledged_by_peers", "asset", "local_mempooltx",
                                              "relayed_to_peers", "txid"}));
    EXPECT_EQ(report["asset"], "ORV");
    // One entry is enough to expect, because the previous round was mined and has left the
    // mempool.
    ASSERT_EQ(saved_mempool(), std::vector<std::string>{report["txid"]});
    EXPECT_EQ(outbox_label(report["txid"]), "cli-blast-claim-orv");
    const chain::Transaction& tx = saved_chain().mempool->front();
    const std::string paid = claimant ? other : address_of(owner());
    EXPECT_EQ(tx.outputs[0].value, 100'000'000u);
    // The slice is an ordinary payment to the claimant's key hash, with no further condition from
    // the vault.
    EXPECT_EQ(tx.outputs[0].script_pubkey,
              chain::p2pkh_script(chain::parse_address(paid).value().payload));
    // The vault's next slice waits for this claim's block.
    Outcome again = claim(claim_code);
    EXPECT_EQ(again.status.error().full_text(), kNotFound);
    EXPECT_EQ(claimed.warnings.find(code), std::string::npos);
    // Confirms this claim, so the next round, or the final refusal, is not just an effect of a
    // pending transaction.
    mine_the_mempool();
  }
  // Nothing is pending any more, so here the same text means that both slices are gone.
  Outcome empty = claim(claim_code);
  ASSERT_FALSE(empty.status.ok());
  EXPECT_EQ(empty.status.error().full_text(), kNotFound);
}

TEST_F(ZovizCommandTest, ClaimRefusalsNeverRepeatTheCode) {
  const std::string code = "Hidden-Code_31337";
  // Well formed, but not the id of a transaction on this chain, so the claim code is parsed
  // without error and the failure comes later.
  const std::string txid(64, 'c');
  // The bar at the end of the first row opens a fifth, empty field, which is enough to be refused.
  // The last two rows name a vault that does not exist and still get the claimant's error: the
  // claimant is resolved before the vault is looked up.
  struct Case {
    std::string text;
    std::optional<std::string> claimant;
    std::string error;
  } cases[] = {
      {"VOZEDAVA1|" + txid + "|0|" + code + "|", std::nullopt, "Zoviz code has extra fields"},
      {"VOZEDAVA2|" + txid + "|0|" + code, std::nullopt, "Zoviz code must start with VOZEDAVA1"},
      {"VOZEDAVA1|" + txid + "|0|" + code, std::nullopt, kNotFound},
      {"VOZEDAVA1|" + txid + "|0|" + code, std::string("nobody.orv"), "ONS name not found: nobody.orv"},
      {"VOZEDAVA1|" + txid + "|0|" + code, chain::address_to_string(chain::Address{"orv", test::fixed_key(2).key_hash}),
       "address prefix mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Outcome refused = claim(c.text, c.claimant);
    ASSERT_FALSE(refused.status.ok());
    // Compares just the beginning, so an error may go on after the expected text; the next check
    // covers the whole of it.
    EXPECT_EQ(refused.status.error().full_text().rfind(c.error, 0), 0u)
        << refused.status.error().full_text();
    EXPECT_EQ(refused.status.error().full_text().find(code), std::string::npos);
    EXPECT_EQ(refused.warnings.find(code), std::string::npos);
    EXPECT_EQ(refused.out, "");
  }
  EXPECT_TRUE(saved_mempool().empty());
}

// A chain save that fails on the disk: every replacement in the engine's directory refused.
class ChainWritesRefused final : public platform::ForwardingFileOps {
 public:
  // Everything not overridden here goes on to the normal file operations.
  ChainWritesRefused() : ForwardingFileOps(platform::posix_file_ops()) {}
  Status rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    // Judged by the directory that receives the file. Other replacements, such as those of the
    // wallet and the outbox, still work, so the command gets as far as the chain save before it
    // fails.
    if (to.parent_path().filename() == "chain-v2") return platform::system_error(EIO);
    return ForwardingFileOps::rename(from, to);
  }
};

// Once the vault has passed admission and the outbox its code is on standard error: a save
// that fails afterwards is reported after the code, not instead of it. An outbox that refuses
// comes before the save, when nothing can have gone out, and shows nothing.
TEST_F(ZovizCommandTest, CreateShowsTheCodeBeforeTheSave) {
  Outcome failed;
  {
    // The override lasts until the closing brace; the checks after it read the directory with the
    // normal file operations again.
    ScopedEnvironment refused([](Environment& e) {
      e.file_ops = std::make_shared<ChainWritesRefused>();
    });
    // The code is generated, so if the command failed without showing it, nobody would know it.
    // That is the case the early copy is for.
    failed = create("3", "1", "3", std::nullopt);
  }
  ASSERT_FALSE(failed.status.ok());
  const std::regex shown("private_code: (b[0-9a-f]{64})\nclaim_code: VOZEDAVA1\\|([0-9a-f]{64})"
                         "\\|0\\|(b[0-9a-f]{64})\ntxid: ([0-9a-f]{64})\n");
  std::smatch m;
  // The whole of standard error has to match, so nothing else may be printed there. Groups 1 and 3
  // are the code and groups 2 and 4 the transaction id, and each pair must agree.
  ASSERT_TRUE(std::regex_match(failed.err, m, shown)) << failed.err;
  EXPECT_EQ(m[1], m[3]);
  EXPECT_EQ(m[2], m[4]);
  EXPECT_EQ(failed.out, "");
  // The save did not take effect: the chain on disk still has an empty mempool.
  EXPECT_TRUE(saved_mempool().empty());

  wallet::PendingTxFile full;
  full.network = config_.network.name;
  // With 512 records in the outbox there is no room for the next one, so the create below has to
  // be refused.
  for (uint32_t i = 0; i < 512; ++i) {
    wallet::PendingTxRecord r;
    r.tx = storage::testing::dummy_transaction(i);
    r.txid = chain::compute_txid(r.tx);
    r.label = "wallet-send";
    r.confirmations_required = 2;
    full.txs.push_back(std::move(r));
  }
  // Opening the file this way empties it first, so whatever the failed create left there is gone.
  // The stream is a temporary and is closed at the end of the statement, before the next command
  // reads the file.
  std::ofstream(storage::data_dir_paths(config_.node.data_dir).pending_txs_json, std::ios::binary)
      << wallet::pending_tx_file_to_json(full);
  Outcome refused = create("3", "1", "3", std::nullopt);
  ASSERT_FALSE(refused.status.ok());
  EXPECT_NE(refused.status.error().full_text().find("durable transaction outbox is full"),
            std::string::npos);
  // The outbox refuses before the code is shown: there is no vault, so a code on the screen would
  // open nothing.
  EXPECT_EQ(refused.err, "");
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(saved_mempool().empty());  // nothing left the node
}

TEST_F(ZovizCommandTest, CodeFromStandardInput) {
  // Just the first line counts, without its line feed or carriage return. A last line with no line
  // feed is accepted, and an empty line is treated like no input at all.
  struct Case {
    std::string input;
    std::optional<std::string> code;  // nothing: refused
  } cases[] = {
      {"Stdin-Code_0001\n", "Stdin-Code_0001"},
      {"Stdin-Code_0002\r\nsecond line\n", "Stdin-Code_0002"},
      {"Stdin-Code_0003", "Stdin-Code_0003"},
      {"", std::nullopt},
      {"\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::FILE* in = std::tmpfile();
    ASSERT_NE(in, nullptr);
    std::fputs(c.input.c_str(), in);
    // The text was written through the same handle, so reading has to start again from the
    // beginning.
    std::rewind(in);
    Result<std::string> read = read_blast_code_line(in);
    // Closed before the checks, because a failed ASSERT leaves the function at once.
    std::fclose(in);
    if (c.code) {
      ASSERT_TRUE(read.ok()) << read.error().full_text();
      EXPECT_EQ(*read, *c.code);
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().full_text(), "no Zoviz code on standard input");
    }
  }

  // The command with "-": the vault is locked under the code read, never under "-". A code
  // the claim code could not carry is refused before anything is built.
  const std::filesystem::path input = dir_.path() / "code.txt";
  // Points the process's real standard input at a file with the given text, as a pipe would. The
  // file is written and closed in the first statement, before it is reopened for reading.
  const auto create_from = [&](const std::string& text) {
    std::ofstream(input, std::ios::binary) << text;
    EXPECT_NE(std::freopen(input.c_str(), "r", stdin), nullptr);
    return create("3", "1", "3", std::string(kBlastCodeFromStdin));
  };
  Outcome bad = create_from("bad code!\n");
  ASSERT_FALSE(bad.status.ok());
  // The text has 9 characters and also a space and an exclamation mark; the length is checked
  // first, so that is the error shown.
  EXPECT_EQ(bad.status.error().full_text(), "Zoviz code must be 12..128 characters");
  EXPECT_EQ(bad.out, "");
  Outcome made = create_from("Piped-Code_2026\n");
  ASSERT_TRUE(made.status.ok()) << made.status.error().full_text();
  EXPECT_EQ(report_of(made.out)["private_code"], "Piped-Code_2026");
  const chain::Transaction& vault = saved_chain().mempool->front();
  // The marker must hold the hash of the line that was read. Hashing the "-" argument instead
  // would lock the vault under the wrong code.
  EXPECT_NE(std::string(vault.outputs[0].script_pubkey.begin(), vault.outputs[0].script_pubkey.end())
                .find(*protocols::blast_code_hash("Piped-Code_2026")),
            std::string::npos);
  // Takes standard input off the file, which lies in the directory that goes away with this test.
  std::freopen("/dev/null", "r", stdin);
}

// The command table: missing required arguments give the usage texts, and the fee defaults.
TEST_F(ZovizCommandTest, DispatchUsageAndDefaults) {
  // Dispatch wants the config file's path next to the loaded config, and this fixture does not
  // keep it.
  const std::string path = (dir_.path() / "regtest.toml").string();
  // The last row's code has 12 characters, the shortest length allowed, so the extra bar after it
  // is the one thing wrong.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"blast-create", "3", "1"}, std::string(kBlastCreateUsage)},
      {{"blast-claim"}, std::string(kBlastClaimUsage)},
      {{"blast-claim", "VOZEDAVA1|" + std::string(64, 'a') + "|0|abcdefghijkl|"},
       "Zoviz code has extra fields"},
  };
  for (const Case& c : cases) {
    Status status = dispatch_command(c.args, config_, path);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().full_text(), c.error);
  }
  // The fee is left out here, so the command table has to supply it.
  Outcome made = run([&] {
    return dispatch_command({"blast-create", "3", "1", "3", "Dispatch-Code_1"},
                            config_, path);
  });
  ASSERT_TRUE(made.status.ok()) << made.status.error().full_text();
  const chain::ChainState chain = saved_chain();
  ASSERT_EQ(chain.mempool->size(), 1u);
  auto fee = chain::verify_transaction_inputs(chain.mempool->front(), *chain.utxos,
                                              chain::chain_next_height(chain), config_);
  ASSERT_TRUE(fee.ok());
  // 0.00001 ORV at 100,000,000 atoms each is 1,000 atoms, measured on the saved transaction
  // instead of read from the report.
  EXPECT_EQ(*fee, 1'000u);  // "0.00001"
}

}  // namespace
}  // namespace orv::orvd
