// The written bytes of every chain record are pinned: compact and pretty, alone and nested in a
// larger document, and the value tree's dump. Journals, state files, chain files and peer
// messages already on disk or on the wire hold these bytes, and hashes are taken over some of
// them, so no writer change may move a single byte.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "chain/records_json.h"

namespace orv::chain {
namespace {

const std::filesystem::path kGoldenFile =
    std::filesystem::path(ORV_SOURCE_DIR) / "tests/chain/golden/records.golden";

// Every hexadecimal digit in both nibbles of a byte.
Hash32 mixed_hash() {
  Hash32 h;
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(i * 37 + 5);
  return h;
}

Hash32 filled_hash(uint8_t byte) {
  Hash32 h;
  h.fill(byte);
  return h;
}

// The digit-count boundaries of the byte table.
const Bytes kEdgeScript = {0, 1, 9, 10, 99, 100, 199, 200, 254, 255};

BlockHeader header_a() {
  return BlockHeader{4, mixed_hash(), filled_hash(0xFF), 1700000000, 0x1d00ffff, 4294967295u};
}

TxIn input_a() { return TxIn{OutPoint{mixed_hash(), 7}, kEdgeScript, 0xFFFFFFFE}; }
TxIn coinbase_input() { return TxIn{OutPoint::null(), {}, 0}; }
TxOut output_a() { return TxOut{UINT64_MAX, kEdgeScript}; }
TxOut output_empty() { return TxOut{0, {}}; }

Transaction spend() {
  return Transaction{2, {input_a(), coinbase_input()}, {output_a(), output_empty()}, 99};
}

Block block_a() {
  Block b;
  b.header = header_a();
  b.transactions = {spend(), Transaction{}, Transaction{kPoolShareTxVersion, {coinbase_input()},
                                                        {}, 0}};
  return b;
}

CoinRecord coin_a() { return CoinRecord{output_a(), 4294967295u, true}; }

// The hash member is free text: quotes, escapes, control bytes, DEL and multi-byte UTF-8.
const std::string kOddText = "q\"b\\s/n\nt\tr\rf\fb\b\x01\x1f\x7f \xC3\xA9\xE2\x82\xAC";

template <typename R>
struct Samples;
template <>
struct Samples<BlockHeader> {
  static std::vector<BlockHeader> get() { return {header_a(), BlockHeader{}}; }
};
template <>
struct Samples<OutPoint> {
  static std::vector<OutPoint> get() { return {OutPoint::null(), OutPoint{mixed_hash(), 0}}; }
};
template <>
struct Samples<TxIn> {
  static std::vector<TxIn> get() { return {input_a(), coinbase_input()}; }
};
template <>
struct Samples<TxOut> {
  static std::vector<TxOut> get() { return {output_a(), output_empty()}; }
};
template <>
struct Samples<Transaction> {
  static std::vector<Transaction> get() { return {spend(), Transaction{}}; }
};
template <>
struct Samples<Block> {
  static std::vector<Block> get() { return {block_a(), Block{}}; }
};
template <>
struct Samples<CoinRecord> {
  static std::vector<CoinRecord> get() { return {coin_a(), CoinRecord{}}; }
};
template <>
struct Samples<PersistedUtxo> {
  static std::vector<PersistedUtxo> get() {
    return {PersistedUtxo{OutPoint{mixed_hash(), 1}, coin_a()}, PersistedUtxo{}};
  }
};
template <>
struct Samples<IndexedHeader> {
  static std::vector<IndexedHeader> get() {
    return {IndexedHeader{12, kOddText, header_a()}, IndexedHeader{}};
  }
};

// One section per record kind: each sample compact, pretty and as a value tree, then all the
// samples inside a pretty document two levels deep, after a member that is not a record.
template <typename R>
void append_sections(std::string& out, std::string_view name) {
  const std::vector<R> samples = Samples<R>::get();
  for (size_t i = 0; i < samples.size(); ++i) {
    out += "== " + std::string(name) + " " + std::to_string(i) + " compact\n";
    out += to_json_string(samples[i]) + "\n";
    out += "== " + std::string(name) + " " + std::to_string(i) + " pretty\n";
    out += to_json_string(samples[i], JsonLayout::kPretty) + "\n";
    out += "== " + std::string(name) + " " + std::to_string(i) + " tree\n";
    out += to_json_value(samples[i]).dump() + "\n";
  }
  for (JsonLayout layout : {JsonLayout::kCompact, JsonLayout::kPretty}) {
    out += "== " + std::string(name) + " nested " +
           (layout == JsonLayout::kPretty ? "pretty" : "compact") + "\n";
    JsonWriter w(out, layout);
    w.begin_object();
    w.key("before");
    w.value_uint(1);
    w.key("records");
    w.begin_array();
    for (const R& r : samples) write_json(w, r);
    w.end_array();
    w.key("one");
    write_json(w, samples.front());
    w.end_object();
    out += "\n";
  }
}

std::string golden_document() {
  std::string out;
  append_sections<BlockHeader>(out, "BlockHeader");
  append_sections<OutPoint>(out, "OutPoint");
  append_sections<TxIn>(out, "TxIn");
  append_sections<TxOut>(out, "TxOut");
  append_sections<Transaction>(out, "Transaction");
  append_sections<Block>(out, "Block");
  append_sections<CoinRecord>(out, "CoinRecord");
  append_sections<PersistedUtxo>(out, "PersistedUtxo");
  append_sections<IndexedHeader>(out, "IndexedHeader");
  return out;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(RecordsJsonGoldenTest, EveryRecordWritesThePinnedBytes) {
  const std::string expected = read_file(kGoldenFile);
  ASSERT_FALSE(expected.empty()) << "missing " << kGoldenFile;
  const std::string actual = golden_document();
  if (actual != expected) {
    // Leave the new bytes beside the build for a diff against the pinned ones.
    const auto written = std::filesystem::temp_directory_path() / "records.golden.actual";
    std::ofstream(written, std::ios::binary) << actual;
    // Name the first section that differs rather than dump both documents.
    size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    const size_t section = expected.rfind("\n== ", at);
    const size_t from = section == std::string::npos ? 0 : section + 1;
    ADD_FAILURE() << "first difference at byte " << at << " in section "
                  << expected.substr(from, expected.find('\n', from) - from)
                  << "; the written bytes are in " << written;
  }
}

// The pinned texts read back as the records they were written from, in every form.
template <typename R>
void expect_samples_read_back() {
  for (const R& sample : Samples<R>::get()) {
    for (JsonLayout layout : {JsonLayout::kCompact, JsonLayout::kPretty}) {
      const std::string text = to_json_string(sample, layout);
      auto back = record_from_json_text<R>(text);
      ASSERT_TRUE(back.ok()) << back.error().full_text() << "\n" << text;
      EXPECT_EQ(*back, sample) << text;
    }
    auto from_tree = record_from_json_value<R>(to_json_value(sample));
    ASSERT_TRUE(from_tree.ok()) << from_tree.error().full_text();
    EXPECT_EQ(*from_tree, sample);
  }
}

TEST(RecordsJsonGoldenTest, EverySampleReadsBack) {
  expect_samples_read_back<BlockHeader>();
  expect_samples_read_back<OutPoint>();
  expect_samples_read_back<TxIn>();
  expect_samples_read_back<TxOut>();
  expect_samples_read_back<Transaction>();
  expect_samples_read_back<Block>();
  expect_samples_read_back<CoinRecord>();
  expect_samples_read_back<PersistedUtxo>();
  expect_samples_read_back<IndexedHeader>();
}

}  // namespace
}  // namespace orv::chain
