#include "chain/block_texts.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "records/records.h"

namespace orv::chain {
namespace {

std::vector<Block> numbered_blocks(size_t count) {
  std::vector<Block> blocks(count);
  for (size_t i = 0; i < count; ++i) blocks[i].header.nonce = static_cast<uint32_t>(i);
  return blocks;
}

// Each block's text is its number; odd blocks make their job slower, so that helpers finish
// out of order.
void write_numbered(const std::vector<Block>& blocks, std::string& out, size_t i) {
  if (blocks[i].header.nonce % 2 == 1) {
    volatile uint64_t spin = 0;
    for (int k = 0; k < 20000; ++k) spin = spin + static_cast<uint64_t>(k);
  }
  out += std::to_string(blocks[i].header.nonce);
  out += ',';
}

std::string expected_text(size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += std::to_string(i) + ',';
  return text;
}

// Whatever the span and the helpers, the reader gets every block's text once, in the blocks'
// order, and only ever on the calling thread (a socket's writer keeps its deadline there).
TEST(BlockTexts, TheReaderGetsEveryTextInOrderOnTheCallingThread) {
  const size_t lengths[] = {0, 1, 7, 8, 9, 31, 32, 33, 159, 160, 161, 500, 1000};
  const unsigned helper_counts[] = {0, 1, 3, 14};
  for (const size_t length : lengths) {
    for (const unsigned helpers : helper_counts) {
      SCOPED_TRACE(testing::Message() << length << " blocks, " << helpers << " helpers");
      const std::vector<Block> blocks = numbered_blocks(length);
      const std::thread::id caller = std::this_thread::get_id();
      std::string read;
      bool elsewhere = false;
      bool empty_call = false;
      const Status status = write_block_texts(
          blocks, helpers, "orv-test-texts",
          [&](std::string& out, size_t i) { write_numbered(blocks, out, i); },
          [&](std::span<std::string> texts) -> Status {
            if (std::this_thread::get_id() != caller) elsewhere = true;
            if (texts.empty()) empty_call = true;
            for (const std::string& text : texts) read += text;
            return {};
          });
      ASSERT_TRUE(status.ok()) << status.error().full_text();
      EXPECT_EQ(read, expected_text(length));
      EXPECT_FALSE(elsewhere);
      EXPECT_FALSE(empty_call);
    }
  }
}

// The reader's first error ends the work and comes back; the reader is not called again.
TEST(BlockTexts, TheReadersFirstErrorStopsTheWork) {
  for (const unsigned helpers : {0u, 3u}) {
    SCOPED_TRACE(testing::Message() << helpers << " helpers");
    const std::vector<Block> blocks = numbered_blocks(1000);
    bool failed = false;
    bool called_after = false;
    std::string read;
    const Status status = write_block_texts(
        blocks, helpers, "orv-test-texts",
        [&](std::string& out, size_t i) { write_numbered(blocks, out, i); },
        [&](std::span<std::string> texts) -> Status {
          if (failed) called_after = true;
          for (const std::string& text : texts) read += text;
          if (read.size() > 100) {
            failed = true;
            return Error("reader gone");
          }
          return {};
        });
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().full_text(), "reader gone");
    EXPECT_FALSE(called_after);
    // What was read is a prefix of the whole, cut at a job's end.
    EXPECT_EQ(expected_text(1000).substr(0, read.size()), read);
    EXPECT_LT(read.size(), expected_text(1000).size());
  }
}

// Texts are written into the capacity an earlier call left: calls at once, of different
// spans and texts, each read exactly their own, however the calls before them ended.
TEST(BlockTexts, CallsAtOnceReadOnlyTheirOwnTexts) {
  const auto call = [](char mark, size_t length, unsigned helpers, std::string& read) {
    const std::vector<Block> blocks = numbered_blocks(length);
    return write_block_texts(
        blocks, helpers, "orv-test-texts",
        [&](std::string& out, size_t i) {
          out += mark;
          write_numbered(blocks, out, i);
        },
        [&](std::span<std::string> texts) -> Status {
          for (const std::string& text : texts) read += text;
          return {};
        });
  };
  const auto expected = [](char mark, size_t length) {
    std::string text;
    for (size_t i = 0; i < length; ++i) text += mark + std::to_string(i) + ',';
    return text;
  };
  std::vector<std::string> failures[2];
  const auto run = [&](int who) {
    const char mark = who == 0 ? 'a' : 'b';
    for (int round = 0; round < 30; ++round) {
      const size_t length = who == 0 ? 600 - 17 * static_cast<size_t>(round) : 40 + 23 * static_cast<size_t>(round);
      std::string read;
      const Status status = call(mark, length, who == 0 ? 3 : 2, read);
      if (!status.ok() || read != expected(mark, length)) {
        failures[who].push_back(std::to_string(round) + ": " + read.substr(0, 40));
      }
    }
  };
  std::thread other(run, 1);
  run(0);
  other.join();
  EXPECT_TRUE(failures[0].empty()) << failures[0].front();
  EXPECT_TRUE(failures[1].empty()) << failures[1].front();
}

}  // namespace
}  // namespace orv::chain
