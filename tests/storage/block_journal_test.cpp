/*
 * Tests reading a block journal, one JSON block per line, against the pointer and state of the
 * commit that describes it. Tests build a consistent Commit, damage one part, write the bytes to a
 * temporary file and compare the blocks or the exact error text. The later tests repeat reads with
 * many thread and piece settings and demand the answer of a single-threaded read, including the
 * bytes counted and the calls made to the sink. A file wrapper that ends or fails at a chosen byte
 * extends this to broken reads.
 */
#include "storage/block_journal.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "chain/genesis.h"
#include "chain/prepared_block.h"
#include "chain/records_json.h"
#include "chain/signature_cache.h"
#include "records/hashing.h"
#include "storage/storage_counters.h"
#include "support/chain_builder.h"

namespace orv::storage {
namespace {

using chain::Block;

// A chain of five mined blocks with one spend, and the commit that describes its journal.
struct Commit {
  std::vector<Block> blocks;
  // Kept apart from blocks, so a test can change the text without the blocks or the other way
  // round; after changing blocks it has to be built again.
  std::string journal;
  FastStoragePointer pointer;
  FastStorageState state;
};

std::string journal_text(const std::vector<Block>& blocks, const char* eol = "\n") {
  std::string text;
  for (const Block& b : blocks) text += chain::to_json_string(b) + eol;
  return text;
}

// Derives the pointer and state fields from the blocks, so the result is consistent and a test has
// to break it on purpose. It needs at least one block, as it uses the last one.
Commit commit_of(const std::vector<Block>& blocks) {
  Commit c;
  c.blocks = blocks;
  c.journal = journal_text(blocks);
  c.pointer.network = "regtest";
  c.pointer.journal_bytes = c.journal.size();
  // Height counts from genesis at 0: 13 blocks give a committed height of 12.
  c.pointer.committed_height = static_cast<uint32_t>(blocks.size() - 1);
  c.pointer.tip_hash = chain::block_header_hash(blocks.back().header);
  c.pointer.tip_header = blocks.back().header;
  c.state.tip_hash = c.pointer.tip_hash;
  return c;
}

// Built once and shared by the tests, which take copies before changing anything. Genesis, 11
// empty blocks and one block with a spend make 13 blocks, at heights 0 to 12.
const std::vector<Block>& fixture_blocks() {
  static const std::vector<Block> blocks = [] {
    test::ChainBuilder b(test::regtest_test_config());
    // These blocks pay key 1, which gives the spend below its coins.
    EXPECT_TRUE(b.mine_empty_blocks(11, test::fixed_key(1)).ok());
    EXPECT_TRUE(b.add_spend(test::fixed_key(1), test::fixed_key(2), 1234, 10).ok());
    EXPECT_TRUE(b.mine_block().ok());
    return b.blocks();
  }();
  return blocks;
}

class BlockJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("orv-journal-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes the bytes to a file, opens it through ops and hands the descriptor to the reader in a
  // FileHandle. The defaults give a plain regtest read; later tests replace the decoding, the sink
  // or the file operations.
  Result<std::vector<Block>> read(const std::string& bytes, const FastStoragePointer& pointer,
                                  const FastStorageState& state,
                                  const config::Config& config = test::regtest_test_config(),
                                  const JournalDecoding& decoding = default_journal_decoding(),
                                  const JournalBlockSink& sink = {},
                                  platform::FileOps& ops = platform::posix_file_ops()) {
    const auto path = dir_ / "blocks-00000000000000000001.jsonl";
    {
      // The inner scope closes the stream, so the bytes are flushed before the file is opened for
      // reading.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << bytes;
    }
    // The largest possible size limit, so that opening does not refuse the file and the reader's
    // own checks answer.
    auto fd = ops.open_read(path, UINT64_MAX);
    if (!fd.ok()) return std::move(fd).error();
    return deserialize_block_journal(config, pointer, state, platform::FileHandle(ops, *fd), sink,
                                     decoding);
  }
  std::string read_error(const Commit& c) {
    return read_error(c.journal, c.pointer, c.state);
  }
  std::string read_error(const std::string& bytes, const FastStoragePointer& pointer,
                         const FastStorageState& state) {
    auto r = read(bytes, pointer, state);
    return r.ok() ? "ok" : r.error().full_text();
  }

  std::filesystem::path dir_;
};

TEST_F(BlockJournalTest, ReadsTheCommittedPrefixOnly) {
  const Commit c = commit_of(fixture_blocks());
  // The counter belongs to the whole process and keeps growing, so the tests compare differences.
  const uint64_t before = storage_counters().process_bytes_read.load();
  // An uncommitted half line behind the committed prefix is never read.
  auto blocks = read(c.journal + "{\"header\":", c.pointer, c.state);
  ASSERT_TRUE(blocks.ok()) << blocks.error().full_text();
  EXPECT_EQ(*blocks, c.blocks);
  // Exactly the committed bytes are counted; the ten bytes of the half line behind them are not.
  EXPECT_EQ(storage_counters().process_bytes_read.load() - before, c.journal.size());

  // A prefix that ends without its final LF still yields its last block.
  Commit no_lf = c;
  // The text and the committed length shrink together. Shortening the text alone would make the
  // journal shorter than its commit, which is a different error.
  no_lf.journal.pop_back();
  no_lf.pointer.journal_bytes -= 1;
  EXPECT_EQ(read_error(no_lf), "ok");

  // CR LF line ends read like LF.
  Commit crlf = c;
  crlf.journal = journal_text(c.blocks, "\r\n");
  crlf.pointer.journal_bytes = crlf.journal.size();
  EXPECT_EQ(read_error(crlf), "ok");
}

TEST_F(BlockJournalTest, LinesThatAreNotBlocks) {
  const Commit c = commit_of(fixture_blocks());
  // Cutting after the first line lets each case put its bad line at record #1, behind a good
  // genesis.
  const std::string first = chain::to_json_string(c.blocks[0]) + "\n";
  const std::string rest = c.journal.substr(first.size());
  struct Case {
    const char* name;
    std::string journal;
    std::string expected_outer;
  };
  const std::vector<Case> cases = {
      {"CR LF only", first + "\r\n" + rest, "empty Zori Rorev Avuroz block journal record"},
      {"empty line", first + "\n" + rest, "empty Zori Rorev Avuroz block journal record"},
      {"spaces", first + "   \n" + rest, "parse block journal record #1"},
      {"not JSON", first + "{\"header\":\n" + rest, "parse block journal record #1"},
      {"trailing value", first + "{} 1\n" + rest, "parse block journal record #1"},
  };
  for (const auto& k : cases) {
    FastStoragePointer pointer = c.pointer;
    // The committed length has to cover the inserted line, or the end of the journal would be cut
    // off instead. The height can stay, since the bad line is met before blocks are counted.
    pointer.journal_bytes = k.journal.size();
    auto r = read(k.journal, pointer, c.state);
    ASSERT_FALSE(r.ok()) << k.name;
    EXPECT_EQ(r.error().message(), k.expected_outer) << k.name;
    // A parse failure must keep the parser's own error beneath the outer message; an empty record
    // has no such cause.
    if (k.expected_outer.starts_with("parse")) {
      EXPECT_GT(r.error().chain().size(), 1u) << k.name;
    }
  }
}

TEST_F(BlockJournalTest, RefusesJournalsThatDisagreeWithTheirCommit) {
  const Commit good = commit_of(fixture_blocks());
  const size_t n = good.blocks.size();
  struct Case {
    const char* name;
    // Edits a fresh copy of the good commit. A case that changes blocks has to rebuild the journal
    // text, because the reader sees nothing but that text.
    std::function<void(Commit&)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"shorter than committed",
       [](Commit& c) { c.pointer.journal_bytes = c.journal.size() + 1; },
       "Zori Rorev Avuroz journal is shorter than committed prefix: " +
           std::to_string(good.journal.size()) + " < " + std::to_string(good.journal.size() + 1)},
      {"broken hash link",
       [](Commit& c) {
         // This also changes the hash of block 1 and so breaks the link of block 2, but the reader
         // must name the first break, #1.
         c.blocks[1].header.prev_block_hash[3] ^= 1;
         c.journal = journal_text(c.blocks);
       },
       "Zori Rorev Avuroz hash-link mismatch at #1"},
      {"other genesis",
       [](Commit& c) {
         // A changed genesis no longer matches block 1's link either; the genesis check has to
         // answer first.
         c.blocks[0].header.nonce += 1;
         c.journal = journal_text(c.blocks);
       },
       "Zori Rorev Avuroz genesis mismatch"},
      {"block version",
       [](Commit& c) {
         // Block 3 no longer links to the changed block 2, yet the version error at #2 comes
         // earlier and wins.
         c.blocks[2].header.version = 2;
         c.journal = journal_text(c.blocks);
       },
       "Zori Rorev Avuroz block version mismatch at #2: expected 1, got 2"},
      {"one block short",
       [](Commit& c) { c.pointer.committed_height += 1; },
       "Zori Rorev Avuroz block count mismatch: expected " + std::to_string(n + 1) + ", got " +
           std::to_string(n)},
      {"extra line inside the prefix",
       [](Commit& c) { c.pointer.committed_height -= 1; },
       "Zori Rorev Avuroz block count mismatch: expected " + std::to_string(n - 1) + ", got " +
           std::to_string(n)},
      {"pointer tip hash", [](Commit& c) { c.pointer.tip_hash[0] ^= 1; },
       "Zori Rorev Avuroz tip hash mismatch"},
      {"state tip hash", [](Commit& c) { c.state.tip_hash[31] ^= 1; },
       "Zori Rorev Avuroz tip hash mismatch"},
      {"tip header", [](Commit& c) { c.pointer.tip_header.time += 1; },
       "Zori Rorev Avuroz tip header mismatch"},
      // A forged height must not size an allocation: the reader still answers with the count.
      {"forged committed height", [](Commit& c) { c.pointer.committed_height = 4'000'000'000u; },
       "Zori Rorev Avuroz block count mismatch: expected 4000000001, got " + std::to_string(n)},
  };
  for (const auto& k : cases) {
    Commit c = good;
    k.change(c);
    // Follows a journal whose length changed. A case that set the length itself, such as the one
    // claiming one byte too many, differs from the good size here and is left alone.
    if (c.pointer.journal_bytes == good.journal.size()) c.pointer.journal_bytes = c.journal.size();
    EXPECT_EQ(read_error(c), k.expected) << k.name;
  }
}

TEST_F(BlockJournalTest, MainnetCheckpointIsCheckedBeyondHeight10367) {
  // The regtest settings under the mainnet name: the name is what brings the checkpoint into play.
  config::Config mainnet = test::regtest_test_config();
  mainnet.network.name = "mainnet";
  std::vector<Block> blocks = {chain::build_genesis_block(mainnet).value()};
  // Bare headers with correct links are enough, since the reader accepts them without transactions
  // or mined work. The loop ends at height 10367, giving 10368 blocks with genesis.
  for (uint32_t i = 1; i <= 10367; ++i) {
    Block next;
    next.header.version = 1;
    next.header.prev_block_hash = chain::block_header_hash(blocks.back().header);
    next.header.time = 1'700'000'000 + i;
    blocks.push_back(next);
  }
  const Commit beyond = commit_of(blocks);
  auto r = read(beyond.journal, beyond.pointer, beyond.state, mainnet);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full_text(), "Zori Rorev Avuroz fork-safety checkpoint mismatch");

