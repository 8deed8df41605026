/*
 * Checks how a committed state is found and validated when the data directory may be damaged. Each
 * test writes real commits through the same builders and serializers as the engine, spoils one
 * piece, then loads through the pointer reader, the direct state loader or the loader with
 * fallback. Loading goes from pointer to state file to checks on checksum, matching fields and
 * mempool digest. A failure on CURRENT leads to PREVIOUS, and the result records that recovery.
 * Error texts are compared closely, because they tell which stage failed.
 */
#include "storage/zad_reader.h"

#include <gtest/gtest.h>

#include <chrono>

#include "data_dir_fixture.h"
#include "storage/fast_storage_json.h"
#include "storage/zad_files.h"
#include "support/chain_builder.h"

namespace orv::storage {
namespace {

// Holds a temporary data directory with its engine directory already made, so tests can write
// state files there directly.
class ZadReaderTest : public ::testing::Test {
 protected:
  ZadReaderTest() : config_(test::regtest_test_config()), paths_(data_dir_paths(dir_.path())) {
    std::filesystem::create_directories(paths_.engine_dir);
  }

  // Writes a commit of a chain with `extra` blocks above genesis; gives its pointer.
  FastStoragePointer write_commit(size_t extra, uint64_t revision,
                                  const std::filesystem::path& pointer_path) {
    // The generation is fixed at 1, so the revision alone keeps state file names apart. Two
    // commits in one test need different revisions, or the second overwrites the first one's
    // state. The pointer names a blocks file that is never written, and 100 is only a nominal
    // journal length: loading the state needs neither.
    test::ChainBuilder builder(config_);
    EXPECT_TRUE(builder.mine_empty_blocks(extra, test::fixed_key(1)).ok());
    chain::ChainState chain;
    chain.network = config_.network.name;
    chain.blocks = std::make_shared<std::vector<chain::Block>>(builder.blocks());
    chain.utxos = std::make_shared<chain::UtxoSet>(builder.utxos());
    auto state = build_fast_storage_state(chain, 1, revision, 100);
    EXPECT_TRUE(state.ok());
    const std::string bytes = serialize_fast_storage_state(*state);
    testing::write_text(paths_.engine_dir / zad_state_file_name(1, revision), bytes);
    // Must get the same bytes that were written to disk, since the pointer's checksum is computed
    // from them.
    auto pointer = build_fast_storage_pointer(*state, bytes, zad_blocks_file_name(1), 5);
    write_pointer(pointer_path, pointer);
    return pointer;
  }
  void write_pointer(const std::filesystem::path& path, const FastStoragePointer& p) {
    testing::write_text(path, serialize_fast_storage_pointer(p));
  }
  std::filesystem::path state_path(const FastStoragePointer& p) {
    return paths_.engine_dir / p.state_file;
  }

