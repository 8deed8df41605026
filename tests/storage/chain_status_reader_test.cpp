/*
 * Runs read_chain_status against a data directory and steers it by which files exist there: a
 * committed engine state, a status file whose recorded facts match chain.json, or chain.json
 * alone, which has to be scanned. A test writes those files, calls the reader, mostly through
 * read(), and checks the reported source, the values, the warnings and what became of the status
 * file. Where freshness matters the order is fixed: chain.json first, then its modification time,
 * then the status text quoting its size and time. The ChainStatusJsonTest cases at the end need no
 * directory and give JSON text straight to the parsers.
 */
#include "storage/chain_status_reader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/file_ops.h"
#include "records/hashing.h"
#include "storage/chain_status_fixture.h"
#include "storage/commit.h"
#include "storage/commit_fixture.h"
#include "util/environment.h"
#include "util/warning.h"

namespace orv::storage::testing {
namespace {

class ChainStatusReaderTest : public CommitTest {
 protected:
  // Runs the reader, keeping what it printed on standard error.
  Result<ChainStatusReading> read(std::string* warnings = nullptr) {
    // Has to exist before the call so that warnings land in it, and its text is copied out before
    // the scope ends. A caller that passes no string does not look at them.
    ScopedWarningRecorder recorder;
    Result<ChainStatusReading> r = read_chain_status(config_);
    const std::string err = recorder.text();
    if (warnings) *warnings = err;
    return r;
  }