  // With the last block gone the tip is at height 10366, and the same kind of chain is accepted.
  blocks.pop_back();
  const Commit at_limit = commit_of(blocks);
  EXPECT_TRUE(read(at_limit.journal, at_limit.pointer, at_limit.state, mainnet).ok());
}

// What the threads decode must be what one thread reading line after line gives: the same
// blocks, and for a bad journal the text of its first bad line (the earliest one, however far
// ahead the threads got), with the same bytes counted as read.
TEST_F(BlockJournalTest, DecodingOnThreadsAnswersAsOneThreadDoes) {
  const Commit good = commit_of(fixture_blocks());
  const size_t n = good.blocks.size();
  auto line_of = [](const Block& b) { return chain::to_json_string(b) + "\n"; };
  // Replaces whole lines by index and leaves the rest of the commit as it was, so {4, "\n"} puts
  // an empty line in the place of block 4.
  auto with_lines = [&](std::map<size_t, std::string> replaced) {
    Commit c = good;
    c.journal.clear();
    for (size_t i = 0; i < n; ++i)
      c.journal += replaced.count(i) ? replaced[i] : line_of(c.blocks[i]);
    c.pointer.journal_bytes = c.journal.size();
    return c;
  };
  // Changes one block without linking the later ones to it again, so the change may break the next
  // link as well; the earliest error is the one to expect.
  auto with_block = [&](size_t i, const std::function<void(Block&)>& change) {
    Commit c = good;
    change(c.blocks[i]);
    c.journal = journal_text(c.blocks);
    c.pointer.journal_bytes = c.journal.size();
    return c;
  };
  struct Case {
    const char* name;
    Commit commit;
  };
  const std::vector<Case> cases = {
      {"good", good},
      {"without the final LF",
       [&] {
         Commit c = good;
         c.journal.pop_back();
         c.pointer.journal_bytes -= 1;
         return c;
       }()},
      {"CR LF", [&] {
         Commit c = good;
         c.journal = journal_text(c.blocks, "\r\n");
         c.pointer.journal_bytes = c.journal.size();
         return c;
       }()},
      {"uncommitted tail", [&] {
         Commit c = good;
         c.journal += "{\"header\":";
         return c;
       }()},
      {"other genesis", with_block(0, [](Block& b) { b.header.nonce += 1; })},
      {"empty line", with_lines({{4, "\n"}})},
      {"not JSON in the middle", with_lines({{6, "{\"header\":\n"}})},
      {"not JSON in the last line", with_lines({{n - 1, "[]\n"}})},
      {"two bad lines, the later one worse", with_lines({{3, "{} 1\n"}, {9, "\n"}})},
      {"bad line after a broken link",
       [&] {
         // The second fault overwrites the last character before the final LF, keeping the length.
         // Threads may parse that line before the link at #2 is checked, but the link error has to
         // win.
         Commit c = with_block(2, [](Block& b) { b.header.prev_block_hash[0] ^= 1; });
         c.journal.replace(c.journal.size() - 2, 1, "!");
         return c;
       }()},
      {"block version", with_block(5, [](Block& b) { b.header.version = 7; })},
      {"one block short", [&] {
         Commit c = good;
         c.pointer.committed_height += 1;
         return c;
       }()},
      {"extra line", [&] {
         Commit c = good;
         c.pointer.committed_height -= 2;
         return c;
       }()},
      {"tip header", [&] {
         Commit c = good;
         c.pointer.tip_header.time += 1;
         return c;
       }()},
  };
  // What a caller can observe of one read. Comparing these fields is how a threaded read is held
  // against the sequential one.
  struct Outcome {
    std::string text;
    std::vector<Block> blocks;
    uint64_t bytes_read = 0;
    // The sink is given the blocks so far, so the sizes show both how often and in what order it
    // was called.
    std::vector<size_t> given;  // block counts handed to the sink, in order
    bool dropped = false;
  };
  // With a late cache the blocks are prepared, and the cache they need is not there for the
  // decoders' first asks: the pieces parsed meanwhile are prepared without it (decoders ask
  // in their own order, so a piece prepared without it may follow one prepared with it), or,
  // when its salt is there already, with entries made under it and not looked up.
  enum class Cache { kNone, kLate, kLateSalted };
  const chain::SignatureCache cache(chain::SignatureCacheSalt{7});
  // Runs one read with a fresh sink and records what came of it. Without a late cache the sink
  // takes plain blocks, otherwise prepared ones; the recorded counts must agree either way.
  auto outcome_of = [&](const Commit& c, const JournalDecoding& decoding,
                        Cache late_cache = Cache::kNone) {
    Outcome o;
    JournalBlockSink sink;
    std::vector<Block> seen;
    // Atomic because decoder threads may ask at the same time.
    std::atomic<int> readiness_asked{0};
    if (late_cache != Cache::kNone) {
      sink.prepared_block = [&](std::span<const Block> blocks, chain::PreparedBlock& last) {
        o.given.push_back(blocks.size());
        seen.push_back(blocks.back());
        EXPECT_EQ(last.header_hash, chain::block_header_hash(blocks.back().header));
        // A block prepared without a cache must not carry cache keys, since nobody could say which
        // salt they were made under.
        if (last.cache == nullptr) EXPECT_TRUE(last.inputs.empty() || !last.inputs.front().has_cache_key);
        if (late_cache == Cache::kLateSalted) EXPECT_EQ(last.cache, &cache);
      };
      sink.prepared_cache = [&] { return &cache; };
      // fetch_add returns the value before adding, so the first 12 asks, 0 to 11, are told no and
      // the thirteenth is told yes.
      sink.prepared_cache_ready = [&] { return readiness_asked.fetch_add(1) >= 12; };
      // The keys are on offer from the start while readiness still comes late, which is why each
      // block must then name this cache.
      if (late_cache == Cache::kLateSalted) sink.prepared_keys = [&] { return &cache; };
    } else {
      sink.block = [&](std::span<const Block> blocks) {
        o.given.push_back(blocks.size());
        seen.push_back(blocks.back());
      };
    }
    // Called when blocks already given out have to be discarded because the read failed later.
    sink.dropping = [&] { o.dropped = true; };
    const uint64_t before = storage_counters().process_bytes_read.load();
    auto r = read(c.journal, c.pointer, c.state, test::regtest_test_config(), decoding, sink);
    o.bytes_read = storage_counters().process_bytes_read.load() - before;
    if (r.ok()) {
      o.text = "ok";
      o.blocks = *r;
      // What the sink saw is the result, block for block.
      EXPECT_EQ(seen, std::vector<Block>(r->begin(), r->begin() + static_cast<long>(seen.size())));
    } else {
      o.text = r.error().full_text();
    }
    return o;
  };
  // The reference setting: no decoding threads, and pieces of 1 GiB, far larger than these
  // journals.
  const JournalDecoding one_thread{0, size_t{1} << 30};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Outcome sequential = outcome_of(k.commit, one_thread);
    // Pieces of one line, of a few lines, and of lines cut across reads; the last two grow
    // their pieces with the journal's length, from a byte and from 100 bytes on.
    for (const JournalDecoding decoding :
         {JournalDecoding{3, 1}, JournalDecoding{2, 700}, JournalDecoding{8, 2500},
          JournalDecoding{1, 100}, JournalDecoding{3, 1, size_t{1} << 20},
          JournalDecoding{1, 100, 1500}}) {
      for (const Cache late_cache : {Cache::kNone, Cache::kLate, Cache::kLateSalted}) {
        SCOPED_TRACE(fmt::format("{} bytes a piece, up to {}{}", decoding.piece_bytes,
                                 decoding.long_journal_piece_bytes,
                                 late_cache == Cache::kNone   ? ""
                                 : late_cache == Cache::kLate ? ", prepared, the cache late"
                                                              : ", prepared, the cache salted early"));
        const Outcome parallel = outcome_of(k.commit, decoding, late_cache);
        EXPECT_EQ(parallel.text, sequential.text);
        EXPECT_EQ(parallel.blocks, sequential.blocks);
        EXPECT_EQ(parallel.bytes_read, sequential.bytes_read);
        EXPECT_EQ(parallel.given, sequential.given);
        EXPECT_EQ(parallel.dropped, sequential.dropped);
      }
    }
    // Keeps the reference itself honest: a good read returns the fixture's blocks and drops
    // nothing, and a failed one reports dropping exactly when the sink had already received
    // blocks.
    if (sequential.text == "ok") {
      EXPECT_EQ(sequential.blocks, good.blocks);
      EXPECT_FALSE(sequential.dropped);
    } else {
      EXPECT_EQ(sequential.dropped, !sequential.given.empty());
    }
  }
}

