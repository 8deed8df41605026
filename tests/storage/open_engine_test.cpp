/*
 * Checks what opening a saved chain gives when its files are intact, damaged or at odds with each
 * other. The fixture tests write commits with the real writers, then spoil a pointer file, the
 * block journal or the state file, and open the result with replay, without it or both ways. A
 * pointer file names the journal and the state file and carries the state's checksum, so a test
 * that edits the state must reseal the pointer to get past that check. Several tests fix which
 * failure is reported when two are present, because the reading steps overlap in time.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "storage/commit.h"
#include "storage/fast_storage_json.h"
#include "storage/load_chain.h"
#include "storage/open_engine.h"
#include "storage/commit_fixture.h"
#include "util/operation_context.h"
#include "util/warning.h"

namespace orv::storage::testing {
namespace {

using OpenEngineTest = CommitTest;

TEST_F(OpenEngineTest, DamagedCurrentFallsBackToPreviousWithAWarning) {
  // The second save below moves this commit to PREVIOUS, so it is the chain that the fallback has
  // to return.
  chain::ChainState older = grow(1);
  ASSERT_TRUE(save_chain(config_, older).ok());
  ASSERT_TRUE(save_chain(config_, grow(1)).ok());
  // The closing brace is left out, so the file exists but does not parse. That is a different case
  // from a missing pointer.
  write_text(paths_.current_json, "{\"schema_version\":1");

  // Both passes expect the same warning, which also shows that falling back does not repair
  // CURRENT.json: the second open meets the damage again.
  for (bool replay : {false, true}) {
    // A new recorder for each pass keeps the first pass's warning out of the text compared in the
    // second.
    ScopedWarningRecorder recorder;
    auto opened = open_fast_chain_engine(config_, paths_, replay);
    const std::string warnings = recorder.text();
    ASSERT_TRUE(opened.ok()) << opened.error().full_text();
    EXPECT_EQ(*opened->chain.blocks, *older.blocks);
    // The whole text is compared, so a repeated or additional warning fails too. The older chain
    // is genesis plus one block, which makes its tip #1.
    EXPECT_EQ(warnings,
              "warning: Zori Rorev Avuroz CURRENT.json was unusable; recovered from PREVIOUS.json "
              "at #1 (" + chain::hash32_to_hex(chain::block_header_hash(older.blocks->back().header)) +
                  ")\n");
  }
  // load_chain has to take the same fallback as the direct open, not just report the damaged
  // pointer.
  auto loaded = load_chain(config_);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded->blocks, *older.blocks);
}

// The replay of an opened commit ends with the tip's protocol state, which the chain keeps; an
// open without replay leaves it to be derived on first use.
TEST_F(OpenEngineTest, AReplayedOpenKeepsTheTipsProtocolState) {
  ASSERT_TRUE(save_chain(config_, grow(2)).ok());
  for (bool replay : {false, true}) {
    auto opened = open_fast_chain_engine(config_, paths_, replay);
    ASSERT_TRUE(opened.ok()) << opened.error().full_text();
    const chain::ChainState& chain = opened->chain;
    if (!replay) {
      EXPECT_FALSE(chain.protocol_states);
      continue;
    }
    // This must stop the test on failure, because the lines below dereference the pointer.
    ASSERT_TRUE(chain.protocol_states);
    EXPECT_EQ(chain.protocol_states->rules, chain::installed_protocol_rules());
    // The chain holds genesis and two blocks, yet one state is kept: the replay does not collect a
    // state per block.
    ASSERT_EQ(chain.protocol_states->states.size(), 1u);
    const chain::KeptProtocolState& tip = chain.protocol_states->states.back();
    EXPECT_EQ(tip.height, chain::chain_tip_height(chain));
    EXPECT_EQ(tip.block_hash, chain::chain_tip_hash(chain));
    EXPECT_TRUE(tip.state);
  }
}

TEST_F(OpenEngineTest, BothPointersDamagedNameBothFailures) {
  ASSERT_TRUE(save_chain(config_, grow(1)).ok());
  // The second save is what creates PREVIOUS. After a single save there is no such file, and the
  // error is the one in DamagedCurrentWithoutPreviousSaysSo.
  ASSERT_TRUE(save_chain(config_, grow(1)).ok());
  write_text(paths_.current_json, "current junk");
  write_text(paths_.previous_json, "previous junk");
  auto opened = open_fast_chain_engine(config_, paths_, false);
  ASSERT_FALSE(opened.ok());
  const Error& error = opened.error();
  // rfind with position 0 can match only at the start, so this is a prefix test. The reason inside
  // the parentheses is left open, and the next check picks up after it.
  EXPECT_EQ(error.message().rfind("CURRENT Zori Rorev Avuroz commit is unusable (", 0), 0u);
  EXPECT_NE(error.message().find("); PREVIOUS commit is also unusable"), std::string::npos);
  EXPECT_GT(error.chain().size(), 1u);

  auto loaded = load_chain(config_);
  ASSERT_FALSE(loaded.ok());
  // load_chain puts its own message for the operator on top. The reason from the engine stays
  // among the causes, so it is looked for in full_text and not in message.
  EXPECT_EQ(loaded.error().message(),
            "Zori Rorev Avuroz load failed; explicit operator recovery is required");
  EXPECT_NE(loaded.error().full_text().find("PREVIOUS commit is also unusable"), std::string::npos);
}

TEST_F(OpenEngineTest, DamagedCurrentWithoutPreviousSaysSo) {
  ASSERT_TRUE(save_chain(config_, grow(1)).ok());
  write_text(paths_.current_json, "x");
  auto opened = open_fast_chain_engine(config_, paths_, false);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(),
            "CURRENT Zori Rorev Avuroz commit is unusable and PREVIOUS.json is unavailable");
}

TEST_F(OpenEngineTest, CancelledOpenReportsTheCancellation) {
  ASSERT_TRUE(save_chain(config_, grow(1)).ok());
  // Without the cancellation this damage would give the "PREVIOUS.json is unavailable" error. The
  // exact match at the end shows that the cancellation is reported in its place, not wrapped in a
  // storage message.
  write_text(paths_.current_json, "x");
  CancelToken token;
  token.set();
  OperationContext request;
  request.second_cancel_token = token;
  // The scope has to be alive during the open, which takes no context argument and so can learn of
  // the cancelled token only from the surrounding scope.
  OperationScope scope(request);
  auto opened = open_fast_chain_engine(config_, paths_, false);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().full_text(), "mining operation cancelled");
}

// The writers never replay, so a wrong UTXO set reaches the files; only the replay sees it.
TEST_F(OpenEngineTest, UtxoSetDisagreeingWithTheJournalFailsOnlyWithReplay) {
  chain::ChainState wrong = grow(2);
  // Chain states share their sets through pointers, so the set is copied before the erase. Erasing
  // in place would also change any other state that holds it.
  wrong.utxos = std::make_shared<chain::UtxoSet>(*wrong.utxos);
  wrong.utxos->erase(wrong.utxos->begin());
  // The writer derives the files from the wrong state, so they agree with their own checksums, and
  // the open without replay on the next line succeeds.
  ASSERT_TRUE(write_zad_full_generation(config_.network.name, paths_, wrong, false).ok());
  EXPECT_TRUE(open_fast_chain_engine(config_, paths_, false).ok());
  auto replayed = open_fast_chain_engine(config_, paths_, true);
  ASSERT_FALSE(replayed.ok());
  EXPECT_NE(replayed.error().full_text().find("UTXO mismatch after replay"), std::string::npos);

  // With a good PREVIOUS the replay failure of CURRENT falls back to it.
  ASSERT_TRUE(save_chain(config_, grow(1)).ok());  // PREVIOUS: the wrong commit
  chain::ChainState wrong_again = grow(1);
  wrong_again.utxos = std::make_shared<chain::UtxoSet>();
  // CURRENT is now a five-block chain with an empty UTXO set, and the good four-block commit has
  // become PREVIOUS.
  ASSERT_TRUE(commit_chain_to_zad(config_, paths_, wrong_again, false).ok());
  ScopedWarningRecorder recorder;
  auto recovered = open_fast_chain_engine(config_, paths_, true);
  // The recovery warning is checked above; here it is only kept off the output.
  ASSERT_TRUE(recovered.ok()) << recovered.error().full_text();
  // Four blocks are genesis, the two from grow(2) and the one from the first grow(1). Five would
  // mean that the refused CURRENT was returned.
  EXPECT_EQ(recovered->chain.blocks->size(), 4u);
}

// The replay takes the blocks while the journal is still being read, yet a bad line anywhere in
// the journal answers before a block that the replay refused, as when the whole journal was
// read first.
TEST_F(OpenEngineTest, ABadJournalLineAnswersBeforeABadBlock) {
  chain::ChainState chain = grow(8);
  // The block vector is copied so that the edit below stays out of other chain states that share
  // the original.
  auto blocks = std::make_shared<std::vector<chain::Block>>(*chain.blocks);
  (*blocks)[3].transactions.edit()[0].outputs[0].value -= 1;  // its header (and links) unchanged
  chain.blocks = blocks;
  ASSERT_TRUE(write_zad_full_generation(config_.network.name, paths_, chain, false).ok());
  // The pointer is read after the write because it names the journal file of that generation.
  const std::filesystem::path journal =
      paths_.engine_dir / read_fast_storage_pointer(current()).value().blocks_file;
  const std::string kept = read_text(journal);

  // With the journal still well formed, this open yields the error of the replay alone. The text
  // is kept to compare with the last open of the test.
  auto replayed = open_fast_chain_engine(config_, paths_, true);
  ASSERT_FALSE(replayed.ok());
  const std::string replay_text = replayed.error().full_text();
  EXPECT_EQ(replay_text.find("parse block journal record"), std::string::npos) << replay_text;

  // The altered block is #3, so the bad line comes before it (1), on it (3) and after it (6 and
  // 8). Record 8 is the last one, which the replay could reach only after it had already refused
  // block 3.
  for (size_t bad_line : {1u, 3u, 6u, 8u}) {
    SCOPED_TRACE(bad_line);
    std::string text = kept;
    size_t at = 0;
    // Records are numbered from 0, so skipping one newline lands on record #1, and skipping eight
    // lands on #8.
    for (size_t i = 0; i < bad_line; ++i) at = text.find('\n', at) + 1;
    text[at] = '[';  // same length: only the line is wrong
    write_text(journal, text);
    auto opened = open_fast_chain_engine(config_, paths_, true);
    ASSERT_FALSE(opened.ok());
    const std::string expected = "parse block journal record #" + std::to_string(bad_line);
    EXPECT_NE(opened.error().full_text().find(expected), std::string::npos)
        << opened.error().full_text();
    // The text is the one of the journal alone.
    auto read_only = open_fast_chain_engine(config_, paths_, false);
    ASSERT_FALSE(read_only.ok());
    EXPECT_EQ(opened.error().full_text(), read_only.error().full_text());
  }
  // With the journal restored, the replay's own error must come back unchanged, so the earlier
  // failures left nothing behind.
  write_text(journal, kept);
  auto again = open_fast_chain_engine(config_, paths_, true);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().full_text(), replay_text);
}

// The state file is read while the journal is decoded, yet a bad state file answers before a
// bad journal line, and a bad journal line before a coin the state file repeats, as when the
// files were read one after the other.
TEST_F(OpenEngineTest, ABadStateFileAnswersBeforeABadJournal) {
  chain::ChainState chain = grow(6);
  ASSERT_TRUE(write_zad_full_generation(config_.network.name, paths_, chain, false).ok());
  const FastStoragePointer pointer = read_fast_storage_pointer(current()).value();
  const std::filesystem::path journal = paths_.engine_dir / pointer.blocks_file;
  const std::filesystem::path state = paths_.engine_dir / pointer.state_file;
  std::string bad_journal = read_text(journal);
  // The byte after the first newline opens record #1, so the journal has a bad line of its own
  // beside the bad state.
  bad_journal[bad_journal.find('\n') + 1] = '[';
  std::string bad_state = read_text(state);
  // Flipping one bit keeps the file's length and changes its checksum.
  bad_state[bad_state.size() / 2] ^= 0x01;
  write_text(journal, bad_journal);
  write_text(state, bad_state);
  for (bool replay : {false, true}) {
    SCOPED_TRACE(replay);
    auto opened = open_fast_chain_engine(config_, paths_, replay);
    ASSERT_FALSE(opened.ok());
    const std::string text = opened.error().full_text();
    EXPECT_NE(text.find("state checksum mismatch"), std::string::npos) << text;
    EXPECT_EQ(text.find("parse block journal record"), std::string::npos) << text;
  }

  // A state file that holds a coin twice, beside a journal with a bad line: the line answers.
  chain::ChainState doubled = chain;
  // Writing the generation again gives undamaged files to start from, and the pointer is read
  // again in case the names differ.
  ASSERT_TRUE(write_zad_full_generation(config_.network.name, paths_, doubled, false).ok());
  const FastStoragePointer second = read_fast_storage_pointer(current()).value();
  const std::filesystem::path second_journal = paths_.engine_dir / second.blocks_file;
  const std::filesystem::path second_state = paths_.engine_dir / second.state_file;
  std::string state_text = read_text(second_state);
  const size_t utxos = state_text.find("\"utxos\":[");
  ASSERT_NE(utxos, std::string::npos);
  // The searched text `"utxos":[` is 9 characters long, so this is the start of the first entry.
  const size_t first = utxos + 9;
  // The first "}}," closes the first entry's coin and the entry itself. Its comma exists only if a
  // second entry follows, hence the assertion below.
  const size_t end = state_text.find("}},", first);
  ASSERT_NE(end, std::string::npos);
  // The copy takes all 3 closing characters, comma included, so [A,B] becomes [A,A,B] and the JSON
  // stays valid.
  state_text.insert(first, state_text.substr(first, end + 3 - first));
  write_text(second_state, state_text);
  FastStoragePointer resealed = second;
  // The pointer must carry the checksum of the edited text. With the old one, the open would stop
  // at the checksum mismatch and never reach the repeated coin.
  resealed.state_sha256 = chain::hash32_to_hex(chain::sha256_once(
      {reinterpret_cast<const uint8_t*>(state_text.data()), state_text.size()}));
  write_text(paths_.current_json, serialize_fast_storage_pointer(resealed));
  // With an intact journal the repeated coin is what gets reported. This proves that the duplicate
  // is really there before the journal is damaged as well.
  for (bool replay : {false, true}) {
    SCOPED_TRACE(replay);
    auto duplicate = open_fast_chain_engine(config_, paths_, replay);
    ASSERT_FALSE(duplicate.ok());
    EXPECT_NE(duplicate.error().full_text().find("duplicate Zori Rorev Avuroz persisted UTXO"),
              std::string::npos)
        << duplicate.error().full_text();
  }
  std::string broken = read_text(second_journal);
  broken[broken.find('\n') + 1] = '[';
  write_text(second_journal, broken);
  for (bool replay : {false, true}) {
    SCOPED_TRACE(replay);
    auto opened = open_fast_chain_engine(config_, paths_, replay);
    ASSERT_FALSE(opened.ok());
    EXPECT_NE(opened.error().full_text().find("parse block journal record #1"), std::string::npos)
        << opened.error().full_text();
  }
}

// The two entries are identical, so their outpoints collide. Replay is off, which shows that the
// duplicate check belongs to building the set and not to the replay.
TEST(ChainFromZadState, RepeatedOutpointIsRefused) {
  config::Config config = test::regtest_test_config();
  FastStorageState state;
  state.network = config.network.name;
  chain::PersistedUtxo entry;
  entry.outpoint.vout = 3;
  state.utxos = {entry, entry};
  auto chain = chain_from_zad_state({}, state, config, false);
  ASSERT_FALSE(chain.ok());
  EXPECT_EQ(chain.error().full_text(), "duplicate Zori Rorev Avuroz persisted UTXO");
}

// The ENOENT error must be found on its own, as the cause of another error and under added
// context. EACCES shows that other system errors do not count.
TEST(ErrorChainHasNotFound, LooksThroughEveryCause) {
  Error not_found = platform::system_error(ENOENT);
  EXPECT_TRUE(error_chain_has_not_found(not_found));
  EXPECT_TRUE(error_chain_has_not_found(Error("read state").caused_by(not_found)));
  EXPECT_TRUE(error_chain_has_not_found(not_found.context("open x")));
  EXPECT_FALSE(error_chain_has_not_found(platform::system_error(EACCES).context("open x")));
}

}  // namespace
}  // namespace orv::storage::testing
