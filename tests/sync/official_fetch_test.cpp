// The official tip fetch with its freshness rules, and the downloads bound to the tip record
// of their generation, against a fake curl serving files made at test time.
#include "sync/official/official_fetch.h"

#include <gtest/gtest.h>

#include <memory>

#include "fake_curl.h"
#include "platform/file_ops.h"
#include "sync/official/curl_download.h"
#include "official_fixture.h"
#include "util/clock.h"
#include "util/environment.h"
#include "util/operation_context.h"

namespace orv::sync {
namespace {

constexpr const char* kTip = "testnet/snapshots/tip.json";
constexpr const char* kTail = "testnet/snapshots/tail-64.json";
constexpr const char* kTailUrl = "https://fake.test/testnet/snapshots/tail-64.json";
constexpr const char* kChain = "testnet/snapshots/chain.json";
constexpr const char* kChainUrl = "https://fake.test/testnet/snapshots/chain.json";
// A fixed instant for the manual clock, so that the ages in the freshness table are exact to the
// second.
constexpr int64_t kNow = 1'800'000'000;

// Records how the payload files of bound downloads are made and read.
class PayloadFileWatch final : public platform::ForwardingFileOps {
 public:
  PayloadFileWatch() : ForwardingFileOps(platform::posix_file_ops()) {}
  using FileOps::create_exclusive;
  Result<std::optional<int>> create_exclusive(const std::filesystem::path& path, uint32_t mode) override {
    // Noted before the call is forwarded, so an attempt that fails to create the file counts too.
    if (is_payload(path)) created.emplace_back(path, mode);
    return ForwardingFileOps::create_exclusive(path, mode);
  }
  Result<int> open_read(const std::filesystem::path& path, uint64_t max_size) override {
    if (is_payload(path)) {
      // The mode is taken from the file on disk at the moment of opening, not from what creation
      // asked for. A failed stat records 0, which cannot pass the later comparison with 0600.
      Result<platform::FileInfo> info = base().stat(path);
      opened.emplace_back(path, info.ok() ? info->permissions : 0);
    }
    return ForwardingFileOps::open_read(path, max_size);
  }
  Result<std::string> read_file(const std::filesystem::path& path, uint64_t max_size) override {
    // Kept apart from open_read so that a test can tell a payload loaded in one piece from one
    // read through a descriptor.
    if (is_payload(path)) read_whole.push_back(path);
    return ForwardingFileOps::read_file(path, max_size);
  }

  std::vector<std::pair<std::filesystem::path, uint32_t>> created, opened;
  std::vector<std::filesystem::path> read_whole;

 private:
  static bool is_payload(const std::filesystem::path& path) {
    return path.filename().string().rfind("orv-bound-snapshot-", 0) == 0;
  }
};

// Gives each test a fresh fake curl and a chain mined to height 4. curl_ is declared first and so
// destroyed last, which keeps the redirected environment in place for as long as the other members
// exist.
class OfficialFetchTest : public ::testing::Test {
 protected:
  OfficialFetchTest() : builder_(test::official_test_config()) {
    EXPECT_TRUE(builder_.mine_empty_blocks(4, test::fixed_key(1)).ok());
  }

  test::TipFields tip() const { return test::tip_of("testnet", builder_.blocks()); }

