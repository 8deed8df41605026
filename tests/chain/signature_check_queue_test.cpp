#include "chain/signature_check_queue.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "chain/signature_cache.h"
#include "chain/signatures.h"
#include "support/chain_builder.h"
#include "support/listed_threads.h"

namespace orv::chain {
namespace {

// Signed digests; a check is made to fail by pointing it at another entry's digest, so both
// outcomes cost a real verification.
struct SignedDigest {
  Hash32 digest;
  std::vector<uint8_t> signature;
  const test::TestKey* key;
};

const std::vector<SignedDigest>& signed_digests() {
  static const std::vector<SignedDigest> digests = [] {
    std::vector<SignedDigest> out;
    for (int i = 0; i < 64; ++i) {
      SignedDigest d;
      const unsigned char seed[] = {'q', static_cast<unsigned char>(i)};
      SHA256(seed, sizeof seed, d.digest.data());
      d.key = &test::fixed_key(static_cast<uint8_t>(1 + i % 8));
      d.signature = d.key->sign_der(d.digest);
      out.push_back(std::move(d));
    }
    return out;
  }();
  return digests;
}

SignatureCheck check_at(size_t i, bool passes) {
  const auto& all = signed_digests();
  const SignedDigest& d = all[i % all.size()];
  return {d.key->public_key, d.signature, passes ? d.digest : all[(i + 1) % all.size()].digest};
}

// Runs `count` checks failing at the given positions through one batch; the settled answer.
bool run_batch(std::shared_ptr<SignatureCheckQueue> queue, size_t capacity, size_t count,
               const std::set<size_t>& failing) {
  SignatureCheckBatch batch(std::move(queue), capacity);
  for (size_t i = 0; i < count; ++i) {
    if (!batch.add(check_at(i, failing.count(i) == 0))) break;
  }
  return batch.settle();
}

// A batch asked for each outcome runs every check, also those after a failure, and answers
// for each one, at any thread count and also for a batch too small to queue.
TEST(SignatureCheckBatch, KeepsEachOutcomeWhenAskedTo) {
  const std::set<size_t> failing = {0, 7, 8, 39};
  for (unsigned threads : {1u, 2u, 4u}) {
    auto queue = std::make_shared<SignatureCheckQueue>(threads);
    for (size_t count : {size_t{1}, size_t{40}}) {
      SignatureCheckBatch batch(queue, count, SignatureCheckBatch::Outcomes::kEach);
      for (size_t i = 0; i < count; ++i) {
        EXPECT_TRUE(batch.add(check_at(i, failing.count(i) == 0))) << i;
      }
      EXPECT_FALSE(batch.settle());
      for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(batch.passed(i), failing.count(i) == 0) << i << ", " << threads << " thread(s)";
      }
    }
  }
}

TEST(SignatureCheckBatch, SettlesToWhetherAnyAddedCheckFailed) {
  struct Case {
    const char* name;
    size_t count;
    std::set<size_t> failing;
  };
  const std::vector<Case> cases = {
      {"empty batch", 0, {}},
      {"one passing check", 1, {}},
      {"one failing check", 1, {0}},
      {"all pass", 40, {}},
      {"first fails", 40, {0}},
      {"middle fails", 40, {17}},
      {"last fails", 40, {39}},
      {"several fail", 40, {5, 6, 30}},
  };
  for (unsigned threads : {1u, 2u, 4u}) {
    auto queue = std::make_shared<SignatureCheckQueue>(threads);
    EXPECT_EQ(queue->threads(), threads);
    for (const Case& c : cases) {
      // Room for all, and room for only part (the rest run inline in add()).
      for (size_t capacity : {c.count, c.count / 2}) {
        EXPECT_EQ(run_batch(queue, capacity, c.count, c.failing), c.failing.empty())
            << c.name << ", " << threads << " threads, capacity " << capacity;
      }
    }
  }
}

// A held batch looks its checks up and runs them only once released with the cache, at
// any thread count and capacity; one settled while still held vouches for nothing.
TEST(SignatureCheckBatch, AHeldBatchChecksOnlyOnceReleased) {
  const std::vector<std::set<size_t>> failing = {{}, {0}, {17}, {5, 6, 30}};
  for (unsigned threads : {1u, 2u, 4u}) {
    auto queue = std::make_shared<SignatureCheckQueue>(threads);
    for (const std::set<size_t>& fails : failing) {
      for (size_t capacity : {size_t{40}, size_t{20}}) {
        SCOPED_TRACE(std::to_string(threads) + " thread(s), capacity " +
                     std::to_string(capacity) + ", " + std::to_string(fails.size()) +
                     " failing");
        auto cache = std::make_shared<SignatureCache>(random_signature_cache_salt());
        SignatureCheckBatch batch(queue, capacity, nullptr);
        batch.hold();
        // Nothing runs while held, not even inline on one thread.
        for (size_t i = 0; i < 40; ++i) EXPECT_TRUE(batch.add(check_at(i, fails.count(i) == 0)));
        EXPECT_TRUE(batch.held());
        batch.release(cache);
        EXPECT_FALSE(batch.held());
        EXPECT_EQ(batch.settle(), fails.empty());
        // The cache learns the checks of a batch that passed, as an unheld one's.
        EXPECT_EQ(cache->size(), fails.empty() ? 40u : 0u);

        SignatureCheckBatch never(queue, capacity, nullptr);
        never.hold();
        for (size_t i = 0; i < 40; ++i) EXPECT_TRUE(never.add(check_at(i, true)));
        EXPECT_FALSE(never.settle());
      }
    }
  }
}

TEST(SignatureCheckBatch, OneThreadStopsAtTheFailingCheckLikeTheSequentialLoop) {
  SignatureCheckBatch batch(std::make_shared<SignatureCheckQueue>(1), 10);
  EXPECT_TRUE(batch.add(check_at(0, true)));
  EXPECT_TRUE(batch.add(check_at(1, true)));
  EXPECT_FALSE(batch.add(check_at(2, false)));
  // Once a failure is known nothing more is run or believed.
  EXPECT_FALSE(batch.add(check_at(3, true)));
  EXPECT_FALSE(batch.settle());
  EXPECT_FALSE(batch.settle());
}

TEST(SignatureCheckQueue, ManyCallersShareOneQueue) {
  auto queue = std::make_shared<SignatureCheckQueue>(4);
  constexpr int kCallers = 6;
  constexpr int kBatches = 30;
  std::vector<int> wrong(kCallers, 0);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int b = 0; b < kBatches; ++b) {
        const size_t count = static_cast<size_t>(1 + (b * 7 + c) % 20);
        std::set<size_t> failing;
        if ((b + c) % 3 == 0) failing.insert(static_cast<size_t>(b) % count);
        if (run_batch(queue, count, count, failing) != failing.empty()) ++wrong[c];
      }
    });
  }
  for (std::thread& t : callers) t.join();
  for (int c = 0; c < kCallers; ++c) EXPECT_EQ(wrong[c], 0) << "caller " << c;
}

