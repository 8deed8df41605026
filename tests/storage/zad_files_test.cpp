/*
 * Pins down the exact bytes of the storage engine's files: state and pointer JSON, the blocks
 * journal, and the file names that tie them together. One hand-built state and its spelled-out
 * JSON are the shared reference, so writing, reading back, refusing bad input and checksumming are
 * measured against the same text. Later tests mine short regtest chains, build a state or a
 * journal from them and compare the result with values worked out from the blocks. The journal is
 * also written under different thread caps and with injected file errors, neither of which may
 * change what a reader finds.
 */
#include "storage/zad_files.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "chain/records_json.h"
#include "data_dir_fixture.h"
#include "records/hashing.h"
#include "storage/fast_storage_json.h"
#include "support/chain_builder.h"

namespace orv::storage {
namespace {

using chain::Hash32;

// A hash of one repeated byte reads the same in either direction, so the texts built from it do
// not depend on the byte order of the hex form.
Hash32 filled(uint8_t byte) {
  Hash32 h;
  h.fill(byte);
  return h;
}

std::string hex_of(uint8_t byte) { return chain::hash32_to_hex(filled(byte)); }

// A state with one entry in every list; its exact bytes are spelled out below.
FastStorageState small_state() {
  FastStorageState s;
  s.network = "regtest";
  s.generation = 7;
  s.state_revision = 12;
  s.committed_height = 2;
  s.tip_hash = filled(0xab);
  s.tip_header = {1, filled(0x01), filled(0x02), 1700000120, 0x207fffff, 5};
  s.tip_tx_count = 1;
  s.journal_bytes = 999;
  // A filler, not the digest of the one transaction below. Neither serializing nor reading back
  // compares the two; load_zad_state does that check.
  s.mempool_digest = filled(0xcd);
  s.total_work_hex = "6";
  // The value does not fit in 32 bits, and the script bytes 0x76, 0xa9 must come out as the
  // decimal array [118,169], not as hex.
  chain::TxOut out{5000000000, {0x76, 0xa9}};
  s.utxos.push_back({{filled(0x03), 0}, {out, 1, true}});
  chain::Transaction tx;
  tx.version = 1;
  tx.inputs.push_back({{filled(0x03), 0}, {}, 4294967295u});
  tx.outputs.push_back({10, {}});
  tx.locktime = 0;
  s.mempool.push_back(tx);
  s.recent_blocks.push_back({2, filled(0xab), 1, 1700000120, 1});
  return s;
}

// The text is 1168 characters long, and the error columns in the refusal test are counted from it.
// Adding, renaming or reordering a member therefore shifts those columns and the pinned SHA-256 as
// well. The header's bits, 0x207fffff, appear in decimal as 545259519.
const std::string kSmallStateJson =
    "{\"schema_version\":1,\"magic\":\"ORV-ZAD-1\",\"network\":\"regtest\",\"generation\":7,"
    "\"state_revision\":12,\"committed_height\":2,\"tip_hash\":\"" + hex_of(0xab) +
    "\",\"tip_header\":{\"version\":1,\"prev_block_hash\":\"" + hex_of(0x01) +
    "\",\"merkle_root\":\"" + hex_of(0x02) +
    "\",\"time\":1700000120,\"bits\":545259519,\"nonce\":5},\"tip_tx_count\":1,"
    "\"journal_bytes\":999,\"mempool_digest\":\"" + hex_of(0xcd) +
    "\",\"total_work_hex\":\"6\",\"utxos\":[{\"outpoint\":{\"txid\":\"" + hex_of(0x03) +
    "\",\"vout\":0},\"coin\":{\"tx_out\":{\"value\":5000000000,\"script_pubkey\":[118,169]},"
    "\"height\":1,\"is_coinbase\":true}}],\"mempool\":[{\"version\":1,\"inputs\":[{"
    "\"previous_output\":{\"txid\":\"" + hex_of(0x03) +
    "\",\"vout\":0},\"signature_script\":[],\"sequence\":4294967295}],\"outputs\":[{"
    "\"value\":10,\"script_pubkey\":[]}],\"locktime\":0}],\"recent_blocks\":[{\"height\":2,"
    "\"hash\":\"" + hex_of(0xab) + "\",\"version\":1,\"time\":1700000120,\"tx_count\":1}]}";

TEST(ZadFileNamesTest, GenerationAndRevisionAreZeroPaddedTo20Digits) {
  // The fixed width makes names sort as text in the same order as their numbers; without padding,
  // 10 would come before 9.
  EXPECT_EQ(zad_state_file_name(7, 12),
            "state-00000000000000000007-00000000000000000012.json");
  EXPECT_EQ(zad_blocks_file_name(7), "blocks-00000000000000000007.jsonl");
  // UINT64_MAX has exactly 20 digits, so the widest generation fills the field with no padding and
  // no overflow.
  EXPECT_EQ(zad_state_file_name(UINT64_MAX, 1),
            "state-18446744073709551615-00000000000000000001.json");
}

TEST(ZadMempoolDigestTest, EmptyMempoolIsDoubleSha256OfNothing) {
  // With no txids to join, the hash input is zero bytes long; an empty mempool still has a
  // definite digest, not an all-zero one.
  EXPECT_EQ(chain::hash32_to_hex(compute_mempool_digest({})),
            "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456");
}

TEST(ZadMempoolDigestTest, SortedTxidsAndDuplicatesKept) {
  // The two transactions differ only in version, which is enough to give them different txids.
  chain::Transaction a, b;
  a.version = 1;
  b.version = 2;
  const Hash32 ta = chain::compute_txid(a), tb = chain::compute_txid(b);
  // Rebuilds the expected digest independently: the raw txid bytes are joined in the order given,
  // with no count or separator, then double-hashed.
  auto digest_of = [](std::initializer_list<Hash32> txids) {
    std::vector<uint8_t> joined;
    for (const auto& t : txids) joined.insert(joined.end(), t.begin(), t.end());
    return chain::double_sha256(joined);
  };
  // std::minmax returns references to its arguments, so ta and tb have to be named variables that
  // outlive lo and hi.
  const auto [lo, hi] = std::minmax(ta, tb);
  EXPECT_EQ(compute_mempool_digest(std::vector{a, b}), digest_of({lo, hi}));
  EXPECT_EQ(compute_mempool_digest(std::vector{b, a}), digest_of({lo, hi}));
  // Two copies hash 64 bytes where one copy hashes 32, so dropping duplicates would change the
  // digest.
  EXPECT_EQ(compute_mempool_digest(std::vector{a, a}), digest_of({ta, ta}));
  EXPECT_NE(compute_mempool_digest(std::vector{a, a}), compute_mempool_digest(std::vector{a}));
}

TEST(ZadStateBytesTest, CompactMembersInDeclaredOrder) {
  const std::string bytes = serialize_fast_storage_state(small_state());
  EXPECT_EQ(bytes, kSmallStateJson);
  // The round trip shows that reading loses nothing the writer put out, down to the empty scripts.
  auto back = read_fast_storage_state(bytes);
  ASSERT_TRUE(back.ok()) << back.error().full_text();
  EXPECT_EQ(*back, small_state());
}

// What the state reader refuses it words with the place: the text is the strict reader's,
// whichever parser noticed first.
TEST(ZadStateBytesTest, RefusalsNameWhereReadingStopped) {
  // Replaces only the first occurrence. If the wanted text is absent, find gives npos and replace
  // throws, so an outdated edit stops the test instead of passing unnoticed.
  auto edited = [](std::string from, std::string to) {
    std::string text = kSmallStateJson;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"empty object", "{}", "missing field `schema_version` at line 1 column 2"},
      {"trailing text", kSmallStateJson + " x", "trailing characters at line 1 column 1170"},
      {"cut short", kSmallStateJson.substr(0, 120), "EOF while parsing a string at line 1 column 120"},
      {"negative count", edited("\"generation\":7", "\"generation\":-7"),
       "invalid value: integer `-7`, expected u64 at line 1 column 75"},
      {"number for text", edited("\"network\":\"regtest\"", "\"network\":5"),
       "invalid type: integer `5`, expected a string at line 1 column 51"},
      {"member twice", edited("{\"schema_version\":1,", "{\"schema_version\":1,\"schema_version\":1,"),
       "duplicate field `schema_version` at line 1 column 37"},
      {"bad hash", edited("\"tip_hash\":\"" + hex_of(0xab), "\"tip_hash\":\"zz"),
       "Invalid character 'z' at position 0 at line 1 column 131"},
      {"second line", edited("\"utxos\":[{", "\n\"utxos\":[{\"outpoint\":1,"),
       "invalid type: integer `1`, expected struct OutPoint at line 2 column 22"},
      {"byte-order mark", "\xEF\xBB\xBF" + kSmallStateJson, "expected value at line 1 column 1"},
      {"long array form",
       "[1,\"ORV-ZAD-1\",\"regtest\",7,12,2,\"" + hex_of(0xab) + "\",[1,\"" + hex_of(1) +
           "\",\"" + hex_of(2) + "\",1,1,5],1,999,\"" + hex_of(0xcd) + "\",\"6\",[],[],[],5]",
       "trailing characters at line 1 column 330"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_fast_storage_state(c.text);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().full_text(), c.error);
  }
  // Beyond the fast parser's depth an unknown member is still only skipped.
  std::string deep = kSmallStateJson;
  // Index 1 is just after the opening brace, so the unknown member comes first and the reader must
  // get past 1100 nested arrays before it meets any member it knows.
  deep.insert(1, "\"x\":" + std::string(1100, '[') + std::string(1100, ']') + ",");
  auto read = read_fast_storage_state(deep);
  ASSERT_TRUE(read.ok()) << read.error().full_text();
  EXPECT_EQ(*read, small_state());

