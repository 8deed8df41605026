#include "chain/block_texts.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/thread.h"

namespace orv::chain {

namespace {

// Enough blocks that a job outweighs handing it out, few enough that the jobs of a short span
// still reach every thread.
constexpr size_t kBlocksPerJob = 8;

// The most text capacity kept between calls.
constexpr size_t kMaxKeptTextBytes = size_t{32} << 20;

// The jobs' texts of the last call, kept with their capacity for the next one. A catch-up's
// saves and a server's chain messages each write a window of megabytes of text, and fresh
// memory made that much slower than the writing: every page was cleared by the kernel first,
// on this thread or a helper, while the reader waited (in a catch-up's last save, which the
// tip waits for, clearing pages took twice the time of the encoding). One set is kept, so
// calls at once beyond the first make theirs as before, and its capacity is bounded.
class KeptTexts {
 public:
  std::vector<std::string> take(size_t jobs) {
    std::vector<std::string> texts;
    {
      std::lock_guard lock(mutex_);
      texts.swap(kept_);
    }
    if (texts.size() < jobs) texts.resize(jobs);
    return texts;
  }

  void give_back(std::vector<std::string>& texts) {
    size_t capacity = 0;
    for (std::string& text : texts) {
      capacity += text.capacity();
      if (capacity > kMaxKeptTextBytes) std::string().swap(text);
    }
    std::lock_guard lock(mutex_);
    // A set given back while another is kept replaces it; the other is freed outside the lock.
    texts.swap(kept_);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> kept_;
};

KeptTexts& kept_texts() {
  static KeptTexts* const kept = new KeptTexts;  // never destroyed: helpers may outlive main
  return *kept;
}

}  // namespace

Status write_block_texts(std::span<const Block> blocks, unsigned helpers, const std::string& thread_name,
                         const std::function<void(std::string& out, size_t index)>& write_block,
                         const std::function<Status(std::span<std::string> texts)>& take_window) {
  // Four jobs a thread: one slow block does not leave the other threads idle for the window.
  const size_t window = kBlocksPerJob * 4 * (size_t{helpers} + 1);
  // Kept across windows and calls, so that each window writes into the capacity the last one
  // grew.
  std::vector<std::string> texts = kept_texts().take((window + kBlocksPerJob - 1) / kBlocksPerJob);
  struct GiveBack {
    std::vector<std::string>& texts;
    ~GiveBack() { kept_texts().give_back(texts); }
  } give_back{texts};
  std::vector<char> done(texts.size(), 0);
  // Only the calling thread hands texts on (the reader may be a socket written under this
  // thread's deadline), and it does so between its own jobs: a window's first texts leave
  // while the helpers still write its last ones. Handed on once the whole window was written,
  // a run of 500 blocks left its peer's sender all at once, after all of them were encoded.
  const std::thread::id caller = std::this_thread::get_id();
  std::mutex mutex;
  size_t taken = 0;  // the window's jobs handed on, in order
  Status failure;
  // The window's jobs done in order from `taken` on, handed on outside the lock: no other
  // thread writes a job's text once it is done.
  const auto hand_on_ready = [&](size_t jobs) {
    std::unique_lock lock(mutex);
    while (failure.ok() && taken < jobs && done[taken] != 0) {
      size_t end = taken;
      while (end < jobs && done[end] != 0) ++end;
      const size_t from = taken;
      lock.unlock();
      Status status = take_window(std::span<std::string>(texts.data() + from, end - from));
      lock.lock();
      if (!status.ok()) failure = std::move(status);
      taken = end;
    }
  };
  for (size_t first = 0; first < blocks.size() && failure.ok(); first += window) {
    const size_t count = std::min(window, blocks.size() - first);
    const size_t jobs = (count + kBlocksPerJob - 1) / kBlocksPerJob;
    std::fill(done.begin(), done.end(), 0);
    taken = 0;
    platform::run_spread(jobs, helpers, thread_name, [&](size_t j) {
      std::string& out = texts[j];
      out.clear();
      const size_t from = first + j * kBlocksPerJob;
      const size_t to = std::min(first + count, from + kBlocksPerJob);
      for (size_t i = from; i < to; ++i) write_block(out, i);
      {
        std::lock_guard lock(mutex);
        done[j] = 1;
      }
      if (std::this_thread::get_id() == caller) hand_on_ready(jobs);
    });
    hand_on_ready(jobs);
  }
  return failure;
}

}  // namespace orv::chain
