// The state file read in pieces against the same file read whole: the same state for every
// way of cutting it, the same refusals and texts, and the coins straight in a map.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "chain/records_json.h"
#include "records/hashing.h"
#include "storage/commit.h"
#include "storage/commit_fixture.h"
#include "storage/fast_storage_json.h"
#include "storage/open_engine.h"
#include "storage/zad_files.h"
#include "storage/zad_reader.h"
#include "util/json_writer.h"

namespace orv::storage::testing {
namespace {

// A state whose coins have scripts of several lengths (none at all too) and whose mempool
// and recent blocks are not empty, so that every member is read.
FastStorageState sample_state(size_t coins) {
  FastStorageState state;
  state.network = "regtest";
  state.generation = 3;
  state.state_revision = 9;
  state.committed_height = 4;
  state.tip_hash[0] = 0x11;
  state.tip_header.version = 1;
  state.tip_header.time = 1700000000;
  state.tip_header.bits = 0x207fffff;
  state.tip_tx_count = 5;
  state.journal_bytes = 1234;
  state.total_work_hex = "0a";
  for (size_t i = 0; i < coins; ++i) {
    chain::PersistedUtxo utxo;
    // The index goes in low byte first: i = 300 gives 0x2C, 0x01, 0, 0. That alone makes each
    // outpoint distinct, although vout repeats every three coins.
    for (size_t b = 0; b < 4; ++b) utxo.outpoint.txid[b] = static_cast<uint8_t>(i >> (8 * b));
    utxo.outpoint.txid[31] = 0xC3;
    utxo.outpoint.vout = static_cast<uint32_t>(i % 3);
    utxo.coin.tx_out.value = 1000 + i;
    // The length runs from 0 to 39 and starts over, so coins 0, 40, 80 and so on have an empty
    // script.
    utxo.coin.tx_out.script_pubkey.assign(i % 40, static_cast<uint8_t>(i));
    utxo.coin.height = static_cast<uint32_t>(i % 7);
    utxo.coin.is_coinbase = i % 5 == 0;
    state.utxos.push_back(std::move(utxo));
  }
  chain::Transaction tx;
  tx.version = 1;
  tx.inputs.emplace_back();
  tx.inputs.back().previous_output.vout = 2;
  // The value 77 is searched for as text by the digest case further down. Coin values start at
  // 1000, so "value":77, can match this output alone.
  tx.outputs.push_back(chain::TxOut{77, {0x51, 0x52}});
  state.mempool.push_back(tx);
  // The digest covers the transactions, so it is taken after the mempool is filled. Adding a
  // transaction below this line would leave a state that the loader refuses.
  state.mempool_digest = compute_mempool_digest(state.mempool);
  state.recent_blocks.push_back(FastRecentBlock{4, state.tip_hash, 1, 1700000000, 2});
  return state;
}

// The same state in the array form, values in declared order.
std::string array_form(const FastStorageState& s) {
  std::string out;
  JsonWriter w(out);
  w.begin_array();
  // Values carry no names in this form, so their place is all that tells them apart. The order
  // here has to follow the reader's, and a value added, dropped or moved shifts the ones after it.
  w.value_uint(s.schema_version);
  w.value_string(s.magic);
  w.value_string(s.network);
  w.value_uint(s.generation);
  w.value_uint(s.state_revision);
  w.value_uint(s.committed_height);
  w.value_string(chain::hash32_to_hex(s.tip_hash));
  chain::write_json(w, s.tip_header);
  w.value_uint(s.tip_tx_count);
  w.value_uint(s.journal_bytes);
  w.value_string(chain::hash32_to_hex(s.mempool_digest));
  w.value_string(s.total_work_hex);
  w.begin_array();
  for (const auto& utxo : s.utxos) chain::write_json(w, utxo);
  w.end_array();
  w.begin_array();
  for (const auto& tx : s.mempool) chain::write_json(w, tx);
  w.end_array();
  w.begin_array();
  for (const auto& block : s.recent_blocks) write_json(w, block);
  w.end_array();
  w.end_array();
  return out;
}

// White space around every comma and colon (the sample's strings hold neither).
std::string spaced(const std::string& text) {
  // The text also starts and ends with white space, so a reader must pass over it before the first
  // bracket and after the last one.
  std::string out = " \r\n";
  for (char c : text) {
    out.push_back(c);
    if (c == ',' || c == ':') out += " \n\t";
  }
  return out + "\n ";
}

// The "utxos" member moved to the end of the object.
std::string coins_last(const std::string& text) {
  // The cut runs from the comma before "utxos" to just past the closing bracket of its list, so
  // the member takes its leading comma along. {"a":1,"utxos":[],"mempool":[]} becomes
  // {"a":1,"mempool":[],"utxos":[]}. The insertion point is one before the end, which needs a text
  // that ends in the closing brace with nothing after it.
  const size_t start = text.find(",\"utxos\":[");
  const size_t end = text.find("],\"mempool\":") + 1;
  std::string member = text.substr(start, end - start);
  std::string out = text.substr(0, start) + text.substr(end);
  out.insert(out.size() - 1, member);
  return out;
}

// Every coin with a member no reader knows, whose string is all escapes and brackets.
std::string coins_with_escapes(const std::string& text) {
  std::string out;
  const std::string from = "{\"outpoint\":";
  const std::string to = "{\"note\":\"\\\"],}\\\\[\\u0041\\/\",\"outpoint\":";
  size_t at = 0;
  // Each round copies what lies before a match, puts the longer opening in its place and goes on
  // behind the match. The rest after the last match is added on return, so a text without coins
  // comes back unchanged.
  for (size_t found; (found = text.find(from, at)) != std::string::npos; at = found + from.size())
    out += text.substr(at, found - at) + to;
  return out + text.substr(at);
}

// `text` fed in pieces of `piece` bytes, the coins gathered in file order.
std::optional<FastStorageState> read_in_pieces(std::string_view text, size_t piece,
                                               size_t batch_bytes = kStateCoinBatchBytes) {
  std::vector<chain::PersistedUtxo> coins;
  // Coins reach the callback and not the state, which is why they are put into the finished state
  // below before it is compared with a whole reading.
  FastStorageStateStream stream(
      [&](chain::PersistedUtxo&& utxo) { coins.push_back(std::move(utxo)); }, batch_bytes);
  // The last piece may be shorter, since substr stops at the end of the text. A piece of SIZE_MAX
  // feeds everything at once and ends the loop, and an empty text feeds nothing, which leaves the
  // refusal to finish(). A piece of 0 would never end.
  for (size_t at = 0; at < text.size(); at += piece) stream.feed(text.substr(at, piece));
  std::optional<FastStorageState> state = stream.finish();
  if (state) state->utxos = std::move(coins);
  return state;
}

// Pieces of one byte cut inside every name, number and escape; SIZE_MAX gives the text in one go.
constexpr size_t kPieces[] = {1, 2, 3, 7, 64, 4096, SIZE_MAX};
// One coin per batch, a few per batch, and the real size.
constexpr size_t kBatches[] = {1, 300, kStateCoinBatchBytes};

TEST(StateStreamTest, PiecesGiveTheWholeReadingsState) {
  const FastStorageState small = sample_state(12);
  // Big enough for several batches of the real size.
  const FastStorageState big = sample_state(4000);
  const std::string compact = serialize_fast_storage_state(small);
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"compact", compact},
      {"spaced", spaced(compact)},
      {"coins last", coins_last(compact)},
      {"escapes in coins", coins_with_escapes(compact)},
      {"array form", array_form(small)},
      {"no coins", serialize_fast_storage_state(sample_state(0))},
      {"big", serialize_fast_storage_state(big)},
      {"big escapes", coins_with_escapes(serialize_fast_storage_state(big))},
  };
  for (const auto& c : cases) {
    auto whole = read_fast_storage_state(c.text);
    ASSERT_TRUE(whole.ok()) << c.name << ": " << whole.error().full_text();
    for (size_t batch : kBatches) {
      for (size_t piece : kPieces) {
        // Pieces below 64 bytes are left to texts of up to 100,000 bytes; the small cases already
        // cover a cut at every position.
        if (c.text.size() > 100'000 && piece < 64) continue;
        SCOPED_TRACE(::testing::Message() << c.name << " batch " << batch << " piece " << piece);
        auto streamed = read_in_pieces(c.text, piece, batch);
        ASSERT_TRUE(streamed.has_value());
        EXPECT_EQ(*streamed, *whole);
      }
    }
  }
  // The loop compares two readings with each other, so a mistake shared by both would pass. This
  // compares the coins with those that were written, order included.
  EXPECT_EQ(read_fast_storage_state(serialize_fast_storage_state(big))->utxos, big.utxos);
}

TEST(StateStreamTest, PiecesNeverTakeWhatTheWholeReadingRefuses) {
  const std::string small = serialize_fast_storage_state(sample_state(12));
  const std::string big = serialize_fast_storage_state(sample_state(4000));
  const std::string escaped = coins_with_escapes(small);
  // The searched text has to be present: find would give npos otherwise, and replace throws
  // out_of_range for that position.
  const auto replace_first = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  std::string last_coin_height_negative = big;
  // Searching backwards from the end of the list finds the last coin's height, and 9 is the length
  // of "height": with its quotes and colon. Coin 3999 has height 3999 % 7 = 2, so the file says
  // -2, which no unsigned height can hold, behind 3999 good coins.
  last_coin_height_negative.insert(
      big.rfind("\"height\":", big.find("],\"mempool\"")) + 9, "-");
  // Starting 200 bytes into the list skips the first coin's opening. The truncated case then keeps
  // 3 more bytes, so the text ends inside the name, after "va.
  const size_t middle_coin = small.find("\"value\":", small.find("\"utxos\":[") + 200);
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"truncated in a coin", small.substr(0, middle_coin + 3)},
      {"truncated in an escape", escaped.substr(0, escaped.find("\\\\") + 1)},
      {"truncated after the coins", small.substr(0, small.find("],\"mempool\"") + 1)},
      {"bad coin field", replace_first(small, "\"value\":1000", "\"value\":\"x\"")},
      {"bad last coin field", last_coin_height_negative},
      {"coin not an object", replace_first(small, "\"utxos\":[", "\"utxos\":[7,")},
      {"comma after the last coin", replace_first(big, "],\"mempool\"", ",],\"mempool\"")},
      {"comma before the first coin", replace_first(small, "\"utxos\":[", "\"utxos\":[,")},
      {"coins twice", replace_first(small, "\"mempool\":", "\"utxos\":[],\"mempool\":")},
      {"coins not a list", replace_first(small, "\"utxos\":[", "\"utxos\":{\"a\":[")},
      {"unclosed coin list", replace_first(small, "],\"mempool\"", "}],\"mempool\"")},
      {"bad head field", replace_first(big, "\"generation\":3", "\"generation\":true")},
      {"byte-order mark", "\xEF\xBB\xBF" + small},
      {"second value", small + "{}"},
      {"trailing text", small + " x"},
      {"bare list", "[]"},
      {"scalar", "5"},
      {"deep coin member",
       replace_first(small, "{\"outpoint\":", "{\"x\":" + std::string(40, '[') + std::string(40, ']') +
                                                  ",\"outpoint\":")},
  };
  for (const auto& c : cases) {
    auto whole = read_fast_storage_state(c.text);
    // A deep unknown member is the whole reading's to take; the pieces leave it to it.
    const bool whole_takes = std::string_view(c.name) == "deep coin member";
    EXPECT_EQ(whole.ok(), whole_takes) << c.name;
    for (size_t batch : kBatches) {
      for (size_t piece : {size_t{1}, size_t{7}, SIZE_MAX}) {
        if (c.text.size() > 100'000 && piece < 64) continue;
        SCOPED_TRACE(::testing::Message() << c.name << " batch " << batch << " piece " << piece);
        // A refusal here is an empty optional without a reason; the error text has to come from
        // reading the whole text. The deep member shows that the pieces may refuse more than the
        // whole reading does, but for the other cases both must refuse.
        EXPECT_FALSE(read_in_pieces(c.text, piece, batch).has_value());
      }
    }
  }
}

