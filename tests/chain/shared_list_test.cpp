/*
 * Checks that a block copied from another shares its transaction list until one side changes it,
 * and that the change then stays on that side. Small blocks are built whose transactions are told
 * apart by version, and the versions are read back as a plain vector for comparison. The copying
 * tests build a block, copy it, change the copy and then look at both. The last test does this
 * from several threads at once against a single original.
 */
#include "records/shared_list.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "records/records.h"

namespace orv::chain {
namespace {

// The version also becomes the output's value, so tx_of(3) can be recognised by either field and
// an edit to just one of them shows up.
Transaction tx_of(uint32_t version) {
  Transaction tx;
  tx.version = version;
  tx.outputs.push_back(TxOut{version, {1, 2, 3}});
  return tx;
}

Block block_of(std::initializer_list<uint32_t> versions) {
  Block block;
  block.header.nonce = 7;
  for (uint32_t v : versions) block.transactions.push_back(tx_of(v));
  return block;
}

std::vector<uint32_t> versions(const Block& block) {
  std::vector<uint32_t> out;
  for (const Transaction& tx : block.transactions) out.push_back(tx.version);
  return out;
}

// A copy shares the transactions until it is changed; whichever way the copy changes them,
// the block it was copied from keeps its own.
TEST(SharedList, AChangedCopyLeavesTheBlockItWasCopiedFrom) {
  // Edits of existing elements go through edit(), while changes to the list itself call its own
  // members. Each one must leave the copy unequal to the block 1, 2, 3.
  const std::pair<std::string, std::function<void(Block&)>> changes[] = {
      {"push_back", [](Block& b) { b.transactions.push_back(tx_of(9)); }},
      {"emplace_back", [](Block& b) { b.transactions.emplace_back(tx_of(9)); }},
      {"element", [](Block& b) { b.transactions.edit()[1].version = 9; }},
      {"element through at", [](Block& b) { b.transactions.edit().at(2).outputs[0].value = 9; }},
      {"front", [](Block& b) { b.transactions.edit().front().locktime = 9; }},
      {"back", [](Block& b) { b.transactions.edit().back().inputs.emplace_back(); }},
      {"iteration", [](Block& b) { for (Transaction& tx : b.transactions.edit()) tx.version += 10; }},
      {"resize", [](Block& b) { b.transactions.resize(1); }},
      {"pop_back", [](Block& b) { b.transactions.pop_back(); }},
      {"erase", [](Block& b) { b.transactions.erase(b.transactions.begin()); }},
      {"insert", [](Block& b) { b.transactions.insert(b.transactions.begin() + 1, tx_of(9)); }},
      {"reserve", [](Block& b) {
         // Reserving alone leaves the contents equal, which the inequality check at the end of the
         // loop would reject, so an element is dropped as well.
         b.transactions.reserve(64);
         b.transactions.edit().pop_back();
       }},
      {"clear", [](Block& b) { b.transactions.clear(); }},
      {"assignment", [](Block& b) { b.transactions = {tx_of(9)}; }},
  };
  for (const auto& [name, change] : changes) {
    const Block original = block_of({1, 2, 3});
    Block copy = original;
    // Equal addresses show that copying duplicated nothing, so the change below really starts from
    // a shared list.
    EXPECT_EQ(std::as_const(copy).transactions.data(), original.transactions.data()) << name;
    EXPECT_TRUE(copy == original) << name;
    change(copy);
    EXPECT_EQ(versions(original), (std::vector<uint32_t>{1, 2, 3})) << name;
    // The versions alone would miss edits to an output, a locktime or the inputs, so the fields
    // those changes touch are looked at too.
    EXPECT_EQ(original.transactions[2].outputs[0].value, 3u) << name;
    EXPECT_EQ(original.transactions.front().locktime, 0u) << name;
    EXPECT_TRUE(original.transactions.back().inputs.empty()) << name;
    // Guards against a change that did nothing, which would pass all the checks on the original.
    EXPECT_FALSE(copy == original) << name;
  }
}

// Positions read from a shared list stand for the same places once the copy has its own.
TEST(SharedList, PositionsTakenWhileSharedCountInTheCopy) {
  const Block original = block_of({1, 2, 3, 4});
  Block copy = original;
  // begin() is read while the list is still shared with the original, yet offset 1 must place the
  // 9 between 1 and 2 of the copy.
  copy.transactions.insert(copy.transactions.begin() + 1, tx_of(9));
  EXPECT_EQ(versions(copy), (std::vector<uint32_t>{1, 9, 2, 3, 4}));

  Block other = original;
  // The end of the range is exclusive: offsets 1 and 2 go, which removes 2 and 3 and leaves 1 and
  // 4.
  other.transactions.erase(other.transactions.begin() + 1, other.transactions.begin() + 3);
  EXPECT_EQ(versions(other), (std::vector<uint32_t>{1, 4}));
  EXPECT_EQ(versions(original), (std::vector<uint32_t>{1, 2, 3, 4}));
}

TEST(SharedList, AnEmptyListReadsAsAnEmptyVector) {
  const Block empty;
  EXPECT_TRUE(empty.transactions.empty());
  EXPECT_EQ(empty.transactions.size(), 0u);
  EXPECT_EQ(empty.transactions.begin(), empty.transactions.end());
  EXPECT_TRUE(empty.transactions.items().empty());
  EXPECT_TRUE(empty == Block{});
  Block emptied = block_of({1});
  emptied.transactions.clear();
  EXPECT_TRUE(emptied.transactions == empty.transactions);
}

// Threads that each change their own copy of one block, while others read it, see their own
// change and leave the block as it was.
TEST(SharedList, CopiesChangedOnManyThreadsAtOnceStayApart) {
  const Block original = block_of({1, 2, 3});
  constexpr int kThreads = 8;
  // Sized before the threads start, so each writes only its own slot and no lock is needed; the
  // slots are read after the joins.
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        Block copy = original;
        // Even threads write 100, 102, 104 or 106 into their copies while odd threads read theirs,
        // so a leaked write appears as a wrong version.
        if (t % 2 == 0) {
          copy.transactions.edit()[0].version = 100 + static_cast<uint32_t>(t);
          if (copy.transactions[0].version != 100 + static_cast<uint32_t>(t)) errors[t] = "lost its change";
        } else if (versions(copy) != std::vector<uint32_t>{1, 2, 3}) {
          errors[t] = "read another's change";
        }
        Block dropped = copy;  // let go of on this thread while the others still hold theirs
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(errors[t], "") << t;
  EXPECT_EQ(versions(original), (std::vector<uint32_t>{1, 2, 3}));
}

}  // namespace
}  // namespace orv::chain
