/*
 * Checks how build_chain_status joins an engine state with the size and time of chain.json, and
 * the exact bytes write_chain_status stores. For a byte-for-byte comparison everything variable is
 * pinned first: small_state() gives the state, ScopedClock the generation time, and set_modified
 * the file time. The clock and file must be set up before the status is built.
 */
#include "storage/chain_status.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "storage/data_dir.h"
#include "storage/data_dir_fixture.h"
#include "util/clock.h"

namespace orv::storage::testing {
namespace {

// Consecutive bytes, so a reversed or shifted hash shows in the hex text: 0xa0 gives a0, a1 and so
// on up to bf.
chain::Hash32 counting_hash(uint8_t first) {
  chain::Hash32 h{};
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(first + i);
  return h;
}

FastStorageState small_state() {
  FastStorageState state;
  state.network = "regtest";
  state.generation = 3;
  state.state_revision = 7;
  state.committed_height = 2;
  state.tip_hash = counting_hash(0x01);
  state.tip_header.version = 4;
  state.tip_header.time = 1700000000;
  state.tip_tx_count = 5;
  state.mempool_digest = counting_hash(0xa0);
  // Two default records are enough: the status carries only their number, and its digest is the
  // one set above, not one computed from these records.
  state.mempool.resize(2);
  state.recent_blocks.push_back({2, counting_hash(0x10), 4, 1700000000, 5});
  return state;
}

// The members after tip_tx_count that depend on the clock and "chain.json".
const char* kExpectedLayout =
    "{\"schema_version\":1,\"network\":\"regtest\",\"height\":2,"
    "\"tip_hash\":\"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20\","
    "\"tip_block_version\":4,\"tip_block_time\":1700000000,\"tip_tx_count\":5,"
    "\"chain_file_bytes\":%BYTES%,\"chain_file_modified_unix_secs\":%SECS%,"
    "\"chain_file_modified_subsec_nanos\":0,\"generated_at_unix\":1800000000,"
    "\"storage_engine\":\"ORV-ZAD-1\",\"storage_generation\":3,\"state_revision\":7,"
    "\"primary_state_bytes\":1234,\"journal_bytes\":999,\"mempool_tx_count\":2,"
    "\"mempool_digest\":\"a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf\","
    "\"recent_blocks\":[{\"height\":2,"
    "\"hash\":\"101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f\","
    "\"version\":4,\"time\":1700000000,\"tx_count\":5}]}";

// Fills both placeholders of the layout; 7 and 6 are the lengths of "%BYTES%" and "%SECS%" and
// must follow any renaming.
std::string expected(const std::string& bytes, const std::string& secs) {
  std::string s = kExpectedLayout;
  s.replace(s.find("%BYTES%"), 7, bytes);
  s.replace(s.find("%SECS%"), 6, secs);
  return s;
}

TEST(ChainStatusTest, FileLayoutIsExactAndCompact) {
  TempDir dir;
  ScopedClock clock(1800000000);
  const DataDirPaths paths = data_dir_paths(dir.path());
  write_text(paths.chain_json, "0123456789");
  // Comes after the write, which would otherwise replace the set time with the current one.
  set_modified(paths.chain_json, 1650000000);

  // 999 comes out as journal_bytes and 1234 as primary_state_bytes, so swapping the two arguments
  // would break the comparison.
  FastChainStatus status = build_chain_status(paths.chain_json, 999, small_state(), 1234);
  ASSERT_TRUE(write_chain_status(paths.chain_status_json, status).ok());
  EXPECT_EQ(read_text(paths.chain_status_json), expected("10", "1650000000"));
}

TEST(ChainStatusTest, MissingChainFileAndEmptyRecentBlocks) {
  TempDir dir;
  ScopedClock clock(1800000000);
  const DataDirPaths paths = data_dir_paths(dir.path());
  FastStorageState state = small_state();
  state.recent_blocks.clear();
  // chain.json was never written here. That is no error: its size and both time members are simply
  // zero, and the status can still be stored.
  FastChainStatus status = build_chain_status(paths.chain_json, 999, state, 1234);
  EXPECT_EQ(status.chain_file_bytes, 0u);
  EXPECT_EQ(status.chain_file_modified_unix_secs, 0u);
  EXPECT_EQ(status.chain_file_modified_subsec_nanos, 0u);
  ASSERT_TRUE(write_chain_status(paths.chain_status_json, status).ok());
  const std::string text = read_text(paths.chain_status_json);
  EXPECT_TRUE(text.ends_with(",\"recent_blocks\":[]}")) << text;
  EXPECT_NE(text.find("\"chain_file_bytes\":0,\"chain_file_modified_unix_secs\":0,"
                      "\"chain_file_modified_subsec_nanos\":0,"),
            std::string::npos);
}

TEST(ChainStatusTest, ChainFileTimeSplitsIntoSecondsAndNanos) {
  TempDir dir;
  const auto path = dir.path() / "chain.json";
  write_text(path, "x");
  struct timespec times[2] = {{1650000000, 123456700}, {1650000000, 123456700}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  const ChainFileFacts facts = chain_file_facts(path);
  EXPECT_EQ(facts.bytes, 1u);
  EXPECT_EQ(facts.modified_unix_secs, 1650000000u);
  EXPECT_EQ(facts.modified_subsec_nanos, 123456700u);
  // Five seconds before 1970 does not fit the unsigned seconds, so both time parts are reported as
  // 0 while the size stays 1.
  set_modified(path, -5);
  EXPECT_EQ(chain_file_facts(path), (ChainFileFacts{1, 0, 0}));
}

}  // namespace
}  // namespace orv::storage::testing