  test::FakeCurl curl_;
  test::ChainBuilder builder_;
};

TEST_F(OfficialFetchTest, TipFreshnessAndContent) {
  auto clock = std::make_shared<ManualClock>();
  clock->set_unix_secs(kNow);
  // The manual clock replaces the wall clock until the end of the test, so real time passing
  // between rows cannot move a record over a limit.
  ScopedEnvironment env([&](Environment& e) { e.wall_clock = clock; });
  const std::string hash = test::tip_hex(builder_.blocks());
  // The accepted window runs from 180 s before the clock to 120 s after it, both ends included:
  // 1'799'999'820 passes and 1'799'999'819 does not, 1'800'000'120 passes and 1'800'000'121 does
  // not. The hash rows show that a hash made up of whitespace, a no-break space among it, counts
  // as missing, while a leading space before a real hash is neither refused nor trimmed.
  struct Case {
    const char* name;
    std::optional<uint64_t> published;
    std::string network = "testnet";
    uint32_t height = 4;
    std::string tip_hash;
    bool accepted;
  } cases[] = {
      {"180 s old", kNow - 180, "testnet", 4, hash, true},
      {"181 s old", kNow - 181, "testnet", 4, hash, false},
      {"120 s ahead", kNow + 120, "testnet", 4, hash, true},
      {"121 s ahead", kNow + 121, "testnet", 4, hash, false},
      {"no publication time", std::nullopt, "testnet", 4, hash, false},
      {"other network", kNow, "mainnet", 4, hash, false},
      {"height 0", kNow, "testnet", 0, hash, false},
      {"blank hash", kNow, "testnet", 4, " \t\u00a0", false},
      {"hash kept as written", kNow, "testnet", 4, " " + hash, true},
  };
  for (const Case& c : cases) {
    test::TipFields fields;
    fields.network = c.network;
    fields.height = c.height;
    fields.tip_hash = c.tip_hash;
    fields.published_at_unix = c.published;
    curl_.serve(kTip, test::tip_json(fields));
    Result<std::optional<OfficialTip>> got = fetch_official_tip("testnet", 5000);
    // A refused record is still an ok result, holding an empty optional; an error here would mean
    // that the record could not be parsed.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().full_text();
    EXPECT_EQ(got->has_value(), c.accepted) << c.name;
    // EXPECT does not stop the test, so the value is checked again before it is dereferenced.
    if (c.accepted && got->has_value()) {
      EXPECT_EQ((*got)->height, c.height);
      EXPECT_EQ((*got)->tip_hash, c.tip_hash);
    }
  }
}

TEST_F(OfficialFetchTest, TipFetchErrorsAndNothingCases) {
  // Not valid JSON of the record: the one error of the fetch.
  curl_.serve(kTip, "{\"network\":\"testnet\"");
  Result<std::optional<OfficialTip>> bad = fetch_official_tip("testnet", 5000);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "invalid official tip json from https://fake.test/testnet/snapshots/tip.json");

  // A failed download yields no tip, as does a network without files.
  curl_.fail(kTip, 7);
  // The broken body from above is still being served, so an ok result also shows that it was not
  // parsed after curl's failure.
  Result<std::optional<OfficialTip>> failed = fetch_official_tip("testnet", 5000);
  ASSERT_TRUE(failed.ok());
  EXPECT_FALSE(failed->has_value());
  Result<std::optional<OfficialTip>> regtest = fetch_official_tip("regtest", 5000);
  ASSERT_TRUE(regtest.ok());
  EXPECT_FALSE(regtest->has_value());

