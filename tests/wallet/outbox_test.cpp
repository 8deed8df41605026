/*
 * Tests the wallet's outbox of pending transactions: its exact JSON on disk, what the readers
 * accept or refuse, and how records are added and updated. The fixture tests work on a real file
 * under a temporary directory, usually by putting a known state there, calling the function under
 * test and comparing the reloaded records or the raw bytes. The OutboxJson tests hand text
 * straight to the readers and need no file. Time comes from a manual clock installed through a
 * scoped environment, so recorded timestamps can be compared exactly. One test forks a second
 * process that writes the same file at the same time.
 */
#include "wallet/outbox.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "records/hashing.h"
#include "storage/data_dir_fixture.h"
#include "util/clock.h"
#include "util/environment.h"
#include "util/text.h"

namespace orv::wallet {
namespace {

using storage::testing::read_text;
using storage::testing::TempDir;
using storage::testing::write_text;

// The tag fills the spent txid, so different tags give transactions with different ids and the
// same tag gives the same id again.
chain::Transaction small_tx(uint8_t tag) {
  chain::Transaction tx;
  tx.version = 1;
  chain::TxIn in;
  in.previous_output.txid.fill(tag);
  in.previous_output.vout = 0;
  in.sequence = 4294967295u;
  tx.inputs.push_back(in);
  chain::TxOut out;
  out.value = 5;
  out.script_pubkey = {7};
  tx.outputs.push_back(out);
  return tx;
}

// The txid is computed from the record's own transaction, so records of different tags can be told
// apart by id. Fields not set here keep their defaults, which the JSON tests rely on when they
// leave out trailing values.
PendingTxRecord record_for(uint8_t tag) {
  PendingTxRecord r;
  r.tx = small_tx(tag);
  r.txid = chain::compute_txid(r.tx);
  r.label = "cli-send-orv";
  r.created_height = 3;
  r.created_unix = 100;
  r.confirmations_required = 2;
  return r;
}

std::string hex(const chain::Hash32& h) { return hex_encode(h.data(), h.size()); }

class OutboxTest : public ::testing::Test {
 protected:
  // The "data" directory is only named here, not created. Tests that write the file by hand must
  // create it first.
  void SetUp() override {
    config_.network.name = "regtest";
    config_.node.data_dir = (dir_.path() / "data").string();
    clock_ = std::make_shared<ManualClock>();
    clock_->set_unix_secs(1'700'000'000);
    // The clock must exist before this line because the callback hands it to the environment. The
    // fixture keeps its own pointer to it, so a test can move the time later and the code under
    // test sees the change.
    env_.emplace([this](Environment& e) { e.wall_clock = clock_; });
  }
  void TearDown() override { env_.reset(); }
  std::filesystem::path outbox_path() const {
    return dir_.path() / "data" / "wallet-pending-txs.json";
  }
  // An ASSERT here returns only from this helper: the test is marked as failed but goes on.
  void save(const PendingTxFile& file) {
    auto saved = save_pending_tx_file(config_, file);
    ASSERT_TRUE(saved.ok()) << saved.error().full_text();
  }
  // A function that returns a value cannot use ASSERT, so a failed load is recorded with EXPECT
  // and an empty file is returned, which keeps the caller from reading a result that is not there.
  PendingTxFile load() {
    auto loaded = load_pending_tx_file(config_);
    EXPECT_TRUE(loaded.ok()) << loaded.error().full_text();
    return loaded.ok() ? *loaded : PendingTxFile{};
  }

  TempDir dir_;
  config::Config config_;
  std::shared_ptr<ManualClock> clock_;
  // Optional because the override has to start in SetUp, once the clock is made, and end in
  // TearDown while the other members still exist.
  std::optional<ScopedEnvironment> env_;
};

// Pins the layout byte for byte: two spaces per level, zero and empty fields written out, an empty
// array as [] on one line, and no newline at the end.
TEST_F(OutboxTest, SavedFileHasThePrettyLayout) {
  PendingTxRecord r;
  r.txid.fill(0xab);
  r.tx.version = 1;
  r.tx.outputs.push_back({5, {7}});
  r.label = "gui-transaction";
  r.created_height = 3;
  r.created_unix = 100;
  r.confirmations_required = 2;
  r.last_ack_status = "pending_retry";
  save(PendingTxFile{2, "regtest", {r}});
  const std::string txid(64, 'a');
  const std::string expected =
      "{\n"
      "  \"version\": 2,\n"
      "  \"network\": \"regtest\",\n"
      "  \"txs\": [\n"
      "    {\n"
      "      \"txid\": \"" + hex(r.txid) + "\",\n"
      "      \"tx\": {\n"
      "        \"version\": 1,\n"
      "        \"inputs\": [],\n"
      "        \"outputs\": [\n"
      "          {\n"
      "            \"value\": 5,\n"
      "            \"script_pubkey\": [\n"
      "              7\n"
      "            ]\n"
      "          }\n"
      "        ],\n"
      "        \"locktime\": 0\n"
      "      },\n"
      "      \"label\": \"gui-transaction\",\n"
      "      \"created_height\": 3,\n"
      "      \"created_unix\": 100,\n"
      "      \"last_rebroadcast_unix\": 0,\n"
      "      \"confirmations_required\": 2,\n"
      "      \"delivery_attempts\": 0,\n"
      "      \"last_delivery_attempt_unix\": 0,\n"
      "      \"next_delivery_retry_unix\": 0,\n"
      "      \"peer_ack_count\": 0,\n"
      "      \"official_seed_ack_count\": 0,\n"
      "      \"last_ack_status\": \"pending_retry\",\n"
      "      \"last_ack_height\": 0,\n"
      "      \"last_ack_tip\": \"\",\n"
      "      \"last_rejection_reason\": \"\",\n"
      "      \"delivered_unix\": 0\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(read_text(outbox_path()), expected);
  EXPECT_EQ(load(), (PendingTxFile{2, "regtest", {r}}));

  // A plain save keeps the version it is given, here 1. Recording a delivery attempt is what
  // raises it to 2, as a later test shows.
  save(PendingTxFile{1, "regtest", {}});
  EXPECT_EQ(read_text(outbox_path()),
            "{\n  \"version\": 1,\n  \"network\": \"regtest\",\n  \"txs\": []\n}");
}

// A missing file reads as an empty version 2 file for the configured network.
TEST_F(OutboxTest, LoadWithoutFileWritesNothing) {
  PendingTxFile empty = load();
  EXPECT_EQ(empty, (PendingTxFile{2, "regtest", {}}));
  EXPECT_FALSE(std::filesystem::exists(outbox_path()));
}

TEST_F(OutboxTest, OtherNetworkIsRefusedAndLeftAlone) {
  // Saving does not compare the file's network with the configured one, so this succeeds. The
  // mismatch is found on load.
  save(PendingTxFile{2, "testnet", {}});
  const std::string before = read_text(outbox_path());
  auto loaded = load_pending_tx_file(config_);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().full_text(), "pending tx network mismatch");
  EXPECT_EQ(read_text(outbox_path()), before);
}

// A file that does not read is named in the error and stays as it was, for readers and for
// every change alike: nothing is written in its place.
TEST_F(OutboxTest, DamagedFileIsNamedAndLeftAlone) {
  const std::string path = outbox_path().string();
  const std::string damaged =
      "the transaction outbox file " + path + " is damaged; it was left untouched: ";
  struct Case {
    std::string text;
    std::string error;
  };
  // The columns count the characters read: the first text ends at its 14th character, the closing
  // brace of the second is its 36th, and the empty text stays at column 0.
  const std::vector<Case> cases = {
      {"{\"version\": 2,", damaged + "EOF while parsing an object at line 1 column 14"},
      {"{\"version\": 2, \"network\": \"regtest\"}",
       damaged + "missing field `txs` at line 1 column 36"},
      {"", damaged + "EOF while parsing a value at line 1 column 0"},
  };
  std::filesystem::create_directories(outbox_path().parent_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_text(outbox_path(), c.text);
    auto loaded = load_pending_tx_file(config_);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().full_text(), c.error);
    // The callback adds a record, so an update that wrote anything over the damaged text would
    // show in the byte comparison below.
    Status changed = update_pending_tx_file(config_, [](PendingTxFile& file) -> Result<bool> {
      file.txs.push_back(record_for(7));
      return true;
    });
    ASSERT_FALSE(changed.ok());
    EXPECT_EQ(changed.error().full_text(), c.error);
    EXPECT_EQ(read_text(outbox_path()), c.text);
  }
  // A directory at the path fails in the read itself, before any parsing, so the message says
  // "cannot read" and not "is damaged".
  std::filesystem::remove(outbox_path());
  std::filesystem::create_directory(outbox_path());
  auto loaded = load_pending_tx_file(config_);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().full_text(), "cannot read the transaction outbox file " + path +
                                            "; it was left untouched: " + path +
                                            " is not a regular file");
  EXPECT_TRUE(std::filesystem::is_directory(outbox_path()));
}