  // Sets access and modification time alike, down to the nanosecond, so that a status text can
  // quote the exact value. A failed ASSERT here only leaves this helper; the calling test runs on.
  void set_mtime(const std::filesystem::path& path, int64_t secs, long nanos) {
    struct timespec times[2] = {{secs, nanos}, {secs, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
};

TEST_F(ChainStatusReaderTest, EngineWinsAndRewritesAFreshStatusFile) {
  chain::ChainState chain = grow(2);
  ASSERT_TRUE(write_zad_full_generation(config_.network.name, paths_, chain, false).ok());
  write_text(paths_.chain_json, legacy_chain_json(grow(1)));
  write_text(paths_.chain_status_json, "stale but irrelevant");
  std::string warnings;
  auto r = read(&warnings);
  ASSERT_TRUE(r.ok()) << r.error().full_text();
  EXPECT_EQ(r->source, ChainStatusSource::FastChainEngine);
  EXPECT_EQ(r->status.height, 2u);
  // Compared with the chain committed to the engine, not with the one written to chain.json, so an
  // answer taken from the legacy file would fail here.
  EXPECT_EQ(r->status.tip_hash, chain_tip_hash(chain));
  EXPECT_EQ(r->status.storage_engine, "ORV-ZAD-1");
  // Even when the engine answers, this member describes chain.json, since its size and time are
  // what a later freshness check compares.
  EXPECT_EQ(r->status.chain_file_bytes, std::filesystem::file_size(paths_.chain_json));
  EXPECT_EQ(warnings, "");
  // The unparsable old text must be gone, replaced by exactly the status that was returned.
  EXPECT_EQ(read_text(paths_.chain_status_json), serialize_chain_status(r->status));
}

TEST_F(ChainStatusReaderTest, AReaderThatOnlyReadsLeavesTheStatusFileAlone) {
  struct Case {
    const char* name;
    bool engine;
    ChainStatusSource source;
  } cases[] = {
      {"engine", true, ChainStatusSource::FastChainEngine},
      {"legacy scan", false, ChainStatusSource::StreamScan},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty directory. Otherwise the engine files of the first case would
    // still be there and answer the legacy scan case too.
    std::filesystem::remove_all(paths_.data_dir);
    std::filesystem::create_directories(paths_.data_dir);
    chain::ChainState chain = grow(1);
    // Stays empty in the scan case, so the comparison with r->commit also demands that a scan
    // reports no commit.
    std::optional<ZadCommitSummary> committed;
    if (c.engine) {
      auto written = write_zad_full_generation(config_.network.name, paths_, chain, false);
      ASSERT_TRUE(written.ok()) << written.error().full_text();
      committed = *written;
    } else {
      write_text(paths_.chain_json, legacy_chain_json(chain));
    }
    ScopedWarningRecorder quiet;
    auto r = read_chain_status(config_, StatusFileWrites::kNever);
    ASSERT_TRUE(r.ok()) << r.error().full_text();
    EXPECT_EQ(r->source, c.source);
    EXPECT_EQ(r->status.tip_hash, chain_tip_hash(chain));
    // The commit it was computed from, by which a reader can tell when to compute it again.
    EXPECT_EQ(r->commit, committed);
    EXPECT_FALSE(std::filesystem::exists(paths_.chain_status_json));
  }
}

TEST_F(ChainStatusReaderTest, RecoveryFromPreviousIsWarnedOnce) {
  chain::ChainState first = grow(1);
  ASSERT_TRUE(save_chain(config_, first).ok());
  // The second save is what leaves a PREVIOUS commit behind; the check below makes sure of it
  // before CURRENT is damaged.
  ASSERT_TRUE(save_chain(config_, grow(1)).ok());
  ASSERT_TRUE(std::filesystem::is_regular_file(paths_.previous_json));
  // A lone brace is cut-off JSON, so CURRENT cannot be parsed and the reader has to turn to
  // PREVIOUS.
  write_text(paths_.current_json, "{");
  std::string warnings;
  auto r = read(&warnings);
  ASSERT_TRUE(r.ok()) << r.error().full_text();
  EXPECT_EQ(r->source, ChainStatusSource::FastChainEngine);
  // Comparing the whole captured text, not a part of it, also rules out a second warning.
  EXPECT_EQ(warnings, fmt::format("warning: status-fast recovered the last valid PREVIOUS Zori "
                                  "Rorev Avuroz commit at #{} ({})\n",
                                  r->status.height, chain::hash32_to_hex(r->status.tip_hash)));
  EXPECT_LT(r->status.height, 2u);
}

TEST_F(ChainStatusReaderTest, UnusableEngineWithoutLegacyFileGivesTheEngineError) {
  std::filesystem::create_directories(paths_.engine_dir);
  write_text(paths_.current_json, "{");
  std::string warnings;
  auto r = read(&warnings);
  ASSERT_FALSE(r.ok());
  // Without chain.json there is no fallback to announce, so nothing is warned. The caller gets the
  // engine's own error instead of the "chain state not found" text that an empty directory gives.
  EXPECT_EQ(warnings, "");
  EXPECT_EQ(r.error().full_text().find("chain state not found"), std::string::npos);
}

TEST_F(ChainStatusReaderTest, UnusableEngineFallsBackToTheScanWithOneWarning) {
  chain::ChainState chain = grow(1);
  std::filesystem::create_directories(paths_.engine_dir);
  write_text(paths_.current_json, "{");
  write_text(paths_.chain_json, legacy_chain_json(chain));
  std::string warnings;
  auto r = read(&warnings);
  ASSERT_TRUE(r.ok()) << r.error().full_text();
  EXPECT_EQ(r->source, ChainStatusSource::StreamScan);
  // Only the beginning is compared, because the reason for the fallback follows the colon.
  // Counting line ends then shows that the reason adds no second line or warning.
  EXPECT_TRUE(warnings.starts_with(
      "warning: Zori Rorev Avuroz status unavailable; falling back to legacy bounded scan: "))
      << warnings;
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1);
}

TEST_F(ChainStatusReaderTest, ScanReportsTheTipAndWritesThePrettyStatus) {
  chain::ChainState chain = grow(0);  // genesis alone
  const std::string text = legacy_chain_json(chain);
  write_text(paths_.chain_json, text);
  auto r = read();
  ASSERT_TRUE(r.ok()) << r.error().full_text();
  EXPECT_EQ(r->source, ChainStatusSource::StreamScan);
  const FastChainStatus& s = r->status;
  EXPECT_EQ(s.height, 0u);
  EXPECT_EQ(s.tip_hash, chain::block_header_hash(chain.blocks->back().header));
  EXPECT_EQ(s.tip_tx_count, chain.blocks->back().transactions.size());
  EXPECT_EQ(s.chain_file_bytes, text.size());
  // With a legacy chain the single file stands for both the primary state and the journal, so all
  // three sizes equal the length of the text.
  EXPECT_EQ(s.primary_state_bytes, text.size());
  EXPECT_EQ(s.journal_bytes, text.size());
  EXPECT_EQ(s.storage_engine, "legacy-chain-json");
  EXPECT_EQ(s.mempool_digest, chain::Hash32{});

  const std::string written = read_text(paths_.chain_status_json);
  EXPECT_TRUE(written.starts_with("{\n  \"schema_version\": 1,\n  \"network\": \"regtest\",\n"))
      << written;
  // The list is empty although the chain has its genesis block: a scan fills in the tip but no
  // recent blocks.
  EXPECT_TRUE(written.ends_with("\n  \"recent_blocks\": []\n}")) << written;

  // The written file is fresh now and answers the next call.
  auto again = read();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->source, ChainStatusSource::StatusFile);
  // Equality covers generated_at_unix as well, so the second answer is the stored status and not a
  // newly computed one.
  EXPECT_EQ(again->status, s);
}

TEST_F(ChainStatusReaderTest, StatusFileIsUsedOnlyWhileItsFactsMatch) {
  chain::ChainState chain = grow(2);
  write_text(paths_.chain_json, legacy_chain_json(chain));
  set_mtime(paths_.chain_json, 1650000000, 123456700);
  const uint64_t size = std::filesystem::file_size(paths_.chain_json);
  // Height 77 and the hash of 64 letters a belong to no chain built here, so seeing 77 in a result
  // proves that the file was used. The extra "unknown" member, with nested values, must be skipped
  // without an error.
  auto status_text = [&](int schema, long nanos) {
    return fmt::format(
        "{{\"schema_version\":{},\"network\":\"regtest\",\"height\":77,\"tip_hash\":\"{}\","
        "\"tip_block_version\":1,\"tip_block_time\":2,\"tip_tx_count\":3,\"chain_file_bytes\":{},"
        "\"chain_file_modified_unix_secs\":1650000000,\"chain_file_modified_subsec_nanos\":{},"
        "\"generated_at_unix\":5,\"unknown\":[1,{{}}]}}",
        schema, std::string(64, 'a'), size, nanos);
  };
  // The eight defaulted members are missing: still accepted.
  write_text(paths_.chain_status_json, status_text(1, 123456700));
  auto fresh = read();
  ASSERT_TRUE(fresh.ok()) << fresh.error().full_text();
  EXPECT_EQ(fresh->source, ChainStatusSource::StatusFile);
  EXPECT_EQ(fresh->status.height, 77u);
  EXPECT_EQ(fresh->status.storage_engine, "");

  // Each pair spoils one thing: the first is 100 ns off with a valid schema, the second has the
  // right time but schema 2. Either one must lead to a scan, which gives height 2 instead of 77.
  for (auto [schema, nanos] : {std::pair{1, 123456800L}, std::pair{2, 123456700L}}) {
    write_text(paths_.chain_status_json, status_text(schema, nanos));
    auto r = read();
    ASSERT_TRUE(r.ok()) << r.error().full_text();
    EXPECT_EQ(r->source, ChainStatusSource::StreamScan) << schema << " " << nanos;
    EXPECT_EQ(r->status.height, 2u);
    EXPECT_NE(read_text(paths_.chain_status_json), status_text(schema, nanos));
    // Puts chain.json back for the next round. Writing it moves its modification time, so the time
    // has to be set again after it; otherwise the schema 2 case would be turned down for its time
    // and prove nothing about the schema.
    write_text(paths_.chain_json, legacy_chain_json(chain));
    set_mtime(paths_.chain_json, 1650000000, 123456700);
  }
}

TEST_F(ChainStatusReaderTest, ScanErrors) {
  const std::string block = chain::to_json_string(grow(0).blocks->front());
  struct Case {
    std::string text;
    // Must equal the outermost message exactly, while `inner` may stand anywhere in the chain of
    // causes. It is left empty where the outer message says it all.
    std::string outer;  // message of the error
    std::string inner;  // contained in the full text
  };
  // Malformed or wrongly typed JSON is reported under this context. Faults in the content, such as
  // no blocks or another network, come without it, and text after the closing brace gets "finish"
  // in front.
  const std::string scan = "stream-scan " + paths_.chain_json.string();
  const std::vector<Case> cases = {
      {"[]", scan,
       "invalid type: sequence, expected a persisted ORV chain object at line 1 column"},
      {"{\"network\":\"regtest\",\"blocks\":{}}", scan, "expected the persisted blocks array"},
      {"{\"network\":\"regtest\",\"blocks\":[]}", "chain has no blocks", ""},
      {"{\"blocks\":[" + block + "]}", "chain.json missing network", ""},
      {"{\"network\":\"mainnet\",\"blocks\":[" + block + "]}",
       "network mismatch: chain=mainnet, config=regtest", ""},
      {"{\"network\":\"regtest\",\"blocks\":[" + block + "]} x",
       "finish stream-scan " + paths_.chain_json.string(), "at line 1 column"},
      {"{\"network\":\"regtest\",\"blocks\":[{\"header\":1}]}", scan, "at line 1 column"},
      {"{\"network\":\"regtest\",\"mempool\":[1,],\"blocks\":[" + block + "]}", scan,
       "trailing comma"},
  };
  for (const Case& c : cases) {
    write_text(paths_.chain_json, c.text);
    // No stored status may be present, so that the check at the end of the loop speaks about this
    // read alone.
    std::filesystem::remove(paths_.chain_status_json);
    auto r = read();
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.outer) << c.text;
    EXPECT_NE(r.error().full_text().find(c.inner), std::string::npos) << r.error().full_text();
    EXPECT_FALSE(std::filesystem::exists(paths_.chain_status_json));
  }
}

TEST_F(ChainStatusReaderTest, NothingAtAll) {
  auto r = read();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full_text(), "chain state not found under " + paths_.data_dir.string());
}

TEST_F(ChainStatusReaderTest, LargeChainFileIsScannedInOnePass) {
  chain::ChainState chain = grow(40);
  // A few MB of mempool text that the scan must skip without building records.
  std::string big = "\"mempool_archive\":[";
  const std::string tx = chain::to_json_string(dummy_transaction(1));
  while (big.size() < 4'000'000) big += tx + ",";
  // The loop leaves a comma at the end; turning it into the bracket closes the array, as "[a,b,"
  // becomes "[a,b]".
  big.back() = ']';
  write_text(paths_.chain_json, legacy_chain_json(chain, big));
  auto r = read();
  ASSERT_TRUE(r.ok()) << r.error().full_text();
  EXPECT_EQ(r->source, ChainStatusSource::StreamScan);
  EXPECT_EQ(r->status.height, 40u);
  EXPECT_EQ(r->status.tip_hash, chain_tip_hash(chain));
  EXPECT_GT(r->status.chain_file_bytes, 4'000'000u);
}

// Appends to "chain.json" when the scan closes it, as a writer replacing it meanwhile would.
class ChangeOnClose : public platform::ForwardingFileOps {
 public:
  // Wraps the POSIX operations and forwards everything but close, which adds the change.
  explicit ChangeOnClose(std::filesystem::path target)
      : ForwardingFileOps(platform::posix_file_ops()), target_(std::move(target)) {}
  void close(int fd) override {
    base().close(fd);
    if (armed_) {
      // Works once: only the first close changes the file, and later closes just forward.
      armed_ = false;
      std::ofstream(target_, std::ios::binary | std::ios::app) << " ";
    }
  }

