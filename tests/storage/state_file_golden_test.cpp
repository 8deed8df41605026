// The streamed state file against the whole-record writer: the same bytes and checksum for
// the same chains, whatever the coin count, the vout digits, the sizes of the numbers and
// scripts or the buffer boundaries, written straight from the coin set or from the text a
// process keeps of it.

#include <gtest/gtest.h>

#include "records/hashing.h"
#include "data_dir_fixture.h"
#include "storage/commit_fixture.h"
#include "storage/fast_storage_json.h"
#include "storage/state_coins.h"
#include "storage/zad_files.h"

namespace orv::storage::testing {
namespace {

// Coins whose txids share prefixes and whose vouts sort differently as numbers and as text
// (9 < 10 as numbers, "10" < "9" as text): the file keeps the text order.
void add_coins(chain::UtxoSet& utxos, size_t txids, uint32_t vouts) {
  for (size_t t = 0; t < txids; ++t) {
    for (uint32_t v = 0; v < vouts; ++v) {
      chain::OutPoint outpoint;
      outpoint.txid[0] = static_cast<uint8_t>(t % 3);
      outpoint.txid[1] = static_cast<uint8_t>(t >> 8);
      outpoint.txid[2] = static_cast<uint8_t>(t);
      outpoint.vout = v * 7 + (v % 2 ? 1000000 : 0);
      chain::CoinRecord coin;
      coin.tx_out.value = 1000 + t * 31 + v;
      coin.tx_out.script_pubkey.assign(1 + (t + v) % 40, static_cast<uint8_t>(v));
      coin.height = static_cast<uint32_t>(t);
      coin.is_coinbase = (t + v) % 5 == 0;
      utxos.emplace(outpoint, coin);
    }
  }
}

// Numbers at their widest and narrowest, and scripts empty, short and long.
void add_extreme_coins(chain::UtxoSet& utxos) {
  const uint32_t vouts[] = {0, 9, 10, 4294967295u, 429496729};
  const size_t script_sizes[] = {0, 1, 25, 300, 4000};
  uint8_t t = 0;
  for (uint32_t vout : vouts) {
    for (size_t size : script_sizes) {
      chain::OutPoint outpoint;
      outpoint.txid.fill(0xFF);
      outpoint.txid[31] = ++t;
      outpoint.vout = vout;
      chain::CoinRecord coin;
      coin.tx_out.value = t % 2 ? UINT64_MAX : 0;
      for (size_t i = 0; i < size; ++i) coin.tx_out.script_pubkey.push_back(static_cast<uint8_t>(i * 37));
      coin.height = t % 3 ? UINT32_MAX : 0;
      coin.is_coinbase = t % 2 == 0;
      utxos.emplace(outpoint, coin);
    }
  }
}

TEST_F(CommitTest, StreamedStateFileHasTheWholeRecordsBytes) {
  struct Case {
    size_t txids;
    uint32_t vouts;
    uint32_t mempool;
    bool extremes;
  } cases[] = {{0, 0, 0, false}, {1, 12, 1, false}, {40, 3, 2, true},
               {9000, 4, 3, false}};  // the last spans buffers
  for (const Case& c : cases) {
    SCOPED_TRACE(c.txids * c.vouts);
    std::vector<chain::Transaction> mempool;
    for (uint32_t i = 0; i < c.mempool; ++i) mempool.push_back(dummy_transaction(i));
    chain::ChainState chain = grow(3, mempool);
    add_coins(chain.mutable_utxos(), c.txids, c.vouts);
    if (c.extremes) add_extreme_coins(chain.mutable_utxos());

    auto whole = build_fast_storage_state(chain, 17, 4, 1234);
    ASSERT_TRUE(whole.ok());
    const std::string expected = serialize_fast_storage_state(*whole);
    auto head = build_fast_storage_state_head(chain, 17, 4, 1234);
    ASSERT_TRUE(head.ok());
    const auto path = dir_.path() / "state.json";
    auto written = write_state_file_streaming(path, *head, *chain.utxos);
    ASSERT_TRUE(written.ok()) << written.error().full_text();
    const std::string streamed = read_text(path);
    ASSERT_EQ(streamed.size(), expected.size());
    EXPECT_TRUE(streamed == expected);
    EXPECT_EQ(written->bytes, expected.size());
    const auto* data = reinterpret_cast<const uint8_t*>(expected.data());
    EXPECT_EQ(written->sha256_hex,
              chain::hash32_to_hex(chain::sha256_once({data, expected.size()})));
    // What a commit names is what the reader proves.
    auto read_back = read_fast_storage_state(streamed);
    ASSERT_TRUE(read_back.ok());
    EXPECT_EQ(*read_back, *whole);
    // The text a process keeps of the coins writes the same bytes.
    auto kept = write_state_file_streaming(path, *head, StateCoins(*chain.utxos));
    ASSERT_TRUE(kept.ok()) << kept.error().full_text();
    EXPECT_TRUE(read_text(path) == expected);
    EXPECT_EQ(kept->sha256_hex, written->sha256_hex);
  }
}

}  // namespace
}  // namespace orv::storage::testing