TEST(OutboxJson, ObjectAndArrayFormsReadTheSameRecord) {
  PendingTxRecord r = record_for(1);
  const std::string tx = "{\"version\":1,\"inputs\":[],\"outputs\":[],\"locktime\":0}";
  // Only the transaction is replaced; the txid is still that of the old one. The reader takes the
  // id as it is given and does not check it against the transaction.
  r.tx = chain::Transaction{};
  r.tx.version = 1;
  // The id has a space before it and an escaped tab after it, so the reader must trim the decoded
  // string before it reads the hex.
  const std::string id = "\" " + hex(r.txid) + "\\t\"";
  // Both forms stop at confirmations_required, the seventh field, and the ten after it must take
  // their defaults. The object form also has an unknown field with a nested value, which must be
  // skipped.
  const std::vector<std::string> texts = {
      "[{\"txid\":" + id + ",\"tx\":" + tx +
          ",\"label\":\"cli-send-orv\",\"created_height\":3,\"created_unix\":100,"
          "\"last_rebroadcast_unix\":0,\"confirmations_required\":2,\"extra\":[{\"x\":1}]}]",
      "[[" + id + "," + tx + ",\"cli-send-orv\",3,100,0,2]]",
  };
  for (const std::string& text : texts) {
    auto read = read_pending_tx_record_json(text);
    ASSERT_TRUE(read.ok()) << text << "\n" << read.error().full_text();
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ(read->front(), r) << text;
  }
  // All seventeen values, in field order.
  auto full = read_pending_tx_record_json(
      "[[" + id + "," + tx +
      ",\"l\",4294967295,18446744073709551615,1,2,3,4,5,6,7,\"s\",8,\"t\",\"why\",9]]");
  ASSERT_TRUE(full.ok()) << full.error().full_text();
  EXPECT_EQ(full->front().delivered_unix, 9u);
  EXPECT_EQ(full->front().last_rejection_reason, "why");
  // This is 2^64 - 1. A reader that went through a double would lose it, since a double cannot
  // hold that value exactly.
  EXPECT_EQ(full->front().created_unix, UINT64_MAX);
}