  // 99 ms or less: no curl at all.
  const size_t calls = curl_.calls().size();
  Result<std::optional<OfficialTip>> short_budget = fetch_official_tip("testnet", 99);
  ASSERT_TRUE(short_budget.ok());
  EXPECT_FALSE(short_budget->has_value());
  EXPECT_EQ(curl_.calls().size(), calls);
}

TEST_F(OfficialFetchTest, BoundTailMatchesItsGeneration) {
  curl_.serve(kTip, test::tip_json(tip()));
  curl_.serve(kTail, test::tail_json("testnet", builder_.blocks(), 1));
  Result<OfficialTailSnapshot> tail = fetch_bound_tail("testnet", kTailUrl, 20000, curl_.downloads());
  // Tip height 4 with four blocks means that the tail covers heights 1 to 4 and leaves out the
  // block at height 0.
  ASSERT_TRUE(tail.ok()) << tail.error().full_text();
  EXPECT_EQ(tail->tip_height, 4u);
  EXPECT_EQ(tail->blocks.size(), 4u);
  // The tip record has to be read before the payload it vouches for, and a match on the first
  // attempt makes no further requests.
  EXPECT_EQ(curl_.requested_paths(), (std::vector<std::string>{kTip, kTail}));
  EXPECT_TRUE(curl_.leftover_files().empty());
}

// Tails and full snapshots go to an owner-only file in the directory given and are read from
// there in pieces (the digest, then the parse), never whole into memory.
TEST_F(OfficialFetchTest, PayloadsAreStreamedToAnOwnerOnlyFileAndReadFromIt) {
  const std::string snapshot = test::snapshot_json("testnet", builder_);
  // The snapshot is passed in so that the record carries its checksum; the full download is
  // refused without one.
  curl_.serve(kTip, test::tip_json(test::tip_of("testnet", builder_.blocks(), &snapshot)));
  curl_.serve(kTail, test::tail_json("testnet", builder_.blocks(), 1));
  curl_.serve(kChain, snapshot);
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "snapshot" : "tail");
    auto watch = std::make_shared<PayloadFileWatch>();
    {
      // The watch is installed for the fetch alone; the checks below read its records after the
      // real file operations are back.
      ScopedEnvironment env([&](Environment& e) { e.file_ops = watch; });
      if (full) {
        Result<storage::PersistedChainState> got =
            fetch_bound_snapshot("testnet", kChainUrl, 20000, curl_.downloads());
        ASSERT_TRUE(got.ok()) << got.error().full_text();
        EXPECT_EQ(got->blocks, builder_.blocks());
      } else {
        Result<OfficialTailSnapshot> got = fetch_bound_tail("testnet", kTailUrl, 20000, curl_.downloads());
        ASSERT_TRUE(got.ok()) << got.error().full_text();
        EXPECT_EQ(got->blocks.size(), 4u);
      }
    }
    // One file means one attempt, since a retry would have created a second.
    ASSERT_EQ(watch->created.size(), 1u);
    const std::filesystem::path& file = watch->created[0].first;
    EXPECT_EQ(file.parent_path(), curl_.downloads());
    // The mode is given at creation, so there is no moment at which the file exists with wider
    // permissions.
    EXPECT_EQ(watch->created[0].second, 0600u);
    // A snapshot is opened once for the digest and again for the parse; a tail is opened once.
    ASSERT_EQ(watch->opened.size(), full ? 2u : 1u);
    for (const auto& [path, mode] : watch->opened) {
      EXPECT_EQ(path, file);
      EXPECT_EQ(mode, 0600u);
    }
    EXPECT_TRUE(watch->read_whole.empty());
    // The payload file is gone by the time the fetch returns its parsed result.
    EXPECT_FALSE(std::filesystem::exists(file));
  }
  EXPECT_TRUE(curl_.leftover_files().empty());
}

// A tip record above its cap (16384 bytes) is refused by name; the evidence fetch drops it.
TEST_F(OfficialFetchTest, OversizedTipRecordIsRefused) {
  std::string padded = test::tip_json(tip());
  // Trailing spaces leave the JSON valid, so size is the one reason to refuse it. The length
  // becomes 16384 + 1 = 16385 bytes, which relies on the unpadded record being shorter than that.
  padded.append(kMaxOfficialTipBytes + 1 - padded.size(), ' ');
  curl_.serve(kTip, padded);
  curl_.serve(kTail, test::tail_json("testnet", builder_.blocks(), 1));
  Result<OfficialTailSnapshot> tail = fetch_bound_tail("testnet", kTailUrl, 20000, curl_.downloads());
  ASSERT_FALSE(tail.ok());
  EXPECT_EQ(tail.error().full_text(),
            "download from https://fake.test/testnet/snapshots/tip.json is larger than 16384 bytes");
  // The same record that is an error for the bound download is merely no tip here, because this
  // fetch treats a failed download as an absence.
  Result<std::optional<OfficialTip>> evidence = fetch_official_tip("testnet", 5000);
  ASSERT_TRUE(evidence.ok()) << evidence.error().full_text();
  EXPECT_FALSE(evidence->has_value());

  // Removing one space gives exactly 16384 bytes, which shows that the cap itself is allowed.
  padded.pop_back();  // at the cap
  curl_.serve(kTip, padded);
  Result<OfficialTailSnapshot> taken = fetch_bound_tail("testnet", kTailUrl, 20000, curl_.downloads());
  ASSERT_TRUE(taken.ok()) << taken.error().full_text();
  EXPECT_TRUE(curl_.leftover_files().empty());
}

