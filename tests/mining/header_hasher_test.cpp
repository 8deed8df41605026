/*
 * Checks the nonce hashing and searching of HeaderHasher against plain hashing of one header at a
 * time. A fixed sample header feeds the tests, and the reference values come from
 * block_header_hash with the nonce written into a copy of that header. The hashing test and the
 * ordered search test repeat for each kernel the processor offers. The last test goes through
 * search_header_nonce, which gets no target argument and takes it from the header's bits.
 */
#include "mining/header_hasher.h"

#include <gtest/gtest.h>

#include <vector>

#include "chain/difficulty.h"
#include "records/hashing.h"

namespace orv::mining {
namespace {

chain::BlockHeader sample_header() {
  chain::BlockHeader h;
  h.version = 0x20000003;
  for (size_t i = 0; i < 32; ++i) {
    h.prev_block_hash[i] = static_cast<uint8_t>(i * 7 + 1);
    h.merkle_root[i] = static_cast<uint8_t>(0xFF - i * 3);
  }
  h.time = 1'765'000'123;
  h.bits = 0x207fffff;
  h.nonce = 0xDEADBEEF;  // ignored by the hasher
  return h;
}

// The portable kernel is always in the list; the SHA extensions one is added only when supported,
// so a machine without it tests a single kernel.
std::vector<HeaderHashKernel> kernels() {
  std::vector<HeaderHashKernel> k{HeaderHashKernel::kPortable};
  if (sha_extensions_supported()) k.push_back(HeaderHashKernel::kShaExtensions);
  return k;
}

chain::Hash32 reference(chain::BlockHeader h, uint32_t nonce) {
  h.nonce = nonce;
  return chain::block_header_hash(h);
}

TEST(HeaderHasher, EveryKernelMatchesTheHeaderHashOverManyNoncesAndEdges) {
  // The starts cover the sign bit and the end of the nonce range: from 0xFFFFFFF0, the lane at
  // offset 16 has nonce 0 again.
  const std::vector<uint32_t> starts = {0, 1, 0x7FFFFFFE, 0x80000000, 0xFFFFFFF0, 0xFFFFFFFC,
                                        0xFFFFFFFD, 0x12345678};
  for (HeaderHashKernel kernel : kernels()) {
    for (uint32_t variant = 0; variant < 3; ++variant) {
      chain::BlockHeader h = sample_header();
      h.time += variant;           // changes the second block
      h.prev_block_hash[5] ^= variant;  // changes the midstate
      HeaderHasher hasher(h, kernel);
      EXPECT_EQ(hasher.kernel(), kernel);
      for (uint32_t start : starts) {
        for (uint32_t step = 0; step < 64; step += HeaderHasher::kLanes) {
          std::array<chain::Hash32, HeaderHasher::kLanes> lanes;
          hasher.hash_lanes(start + step, lanes);
          for (uint32_t l = 0; l < HeaderHasher::kLanes; ++l) {
            const uint32_t nonce = start + step + l;  // wraps like the hasher
            ASSERT_EQ(lanes[l], reference(h, nonce)) << "nonce " << nonce;
            ASSERT_EQ(hasher.hash(nonce), lanes[l]);
          }
        }
      }
    }
  }
}

// The first nonce whose hash meets the target, by the plain check of every nonce.
std::optional<uint32_t> naive_search(chain::BlockHeader h, uint32_t first, uint64_t count,
                                     const chain::TargetBytes& target) {
  // The sum is 64-bit, so the loop ends at the last nonce instead of wrapping: from 0xFFFFFFFF
  // with count 10 it tries one.
  for (uint64_t i = 0; i < count && first + i <= 0xFFFFFFFFull; ++i) {
    h.nonce = static_cast<uint32_t>(first + i);
    if (chain::hash_meets_target(chain::block_header_hash(h), target)) return h.nonce;
  }
  return std::nullopt;
}

TEST(HeaderHasher, FindsTheSameNonceAsCheckingEachInOrder) {
  chain::BlockHeader h = sample_header();
  // About one nonce in 64 meets this target; the rest fail in their top or lower bytes.
  auto target = chain::compact_to_target_bytes(0x2003ffff);
  ASSERT_TRUE(target.ok());
  struct Case {
    uint32_t first;
    uint64_t count;
  };
  const Case cases[] = {{0, 5000}, {3, 1}, {3, 2}, {1000, 7}, {0xFFFFFF00, 1000},
                        {0xFFFFFFFF, 10}, {0, 0}};
  for (HeaderHashKernel kernel : kernels()) {
    HeaderHasher hasher(h, kernel);
    for (const Case& c : cases) {
      for (uint32_t shift = 0; shift < 40; ++shift) {
        // High starts are not shifted: 0xFFFFFF00 plus 3 * 97 would already pass the 32-bit end
        // and wrap.
        const uint32_t first = c.first + (c.first >= 0xFFFFFF00 ? 0 : shift * 97);
        EXPECT_EQ(hasher.find_nonce(first, c.count, *target),
                  naive_search(h, first, c.count, *target))
            << first << " " << c.count;
      }
    }
  }
}

TEST(HeaderHasher, SearchUsesTheHeadersOwnBitsAndMatchesProofOfWork) {
  chain::BlockHeader h = sample_header();
  h.bits = 0x207fffff;
  auto found = search_header_nonce(h, 0, 1000);
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found->has_value());
  h.nonce = **found;
  EXPECT_TRUE(*chain::check_proof_of_work(h));
  // Each lower nonce has to fail, which proves that the search returned the first match and not
  // just a match.
  for (uint32_t n = 0; n < **found; ++n) {
    h.nonce = n;
    EXPECT_FALSE(*chain::check_proof_of_work(h));
  }

  h.bits = 0x01003456;  // does not decode
  // An undecodable target is an error, distinct from a successful search that found no nonce.
  EXPECT_FALSE(search_header_nonce(h, 0, 10).ok());
}

}  // namespace
}  // namespace orv::mining
