#include "chain/coin_map.h"

#include <algorithm>
#include <atomic>

#include "platform/thread.h"

namespace orv::chain {

bool equal_coins_on_threads(const CoinMap& a, const CoinMap& b, unsigned helpers) {
  // Below this the threads cost more than the lookups they share. A replay compares its own
  // coins with those another thread just loaded, whose every node misses this thread's
  // caches: 20,000 of them took about 5 ms on one thread and under 2 ms spread.
  constexpr size_t kSpreadCoins = size_t{1} << 13;
  constexpr size_t kJobs = 64;
  if (a.size() != b.size()) return false;
  // A helper is worth starting and ending only with as many coins of its own: 14 helpers on
  // those 20,000 coins took twice as long as 3, most of it the threads' own ends.
  helpers = static_cast<unsigned>(std::min<size_t>(helpers, a.size() / kSpreadCoins));
  if (helpers == 0) return a == b;
  const size_t per_job = (a.bucket_count() + kJobs - 1) / kJobs;
  std::atomic<bool> differ{false};
  platform::run_spread(kJobs, helpers, "orv-coin-compare", [&](size_t job) {
    if (differ.load(std::memory_order_relaxed)) return;
    if (!a.held_by_in_buckets(b, job * per_job, (job + 1) * per_job))
      differ.store(true, std::memory_order_relaxed);
  });
  return !differ.load();
}

}  // namespace orv::chain
