/*
 * Checks the reader that turns persisted chain JSON into a PersistedChainState, and the step that
 * turns that state into a replayed chain. The reader tests fix the accepted forms and the exact
 * error texts, positions included. The fixture tests start from a state that matches a built chain
 * and spoil it in one way at a time, except where the order of two checks is the point. The last
 * test covers the sharing between copies of ChainState.
 */
#include "storage/persisted_chain.h"

#include <gtest/gtest.h>

#include "chain/chain_state.h"
#include "chain/records_json.h"
#include "support/chain_builder.h"

namespace orv::storage {
namespace {

// 64 hex digits make the 32 bytes of a valid hash. RefusedForms uses 63 and 62 digits to get the
// two different hash errors.
const std::string kZeroTxid(64, '0');

TEST(PersistedChainReaderTest, AcceptedForms) {
  // The numbers are the largest that fit: 4294967295 for a 32-bit vout and 18446744073709551615
  // for a 64-bit value. The txid is in upper case to show that such digits are accepted too, AA
  // giving the byte 0xaa.
  const std::string utxo = "{\"outpoint\":{\"txid\":\"" + std::string(64, 'A') +
                           "\",\"vout\":4294967295},\"coin\":{\"tx_out\":{\"value\":"
                           "18446744073709551615,\"script_pubkey\":[]},\"height\":0,"
                           "\"is_coinbase\":false}}";
  // The members come in another order than in the array form, an unknown member is skipped and a
  // final newline is allowed.
  auto r = read_persisted_chain_state("{\"mempool\":[],\"comment\":[[[{\"x\":null}]]],"
                                      "\"utxos\":[" + utxo + "],\"blocks\":[],"
                                      "\"network\":\"regtest\"}\n");
  ASSERT_TRUE(r.ok()) << r.error().full_text();
  EXPECT_EQ(r->network, "regtest");
  ASSERT_EQ(r->utxos.size(), 1u);
  EXPECT_EQ(r->utxos[0].outpoint.txid[0], 0xaa);
  EXPECT_EQ(r->utxos[0].coin.tx_out.value, UINT64_MAX);

  // The array form has no names, so position decides: network, blocks, utxos, mempool. Space
  // around the document is allowed.
  auto positional = read_persisted_chain_state(" [\"regtest\",[],[],[]] ");
  ASSERT_TRUE(positional.ok());
  EXPECT_TRUE(positional->blocks.empty());

  std::string deep = "{\"network\":\"x\",\"blocks\":[],\"utxos\":[],\"mempool\":[],\"deep\":";
  deep += std::string(1000, '[') + std::string(1000, ']') + "}";
  EXPECT_TRUE(read_persisted_chain_state(deep).ok());
  // Deeper than the fast parser goes: the strict reader takes it.
  std::string deeper = "[\"x\",[],[],[],";
  deeper += std::string(5000, '[') + std::string(5000, ']') + "]";
  // Column 15 is the bracket that opens the fifth element. The array is refused there for its
  // length, before the nesting matters.
  EXPECT_EQ(read_persisted_chain_state(deeper).error().full_text(),
            "trailing characters at line 1 column 15");
  // The same depth inside an unknown member is accepted, so skipping a value must not be limited
  // by how deeply it nests.
  std::string deeper_member = "{\"network\":\"x\",\"blocks\":[],\"utxos\":[],\"mempool\":[],\"d\":";
  deeper_member += std::string(5000, '[') + std::string(5000, ']') + "}";
  EXPECT_TRUE(read_persisted_chain_state(deeper_member).ok());
}

TEST(PersistedChainReaderTest, RefusedForms) {
  struct Case {
    // The error holds the full text with line and column. Columns count from 1, so "{}" fails at
    // column 2, its closing brace, while empty input gives column 0. The numeric cases sit one
    // past the limit: 4294967296 for u32 and 256 for u8. Of the short hashes, 63 digits fail as an
    // odd count, and 62 decode but give only 31 bytes.
    std::string text, error;
  } cases[] = {
      {"{}", "missing field `network` at line 1 column 2"},
      {"{\"network\":\"regtest\"}", "missing field `blocks` at line 1 column 21"},
      {"{\"network\":\"r\",\"blocks\":[],\"blocks\":[],\"utxos\":[],\"mempool\":[]}",
       "duplicate field `blocks` at line 1 column 36"},
      {"[\"regtest\",[],[]]", "invalid length 3, expected struct PersistedChainState with 4 elements at line 1 column 17"},
      {"[\"regtest\",[],[],[],[]]", "trailing characters at line 1 column 21"},
      {"{\"network\":null,\"blocks\":[],\"utxos\":[],\"mempool\":[]}",
       "invalid type: null, expected a string at line 1 column 15"},
      {"5", "invalid type: integer `5`, expected struct PersistedChainState at line 1 column 1"},
      {"\xEF\xBB\xBF[\"regtest\",[],[],[]]", "expected value at line 1 column 1"},
      {"[\"r\",[],[{\"outpoint\":{\"txid\":\"" + kZeroTxid + "\",\"vout\":4294967296},"
       "\"coin\":{\"tx_out\":{\"value\":1,\"script_pubkey\":[]},\"height\":0,"
       "\"is_coinbase\":false}}],[]]",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 113"},
      {"[\"r\",[],[[[\"" + kZeroTxid + "\",0],[[1,\"76a9\"],0,false]]],[]]",
       "invalid type: string \"76a9\", expected a sequence at line 1 column 91"},
      {"[\"r\",[],[[[\"" + kZeroTxid + "\",0],[[1,[256]],0,false]]],[]]",
       "invalid value: integer `256`, expected u8 at line 1 column 89"},
      {"[\"r\",[],[[[\"" + std::string(63, '0') + "\",0],[[1,[]],0,false]]],[]]",
       "Odd number of digits at line 1 column 76"},
      {"[\"r\",[],[[[\"" + std::string(62, '0') + "\",0],[[1,[]],0,false]]],[]]",
       "expected 32-byte hash at line 1 column 75"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[\"r\",[],[],[]]\n x", "trailing characters at line 2 column 2"},
      {"{\"network\":\"r\",\n\"blocks\":[],}", "trailing comma at line 2 column 13"},
  };
  for (const auto& c : cases) {
    auto r = read_persisted_chain_state(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().full_text(), c.error) << c.text;
  }
  EXPECT_FALSE(read_persisted_chain_state("").ok());
  EXPECT_FALSE(read_persisted_chain_state("[\"r\",[],[],[]] x").ok());
}

// Holds a mined chain and a persisted state with the same blocks and coins. Tests that need a
// defect copy persisted_ and change the copy.
class ChainFromPersistedTest : public ::testing::Test {
 protected:
  ChainFromPersistedTest() : builder_(test::regtest_test_config()) {
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow.
    EXPECT_TRUE(builder_.mine_empty_blocks(3, test::fixed_key(1)).ok());
    persisted_.network = "regtest";
    persisted_.blocks = builder_.blocks();
    // The persisted coins are a list, not a map, so it can hold the same outpoint twice. The
    // duplicate case in Refusals relies on this.
    for (const auto& [o, c] : builder_.utxos()) persisted_.utxos.push_back({o, c});
  }
  test::ChainBuilder builder_;
  PersistedChainState persisted_;
};

TEST_F(ChainFromPersistedTest, RebuildsAndReplays) {
  auto chain = chain_from_persisted_state(persisted_, builder_.config());
  ASSERT_TRUE(chain.ok()) << chain.error().full_text();
  // Genesis and three mined blocks have heights 0 to 3, so the tip is 3 and the next height 4.
  EXPECT_EQ(chain->blocks->size(), 4u);
  EXPECT_EQ(*chain->utxos, builder_.utxos());
  EXPECT_EQ(chain_tip_height(*chain), 3u);
  EXPECT_EQ(chain_next_height(*chain), 4u);
}

TEST_F(ChainFromPersistedTest, Refusals) {
  auto other = persisted_;
  other.network = "testnet";
  other.utxos.push_back(other.utxos.front());  // would also fail, but the network comes first
  auto r = chain_from_persisted_state(other, builder_.config());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full_text(), "network mismatch");

  auto dup = persisted_;
  dup.utxos.push_back(dup.utxos.front());
  r = chain_from_persisted_state(dup, builder_.config());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full_text(), "duplicate persisted UTXO");

  auto changed = persisted_;
  // The outpoint stays unique, so the duplicate check passes. The wrong height shows only when the
  // replayed set is compared with the persisted one.
  changed.utxos.front().coin.height += 1;
  r = chain_from_persisted_state(changed, builder_.config());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full_text(), "UTXO mismatch after replay");
}

// Copying a ChainState copies pointers. The mutable_ accessors give the caller its own container
// first if another state still shares it, so b keeps its one block while a grows to two.
TEST(ChainStateTest, CopiesShareUntilOneChanges) {
  chain::ChainState a;
  a.network = "regtest";
  a.mutable_blocks().emplace_back();
  a.mutable_mempool().emplace_back();
  const chain::ChainState b = a;
  EXPECT_EQ(a.blocks.get(), b.blocks.get());
  EXPECT_EQ(a.utxos.get(), b.utxos.get());
  a.mutable_blocks().emplace_back();
  a.mutable_mempool().clear();
  a.mutable_utxos().emplace(chain::OutPoint{}, chain::CoinRecord{});
  EXPECT_EQ(b.blocks->size(), 1u);
  EXPECT_EQ(b.mempool->size(), 1u);
  EXPECT_TRUE(b.utxos->empty());
  EXPECT_EQ(a.blocks->size(), 2u);
  // A sole holder changes in place.
  const auto* before = a.blocks.get();
  // The push after the copy already gave a its own block vector, so nothing is shared here and the
  // pointer must stay the same.
  a.mutable_blocks().pop_back();
  EXPECT_EQ(a.blocks.get(), before);
  // A chain without blocks has no last header to hash, so its tip hash is the default value.
  EXPECT_EQ(chain_tip_hash(chain::ChainState{}), chain::Hash32{});
}

}  // namespace
}  // namespace orv::storage
