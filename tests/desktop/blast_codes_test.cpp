/*
 * Exercises a JSON file of private code records with real files in a temporary profile. Saving
 * seals the code and payload with a key whose path comes from the environment and rewrites the
 * list; reading opens the seals again, while the plain parser returns the fields as they stand on
 * disk. The fixture therefore checks both views: stored() for the text at rest,
 * read_blast_codes_file for the opened text. The serializer and parser also have tests of their
 * own that touch no disk. The key path must be set before the first save, and changing it later
 * makes the existing records unreadable.
 */
#include "desktop/wallet/blast_codes.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "desktop_fixture.h"
#include "platform/file_ops.h"
#include "util/environment.h"
#include "wallet/secret_seal.h"

namespace orv::desktop {
namespace {

using testing::TempProfile;

const std::string kTxA(64, 'a');
const std::string kTxB(64, 'b');
const std::string kCodeA = "b" + std::string(64, '1');
const std::string kCodeB = "b" + std::string(64, '2');

// Joins four fields with vertical bars; the third is the literal 0. The code is part of the
// payload, so leaving the payload unsealed would reveal the code as well.
std::string payload(const std::string& txid, const std::string& code) {
  return "VOZEDAVA1|" + txid + "|0|" + code;
}

BlastCodeRecord record(const std::string& txid, const std::string& code, uint64_t saved) {
  // Aggregate initialization goes by position: txid, code, payload, time, state. Reordering the
  // fields of BlastCodeRecord would swap the strings here without a compile error.
  return {txid, code, payload(txid, code), saved, std::string(kBlastCodePending)};
}

class BlastCodesFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Puts the key inside the temporary profile, so a test does not use the key of the machine it
    // runs on.
    env_.emplace([this](Environment& e) { e.wallet_seal_key_path = profile_.root() / "seal" / "wallet-seal.key"; });
  }
  std::filesystem::path path() const { return profile_.root() / "data" / "regtest" / "blast-codes.json"; }
  // Parses the file without opening the seals, so sealed fields come back as sealed text. Use
  // read_blast_codes_file to compare with the original codes.
  std::vector<BlastCodeRecord> stored() const {
    auto text = TempProfile::read(path());
    EXPECT_TRUE(text.has_value());
    // A missing file becomes empty text, which the parser refuses, so the test reports failures
    // and goes on with an empty list instead of dereferencing nothing.
    auto records = parse_blast_code_records(text.value_or(""));
    EXPECT_TRUE(records.ok()) << records.error().full_text();
    return records.ok() ? *records : std::vector<BlastCodeRecord>{};
  }
  TempProfile profile_;
  // Declared after profile_ so that it is destroyed first, while the directory its key path points
  // into still has its owner. It is optional because one test swaps the key halfway.
  std::optional<ScopedEnvironment> env_;
};

TEST(BlastCodeRecords, WritesTheGoldenLayout) {
  EXPECT_EQ(serialize_blast_code_records({}), "[]");
  // The first record has an empty state and so gets no state key at all; its code holds a quote to
  // check the escaping.
  const std::string text =
      serialize_blast_code_records({{"t1", "c\"1", "p1", 7, ""}, {"t2", "c2", "p2", 8, "pending"}});
  EXPECT_EQ(text,
            "[\n"
            "  {\n"
            "    \"txid\": \"t1\",\n"
            "    \"private_code\": \"c\\\"1\",\n"
            "    \"claim_payload\": \"p1\",\n"
            "    \"saved_unix\": 7\n"
            "  },\n"
            "  {\n"
            "    \"txid\": \"t2\",\n"
            "    \"private_code\": \"c2\",\n"
            "    \"claim_payload\": \"p2\",\n"
            "    \"saved_unix\": 8,\n"
            "    \"state\": \"pending\"\n"
            "  }\n"
            "]");
  auto back = parse_blast_code_records(text + "\n");  // a trailing line break is still read
  ASSERT_TRUE(back.ok()) << back.error().full_text();
  EXPECT_EQ(back->size(), 2u);
  // The escaped quote must come back as the single original character.
  EXPECT_EQ((*back)[0].private_code, "c\"1");
  EXPECT_EQ((*back)[1].state, "pending");
}