// A journal whose file ends early while it is read (its size was read as whole before), or
// whose reads fail from some byte on, as reads from the file position and reads at an
// offset both meet it.
class FileEndingAt final : public platform::ForwardingFileOps {
 public:
  // `at` is the first byte that can no longer be read. A code of 0 makes the file end there;
  // another value makes reads from there on fail with that code.
  FileEndingAt(uint64_t at, int code)
      : ForwardingFileOps(platform::posix_file_ops()), at_(at), code_(code) {}

  // Goes through read_at so that both kinds of read meet the same limit. Reading at an offset does
  // not move the file position, so it is advanced by the bytes actually got.
  Result<size_t> read(int fd, std::span<char> buffer) override {
    const off_t position = ::lseek(fd, 0, SEEK_CUR);
    if (position < 0) return Error("lseek failed");
    Result<size_t> got = read_at(fd, static_cast<uint64_t>(position), buffer);
    if (got.ok()) ::lseek(fd, static_cast<off_t>(*got), SEEK_CUR);
    return got;
  }
  Result<size_t> read_at(int fd, uint64_t offset, std::span<char> buffer) override {
    // A read of zero bytes is how the end of a file is reported.
    if (offset >= at_) {
      if (code_ != 0) return Error(fmt::format("read failed: error {}", code_));
      return size_t{0};
    }
    // Clips the request at the limit: with at_ 100, offset 90 and a buffer of 64, ten bytes are
    // read, and the next read meets the end or the error. The subtraction cannot wrap, as offset
    // is below at_ here.
    return base().read_at(fd, offset, buffer.first(std::min<uint64_t>(buffer.size(), at_ - offset)));
  }