 private:
  std::filesystem::path target_;
  bool armed_ = true;
};

TEST_F(ChainStatusReaderTest, ChainFileChangedDuringTheScanIsReportedButNotStored) {
  chain::ChainState chain = grow(1);
  write_text(paths_.chain_json, legacy_chain_json(chain));
  // Held in an optional so that reset() can end the override right after the read, before the
  // results are checked.
  std::optional<ScopedEnvironment> env(std::in_place, [&](Environment& e) {
    e.file_ops = std::make_shared<ChangeOnClose>(paths_.chain_json);
  });
  auto r = read();
  env.reset();
  ASSERT_TRUE(r.ok()) << r.error().full_text();
  EXPECT_EQ(r->source, ChainStatusSource::StreamScan);
  EXPECT_EQ(r->status.height, 1u);
  // The added space makes the file one byte longer than what was scanned. The result is still
  // returned, but a status stored now would pair the old content with a file that has changed.
  EXPECT_FALSE(std::filesystem::exists(paths_.chain_status_json));
}

TEST(ChainStatusJsonTest, RecentBlockForms) {
  const std::string hash(64, 'b');
  auto ok = read_recent_block_list_json("[{\"height\":1,\"hash\":\"" + hash +
                                        "\",\"version\":2,\"time\":3,\"tx_count\":4,\"x\":0},"
                                        "[5,\"" +
                                        hash + "\",6,7,8]]");
  ASSERT_TRUE(ok.ok()) << ok.error().full_text();
  ASSERT_EQ(ok->size(), 2u);
  // The second entry is the positional form, read in the order height, hash, version, time,
  // tx_count: 5 becomes the height and 8 the transaction count.
  EXPECT_EQ((*ok)[1].height, 5u);
  EXPECT_EQ((*ok)[1].tx_count, 8u);
  // In the last entry 4294967296 is 2^32, one more than a u32 holds. The four-element array lacks
  // its tx_count, and the positional form has no defaults to fill it.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"{}", "expected a sequence"},
      {"[{\"height\":1}]", "missing field `hash`"},
      {"[{\"height\":1,\"height\":1}]", "duplicate field `height`"},
      {"[[1,\"" + hash + "\",2,3]]",
       "invalid length 4, expected struct FastRecentBlock with 5 elements"},
      {"[[4294967296,\"" + hash + "\",2,3,4]]", "expected u32"},
  };
  for (const auto& [text, needle] : bad) {
    auto r = read_recent_block_list_json(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_NE(r.error().full_text().find(needle), std::string::npos) << r.error().full_text();
  }
}

TEST(ChainStatusJsonTest, StatusRoundTripsInBothForms) {
  FastChainStatus s;
  s.network = "regtest";
  s.height = 9;
  s.tip_hash[0] = 0xab;
  s.storage_engine = "ORV-ZAD-1";
  s.mempool_digest[31] = 0x01;
  s.recent_blocks.push_back({9, s.tip_hash, 1, 2, 3});
  for (JsonLayout layout : {JsonLayout::kCompact, JsonLayout::kPretty}) {
    auto back = read_chain_status_json(serialize_chain_status(s, layout));
    ASSERT_TRUE(back.ok()) << back.error().full_text();
    EXPECT_EQ(*back, s);
  }
  // Eleven values reach exactly to generated_at_unix, here 7; the members after it may be left
  // out. Two values are too few, and text after a complete status is refused.
  auto positional =
      read_chain_status_json("[1,\"regtest\",9,\"" + std::string(64, '0') + "\",1,2,3,4,5,6,7]");
  ASSERT_TRUE(positional.ok()) << positional.error().full_text();
  EXPECT_EQ(positional->generated_at_unix, 7u);
  EXPECT_FALSE(read_chain_status_json("[1,\"regtest\"]").ok());
  EXPECT_FALSE(read_chain_status_json(serialize_chain_status(s) + "x").ok());
}

}  // namespace
}  // namespace orv::storage::testing