// A record may be an object, with keys in free order and unknown keys ignored, or an array of
// exactly four values in the order txid, code, payload, time.
TEST(BlastCodeRecords, ReaderAcceptsAndRefuses) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::string full = R"({"txid":"t","private_code":"c","claim_payload":"p","saved_unix":1})";
  // The refused cases cover arrays of three and five values, a repeated key, a missing time, a
  // time given as a string, a txid given as a number, text after the list, a top-level object and
  // empty text.
  for (const Case& c : std::vector<Case>{
           {"[" + full + "]", true},
           {R"([{"saved_unix":1,"claim_payload":"p","extra":{"x":[1]},"private_code":"c","txid":"t"}])", true},
           {R"([["t","c","p",1]])", true},
           {"[]", true},
           {R"([["t","c","p"]])", false},
           {R"([["t","c","p",1,"x"]])", false},
           {R"([{"txid":"t","txid":"t","private_code":"c","claim_payload":"p","saved_unix":1}])", false},
           {R"([{"txid":"t","private_code":"c","claim_payload":"p"}])", false},
           {R"([{"txid":"t","private_code":"c","claim_payload":"p","saved_unix":"1"}])", false},
           {R"([{"txid":1,"private_code":"c","claim_payload":"p","saved_unix":1}])", false},
           {"[" + full + "] x", false},
           {"{}", false},
           {"", false},
       }) {
    auto parsed = parse_blast_code_records(c.text);
    EXPECT_EQ(parsed.ok(), c.ok) << c.text << (parsed.ok() ? "" : parsed.error().full_text());
    // The list "[]" is valid but holds no record, so element 0 must not be touched.
    if (c.ok && !parsed->empty()) {
      // None of the accepted texts carries a state, so it must read back as empty.
      EXPECT_EQ((*parsed)[0], (BlastCodeRecord{"t", "c", "p", 1, ""})) << c.text;
    }
  }
}

TEST_F(BlastCodesFileTest, SavesSealedKeepsEveryRecordAndReplacesOnlyTheSameCode) {
  // The result has two layers: the outer one tells whether the save worked, the inner optional
  // carries a notice for the user. An ordinary save leaves the inner one empty.
  auto first = save_blast_code_record(path(), record(kTxA, kCodeA, 10));
  ASSERT_TRUE(first.ok()) << first.error().full_text();
  EXPECT_FALSE(first->has_value());
  // At rest neither the code nor the payload is readable.
  const std::string raw = TempProfile::read(path()).value_or("");
  EXPECT_EQ(raw.find(kCodeA), std::string::npos);
  // The txid stays in clear text, which lets records be matched by transaction without the key.
  EXPECT_NE(raw.find(kTxA), std::string::npos);
  auto info = platform::file_ops().stat(path());
  ASSERT_TRUE(info.ok());
  // The mask keeps just the permission bits; 0600 means read and write for the owner and nothing
  // for others.
  EXPECT_EQ(info->permissions & 0777, 0600u);

  // 300 more: nothing is ever dropped to make room.
  for (uint64_t i = 0; i < 257; ++i) {
    // These records share one txid but differ in code, so each must be added rather than replace
    // the one before.
    ASSERT_TRUE(save_blast_code_record(path(), record(kTxB, kCodeB + std::to_string(i), 20 + i)).ok());
  }
  // A known code replaces its old record and moves to the end: 1 + 257 records stay 258, the last
  // has time 99, and the first is now the one ending in "0".
  ASSERT_TRUE(save_blast_code_record(path(), record(kTxA, kCodeA, 99)).ok());  // same vault again
  auto all = read_blast_codes_file(path());
  ASSERT_TRUE(all.ok()) << all.error().full_text();
  ASSERT_EQ(all->size(), 258u);
  EXPECT_EQ(all->back(), record(kTxA, kCodeA, 99));
  EXPECT_EQ(all->front().private_code, kCodeB + "0");

  // Marking selects by txid, not by code, and returns whether a record changed. That is why
  // repeating the same mark below gives false.
  auto marked = mark_blast_code_records(path(), kTxA, kBlastCodeConfirmed);
  ASSERT_TRUE(marked.ok()) << marked.error().full_text();
  EXPECT_TRUE(*marked);
  EXPECT_EQ(read_blast_codes_file(path())->back().state, kBlastCodeConfirmed);
  EXPECT_FALSE(*mark_blast_code_records(path(), kTxA, kBlastCodeConfirmed));
}

