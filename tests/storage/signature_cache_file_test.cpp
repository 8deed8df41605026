/*
 * Checks that signature check results kept in a data directory can spare a later replay its checks
 * without changing what that replay answers. The encodings of the results file and its salt are
 * tested alone first. The fixture then builds a chain of signed spends, which the tests commit and
 * replay with the process's own memory dropped, so that what is known must come from the two
 * files. Damaged files, a loose file mode and altered journals must give the same chain or the
 * same error as having no results. The last test plants a false result, to show that a replay does
 * take its answers from the file.
 */
#include "storage/signature_cache_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "chain/block_preparation.h"
#include "chain/connect_with_txid.h"
#include "chain/genesis.h"
#include "chain/script.h"
#include "chain/transaction_rules.h"
#include "chain/validation.h"
#include "storage/commit.h"
#include "storage/commit_fixture.h"
#include "storage/fast_storage_json.h"
#include "storage/open_engine.h"
#include "storage/replayed_chains.h"
#include "util/clock.h"
#include "util/warning.h"

namespace orv::storage::testing {
namespace {

namespace fs = std::filesystem;

chain::SignatureCacheSalt salt_of(uint8_t b) {
  chain::SignatureCacheSalt salt{};
  salt.fill(b);
  return salt;
}

// The keys share their first byte and differ in the others: key 0 is C0 01 01 and so on, key 1 is
// C0 02 02. The fill value is cast to one byte, so keys repeat once n passes 256.
std::vector<chain::SignatureCacheKey> some_keys(size_t n) {
  std::vector<chain::SignatureCacheKey> keys(n);
  for (size_t i = 0; i < n; ++i) {
    keys[i].fill(static_cast<uint8_t>(i + 1));
    keys[i][0] = 0xC0;
  }
  return keys;
}

TEST(SignatureCacheFile, RoundTripsAndRefusesEveryOtherForm) {
  const auto salt = salt_of(9);
  const auto keys = some_keys(5);
  const std::string good = encode_signature_cache(salt, keys);
  // The last argument bounds the number of entries and is inclusive: five keys pass under 5, and
  // the same bytes are refused under 4 in the last case below.
  ASSERT_EQ(decode_signature_cache(good, salt, 5), keys);
  EXPECT_EQ(decode_signature_cache(encode_signature_cache(salt, {}), salt, 5),
            std::vector<chain::SignatureCacheKey>{});

  std::string count_raised = good;
  // The entry count starts at byte 40, after 8 bytes of magic and 32 more. Raising it from 5 to 6
  // leaves the length as it was, so the count no longer agrees with the entries that follow.
  count_raised[8 + 32] = 6;
  const std::vector<std::pair<const char*, std::function<std::optional<std::vector<chain::SignatureCacheKey>>()>>>
      cases = {
          {"empty", [&] { return decode_signature_cache("", salt, 5); }},
          {"cut short", [&] { return decode_signature_cache(good.substr(0, good.size() - 1), salt, 5); }},
          {"one byte more", [&] { return decode_signature_cache(good + "x", salt, 5); }},
          {"entry byte flipped",
           [&] {
             std::string bad = good;
             // The count takes 8 bytes, so the entries start at byte 48 and this is byte 51,
             // inside the first key. Length and count still fit, and the decoder has to notice the
             // changed content itself.
             bad[8 + 32 + 8 + 3] ^= 0x10;
             return decode_signature_cache(bad, salt, 5);
           }},
          {"magic", [&] {
             std::string bad = good;
             bad[0] = 'X';
             return decode_signature_cache(bad, salt, 5);
           }},
          {"count raised", [&] { return decode_signature_cache(count_raised, salt, 5); }},
          {"another salt", [&] { return decode_signature_cache(good, salt_of(8), 5); }},
          {"over the bound", [&] { return decode_signature_cache(good, salt, 4); }},
      };
  for (const auto& [name, decode] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(decode().has_value());
  }

  const std::string salt_text = encode_signature_cache_salt(salt);
  std::string expected_text;
  // Each salt byte becomes two lowercase hex digits, so 9 gives "09", and one newline ends the
  // text.
  for (size_t i = 0; i < salt.size(); ++i) expected_text += "09";
  EXPECT_EQ(salt_text, expected_text + "\n");
  EXPECT_EQ(decode_signature_cache_salt(salt_text), salt);
  // The text form is strict. Refused are, in order: nothing at all, the 64 digits without their
  // newline, a second newline, uppercase digits, and a text of the right length whose last digit
  // is not hex.
  for (const std::string& bad :
       {std::string(), salt_text.substr(0, 64), salt_text + "\n", std::string(64, 'A') + "\n",
        std::string(63, '0') + "g\n"}) {
    EXPECT_FALSE(decode_signature_cache_salt(bad).has_value()) << bad;
  }
}

// A directory whose chain carries signed spends, committed once.
class SignatureCacheFileTest : public CommitTest {
 protected:
  void SetUp() override {
    const auto& miner = test::fixed_key(1);
    // One block more than the maturity, so that the miner has a coinbase old enough to fund the
    // payments below.
    ASSERT_TRUE(builder_.mine_empty_blocks(config_.consensus.coinbase_maturity + 1, miner).ok());
    std::vector<std::pair<const test::TestKey*, uint64_t>> payees;
    for (int i = 0; i < 3; ++i) payees.push_back({&spender(i), 100'000'000});
    ASSERT_TRUE(builder_.add_payments(miner, payees).ok());
    ASSERT_TRUE(builder_.mine_block().ok());
    for (int block = 0; block < 6; ++block) {
      // Each spender pays its balance back to itself in every one of the six blocks, so a spend
      // uses the output of that spender's spend one block earlier. A changed txid therefore
      // reaches all later blocks of that spender.
      for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(builder_.add_spend(spender(i), spender(i), builder_.balance(spender(i))).ok());
      ASSERT_TRUE(builder_.mine_block().ok());
    }
    good_ = chain_of(config_, builder_.blocks(), builder_.utxos());
    for (const chain::Block& block : builder_.blocks())
      for (size_t i = 1; i < block.transactions.size(); ++i)
        signatures_ += block.transactions[i].inputs.size();
  }
  // Both memories belong to the process and outlive the fixture, so they are dropped here lest the
  // next test start with this one's results.
  void TearDown() override {
    forget_signature_cache(paths_);
    forget_replayed_chains();
  }