// A state file with its pointer in a scratch engine directory.
class StateLoadTest : public ::testing::Test {
 protected:
  StateLoadTest() : paths_(data_dir_paths(dir_.path())) {
    // write_state puts its file straight into this directory, so it must exist before the first
    // write.
    std::filesystem::create_directories(paths_.engine_dir);
  }

  // Writes `bytes` as the state file of `pointer_` and points at it, hashing the bytes given
  // unless told which hash the pointer holds.
  void write_state(const std::string& bytes, std::optional<std::string> sha256 = std::nullopt) {
    // The pointer describes state_, and just its hash and size follow the bytes given. A text
    // edited to generation 4 therefore passes the checksum and still disagrees with a pointer made
    // for generation 3.
    pointer_ = build_fast_storage_pointer(state_, bytes, zad_blocks_file_name(1), 5);
    if (sha256) pointer_.state_sha256 = *sha256;
    write_text(paths_.engine_dir / pointer_.state_file, bytes);
  }

  // Needs a write_state() first, since that sets the pointer used here.
  Result<LoadedZadState> load() { return load_zad_state(paths_.engine_dir, "regtest", pointer_); }

  // dir_ has to stay above paths_: members are initialized in the order they are declared, and the
  // constructor derives paths_ from dir_.path().
  TempDir dir_;
  DataDirPaths paths_;
  // Over a megabyte: the file is read in several pieces, cut inside records.
  FastStorageState state_ = sample_state(9000);
  FastStoragePointer pointer_;
};