TEST_F(BlastCodesFileTest, OlderPlainFileIsReadAndSealedOnTheNextSave) {
  // Writes the serializer's output directly, which leaves the code and payload unsealed and the
  // state key absent.
  TempProfile::write(path(), serialize_blast_code_records({{kTxA, kCodeA, payload(kTxA, kCodeA), 5, ""}}));
  auto plain = read_blast_codes_file(path());
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->at(0).private_code, kCodeA);
  ASSERT_TRUE(save_blast_code_record(path(), record(kTxB, kCodeB, 6)).ok());
  // Saving the second record must also seal the first one, so both are checked at rest.
  const std::vector<BlastCodeRecord> at_rest = stored();
  ASSERT_EQ(at_rest.size(), 2u);
  for (const BlastCodeRecord& r : at_rest) {
    EXPECT_TRUE(wallet::is_sealed_wallet_text(r.private_code));
    EXPECT_TRUE(wallet::is_sealed_wallet_text(r.claim_payload));
  }
  // The older record keeps its place at the front after the rewrite.
  EXPECT_EQ(read_blast_codes_file(path())->at(0).private_code, kCodeA);
}

TEST_F(BlastCodesFileTest, UnparsableFileIsKeptAsideNeverOverwritten) {
  // The closing brackets are missing, so the text cannot be parsed although a code is still
  // legible in it.
  const std::string damaged = "[{\"txid\": \"" + kTxA + "\", \"private_code\": \"" + kCodeA + "\"";
  TempProfile::write(path(), damaged);
  EXPECT_FALSE(read_blast_codes_file(path()).ok());
  EXPECT_EQ(TempProfile::read(path()), damaged);  // reading changes nothing

  auto saved = save_blast_code_record(path(), record(kTxB, kCodeB, 6));
  ASSERT_TRUE(saved.ok()) << saved.error().full_text();
  // The save succeeds and fills the inner optional, so the caller can tell the user that the old
  // file was set aside.
  ASSERT_TRUE(saved->has_value());
  EXPECT_NE((*saved)->find("kept it as"), std::string::npos);
  bool found_aside = false;
  for (const auto& entry : std::filesystem::directory_iterator(path().parent_path())) {
    // The name continues after this prefix, so the test searches the directory instead of building
    // the full name.
    if (entry.path().filename().string().starts_with("blast-codes.json.corrupt-")) {
      found_aside = true;
      EXPECT_EQ(TempProfile::read(entry.path()), damaged);
    }
  }
  EXPECT_TRUE(found_aside);
  // The new file starts from an empty list; nothing is salvaged from the damaged text.
  EXPECT_EQ(read_blast_codes_file(path())->size(), 1u);
}

TEST_F(BlastCodesFileTest, RecordsSealedUnderAnotherKeyAreKeptAsTheyStand) {
  ASSERT_TRUE(save_blast_code_record(path(), record(kTxA, kCodeA, 1)).ok());
  // Taken from disk, so it holds the sealed text and can be compared exactly after the key
  // changes.
  const BlastCodeRecord before = stored().at(0);
  env_.reset();
  // A different path stands for a different key; the file sealed under the first one stays where
  // it is.
  env_.emplace([this](Environment& e) { e.wallet_seal_key_path = profile_.root() / "other" / "wallet-seal.key"; });
  // One record that cannot be opened makes the whole read fail instead of returning a shorter
  // list.
  EXPECT_FALSE(read_blast_codes_file(path()).ok());
  // Saving must still work here, because the old record can be carried over without being opened.
  // The code differs, so this adds a second record.
  ASSERT_TRUE(save_blast_code_record(path(), record(kTxA, kCodeB, 2)).ok());
  const std::vector<BlastCodeRecord> after = stored();
  ASSERT_EQ(after.size(), 2u);
  // Equality of the sealed text shows that the record was neither dropped nor sealed again.
  EXPECT_EQ(after[0], before);
}

}  // namespace
}  // namespace orv::desktop