  // The pointer reader words its errors the same way; column 20 is the closing brace, where the
  // missing member becomes certain.
  auto pointer = read_fast_storage_pointer("{\"schema_version\":1}");
  ASSERT_FALSE(pointer.ok());
  EXPECT_EQ(pointer.error().full_text(), "missing field `magic` at line 1 column 20");
}

TEST(ZadPointerBytesTest, PointerCarriesTheStateChecksumAndNames) {
  const FastStorageState state = small_state();
  const std::string bytes = serialize_fast_storage_state(state);
  // The checksum is taken over the bytes passed in, so they must be exactly the ones written to
  // the state file. The state supplies the other fields, and its generation and revision give the
  // state file name.
  const FastStoragePointer p =
      build_fast_storage_pointer(state, bytes, zad_blocks_file_name(7), 1700000200);
  // sha256 of kSmallStateJson, from python3 hashlib.
  EXPECT_EQ(p.state_sha256, "fa361bc07c197e50b024a5bdde2560e527442eb28aff336fa30f4aeba0a01625");
  const std::string expected =
      "{\"schema_version\":1,\"magic\":\"ORV-ZAD-1\",\"network\":\"regtest\",\"generation\":7,"
      "\"state_revision\":12,\"blocks_file\":\"blocks-00000000000000000007.jsonl\","
      "\"state_file\":\"state-00000000000000000007-00000000000000000012.json\","
      "\"state_sha256\":\"" + p.state_sha256 + "\",\"journal_bytes\":999,"
      "\"committed_height\":2,\"tip_hash\":\"" + hex_of(0xab) +
      "\",\"tip_header\":{\"version\":1,\"prev_block_hash\":\"" + hex_of(0x01) +
      "\",\"merkle_root\":\"" + hex_of(0x02) +
      "\",\"time\":1700000120,\"bits\":545259519,\"nonce\":5},\"tip_tx_count\":1,"
      "\"mempool_digest\":\"" + hex_of(0xcd) +
      "\",\"total_work_hex\":\"6\",\"committed_at_unix\":1700000200}";
  EXPECT_EQ(serialize_fast_storage_pointer(p), expected);
  auto back = read_fast_storage_pointer(expected);
  ASSERT_TRUE(back.ok()) << back.error().full_text();
  // Equality covers the whole pointer, including the commit time, which comes from the caller and
  // not from the state.
  EXPECT_EQ(*back, p);
}

TEST(ZadStateBuildTest, UtxosSortByTxidTextThenVoutText) {
  chain::UtxoSet utxos;
  const chain::CoinRecord coin{{1, {}}, 0, false};
  // As text, "10" sorts before "2" and "2" before "9", so the expected order is 10, 2, 9 and not
  // the numeric one.
  for (uint32_t vout : {9u, 10u, 2u}) utxos.emplace(chain::OutPoint{filled(0x11), vout}, coin);
  // The largest vout sits under the smallest txid, so it comes first only if the txid is compared
  // before the vout.
  utxos.emplace(chain::OutPoint{filled(0x0f), 100}, coin);
  const auto sorted = sorted_persisted_utxos(utxos);
  ASSERT_EQ(sorted.size(), 4u);
  EXPECT_EQ(sorted[0].outpoint.txid, filled(0x0f));
  EXPECT_EQ(sorted[1].outpoint.vout, 10u);
  EXPECT_EQ(sorted[2].outpoint.vout, 2u);
  EXPECT_EQ(sorted[3].outpoint.vout, 9u);
}

// Gives each test its own temporary directory and a way to mine a real chain of a chosen length.
class ZadChainFilesTest : public ::testing::Test {
 protected:
  // The result holds extra_blocks + 1 blocks, because genesis is always there. Blocks and UTXOs go
  // into vectors and sets owned by the returned state, which can therefore outlive the local
  // builder.
  chain::ChainState chain_of(size_t extra_blocks) {
    test::ChainBuilder builder(test::regtest_test_config());
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns one.
    EXPECT_TRUE(builder.mine_empty_blocks(extra_blocks, test::fixed_key(1)).ok());
    chain::ChainState chain;
    chain.network = "regtest";
    chain.blocks = std::make_shared<std::vector<chain::Block>>(builder.blocks());
    chain.utxos = std::make_shared<chain::UtxoSet>(builder.utxos());
    return chain;
  }
  testing::TempDir dir_;
};

TEST_F(ZadChainFilesTest, GenesisOnlyChain) {
  const chain::ChainState chain = chain_of(0);
  // The test does not create the chain-v2 directory itself, so the write has to succeed without
  // that preparation.
  auto journal = dir_.path() / "chain-v2" / zad_blocks_file_name(1);
  auto length = write_blocks_journal_file(journal, *chain.blocks);
  ASSERT_TRUE(length.ok()) << length.error().full_text();
  const std::string expected_line = chain::to_json_string(chain.blocks->front()) + "\n";
  EXPECT_EQ(testing::read_text(journal), expected_line);
  // The returned length includes the final newline. It is passed on as the state's journal_bytes,
  // so it must match the file size exactly.
  EXPECT_EQ(*length, expected_line.size());
  // An exact listing also proves that no temporary file stays behind after a successful write.
  EXPECT_EQ(testing::entries(journal.parent_path()),
            std::vector<std::string>{zad_blocks_file_name(1)});

  auto state = build_fast_storage_state(chain, 1, 1, *length);
  ASSERT_TRUE(state.ok()) << state.error().full_text();
  EXPECT_EQ(state->committed_height, 0u);
  ASSERT_EQ(state->recent_blocks.size(), 1u);
  EXPECT_EQ(state->recent_blocks[0].height, 0u);
  EXPECT_EQ(state->recent_blocks[0].hash, chain::block_header_hash(chain.blocks->front().header));
  EXPECT_EQ(state->tip_header, chain.blocks->front().header);
  EXPECT_EQ(state->tip_tx_count, 1u);
  EXPECT_TRUE(state->mempool.empty());
  EXPECT_EQ(chain::hash32_to_hex(state->mempool_digest),
            "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456");
  // An empty list is still written as [], not left out, since the reader refuses a state with
  // missing members.
  EXPECT_NE(serialize_fast_storage_state(*state).find(",\"mempool\":[],"), std::string::npos);
}

TEST_F(ZadChainFilesTest, HundredBlocksKeepTheLast64Summaries) {
  const chain::ChainState chain = chain_of(99);
  auto state = build_fast_storage_state(chain, 3, 1, 0);
  ASSERT_TRUE(state.ok()) << state.error().full_text();
  ASSERT_EQ(state->recent_blocks.size(), 64u);
  // 100 blocks have heights 0 to 99, and keeping the last 64 leaves 36 to 99, oldest first.
  EXPECT_EQ(state->recent_blocks.front().height, 36u);
  EXPECT_EQ(state->recent_blocks.back().height, 99u);
  EXPECT_EQ(state->committed_height, 99u);
  EXPECT_EQ(state->utxos.size(), chain.utxos->size());

  auto journal = dir_.path() / zad_blocks_file_name(3);
  auto length = write_blocks_journal_file(journal, *chain.blocks);
  ASSERT_TRUE(length.ok());
  const std::string text = testing::read_text(journal);
  EXPECT_EQ(*length, text.size());
  // One newline per block means that the last line is terminated too, and that no block's JSON
  // contains a raw newline.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 100);
}

// Long spans are encoded on several threads, a window at a time: the journal must still be
// the blocks' lines in chain order, whatever span length meets the thresholds and windows,
// and whatever cap on the encoding threads (which sizes the windows) holds.
TEST_F(ZadChainFilesTest, JournalLinesFollowTheBlocksWhateverTheSpanLength) {
  const chain::ChainState chain = chain_of(699);
  std::string every_line;
  // ends[n] is the length of the first n lines, with ends[0] = 0, so the expected journal for any
  // count is a prefix of every_line.
  std::vector<size_t> ends{0};
  for (const chain::Block& block : *chain.blocks) {
    every_line += chain::to_json_string(block) + "\n";
    ends.push_back(every_line.size());
  }
  for (const std::optional<unsigned> cap : {std::optional<unsigned>(), std::optional<unsigned>(2),
                                            std::optional<unsigned>(0)}) {
    // Declared inside the loop so that each cap ends before the next one starts; left empty, it
    // leaves the thread uncapped.
    std::optional<JournalEncodeHelpersCap> capped;
    // Tests whether a cap is present, not its value: a cap of 0 is still applied and leaves no
    // helper threads.
    if (cap) capped.emplace(*cap);
    const std::string label = cap ? "cap " + std::to_string(*cap) : "uncapped";
    // Lengths on, just below and just above 16, 96 and 256 catch a block lost or repeated where
    // the work is split; 1 and 700 are the extremes.
    for (size_t count : {1, 15, 16, 17, 95, 96, 97, 255, 256, 257, 700}) {
      auto journal = dir_.path() / ("spread-" + std::to_string(count) + ".jsonl");
      auto length = write_blocks_journal_file(
          journal, std::span<const chain::Block>(chain.blocks->data(), count));
      ASSERT_TRUE(length.ok()) << label << ", " << count << ": " << length.error().full_text();
      const std::string text = testing::read_text(journal);
      EXPECT_EQ(*length, text.size()) << label << ", " << count;
      // Comparing inside EXPECT_TRUE keeps a failure from printing two very long strings.
      EXPECT_TRUE(text == every_line.substr(0, ends[count])) << label << ", " << count;
    }
  }
}

// A cap holds on its own thread for as long as it lives, the innermost one counting, and
// never raises the count above what the signature queue allows.
TEST(JournalEncodeHelpersTest, CapsNestAndStayOnTheirThread) {
  // Without a cap the count is one less than the argument, so 15 gives 14 and 1 gives 0.
  EXPECT_EQ(journal_encode_helpers(15), 14u);
  EXPECT_EQ(journal_encode_helpers(1), 0u);
  {
    const JournalEncodeHelpersCap outer(2);
    EXPECT_EQ(journal_encode_helpers(15), 2u);
    // The smaller limit wins: the cap allows 2, but an argument of 2 leaves only 1.
    EXPECT_EQ(journal_encode_helpers(2), 1u);
    unsigned elsewhere = 0;
    // The join finishes before elsewhere is read, so the plain variable needs no lock or atomic.
    std::thread([&] { elsewhere = journal_encode_helpers(15); }).join();
    EXPECT_EQ(elsewhere, 14u);
    {
      const JournalEncodeHelpersCap inner(0);
      EXPECT_EQ(journal_encode_helpers(15), 0u);
    }
    // The end of the inner cap must bring back the outer value of 2, not remove the limit
    // altogether.
    EXPECT_EQ(journal_encode_helpers(15), 2u);
  }
  EXPECT_EQ(journal_encode_helpers(15), 14u);
}

TEST_F(ZadChainFilesTest, EmptyChainHasNoState) {
  // No block means no tip to describe, so building must return an error before it looks for a last
  // block.
  chain::ChainState empty;
  empty.network = "regtest";
  auto state = build_fast_storage_state(empty, 1, 1, 0);
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error().full_text(), "chain has no blocks");
}