TEST_F(StateLoadTest, GivesTheStateAndTheCoinMapOfTheWholeReading) {
  for (const std::string& text : {serialize_fast_storage_state(state_),
                                  coins_with_escapes(serialize_fast_storage_state(state_))}) {
    // Guards the sample itself: a file of 1 MiB or less might be read in one piece, and the cuts
    // inside records would go untested.
    ASSERT_GT(text.size(), size_t{1} << 20);
    write_state(text);
    auto loaded = load();
    ASSERT_TRUE(loaded.ok()) << loaded.error().full_text();
    EXPECT_EQ(loaded->state, *read_fast_storage_state(text));
    EXPECT_EQ(loaded->state_bytes, text.size());

    // This loader returns the coins as a map and the rest as a head with an empty list, so the
    // expected head is the sample with its coins cleared.
    auto coins = load_zad_state_coins(paths_.engine_dir, "regtest", pointer_);
    ASSERT_TRUE(coins.ok()) << coins.error().full_text();
    chain::UtxoSet expected;
    for (const auto& utxo : state_.utxos) expected.emplace(utxo.outpoint, utxo.coin);
    EXPECT_EQ(*coins->utxos, expected);
    EXPECT_FALSE(coins->duplicate_coin);
    EXPECT_TRUE(coins->head.utxos.empty());
    FastStorageState head = state_;
    head.utxos.clear();
    EXPECT_EQ(coins->head, head);
    EXPECT_EQ(coins->state_bytes, text.size());
  }
}