// Each row pairs a tip record with a payload and names the error expected, or none. The rows
// follow the checks on a bound download: the record's own fields, then the checksum of a full
// snapshot, then whether the parsed payload has the height and hash that the record states.
TEST_F(OfficialFetchTest, BoundDownloadErrorTable) {
  const std::vector<chain::Block>& blocks = builder_.blocks();
  const std::string hash = test::tip_hex(blocks);
  const std::string tail = test::tail_json("testnet", blocks, 1);
  const std::string snapshot = test::snapshot_json("testnet", builder_);
  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));

  // Starts from a record that matches the chain and applies one change, so a refusal can be traced
  // to that field.
  auto tip_with = [&](auto change) {
    test::TipFields t = test::tip_of("testnet", blocks, &snapshot);
    // The accepted rows therefore also show that a bound download takes a record without a
    // publication time, which fetch_official_tip refuses.
    t.published_at_unix.reset();  // no freshness test here
    change(t);
    return test::tip_json(t);
  };
  // A valid chain of height 3, used to pair a correct checksum with the wrong identity.
  test::ChainBuilder shorter(test::official_test_config());
  ASSERT_TRUE(shorter.mine_empty_blocks(3, test::fixed_key(1)).ok());
  const std::string no_blocks = R"({"network":"testnet","blocks":[],"utxos":[],"mempool":[]})";

  struct Case {
    const char* name;
    bool full;
    std::string tip;
    std::string payload;
    std::string error;  // empty: accepted
  } cases[] = {
      {"tail", false, tip_with([](auto&) {}), tail, ""},
      {"tip of another network", false, tip_with([](auto& t) { t.network = "mainnet"; }), tail,
       "invalid snapshot generation metadata"},
      {"tip with blank hash", false, tip_with([](auto& t) { t.tip_hash = "  "; }), tail,
       "invalid snapshot generation metadata"},
      {"tail of another height", false, tip_with([](auto& t) { t.height = 5; }), tail,
       "snapshot generation changed during tail download"},
      {"tail hash in upper case", false, tip_with([&](auto& t) { t.tip_hash = upper; }), tail,
       "snapshot generation changed during tail download"},
      {"tail not a tail", false, tip_with([](auto&) {}), "[]",
       "expected struct OfficialTailSnapshot with 5 elements"},
      {"snapshot", true, tip_with([](auto&) {}), snapshot, ""},
      {"checksum in upper case", true,
       tip_with([&](auto& t) {
         // Checksums are compared without regard to case, unlike tip hashes, whose upper-case rows
         // are refused for both tail and snapshot.
         for (char& c : *t.chain_sha256) c = static_cast<char>(std::toupper(c));
       }),
       snapshot, ""},
      {"no checksum", true, tip_with([](auto& t) { t.chain_sha256.reset(); }), snapshot,
       "snapshot generation lacks checksum"},
      {"checksum of other bytes", true, tip_with([](auto& t) { t.chain_sha256 = std::string(64, '0'); }),
       snapshot, "snapshot generation changed during full download"},
      {"checksum too short", true,
       tip_with([](auto& t) { t.chain_sha256 = t.chain_sha256->substr(0, 63); }), snapshot,
       "snapshot generation changed during full download"},
      {"snapshot hash in upper case", true, tip_with([&](auto& t) { t.tip_hash = upper; }),
       snapshot, "snapshot generation payload identity mismatch"},
      {"snapshot of another height", true,
       [&] {
         // The checksum is made from the shorter payload while height and hash come from the
         // longer chain. The digest check passes, and the mismatch between height 3 and height 4
         // is left to the identity check.
         std::string s = test::snapshot_json("testnet", shorter);
         test::TipFields t = test::tip_of("testnet", blocks, &s);
         return test::tip_json(t);
       }(),
       test::snapshot_json("testnet", shorter), "snapshot generation payload identity mismatch"},
      {"snapshot without blocks", true,
       [&] {
         test::TipFields t = test::tip_of("testnet", blocks, &no_blocks);
         // The checksum fits the payload and the height is 0, yet a chain without blocks has no
         // tip hash to match, so it must still be refused.
         t.height = 0;
         return test::tip_json(t);
       }(),
       no_blocks, "snapshot generation payload identity mismatch"},
  };
  for (const Case& c : cases) {
    // Both files are rewritten for every row, and they stay the same during the fetch, so a retry
    // meets the same pair and ends in the same error.
    curl_.serve(kTip, c.tip);
    curl_.serve(c.full ? kChain : kTail, c.payload);
    std::string error;
    if (c.full) {
      Result<storage::PersistedChainState> got = fetch_bound_snapshot("testnet", kChainUrl, 20000, curl_.downloads());
      if (!got.ok()) error = got.error().full_text();
      else EXPECT_EQ(got->blocks, blocks) << c.name;
    } else {
      Result<OfficialTailSnapshot> got = fetch_bound_tail("testnet", kTailUrl, 20000, curl_.downloads());
      if (!got.ok()) error = got.error().full_text();
    }
    if (c.error.empty()) {
      EXPECT_EQ(error, "") << c.name;
    } else {
      // The expected text is searched for within the full error, which may carry more context. A
      // row that is wrongly accepted leaves error empty and fails here as well.
      EXPECT_NE(error.find(c.error), std::string::npos) << c.name << " -> " << error;
    }
  }
  // Checked after the whole table, so it covers refused payloads as well as accepted ones.
  EXPECT_TRUE(curl_.leftover_files().empty());
}