  // Declaration order matters: members are initialized in this order, and paths_ is built from
  // dir_.path().
  testing::TempDir dir_;
  config::Config config_;
  DataDirPaths paths_;
};

TEST_F(ZadReaderTest, GoodCurrentIsUsed) {
  // The two commits have different heights, 2 and 1, so the loaded height shows which one was
  // used.
  const auto current = write_commit(2, 2, paths_.current_json);
  write_commit(1, 1, paths_.previous_json);
  auto loaded = load_zad_state_with_fallback(paths_, config_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().full_text();
  EXPECT_FALSE(loaded->recovered_from_previous);
  EXPECT_EQ(loaded->pointer, current);
  EXPECT_EQ(loaded->state.committed_height, 2u);
  EXPECT_EQ(loaded->state_bytes, std::filesystem::file_size(state_path(current)));
  auto pointer = read_zad_pointer_retrying(paths_, config_);
  ASSERT_TRUE(pointer.ok());
  EXPECT_FALSE(pointer->recovered_from_previous);
}

TEST_F(ZadReaderTest, MissingOrDamagedCurrentFallsBackToPrevious) {
  const auto previous = write_commit(1, 1, paths_.previous_json);
  // Covers an empty file, cut-off JSON and no file at all. The word "missing" is a marker and is
  // never written to disk.
  for (const char* damage : {"", "{", "missing"}) {
    SCOPED_TRACE(damage);
    std::filesystem::remove(paths_.current_json);
    if (std::string(damage) != "missing") testing::write_text(paths_.current_json, damage);
    const auto start = std::chrono::steady_clock::now();
    auto pointer = read_zad_pointer_retrying(paths_, config_);
    // The pointer reader has to keep trying CURRENT for a while before it falls back. A lower
    // bound on a steady clock checks this without failing on a slow machine.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
    ASSERT_TRUE(pointer.ok()) << pointer.error().full_text();
    EXPECT_TRUE(pointer->recovered_from_previous);
    EXPECT_EQ(pointer->pointer, previous);
    auto loaded = load_zad_state_with_fallback(paths_, config_);
    ASSERT_TRUE(loaded.ok()) << loaded.error().full_text();
    EXPECT_TRUE(loaded->recovered_from_previous);
    EXPECT_EQ(loaded->state.committed_height, 1u);
  }
}

TEST_F(ZadReaderTest, StateFailingItsChecksFallsBackToPrevious) {
  write_commit(1, 1, paths_.previous_json);
  const auto current = write_commit(2, 2, paths_.current_json);
  std::string bytes = testing::read_text(state_path(current));
  // The parser would accept the extra space, so only the checksum over the raw bytes can notice
  // the change.
  bytes.push_back(' ');  // still valid JSON
  testing::write_text(state_path(current), bytes);
  auto direct = load_zad_state(paths_.engine_dir, "regtest", current);
  ASSERT_FALSE(direct.ok());
  // rfind with position 0 returns 0 only when the text starts with the expected prefix; the
  // computed checksum after "got" is left open.
  EXPECT_EQ(direct.error().full_text().rfind(
                "Zori Rorev Avuroz state checksum mismatch: expected " + current.state_sha256 +
                    ", got ",
                0),
            0u);
  auto loaded = load_zad_state_with_fallback(paths_, config_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().full_text();
  EXPECT_TRUE(loaded->recovered_from_previous);
}

TEST_F(ZadReaderTest, PointerAndStateChecks) {
  const auto good = write_commit(1, 1, paths_.current_json);
  struct Case {
    const char* name;
    // Each change is applied to a fresh copy of the good pointer, so every case differs from it in
    // one field and the error can only come from that field.
    std::function<void(FastStoragePointer&)> change;
    std::string error;
  } cases[] = {
      {"schema 2", [](auto& p) { p.schema_version = 2; },
       "Zori Rorev Avuroz pointer schema/network mismatch"},
      {"magic case", [](auto& p) { p.magic = "orv-zad-1"; },
       "Zori Rorev Avuroz pointer schema/network mismatch"},
      {"network", [](auto& p) { p.network = "testnet"; },
       "Zori Rorev Avuroz pointer schema/network mismatch"},
      {"dotdot", [](auto& p) { p.state_file = "../state.json"; },
       "invalid Zori Rorev Avuroz file name"},
      {"slash", [](auto& p) { p.blocks_file = "a/b.jsonl"; },
       "invalid Zori Rorev Avuroz file name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = good;
    c.change(p);
    write_pointer(paths_.current_json, p);
    // The expected errors come from reading the pointer alone, before any state file is opened.
    // File names with a path in them are thus refused before they are joined to the engine
    // directory.
    auto read = read_zad_pointer(paths_.engine_dir, config_, paths_.current_json);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().full_text(), c.error);
  }
}

TEST_F(ZadReaderTest, StateComparedWithItsPointer) {
  const auto good = write_commit(1, 1, paths_.current_json);
  auto upper = good;
  // The checksum is compared as text, so the same digest in upper case does not match.
  for (char& ch : upper.state_sha256) ch = static_cast<char>(std::toupper(ch));
  auto r = load_zad_state(paths_.engine_dir, "regtest", upper);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().full_text().find("state checksum mismatch"), std::string::npos);

  // A state file taken from another network, with a pointer that matches its checksum.
  auto other = read_fast_storage_state(testing::read_text(state_path(good)));
  ASSERT_TRUE(other.ok());
  other->network = "testnet";
  const std::string bytes = serialize_fast_storage_state(*other);
  // Generation and revision are unchanged, so the new pointer names this same file, which now
  // holds the edited state.
  testing::write_text(state_path(good), bytes);
  auto p = build_fast_storage_pointer(*other, bytes, good.blocks_file, 5);
  // With the network put back, the pointer agrees with the requested network and the checksum fits
  // the bytes. Only the comparison of state and pointer is left to fail.
  p.network = "regtest";
  r = load_zad_state(paths_.engine_dir, "regtest", p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full_text(), "Zori Rorev Avuroz state/pointer mismatch");

  // tip_tx_count alone may differ; a mempool that is not the digest's fails.
  other->network = "regtest";
  other->tip_tx_count = 77;
  std::string b2 = serialize_fast_storage_state(*other);
  testing::write_text(state_path(good), b2);
  p = build_fast_storage_pointer(*other, b2, good.blocks_file, 5);
  p.tip_tx_count = 1;
  EXPECT_TRUE(load_zad_state(paths_.engine_dir, "regtest", p).ok());
  // The added transaction leaves the stored digest as it was, and the pointer copies that digest,
  // so the two still agree. Only recomputing the digest from the mempool reveals the difference.
  other->mempool.emplace_back();
  b2 = serialize_fast_storage_state(*other);
  testing::write_text(state_path(good), b2);
  p = build_fast_storage_pointer(*other, b2, good.blocks_file, 5);
  r = load_zad_state(paths_.engine_dir, "regtest", p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full_text(), "Zori Rorev Avuroz mempool digest mismatch");
}

TEST_F(ZadReaderTest, BothPointersUnusable) {
  auto r = load_zad_state_with_fallback(paths_, config_);
  ASSERT_FALSE(r.ok());
  // message() gives the outermost text only, without the causes that full_text() adds.
  EXPECT_EQ(r.error().message(),
            "CURRENT Zori Rorev Avuroz state is unusable and PREVIOUS.json is unavailable");
  auto p = read_zad_pointer_retrying(paths_, config_);
  ASSERT_FALSE(p.ok());
  // With neither file present, the pointer reader reports the failure to open CURRENT and does not
  // mention PREVIOUS.
  EXPECT_EQ(p.error().message(), "open " + paths_.current_json.string());

  // Both files now exist and are valid JSON but lack the required members, so the wording changes
  // from unavailable to unusable and quotes the reason for CURRENT.
  testing::write_text(paths_.current_json, "{}");
  testing::write_text(paths_.previous_json, "[]");
  r = load_zad_state_with_fallback(paths_, config_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "CURRENT Zori Rorev Avuroz state is unusable (missing field `schema_version` at line "
            "1 column 2); PREVIOUS pointer is also unusable");
  p = read_zad_pointer_retrying(paths_, config_);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "CURRENT.json failed and PREVIOUS.json is not usable");

  const auto prev = write_commit(1, 1, paths_.previous_json);
  // PREVIOUS is now a good pointer to a state file that is gone, so the failure moves from the
  // pointer stage to the state stage.
  std::filesystem::remove(state_path(prev));
  r = load_zad_state_with_fallback(paths_, config_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "CURRENT Zori Rorev Avuroz state is unusable (missing field `schema_version` at line "
            "1 column 2); PREVIOUS state is also unusable");
  // Entry 1 of the chain is the cause just below the outer message, and it names the state file
  // that could not be read.
  EXPECT_EQ(r.error().chain().at(1), "read " + state_path(prev).string());
}

}  // namespace
}  // namespace orv::storage
