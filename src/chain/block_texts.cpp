#include "chain/block_texts.h"

#include <algorithm>
#include <vector>

#include "platform/thread.h"

namespace orv::chain {

namespace {

// Enough blocks that a job outweighs handing it out, few enough that the jobs of a short span
// still reach every thread.
constexpr size_t kBlocksPerJob = 8;

}  // namespace

Status write_block_texts(std::span<const Block> blocks, unsigned helpers, const std::string& thread_name,
                         const std::function<void(std::string& out, size_t index)>& write_block,
                         const std::function<Status(std::span<std::string> texts)>& take_window) {
  // Four jobs a thread: one slow block does not leave the other threads idle for the window.
  const size_t window = kBlocksPerJob * 4 * (size_t{helpers} + 1);
  // Kept across windows, so that each window writes into the capacity the last one grew.
  std::vector<std::string> texts((window + kBlocksPerJob - 1) / kBlocksPerJob);
  for (size_t first = 0; first < blocks.size(); first += window) {
    const size_t count = std::min(window, blocks.size() - first);
    const size_t jobs = (count + kBlocksPerJob - 1) / kBlocksPerJob;
    platform::run_spread(jobs, helpers, thread_name, [&](size_t j) {
      std::string& out = texts[j];
      out.clear();
      const size_t from = first + j * kBlocksPerJob;
      const size_t to = std::min(first + count, from + kBlocksPerJob);
      for (size_t i = from; i < to; ++i) write_block(out, i);
    });
    ORV_TRY(take_window(std::span<std::string>(texts.data(), jobs)));
  }
  return {};
}

}  // namespace orv::chain