TEST_F(ZadChainFilesTest, JournalWriteFailuresLeaveTheOldJournalAndNoTemporary) {
  // The chains differ in length, so a partly or fully replaced journal could not be mistaken for
  // the old text.
  const chain::ChainState small = chain_of(0), large = chain_of(3);
  const auto journal = dir_.path() / zad_blocks_file_name(5);
  ASSERT_TRUE(write_blocks_journal_file(journal, *small.blocks).ok());
  const std::string old_text = testing::read_text(journal);
  using Op = platform::FaultFileOps::Op;
  for (Op op : {Op::kCreate, Op::kWrite, Op::kSync, Op::kRename}) {
    // Scoped to one pass, so a fault set for one operation cannot reach the next.
    testing::ScopedFaultOps faults;
    faults->fail_nth(op, 1, EIO);
    if (op == Op::kRename) faults->fail_nth(Op::kRename, 2, EIO);  // the move aside too
    EXPECT_FALSE(write_blocks_journal_file(journal, *large.blocks).ok());
    EXPECT_EQ(testing::read_text(journal), old_text);
    // The old journal must be the only entry: a leftover temporary file or a copy moved aside
    // would fail here.
    EXPECT_EQ(testing::entries(dir_.path()), std::vector<std::string>{zad_blocks_file_name(5)});
  }
}

}  // namespace
}  // namespace orv::storage