TEST(OutboxJson, ErrorsNameTheProblem) {
  const std::string tx = "{\"version\":1,\"inputs\":[],\"outputs\":[],\"locktime\":0}";
  const std::string id = "\"" + std::string(64, 'a') + "\"";
  struct Case {
    std::string text;
    std::string error_part;
  };
  // The first array has six values and so lacks the last required one; the second has eighteen,
  // one too many. The 62 hex digits make 31 bytes instead of 32, and 4294967296 is one more than a
  // u32 can hold.
  const std::vector<Case> cases = {
      {"[" + id + "," + tx + ",\"l\",3,100,0]", "expected struct PendingTxRecord with 17 elements"},
      {"[" + id + "," + tx + ",\"l\",3,100,0,2,0,0,0,0,0,\"\",0,\"\",\"\",0,0]",
       "expected struct PendingTxRecord with 17 elements"},
      {"[\"" + std::string(62, 'a') + "\"," + tx + ",\"l\",3,100,0,2]", "expected 32-byte hash"},
      {"[" + id + "," + tx + ",\"l\",4294967296,100,0,2]", "u32"},
      {"[" + id + "," + tx + ",null,3,100,0,2]", "at line 1 column"},
      {"{\"txid\":" + id + ",\"txid\":" + id + "}", "duplicate field `txid`"},
      {"{\"txid\":" + id + ",\"tx\":" + tx + "}", "missing field `label`"},
  };
  for (const Case& c : cases) {
    // The reader expects a list of records, so each case gets an outer pair of brackets.
    auto read = read_pending_tx_record_json("[" + c.text + "]");
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_NE(read.error().full_text().find(c.error_part), std::string::npos)
        << c.text << "\n" << read.error().full_text();
  }
  // In order: an array that is one value short, a byte order mark before the object, text after
  // its end, and an object without txs.
  for (const std::string& text : {std::string("[2,\"regtest\"]"),
                                  std::string("\xEF\xBB\xBF{\"version\":2,\"network\":\"r\",\"txs\":[]}"),
                                  std::string("{\"version\":2,\"network\":\"r\",\"txs\":[]} x"),
                                  std::string("{\"version\":2,\"network\":\"r\"}")}) {
    EXPECT_FALSE(read_pending_tx_file_json(text).ok()) << text;
  }
  auto short_file = read_pending_tx_file_json("[2,\"regtest\"]");
  EXPECT_NE(short_file.error().full_text().find("struct PendingTxFile with 3 elements"),
            std::string::npos);
  // Whitespace around the value is allowed, and the whole file also has an array form: version,
  // network, records.
  EXPECT_TRUE(read_pending_tx_file_json(" \r\n\t[2,\"r\",[]]\n").ok());
}