TEST_F(OfficialFetchTest, BoundDownloadRetriesOnceThenFails) {
  // The first tip record names a generation the tail does not belong to; the second attempt
  // reads the new record and takes the tail.
  test::TipFields old_tip = tip();
  // The record says height 3 while the tail ends at height 4, which is the mismatch that triggers
  // the retry.
  old_tip.height = 3;
  // The numbered body answers the first request of the tip; the plain one served next answers the
  // second.
  curl_.serve_on_request(kTip, 1, test::tip_json(old_tip));
  curl_.serve(kTip, test::tip_json(tip()));
  curl_.serve(kTail, test::tail_json("testnet", builder_.blocks(), 1));
  Result<OfficialTailSnapshot> tail = fetch_bound_tail("testnet", kTailUrl, 20000, curl_.downloads());
  ASSERT_TRUE(tail.ok()) << tail.error().full_text();
  // The retry starts over from the tip record instead of asking for the tail again under the old
  // one.
  EXPECT_EQ(curl_.requested_paths(), (std::vector<std::string>{kTip, kTail, kTip, kTail}));

  // Failing twice returns the second failure, and a third attempt is never made.
  test::FakeCurl other;
  other.fail(kTip, 6);
  Result<OfficialTailSnapshot> failed = fetch_bound_tail("testnet", kTailUrl, 20000, curl_.downloads());
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().full_text().find("exit code: 6"), std::string::npos);
  // No tail is requested, because an attempt ends as soon as its tip record cannot be fetched.
  EXPECT_EQ(other.requested_paths(), (std::vector<std::string>{kTip, kTip}));

  // A network without a tip URL is an error for a bound download, whereas fetch_official_tip
  // reports it as no tip.
  Result<OfficialTailSnapshot> regtest = fetch_bound_tail("regtest", kTailUrl, 20000, curl_.downloads());
  ASSERT_FALSE(regtest.ok());
  EXPECT_EQ(regtest.error().full_text(), "no official snapshot tip URL");
}

// A mismatch or a failed curl earns a second attempt, but running out of time does not: the 1500
// ms cover the whole operation, so a retry would have nothing left to run in.
TEST_F(OfficialFetchTest, BoundDownloadDeadlineIsFinal) {
  curl_.serve(kTip, test::tip_json(tip()));
  // The tip is still served normally, so the time runs out during the payload download, after its
  // file may have been created.
  curl_.hang(kTail);
  Result<OfficialTailSnapshot> got = fetch_bound_tail("testnet", kTailUrl, 1500, curl_.downloads());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().full_text(), kOperationDeadlineExpired);
  // The deadline ended the first attempt; no second one was started.
  EXPECT_EQ(curl_.requested_paths(), (std::vector<std::string>{kTip, kTail}));
  // The cleanup must also happen when the download is cut off midway, not just after a finished
  // one.
  EXPECT_TRUE(curl_.leftover_files().empty());
}

}  // namespace
}  // namespace orv::sync