 private:
  const uint64_t at_;
  const int code_;
};

// A file that ends or fails partway through the committed prefix answers on threads as on one
// thread: every whole line before that byte checked, the earliest failure first (a bad line
// before the end, else the end or the failed read), the same bytes counted.
TEST_F(BlockJournalTest, AFileEndingOrFailingWhileReadAnswersAsOneThreadDoes) {
  const Commit good = commit_of(fixture_blocks());
  Commit bad_line = good;
  // The inner find gives the first LF and the outer one the second; one past that is where the
  // third line starts.
  const size_t third = bad_line.journal.find('\n', bad_line.journal.find('\n') + 1) + 1;
  bad_line.journal.insert(third, "[]\n");
  // The inserted line counts as committed, so the reader has to parse it instead of stopping
  // short.
  bad_line.pointer.journal_bytes = bad_line.journal.size();
  // Returns the offset just behind the LF of line k, counted from 0, which is also where line k +
  // 1 starts. So line_end(good, 2) + 40 lies 40 bytes into the fourth line.
  auto line_end = [](const Commit& c, size_t k) {
    size_t at = 0;
    for (size_t i = 0; i <= k; ++i) at = c.journal.find('\n', at) + 1;
    return at;
  };
  struct Case {
    std::string name;
    // Points at one of the two commits above, which outlive the cases.
    const Commit* commit;
    uint64_t at;
    int code;
  };
  std::vector<Case> cases;
  // Code 0 fills entries 0 to 4 and code 5 fills entries 5 to 9, in the same order; the checks at
  // the end pick cases by these positions.
  for (const int code : {0, 5}) {
    const std::string how = code == 0 ? "ends" : "fails";
    cases.push_back({how + " inside the fourth line", &good, line_end(good, 2) + 40, code});
    cases.push_back({how + " at the end of the sixth line", &good, line_end(good, 5), code});
    cases.push_back({how + " inside the last line", &good, good.journal.size() - 3, code});
    cases.push_back({how + " after a bad line", &bad_line, line_end(bad_line, 6) + 10, code});
    // Nothing can be read at all, so the answer comes before a single line is seen.
    cases.push_back({how + " at its first byte", &good, 0, code});
  }
  struct Outcome {
    std::string text;
    uint64_t bytes_read = 0;
    std::vector<size_t> given;
  };
  auto outcome_of = [&](const Case& k, const JournalDecoding& decoding) {
    // The wrapper is made per run and outlives the read, which uses it through a reference.
    FileEndingAt ops(k.at, k.code);
    Outcome o;
    JournalBlockSink sink;
    sink.block = [&](std::span<const Block> blocks) { o.given.push_back(blocks.size()); };
    const uint64_t before = storage_counters().process_bytes_read.load();
    auto r = read(k.commit->journal, k.commit->pointer, k.commit->state,
                  test::regtest_test_config(), decoding, sink, ops);
    o.bytes_read = storage_counters().process_bytes_read.load() - before;
    o.text = r.ok() ? "ok" : r.error().full_text();
    return o;
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Outcome sequential = outcome_of(k, JournalDecoding{0, size_t{1} << 30});
    // The file stops before the committed length in each case, so a success would mean missing
    // bytes went unnoticed.
    EXPECT_NE(sequential.text, "ok");
    for (const JournalDecoding decoding : {JournalDecoding{3, 1}, JournalDecoding{2, 700},
                                           JournalDecoding{8, 2500}, JournalDecoding{1, 100}}) {
      SCOPED_TRACE(fmt::format("{} bytes a piece", decoding.piece_bytes));
      const Outcome parallel = outcome_of(k, decoding);
      EXPECT_EQ(parallel.text, sequential.text);
      EXPECT_EQ(parallel.bytes_read, sequential.bytes_read);
      EXPECT_EQ(parallel.given, sequential.given);
    }
  }
  // The answers themselves, as one thread gives them.
  EXPECT_EQ(outcome_of(cases[0], JournalDecoding{4, 300}).text,
            fmt::format("Zori Rorev Avuroz journal is shorter than committed prefix: {} < {}",
                        cases[0].at, good.journal.size()));
  // The line put in as the third one, numbered from 0.
  EXPECT_TRUE(outcome_of(cases[3], JournalDecoding{4, 300})
                  .text.starts_with("parse block journal record #2: "));
  // Entry 5 is the failing twin of entry 0: same byte, but the read's own error comes through
  // instead of the message about a short journal.
  EXPECT_EQ(outcome_of(cases[5], JournalDecoding{4, 300}).text, "read failed: error 5");
}

}  // namespace
}  // namespace orv::storage