bool is_sigcheck_worker(const test::ListedThread& t) { return t.name.starts_with("orv-sigcheck-"); }

// Threads are told apart by task: other queues' workers carry the same names, and a worker
// joined by an earlier test can still be listed for a moment. A queue starts none until a
// batch queues a check: batches whose every check is a known result, as in a replay of
// stored blocks, leave the process without them.
TEST(SignatureCheckQueue, WorkersStartWithTheFirstQueuedCheckAreNamedAndStopWithTheQueue) {
  std::set<std::string> earlier;
  for (const test::ListedThread& t : test::listed_threads()) {
    if (is_sigcheck_worker(t)) earlier.insert(t.tid);
  }
  auto own = [&](const test::ListedThread& t) { return is_sigcheck_worker(t) && !earlier.contains(t.tid); };
  auto own_names = [&] {
    std::multiset<std::string> names;
    for (const test::ListedThread& t : test::listed_threads()) {
      if (own(t)) names.insert(t.name);
    }
    return names;
  };
  {
    auto queue = std::make_shared<SignatureCheckQueue>(3);
    EXPECT_EQ(queue->threads(), 3u);
    auto cache = std::make_shared<SignatureCache>(random_signature_cache_salt());
    {
      SignatureCheckBatch known(queue, 20, cache);
      for (size_t i = 0; i < 20; ++i) {
        const SignatureCheck check = check_at(i, true);
        cache->insert(std::vector<SignatureCacheKey>{
            cache->key_of(check.public_key, check.signature, check.message_hash)});
        ASSERT_TRUE(known.add(check));
      }
      EXPECT_TRUE(known.settle());
      EXPECT_EQ(own_names(), std::multiset<std::string>{});
      // One check alone runs inline and queues nothing either.
      SignatureCheckBatch single(queue, 1);
      EXPECT_TRUE(single.add(check_at(0, true)));
      EXPECT_TRUE(single.settle());
      EXPECT_EQ(own_names(), std::multiset<std::string>{});
    }
    ASSERT_TRUE(run_batch(queue, 20, 20, {}));
    EXPECT_EQ(own_names(), (std::multiset<std::string>{"orv-sigcheck-1", "orv-sigcheck-2"}));
    // Later batches find them running.
    EXPECT_FALSE(run_batch(queue, 20, 20, {3}));
    EXPECT_EQ(own_names(), (std::multiset<std::string>{"orv-sigcheck-1", "orv-sigcheck-2"}));
  }
  EXPECT_EQ(test::names_of(test::threads_left(own)), std::vector<std::string>{});
}