  // Seeds 20 to 22 keep the spenders apart from the miner (1) and from the foreign key (3) that
  // one of the journal edits uses.
  static const test::TestKey& spender(int i) { return test::fixed_key(static_cast<uint8_t>(20 + i)); }

  // A replay as a new process would run it: nothing of this process's results or chains.
  Result<OpenedChain> open_as_new_process(const config::Config& config, const DataDirPaths& paths) {
    // Both have to go: remembered results would hide whether the files were usable, and a
    // remembered chain could be returned without any replay.
    forget_signature_cache(paths);
    forget_replayed_chains();
    ScopedWarningRecorder quiet;
    return open_fast_chain_engine(config, paths, true);
  }

  // The entries the directory's results file holds under its salt; 0 when either is unreadable.
  size_t entries_in_the_files() const {
    const auto salt = decode_signature_cache_salt(read_text(paths_.signature_cache_salt));
    if (!salt) return 0;
    // Decoding also checks the salt, so a results file written under a salt other than the one now
    // on disk counts as 0 here.
    const auto entries = decode_signature_cache(read_text(paths_.signature_cache), *salt,
                                                chain::kMaxSignatureCacheEntries);
    return entries ? entries->size() : 0;
  }

  // The chain built in SetUp, which the tests commit or alter and compare replays with.
  chain::ChainState good_;
  // Inputs of all transactions but the coinbases, counted from the blocks. It is the number of
  // entries a complete set of results has for this chain.
  size_t signatures_ = 0;
};

TEST_F(SignatureCacheFileTest, ACommitLeavesOwnerOnlyFilesThatAWarmReplayNeedsNothingBeyond) {
  ASSERT_TRUE(save_chain(config_, good_).ok());
  for (const fs::path& file : {paths_.signature_cache, paths_.signature_cache_salt}) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
  auto opened = open_as_new_process(config_, paths_);
  ASSERT_TRUE(opened.ok()) << opened.error().full_text();
  EXPECT_EQ(*opened->chain.blocks, *good_.blocks);
  EXPECT_EQ(*opened->chain.utxos, *good_.utxos);
  // Every check of the replay was found: the cache holds what the file gave and no more.
  const auto cache = chain::signature_cache_for(paths_.data_dir);
  // Had the loaded entries not matched the replay's checks, the checks' own results would have
  // come on top of them and raised both numbers above the signature count.
  EXPECT_EQ(cache->size(), signatures_);
  EXPECT_EQ(cache->insertions(), signatures_);
}

// Unusable results may cost time but not correctness: the replay runs the missing checks itself.
// The row "nothing" is the control, with both files intact.
TEST_F(SignatureCacheFileTest, MissingDamagedOrForeignFilesGiveTheSameChain) {
  ASSERT_TRUE(save_chain(config_, good_).ok());
  const std::string cache_bytes = read_text(paths_.signature_cache);
  const std::string salt_bytes = read_text(paths_.signature_cache_salt);
  const std::vector<std::pair<const char*, std::function<void()>>> damages = {
      {"nothing", [] {}},
      {"cache missing", [&] { fs::remove(paths_.signature_cache); }},
      {"cache cut short",
       [&] { write_text(paths_.signature_cache, cache_bytes.substr(0, cache_bytes.size() / 2)); }},
      {"cache byte flipped",
       [&] {
         std::string bad = cache_bytes;
         // The length stays the same, so this damage can be told from a good file by content
         // alone, unlike the cut one above.
         bad[bad.size() / 2] ^= 0x01;
         write_text(paths_.signature_cache, bad);
       }},
      {"cache of another salt",
       [&] { write_text(paths_.signature_cache_salt, encode_signature_cache_salt(salt_of(7))); }},
      {"salt missing", [&] { fs::remove(paths_.signature_cache_salt); }},
      {"salt readable by others", [&] { fs::permissions(paths_.signature_cache_salt, fs::perms(0644)); }},
      {"salt garbage", [&] { write_text(paths_.signature_cache_salt, "not a salt"); }},
  };
  for (const auto& [name, damage] : damages) {
    SCOPED_TRACE(name);
    // Each round starts from the good pair, because an earlier damage may have removed or
    // overwritten either file. The mode is set again as well: a salt file left at 0644 or created
    // anew could otherwise be refused for its mode and hide the damage under test.
    write_text(paths_.signature_cache, cache_bytes);
    write_text(paths_.signature_cache_salt, salt_bytes);
    fs::permissions(paths_.signature_cache_salt, fs::perms(0600));
    damage();
    auto opened = open_as_new_process(config_, paths_);
    ASSERT_TRUE(opened.ok()) << opened.error().full_text();
    EXPECT_EQ(*opened->chain.blocks, *good_.blocks);
    EXPECT_EQ(*opened->chain.utxos, *good_.utxos);
    // The count is the same whether the entries were loaded or the checks were run again, so the
    // memory ends up complete in every case.
    EXPECT_EQ(chain::signature_cache_for(paths_.data_dir)->size(), signatures_);
  }
}

// A commit with no results to keep, as a new node's genesis, writes neither the results file
// nor its salt; the first commit after checks that left results writes both.
TEST_F(SignatureCacheFileTest, NoFilesUntilThereAreResults) {
  // Results left in this process by building the fixture's chain would give the genesis commit
  // something to write.
  forget_signature_cache(paths_);
  auto genesis = chain::new_chain_from_genesis(config_);
  ASSERT_TRUE(genesis.ok());
  ASSERT_TRUE(save_chain(config_, *genesis).ok());
  EXPECT_FALSE(fs::exists(paths_.signature_cache));
  EXPECT_FALSE(fs::exists(paths_.signature_cache_salt));
  // Validating the chain runs its signature checks and leaves their results in memory for this
  // data directory, which is what the next commit then has to store.
  ASSERT_TRUE(chain::validate_chain_from_genesis(*good_.blocks, *good_.utxos, config_, unix_time_now()).ok());
  ASSERT_TRUE(save_chain(config_, good_).ok());
  EXPECT_EQ(entries_in_the_files(), signatures_);
}

// The next commit puts right what it finds wrong: a new salt where none could be trusted,
// and entries under it.
TEST_F(SignatureCacheFileTest, TheNextCommitRewritesAnUntrustedSalt) {
  ASSERT_TRUE(save_chain(config_, good_).ok());
  fs::permissions(paths_.signature_cache_salt, fs::perms(0644));
  // This replay cannot use the salt with the loosened mode, so it runs the checks itself and its
  // results are what the next commit writes.
  ASSERT_TRUE(open_as_new_process(config_, paths_).ok());
  // An empty block changes the chain to commit but adds no signed input, so the expected number of
  // entries is still signatures_.
  ASSERT_TRUE(builder_.mine_empty_blocks(1, test::fixed_key(1)).ok());
  ASSERT_TRUE(save_chain(config_, chain_of(config_, builder_.blocks(), builder_.utxos())).ok());
  struct stat st {};
  ASSERT_EQ(::stat(paths_.signature_cache_salt.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Counting goes through the salt now on disk, so a full count also shows that the entries were
  // written under that same salt.
  EXPECT_EQ(entries_in_the_files(), signatures_);
}

// Blocks of `blocks` from `from` on linked again and mined, as an editor of the journal who
// wants the change to reach the replay would leave them.
void relink_from(std::vector<chain::Block>& blocks, size_t from) {
  // Blocks are taken in rising order because each link is the hash of the block before it, which
  // resealing has just changed. `from` must be at least 1, since block 0 has no predecessor to
  // link to.
  for (size_t h = from; h < blocks.size(); ++h) {
    blocks[h].header.prev_block_hash = chain::block_header_hash(blocks[h - 1].header);
    test::reseal_block(blocks[h]);
  }
}

// A journal altered anywhere answers the same with the directory's results as without them.
TEST_F(SignatureCacheFileTest, AnAlteredJournalGivesTheSameErrorWarmOrCold) {
  const auto& blocks = *good_.blocks;
  const size_t last = blocks.size() - 1;
  // The last six blocks carry the spends, so this is the third of them. The block after it has
  // spends too, from which one case below borrows a signature.
  const size_t middle = last - 3;
  auto signature_script = [](chain::Block& b) -> chain::Bytes& {
    // Transaction 0 is the coinbase, so index 1 is the block's first signed transaction.
    return b.transactions.edit()[1].inputs[0].signature_script;
  };
  using Edit = std::function<void(std::vector<chain::Block>&)>;
  struct Case {
    const char* name;
    Edit edit;
    const char* expected;  // part of the error text; null when any error will do
    bool textual = false;  // applied to the journal's text rather than to the blocks
  };
  const std::vector<Case> cases = {
      {"signature byte", [&](auto& b) {
         // The signature ends the script, so its last byte changes while the script still parses.
         // Relinking afterwards keeps a broken block link from being the error reported.
         signature_script(b[middle]).back() ^= 0x01;
         relink_from(b, middle);
       }, "signature verification failed"},
      {"signature of another block", [&](auto& b) {
         signature_script(b[middle]) = signature_script(b[middle + 1]);
         relink_from(b, middle);
       }, "signature verification failed"},
      {"signed amount", [&](auto& b) {
         // Paying out one unit less keeps the amounts valid, as the fee just grows, so what fails
         // is the signature over the outputs. In the last block no later spend depends on the
         // changed transaction.
         b[last].transactions.edit()[1].outputs[0].value -= 1;
         relink_from(b, last);
       }, "signature verification failed"},
      {"another key", [&](auto& b) {
         auto& script = signature_script(b[middle]);
         const auto& other = test::fixed_key(3).public_key;
         // The public key starts at byte 2 of the script and is overwritten in place. The spent
         // output names the hash of the spender's key, so the replay stops at that comparison,
         // before the signature matters.
         std::copy(other.begin(), other.end(), script.begin() + 2);
         relink_from(b, middle);
       }, "pubkey hash mismatch"},
      {"spend dropped", [&](auto& b) {
         // The spender whose transaction is dropped spends its output in the next block, and that
         // output now does not exist.
         b[middle].transactions.pop_back();
         relink_from(b, middle);
       }, nullptr},
      {"block unlinked", [&](auto& b) { b[middle].header.time += 1; }, nullptr},
      {"journal line", nullptr, "parse block journal record", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    config::Config config = config_;
    // Results are kept per data directory, so a directory for each case keeps one case's results
    // out of the next.
    config.node.data_dir = dir.path().string();
    const DataDirPaths paths = data_dir_paths(dir.path());
    // The good chain's signatures are known to the directory before the altered one is stored.
    ASSERT_TRUE(chain::validate_chain_from_genesis(blocks, *good_.utxos, config, unix_time_now()).ok());
    std::vector<chain::Block> altered = blocks;
    // The "journal line" case has no edit: its blocks are stored intact and the journal's text is
    // damaged after the write.
    if (c.edit) c.edit(altered);
    chain::ChainState stored = chain_of(config, altered, *good_.utxos);
    // The write accepts blocks that no replay would, and it also stores the results already known
    // for this directory.
    ASSERT_TRUE(write_zad_full_generation(config.network.name, paths, stored, false).ok());
    if (c.textual) {
      const fs::path journal =
          paths.engine_dir / read_fast_storage_pointer(read_text(paths.current_json)).value().blocks_file;
      std::string text = read_text(journal);
      size_t at = 0;
      // Each pass steps over one newline, so after `middle` passes `at` is the first character of
      // the record with that index, counted from 0. Replacing one character there leaves the
      // journal's size unchanged.
      for (size_t i = 0; i < middle; ++i) at = text.find('\n', at) + 1;
      text[at] = '[';
      write_text(journal, text);
    }
    // The comparison means something only if the first replay really starts warm, so the stored
    // results must cover all the good chain's signatures.
    ASSERT_EQ(decode_signature_cache(read_text(paths.signature_cache),
                                     *decode_signature_cache_salt(read_text(paths.signature_cache_salt)),
                                     chain::kMaxSignatureCacheEntries)
                  ->size(),
              signatures_);

    auto warm = open_as_new_process(config, paths);
    ASSERT_FALSE(warm.ok());
    // This process now knows the results again, as a node that replayed would.
    ScopedWarningRecorder quiet;
    // No memory is dropped before this call, so it covers results held in the process, beside
    // those just read from the files.
    auto in_process = open_fast_chain_engine(config, paths, true);
    ASSERT_FALSE(in_process.ok());
    // The cold run comes last because it needs both files gone, while the two runs before it rely
    // on them.
    fs::remove(paths.signature_cache);
    fs::remove(paths.signature_cache_salt);
    auto cold = open_as_new_process(config, paths);
    ASSERT_FALSE(cold.ok());
    EXPECT_EQ(warm.error().full_text(), cold.error().full_text());
    EXPECT_EQ(in_process.error().full_text(), cold.error().full_text());
    if (c.expected) {
      EXPECT_NE(cold.error().full_text().find(c.expected), std::string::npos)
          << cold.error().full_text();
    }
    // TearDown drops the results of the fixture's own directory, not those of this case's
    // temporary one.
    forget_signature_cache(paths);
  }
}

// `blocks` with the first input's signature of transaction 1 of block `h` broken, and every
// later spend that the change reaches signed again onto the txids it changed, so that the
// broken signature is the chain's only fault; `utxos` receives the chain's set.
std::vector<chain::Block> with_one_bad_signature(const std::vector<chain::Block>& original,
                                                 size_t h,
                                                 const std::vector<const test::TestKey*>& keys,
                                                 chain::UtxoSet& utxos) {
  std::vector<chain::Block> blocks = original;
  blocks[h].transactions.edit()[1].inputs[0].signature_script.back() ^= 0x01;
  // Old txid to new. If the broken spend A becomes A', its spend B in the next block is pointed at
  // A' and signed again. That changes B to B', which is recorded in turn for the block after.
  std::map<chain::Hash32, chain::Hash32> renamed;
  utxos.clear();
  for (size_t height = 0; height < blocks.size(); ++height) {
    for (size_t t = 0; t < blocks[height].transactions.size(); ++t) {
      chain::Transaction& tx = blocks[height].transactions.edit()[t];
      const chain::Hash32 before = chain::compute_txid(original[height].transactions[t]);
      // Blocks up to h are left unsigned here, or the broken signature would be repaired.
      if (height > h) {
        for (size_t k = 0; k < tx.inputs.size(); ++k) {
          const auto it = renamed.find(tx.inputs[k].previous_output.txid);
          if (it == renamed.end()) continue;
          tx.inputs[k].previous_output.txid = it->second;
          // The walk goes in chain order, so the renamed output has already been connected to
          // `utxos`; at() would throw if it had not.
          const chain::Bytes& spent = utxos.at(tx.inputs[k].previous_output).tx_out.script_pubkey;
          for (const test::TestKey* key : keys) {
            // Signing follows the change of txid because the signature covers the outpoint. The
            // key is the one whose script the spent output carries.
            if (key->p2pkh() == spent) test::sign_input(tx, k, *key, spent);
          }
        }
      }
      const chain::Hash32 after = chain::compute_txid(tx);
      if (after != before) renamed[before] = after;
      EXPECT_TRUE(chain::connect_transaction_utxos(tx, utxos, static_cast<uint32_t>(height), t == 0).ok());
    }
  }
  // Headers come last, when no transaction will change any more.
  relink_from(blocks, h);
  return blocks;
}

// A warm replay takes the checks the directory's results hold in every block: in the first
// ones, which the journal's decoders may prepare before the results are loaded, and in the
// last. A broken signature entered there passes where running its check fails.
TEST_F(SignatureCacheFileTest, AWarmReplayTakesTheDirectorysResultsInEveryBlock) {
  const auto& blocks = *good_.blocks;
  const std::vector<const test::TestKey*> keys{&spender(0), &spender(1), &spender(2)};
  // The six blocks of spends are the last ones.
  for (const size_t h : {blocks.size() - 6, blocks.size() - 1}) {
    SCOPED_TRACE(h);
    TempDir dir;
    config::Config config = config_;
    config.node.data_dir = dir.path().string();
    const DataDirPaths paths = data_dir_paths(dir.path());
    chain::UtxoSet utxos;
    const std::vector<chain::Block> altered = with_one_bad_signature(blocks, h, keys, utxos);
    // The directory knows every check of the chain but the broken one.
    ASSERT_EQ(chain::validate_chain_from_genesis(altered, utxos, config, unix_time_now()).error().full_text(),
              "signature verification failed");
    // What is stored passes in everything but the one signature: links, txids and the coin set
    // were all rebuilt to match.
    ASSERT_TRUE(write_zad_full_generation(config.network.name, paths,
                                          chain_of(config, altered, utxos), false)
                    .ok());
    // The broken check, entered in the directory's results under its salt.
    const chain::SignatureCacheSalt salt =
        *decode_signature_cache_salt(read_text(paths.signature_cache_salt));
    std::vector<chain::SignatureCacheKey> entries = *decode_signature_cache(
        read_text(paths.signature_cache), salt, chain::kMaxSignatureCacheEntries);
    // Preparing the block yields the hash each input signs without judging the signature, so it
    // can be had for the broken one too.
    const chain::PreparedBlock prepared = chain::prepare_block(altered[h]);
    ASSERT_TRUE(prepared.inputs.front().has_sighash);
    const auto parts =
        chain::split_signature_script(altered[h].transactions[1].inputs[0].signature_script);
    ASSERT_TRUE(parts.ok());
    // The key depends on the salt, public key, signature and signed hash together. It has to be
    // made with the salt from the file, or the replay would look up a different key and miss the
    // entry.
    entries.push_back(chain::SignatureCache(salt).key_of(parts->public_key, parts->signature,
                                                         prepared.inputs.front().sighash));
    write_text(paths.signature_cache, encode_signature_cache(salt, entries));

    // Success here is the proof sought: the signature is broken, so the chain can pass only if the
    // replay took the planted entry instead of running the check.
    auto warm = open_as_new_process(config, paths);
    EXPECT_TRUE(warm.ok()) << warm.error().full_text();
    // With the results gone and nothing else changed, the check is run and the same chain fails.
    fs::remove(paths.signature_cache);
    auto cold = open_as_new_process(config, paths);
    ASSERT_FALSE(cold.ok());
    EXPECT_NE(cold.error().full_text().find("signature verification failed"), std::string::npos)
        << cold.error().full_text();
    forget_signature_cache(paths);
  }
}

}  // namespace
}  // namespace orv::storage::testing