// Each refusal reads as the whole reading gives it: the checksum first, then the text of the
// first fault with its place.
TEST_F(StateLoadTest, CorruptFilesGiveTheWholeReadingsTexts) {
  const std::string good = serialize_fast_storage_state(state_);
  // Past the first piece of a megabyte, so that pieces were decoded before the fault.
  const size_t late_coin = good.find("\"value\":", (size_t{1} << 20) + 100);
  // The check on the old text catches an offset that no longer points at what the edit means to
  // replace.
  const auto changed = [&](size_t at, const std::string& from, const std::string& to) {
    std::string text = good;
    EXPECT_EQ(text.compare(at, from.size(), from), 0);
    return text.replace(at, from.size(), to);
  };
  // The old number moves to an unknown member "v", so the text stays well-formed JSON and the
  // string given for the value is the one fault.
  const std::string bad_field = changed(late_coin, "\"value\":", "\"value\":\"x\",\"v\":");
  const std::string truncated = good.substr(0, late_coin + 5);
  const std::string good_sha = chain::hash32_to_hex(chain::sha256_once(
      {reinterpret_cast<const uint8_t*>(good.data()), good.size()}));
  const auto sha_of = [](const std::string& text) {
    return chain::hash32_to_hex(
        chain::sha256_once({reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
  };
  const std::string checksum = "Zori Rorev Avuroz state checksum mismatch: expected " + good_sha + ", got ";
  const struct {
    const char* name;
    std::string text;
    bool hash_matches;
    std::string error;  // empty: the whole reading's text for the bytes
  } cases[] = {
      {"bad hash", changed(late_coin, "\"value\":", "\"value\":1"), false, ""},
      {"truncated, old hash", truncated, false, ""},
      {"truncated in a coin", truncated, true, ""},
      {"bad field", bad_field, true, ""},
      {"comma after the last coin", changed(good.find("],\"mempool\""), "]", ",]"), true, ""},
      {"mempool not its digest", changed(good.find("\"value\":77,"), "\"value\":77,", "\"value\":78,"), true,
       "Zori Rorev Avuroz mempool digest mismatch"},
      {"another generation", changed(good.find("\"generation\":3"), "\"generation\":3", "\"generation\":4"), true,
       "Zori Rorev Avuroz state/pointer mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_state(c.text, c.hash_matches ? std::nullopt : std::optional<std::string>(good_sha));
    auto loaded = load();
    ASSERT_FALSE(loaded.ok());
    std::string expected = c.error;
    // The wrong hash comes first even when the file is also cut short, so the truncated text with
    // the old hash expects the checksum message and not a parse error. With a matching hash, a
    // case without its own text expects exactly what the whole reading says.
    if (!c.hash_matches) {
      expected = checksum + sha_of(c.text);
    } else if (expected.empty()) {
      auto whole = read_fast_storage_state(c.text);
      ASSERT_FALSE(whole.ok());
      expected = whole.error().full_text();
    }
    EXPECT_EQ(loaded.error().full_text(), expected);
    // Both loaders must refuse with the same words, so a caller can use either one without
    // changing what is reported.
    auto coins = load_zad_state_coins(paths_.engine_dir, "regtest", pointer_);
    ASSERT_FALSE(coins.ok());
    EXPECT_EQ(coins.error().full_text(), expected);
  }
  // The texts themselves, as a reader sees them.
  write_state(truncated);
  // The loop compares with the whole reading, so new wording on both sides would go unnoticed
  // there. Here the start of the message is fixed, while the position after it is left open.
  EXPECT_EQ(load().error().full_text().rfind("EOF while parsing", 0), 0u) << load().error().full_text();
  write_state(bad_field);
  EXPECT_EQ(load().error().full_text().rfind("invalid type: string \"x\", expected u64 at line 1 column ", 0),
            0u)
      << load().error().full_text();
}

TEST_F(StateLoadTest, ARepeatedCoinIsToldAndRefusedWhereTheListWasRefused) {
  std::string text = serialize_fast_storage_state(state_);
  // The distance from the first coin to the comma before the second is the first coin's length.
  // Its copy goes to the end of the list with a comma in front, 9000 coins away from the original.
  const size_t first = text.find("{\"outpoint\":");
  const size_t second = text.find(",{\"outpoint\":", first);
  text.insert(text.find("],\"mempool\""), "," + text.substr(first, second - first));
  write_state(text);
  auto coins = load_zad_state_coins(paths_.engine_dir, "regtest", pointer_);
  ASSERT_TRUE(coins.ok()) << coins.error().full_text();
  // Loading succeeds and just raises the flag; the map keeps one entry per outpoint, so its size
  // is still 9000. Refusing is left to the caller, as the open does in the next test.
  EXPECT_TRUE(coins->duplicate_coin);
  EXPECT_EQ(coins->utxos->size(), state_.utxos.size());
}

using StateOpenTest = CommitTest;

// A committed chain whose state file holds a coin twice, with a pointer that matches it.
TEST_F(StateOpenTest, RepeatedCoinInTheStateFileRefusesTheOpen) {
  ASSERT_TRUE(save_chain(config_, grow(2)).ok());
  std::string pointer_text = read_text(paths_.current_json);
  const std::filesystem::path state_path = paths_.engine_dir / json_text(pointer_text, "state_file");
  std::string text = read_text(state_path);
  const size_t first = text.find("{\"outpoint\":");
  const size_t end = text.find("],\"mempool\"");
  const size_t second = text.find(",{\"outpoint\":", first);
  // With a single coin in the list there is no second one to find and the search may give npos, so
  // the end of the list bounds the copy instead.
  text.insert(end, "," + text.substr(first, std::min(second, end) - first));
  write_text(state_path, text);
  const std::string old_sha = json_text(pointer_text, "state_sha256");
  // The pointer must name the hash of the edited file, or the open would stop at the checksum and
  // never come to the repeated coin.
  pointer_text.replace(pointer_text.find(old_sha), old_sha.size(),
                       chain::hash32_to_hex(chain::sha256_once(
                           {reinterpret_cast<const uint8_t*>(text.data()), text.size()})));
  write_text(paths_.current_json, pointer_text);
  auto opened = load_zad_generation(config_, paths_.engine_dir, paths_.current_json, false);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().full_text(), "duplicate Zori Rorev Avuroz persisted UTXO");
}

}  // namespace
}  // namespace orv::storage::testing