TEST(SignatureCheckQueue, ThreadSettingTakesOneToSixtyFourOrTheCores) {
  struct Case {
    const char* setting;
    unsigned expected;
    bool warns;
  };
  const std::vector<Case> cases = {
      {nullptr, 6, false}, {"1", 1, false},   {"4", 4, false},   {"64", 64, false},
      {"0", 6, true},      {"65", 6, true},   {"", 6, true},     {"four", 6, true},
      {"4 ", 6, true},     {"-1", 6, true},   {"99999999999", 6, true},
  };
  for (const Case& c : cases) {
    std::string warning;
    EXPECT_EQ(signature_check_threads_from(c.setting, 6, &warning), c.expected)
        << (c.setting ? c.setting : "(unset)");
    EXPECT_EQ(!warning.empty(), c.warns) << (c.setting ? c.setting : "(unset)");
  }
  std::string warning;
  EXPECT_EQ(signature_check_threads_from(nullptr, 200, &warning), kMaxSignatureCheckThreads);
}

TEST(SignatureCheckQueue, AForkedChildChecksWithItsOwnWorkers) {
  set_signature_check_threads(3);
  ASSERT_TRUE(run_batch(signature_check_queue(), 20, 20, {}));
  // The child inherits none of the workers; it must neither hang nor join them at exit.
  EXPECT_EXIT(
      {
        const bool ok = run_batch(signature_check_queue(), 20, 20, {}) &&
                        !run_batch(signature_check_queue(), 20, 20, {11});
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  set_signature_check_threads(0);
}

// Whether a worker is still running.
bool sigcheck_workers_running() {
  return !test::threads_left([](const test::ListedThread& t) {
            return t.name.starts_with("orv-sigcheck-");
          }).empty();
}

// libcrypto's exit cleanup drops the per-thread state (random generator, error queue) of
// every thread still running, so the workers must have been joined by then.
void end_child_if_workers_outlive_libcrypto() {
  if (!sigcheck_workers_running()) return;
  std::fputs("signature workers still running when libcrypto cleaned up\n", stderr);
  std::_Exit(3);
}

// `orvd mempool` on a chain holding a spend: libcrypto was first used after the queue had
// started, by a worker seeding the verification context.
TEST(SignatureCheckQueue, WorkersAreJoinedBeforeLibcryptoCleansUpAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        set_signature_check_threads(3);
        const bool ok = run_batch(signature_check_queue(), 20, 20, {});
        unsigned char byte = 0;
        if (RAND_bytes(&byte, 1) != 1 || OPENSSL_atexit(end_child_if_workers_outlive_libcrypto) != 1)
          std::_Exit(4);
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orv::chain
