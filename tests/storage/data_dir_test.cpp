/*
 * Checks the path rules of the data directory: a directory name expands into a fixed set of file
 * paths below it, and a bare file name is joined to the engine directory only if it cannot lead
 * out of it. The tests compare path values alone and create no files.
 */
#include "storage/data_dir.h"

#include <gtest/gtest.h>

namespace orv::storage {
namespace {

TEST(DataDirPaths, NamesEveryWellKnownFile) {
  auto p = data_dir_paths("data/regtest");
  EXPECT_EQ(p.data_dir, "data/regtest");
  EXPECT_EQ(p.chain_json, "data/regtest/chain.json");
  EXPECT_EQ(p.chain_status_json, "data/regtest/chain-status.json");
  EXPECT_EQ(p.wallet_json, "data/regtest/wallet.json");
  EXPECT_EQ(p.pending_txs_json, "data/regtest/wallet-pending-txs.json");
  EXPECT_EQ(p.engine_dir, "data/regtest/chain-v2");
  EXPECT_EQ(p.current_json, "data/regtest/chain-v2/CURRENT.json");
  EXPECT_EQ(p.previous_json, "data/regtest/chain-v2/PREVIOUS.json");
  EXPECT_EQ(p.write_lock, "data/regtest/chain-v2/WRITE.lock");
  EXPECT_EQ(p.legacy_export_status_json, "data/regtest/chain-v2/legacy-export-status.json");
  // An absolute directory stays absolute, a relative one relative.
  EXPECT_EQ(data_dir_paths("/srv/orv").write_lock, "/srv/orv/chain-v2/WRITE.lock");
  EXPECT_TRUE(data_dir_paths("d").current_json.is_relative());
}

TEST(ZadFilePath, AcceptsOnlyOnePlainFileName) {
  // Dots are refused only as a whole name, so "..x" and ". " pass. A colon is refused after a
  // leading letter, as in "C:", but not after the digit in "1:x".
  for (const char* name : {"state-00000000000000000003-00000000000000000012.json",
                           "blocks-00000000000000000003.jsonl", "CURRENT.json", "a", "1:x",
                           "..x", ". "}) {
    auto path = zad_file_path("d/chain-v2", name);
    ASSERT_TRUE(path.ok()) << name;
    EXPECT_EQ(*path, std::filesystem::path("d/chain-v2") / name);
  }
  // Both slashes count as separators, even at the very end of a name, and every refusal gives the
  // same error text.
  for (const char* name : {"", ".", "..", "../CURRENT.json", "a/b", "a\\b", "state.json/",
                           "state.json\\", "/etc/passwd", "\\x", "C:", "c:state.json",
                           "Z:\\x"}) {
    auto path = zad_file_path("d/chain-v2", name);
    ASSERT_FALSE(path.ok()) << name;
    EXPECT_EQ(path.error().full_text(), "invalid Zori Rorev Avuroz file name");
  }
}

}  // namespace
}  // namespace orv::storage
