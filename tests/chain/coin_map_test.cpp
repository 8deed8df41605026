// The coin set's table against the standard unordered map it stands in for: the same
// sequences of changes must leave both holding the same coins, answer every call alike, and
// keep references to coins valid until those coins leave.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <unordered_map>
#include <vector>

#include "chain/coin_map.h"

namespace orv::chain {
namespace {

using Reference = std::unordered_map<OutPoint, CoinRecord, OutPointHasher>;

// Outpoints from a small pool, so that changes meet coins already there. Half of them share
// their txid's first eight bytes (the bytes the hash reads), so that buckets hold long
// chains; the others spread over the table.
OutPoint outpoint_of(uint32_t n) {
  OutPoint o;
  if (n % 2 == 0) {
    const uint64_t spread = (n + 1) * 0xD6E8FEB86659FD93ull;
    std::memcpy(o.txid.data(), &spread, sizeof spread);
  } else {
    o.txid[0] = static_cast<uint8_t>(n % 3);
  }
  o.txid[9] = static_cast<uint8_t>(n / 3);
  o.txid[31] = static_cast<uint8_t>(n / 700);
  o.vout = n % 5;
  return o;
}

CoinRecord coin_of(uint32_t n) {
  return CoinRecord{TxOut{n, Bytes(n % 40, static_cast<uint8_t>(n))}, n * 7, n % 2 == 0};
}

// Both hold the same coins, and every lookup answers alike.
void expect_same(const CoinMap& map, const Reference& reference) {
  ASSERT_EQ(map.size(), reference.size());
  ASSERT_EQ(map.empty(), reference.empty());
  size_t visited = 0;
  for (const auto& [outpoint, coin] : map) {
    ++visited;
    auto found = reference.find(outpoint);
    ASSERT_NE(found, reference.end());
    ASSERT_EQ(found->second, coin);
  }
  ASSERT_EQ(visited, reference.size()) << "iteration must visit each coin once";
  for (const auto& [outpoint, coin] : reference) {
    auto found = map.find(outpoint);
    ASSERT_NE(found, map.end());
    ASSERT_EQ(found->second, coin);
    ASSERT_TRUE(map.contains(outpoint));
  }
}

TEST(CoinMap, RandomChangesMatchTheStandardMap) {
  constexpr uint32_t kPool = 3000;
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    CoinMap map;
    Reference reference;
    CoinMap other;
    Reference other_reference;
    std::vector<CoinMap::node_type> held;
    for (int step = 0; step < 60'000; ++step) {
      const uint32_t n = random() % kPool;
      const OutPoint key = outpoint_of(n);
      switch (random() % 14) {
        case 0: {
          auto [it, inserted] = map.try_emplace(key, coin_of(n));
          auto [rit, rinserted] = reference.try_emplace(key, coin_of(n));
          ASSERT_EQ(inserted, rinserted);
          ASSERT_EQ(it->second, rit->second);
          break;
        }
        case 1: {
          auto [it, inserted] = map.emplace(key, coin_of(n + 1));
          ASSERT_EQ(inserted, reference.emplace(key, coin_of(n + 1)).second);
          ASSERT_EQ(it->first, key);
          break;
        }
        case 2:
          ASSERT_EQ(map.insert({key, coin_of(n + 2)}).second,
                    reference.insert({key, coin_of(n + 2)}).second);
          break;
        case 3:
          map.insert_or_assign(key, coin_of(n + 3));
          reference.insert_or_assign(key, coin_of(n + 3));
          break;
        case 4:
          ASSERT_EQ(map.erase(key), reference.erase(key));
          break;
        case 5:
          ASSERT_EQ(map.count(key), reference.count(key));
          break;
        case 6: {
          // A node taken out, given a new key as a replay does with a spent coin's node, and
          // put back, or held for later.
          CoinMap::node_type node = map.extract(key);
          auto rnode = reference.extract(key);
          ASSERT_EQ(node.empty(), rnode.empty());
          if (node.empty()) break;
          ASSERT_EQ(node.mapped(), rnode.mapped());
          if (random() % 2 == 0) {
            held.push_back(std::move(node));
            break;
          }
          const uint32_t moved = random() % kPool;
          node.key() = outpoint_of(moved);
          rnode.key() = outpoint_of(moved);
          auto put = map.insert(std::move(node));
          auto rput = reference.insert(std::move(rnode));
          ASSERT_EQ(put.inserted, rput.inserted);
          ASSERT_EQ(put.node.empty(), rput.node.empty());
          ASSERT_EQ(put.position->first, rput.position->first);
          break;
        }
        case 7:
          if (!held.empty()) {
            CoinMap::node_type node = std::move(held.back());
            held.pop_back();
            const CoinRecord coin = node.mapped();
            node.key() = key;
            const bool inserted = map.insert(std::move(node)).inserted;
            ASSERT_EQ(inserted, reference.try_emplace(key, coin).second);
          }
          break;
        case 8:
          // Erasing while iterating: every coin of an odd amount goes.
          if (random() % 50 == 0) {
            for (auto it = map.begin(); it != map.end();) {
              it = it->second.tx_out.value % 2 == 1 ? map.erase(it) : std::next(it);
            }
            std::erase_if(reference, [](const auto& e) { return e.second.tx_out.value % 2 == 1; });
          }
          break;
        case 9:
          if (random() % 20 == 0) {
            // The coins the other set does not hold move into this one, the rest stay.
            map.merge(other);
            for (auto it = other_reference.begin(); it != other_reference.end();) {
              if (reference.insert(*it).second) {
                it = other_reference.erase(it);
              } else {
                ++it;
              }
            }
            expect_same(other, other_reference);
          } else {
            other.try_emplace(key, coin_of(n + 9));
            other_reference.try_emplace(key, coin_of(n + 9));
          }
          break;
        case 10:
          if (random() % 200 == 0) {
            map.reserve(random() % 8000);
          }
          break;
        case 11:
          if (random() % 500 == 0) {
            map.clear();
            reference.clear();
          }
          break;
        case 12:
          map[key].height += 1;
          reference[key].height += 1;
          break;
        default: {
          auto it = map.find(key);
          if (it != map.end()) {
            ASSERT_EQ(map.at(key), reference.at(key));
            CoinMap::node_type node = map.extract(it);
            ASSERT_EQ(node.key(), key);
            reference.erase(key);
          } else {
            EXPECT_THROW((void)map.at(key), std::out_of_range);
          }
        }
      }
      if (step % 5'000 == 0) expect_same(map, reference);
    }
    expect_same(map, reference);
    // Copies and moves hold what the original held.
    CoinMap copy = map;
    expect_same(copy, reference);
    EXPECT_TRUE(copy == map);
    CoinMap moved = std::move(copy);
    expect_same(moved, reference);
    EXPECT_TRUE(copy.empty());
    if (!reference.empty()) {
      moved.begin()->second.height += 1;
      EXPECT_FALSE(moved == map);
      moved.erase(moved.begin());
      EXPECT_FALSE(moved == map);
    }
    copy = moved;
    EXPECT_TRUE(copy == moved);
  }
}

// A coin keeps its address while the table grows and other coins come and go, as the input
// checks that point at spent coins rely on.
TEST(CoinMap, CoinsStayWhereTheyAreAsTheTableGrows) {
  CoinMap map;
  std::vector<const CoinRecord*> kept;
  for (uint32_t n = 0; n < 200; ++n) kept.push_back(&map.try_emplace(outpoint_of(n), coin_of(n)).first->second);
  for (uint32_t n = 200; n < 20'000; ++n) {
    map.try_emplace(outpoint_of(n), coin_of(n));
    if (n % 3 == 0) map.erase(outpoint_of(n - 1));
  }
  for (uint32_t n = 0; n < 200; ++n) {
    EXPECT_EQ(kept[n], &map.at(outpoint_of(n)));
    EXPECT_EQ(*kept[n], coin_of(n));
  }
  // So does a coin's record through a node's trip to another set.
  CoinMap::node_type node = map.extract(outpoint_of(7));
  const CoinRecord* record = &node.mapped();
  CoinMap other;
  other.insert(std::move(node));
  EXPECT_EQ(record, &other.at(outpoint_of(7)));
}

TEST(CoinMap, EmptySetsAnswerWithoutATable) {
  CoinMap map;
  const OutPoint key = outpoint_of(1);
  EXPECT_EQ(map.find(key), map.end());
  EXPECT_EQ(map.begin(), map.end());
  EXPECT_EQ(map.count(key), 0u);
  EXPECT_EQ(map.erase(key), 0u);
  EXPECT_TRUE(map.extract(key).empty());
  EXPECT_FALSE(map.insert(CoinMap::node_type()).inserted);
  CoinMap none;
  map.merge(none);
  EXPECT_TRUE(map == none);
  map.clear();
  EXPECT_TRUE(map.empty());
}

// A large set is compared a range of buckets per thread: a difference in any range, in any
// field of a coin, must still make the sets unequal, and equal sets of different table
// sizes equal.
TEST(CoinMap, SetsComparedOnThreadsAnswerAsOneThreadWould) {
  constexpr uint32_t kCoins = 70'000;  // past the size compared on one thread
  const auto spread_outpoint = [](uint32_t n) {
    OutPoint o;
    const uint64_t spread = (n + 1) * 0xD6E8FEB86659FD93ull;
    std::memcpy(o.txid.data(), &spread, sizeof spread);
    o.vout = n % 3;
    return o;
  };
  CoinMap a;
  CoinMap b;
  b.reserve(4 * kCoins);  // another bucket count: the compare must not assume the same layout
  for (uint32_t n = 0; n < kCoins; ++n) a.try_emplace(spread_outpoint(n), coin_of(n));
  for (uint32_t n = kCoins; n-- > 0;) b.try_emplace(spread_outpoint(n), coin_of(n));
  ASSERT_NE(a.bucket_count(), b.bucket_count());
  for (unsigned helpers : {0u, 1u, 7u}) {
    EXPECT_TRUE(equal_coins_on_threads(a, b, helpers)) << helpers;
    EXPECT_TRUE(equal_coins_on_threads(b, a, helpers)) << helpers;
  }

  struct Change {
    const char* name;
    void (*apply)(CoinMap&, const OutPoint&, const OutPoint&);
  };
  const Change changes[] = {
      {"value", [](CoinMap& m, const OutPoint& at, const OutPoint&) { m.at(at).tx_out.value += 1; }},
      {"script", [](CoinMap& m, const OutPoint& at, const OutPoint&) { m.at(at).tx_out.script_pubkey.push_back(1); }},
      {"height", [](CoinMap& m, const OutPoint& at, const OutPoint&) { m.at(at).height += 1; }},
      {"coinbase", [](CoinMap& m, const OutPoint& at, const OutPoint&) { m.at(at).is_coinbase = !m.at(at).is_coinbase; }},
      {"outpoint", [](CoinMap& m, const OutPoint& at, const OutPoint& other) {
         CoinRecord coin = m.at(at);
         m.erase(at);
         m.try_emplace(other, coin);
       }},
  };
  // The first, a middle and the last coin of the sequence, in whatever buckets they fall.
  for (uint32_t n : {0u, kCoins / 2, kCoins - 1}) {
    for (const Change& change : changes) {
      CoinMap changed;
      for (uint32_t k = 0; k < kCoins; ++k) changed.try_emplace(spread_outpoint(k), coin_of(k));
      change.apply(changed, spread_outpoint(n), spread_outpoint(kCoins + n));
      ASSERT_EQ(changed.size(), a.size());
      for (unsigned helpers : {0u, 7u}) {
        EXPECT_FALSE(equal_coins_on_threads(changed, b, helpers)) << change.name << " " << n;
        EXPECT_FALSE(equal_coins_on_threads(b, changed, helpers)) << change.name << " " << n;
      }
    }
  }
  CoinMap fewer = a;
  fewer.erase(spread_outpoint(1));
  EXPECT_FALSE(equal_coins_on_threads(fewer, b, 7));
}

}  // namespace
}  // namespace orv::chain