TEST_F(OutboxTest, RecordedAttemptUpdatesOnlyTheFirstMatchingRecord) {
  PendingTxRecord a = record_for(1);
  PendingTxRecord b = record_for(2);
  // Ordinary addition would wrap here, since UINT64_MAX + 1 is 0. The checks below expect both
  // counters to stop at UINT64_MAX.
  a.delivery_attempts = UINT64_MAX;
  a.peer_ack_count = UINT64_MAX - 1;
  a.delivered_unix = 5;
  PendingTxRecord a_twin = a;
  // The twin has the same id as the first record, so an update that did not stop at the first
  // match would change it too.
  save(PendingTxFile{1, "regtest", {a, b, a_twin}});

  auto found = record_delivery_attempt(config_, a.txid, 3, 2, 1, "accepted", 9, "tip", "", true,
                                       1'700'000'300);
  ASSERT_TRUE(found.ok()) << found.error().full_text();
  EXPECT_TRUE(*found);
  PendingTxFile file = load();
  EXPECT_EQ(file.version, 2u);
  ASSERT_EQ(file.txs.size(), 3u);
  const PendingTxRecord& got = file.txs[0];
  EXPECT_EQ(got.delivery_attempts, UINT64_MAX);
  EXPECT_EQ(got.peer_ack_count, UINT64_MAX);
  EXPECT_EQ(got.official_seed_ack_count, 1u);
  // The attempt, rebroadcast and delivery times come from the manual clock, while the retry time
  // is the caller's last argument, stored as given.
  EXPECT_EQ(got.last_delivery_attempt_unix, 1'700'000'000u);
  EXPECT_EQ(got.last_rebroadcast_unix, 1'700'000'000u);
  EXPECT_EQ(got.next_delivery_retry_unix, 1'700'000'300u);
  EXPECT_EQ(got.last_ack_status, "accepted");
  EXPECT_EQ(got.last_ack_height, 9u);
  EXPECT_EQ(got.last_ack_tip, "tip");
  EXPECT_EQ(got.delivered_unix, 1'700'000'000u);
  EXPECT_EQ(file.txs[1], b);
  EXPECT_EQ(file.txs[2], a_twin);

  // Not delivered: the old delivery time stays; empty texts replace the old ones.
  clock_->set_unix_secs(1'700'000'010);
  ASSERT_TRUE(*record_delivery_attempt(config_, a.txid, 1, 0, 0, "pending_retry", 0, "", "", false,
                                       7));
  file = load();
  EXPECT_EQ(file.txs[0].delivered_unix, 1'700'000'000u);
  EXPECT_EQ(file.txs[0].last_ack_tip, "");
  EXPECT_EQ(file.txs[0].last_delivery_attempt_unix, 1'700'000'010u);
}

// An unknown id is a success that returns false, not an error. The file is saved as version 1, so
// even a rewrite that only raised the version would be noticed.
TEST_F(OutboxTest, UnknownIdLeavesTheFileByteForByte) {
  save(PendingTxFile{1, "regtest", {record_for(1)}});
  const std::string before = read_text(outbox_path());
  auto found = record_delivery_attempt(config_, record_for(2).txid, 1, 1, 1, "accepted", 1, "t",
                                       "", true, 1);
  ASSERT_TRUE(found.ok()) << found.error().full_text();
  EXPECT_FALSE(*found);
  EXPECT_EQ(read_text(outbox_path()), before);
}

// Unlike an unknown id, a file that cannot be parsed makes the call fail, so a caller can tell the
// two apart.
TEST_F(OutboxTest, BrokenFileFailsTheAttemptAndStaysUntouched) {
  std::filesystem::create_directories(outbox_path().parent_path());
  write_text(outbox_path(), "{\"version\":2,");
  auto found = record_delivery_attempt(config_, record_for(1).txid, 1, 0, 0, "x", 0, "", "",
                                       false, 0);
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(read_text(outbox_path()), "{\"version\":2,");
}

// A command adding records while a node's worker rewrites the same file: the cross-process
// lock keeps every record of both.
TEST_F(OutboxTest, TwoProcessesAddingRecordsLoseNone) {
  constexpr int kEach = 25;
  // Each round is a full read, change and write. Without a lock, both processes could load the
  // same list, and the later write would drop the record the other had just added.
  auto add = [&](uint8_t base) {
    for (int i = 0; i < kEach; ++i) {
      auto status = update_pending_tx_file(config_, [&](PendingTxFile& file) -> Result<bool> {
        file.txs.push_back(record_for(static_cast<uint8_t>(base + i)));
        return true;
      });
      // Failure is returned and not asserted, because the parent's test run would not see an
      // assertion that fails in the child.
      if (!status.ok()) return false;
    }
    return true;
  };
  ASSERT_TRUE(load().txs.empty());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit ends the child without running the destructors or exit handlers it shares with the
  // parent's test program. Its result travels back as the exit code.
  if (child == 0) ::_exit(add(100) ? 0 : 1);
  const bool parent_ok = add(0);
  int status = 0;
  // The child is waited for before parent_ok is checked, so it is reaped even if the parent's own
  // loop failed.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(parent_ok);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The parent uses tags 0 to 24 and the child 100 to 124, so 50 records must be there.
  EXPECT_EQ(load().txs.size(), 2u * kEach);
}

}  // namespace
}  // namespace orv::wallet
