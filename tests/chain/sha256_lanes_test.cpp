// The known digests are the published SHA-256 examples (FIPS 180-2) and the double hashes of
// the first three, computed with python3 hashlib.

#include "records/sha256_lanes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "util/text.h"

namespace orv::chain {
namespace {

struct Kernel {
  const char* name;
  // Empty for sha256_each's own choice.
  std::optional<Sha256Kernel> kernel;
};

// Every way this CPU can take; the others are left out, and said so.
std::vector<Kernel> kernels() {
  const Kernel all[] = {{"as chosen", std::nullopt},
                        {"one by one", Sha256Kernel::kOneByOne},
                        {"SHA extensions", Sha256Kernel::kShaUnits},
                        {"wide vectors", Sha256Kernel::kWide},
                        {"wide vectors alone", Sha256Kernel::kWideAlone}};
  std::vector<Kernel> usable;
  for (const Kernel& k : all) {
    if (!k.kernel || sha256_kernel_supported(*k.kernel)) {
      usable.push_back(k);
    } else {
      std::fprintf(stderr, "this CPU lacks %s; that way is not tested here\n", k.name);
    }
  }
  return usable;
}

const std::vector<Kernel> kKernels = kernels();

std::string hex(const Hash32& h) { return hex_encode(h.data(), h.size()); }

// Bytes that differ from message to message and from position to position.
Bytes pattern(size_t size, uint8_t seed) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(seed * 31 + i * 7 + (i >> 8));
  return b;
}

std::vector<Hash32> run(const Kernel& k, const std::vector<Bytes>& messages, Sha256Rounds rounds,
                        const Sha256Midstate* from = nullptr) {
  std::vector<ByteSpan> spans(messages.begin(), messages.end());
  std::vector<Hash32> out(messages.size());
  if (k.kernel) {
    sha256_each_on(*k.kernel, spans, out, rounds, from);
  } else {
    sha256_each(spans, out, rounds, from);
  }
  return out;
}

TEST(Sha256Lanes, PublishedDigestsInOneBatch) {
  const std::string million(1000000, 'a');
  const std::vector<std::string> texts = {
      "abc", "", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", million};
  const std::string once[] = {
      "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
      "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
      "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"};
  const std::string twice[] = {
      "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358",
      "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456",
      "0cffe17f68954dac3a84fb1458bd5ec99209449749b2b308b7cb55812f9563af"};
  std::vector<Bytes> messages;
  for (const std::string& t : texts) messages.emplace_back(t.begin(), t.end());
  for (const Kernel& k : kKernels) {
    const std::vector<Hash32> single = run(k, messages, Sha256Rounds::kOnce);
    const std::vector<Hash32> double_ = run(k, messages, Sha256Rounds::kTwice);
    for (size_t i = 0; i < texts.size(); ++i) {
      EXPECT_EQ(hex(single[i]), once[i]) << k.name << " message " << i;
      if (i < 3) {
        EXPECT_EQ(hex(double_[i]), twice[i]) << k.name << " message " << i;
      }
    }
  }
}

// Every padding case (a length just below, at and beyond the 55/56 and 64 byte edges, over
// several blocks) in batches of every size around the lane count, in an order that puts
// long and short messages side by side, against the library's hash of each message alone.
TEST(Sha256Lanes, MixedLengthsAnswerAsEachMessageAlone) {
  std::vector<Bytes> all;
  for (size_t size = 0; size <= 200; ++size) all.push_back(pattern(size, static_cast<uint8_t>(size)));
  all.push_back(pattern(1000, 1));
  all.push_back(pattern(4096, 2));
  for (size_t i = 0; i < all.size(); i += 3) std::swap(all[i], all[all.size() - 1 - i]);
  for (const Kernel& k : kKernels) {
    for (size_t count : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5},
                         size_t{7}, size_t{8}, size_t{9}, size_t{15}, size_t{16}, size_t{17},
                         size_t{20}, size_t{33}, all.size()}) {
      const std::vector<Bytes> batch(all.begin(), all.begin() + static_cast<long>(count));
      const std::vector<Hash32> single = run(k, batch, Sha256Rounds::kOnce);
      const std::vector<Hash32> double_ = run(k, batch, Sha256Rounds::kTwice);
      for (size_t i = 0; i < count; ++i) {
        ASSERT_EQ(single[i], sha256_once(batch[i])) << k.name << " " << count << "/" << i;
        ASSERT_EQ(double_[i], double_sha256(batch[i])) << k.name << " " << count << "/" << i;
      }
    }
  }
}

// A batch continuing a block they all start with hashes as the whole messages would: the
// length in the padding counts the block.
TEST(Sha256Lanes, MessagesAfterACommonBlockHashAsTheWholeMessages) {
  const Bytes head = pattern(64, 9);
  const Sha256Midstate from = sha256_midstate(std::span<const uint8_t, 64>(head.data(), 64));
  EXPECT_EQ(from.bytes, 64u);
  std::vector<Bytes> tails;
  std::vector<Bytes> whole;
  for (size_t size : {0, 1, 32, 55, 56, 63, 64, 77, 119, 120, 141, 300}) {
    tails.push_back(pattern(size, static_cast<uint8_t>(size + 3)));
    whole.push_back(head);
    whole.back().insert(whole.back().end(), tails.back().begin(), tails.back().end());
  }
  for (const Kernel& k : kKernels) {
    const std::vector<Hash32> single = run(k, tails, Sha256Rounds::kOnce, &from);
    const std::vector<Hash32> double_ = run(k, tails, Sha256Rounds::kTwice, &from);
    for (size_t i = 0; i < tails.size(); ++i) {
      EXPECT_EQ(single[i], sha256_once(whole[i])) << k.name << " tail " << tails[i].size();
      EXPECT_EQ(double_[i], double_sha256(whole[i])) << k.name << " tail " << tails[i].size();
    }
  }
}

}  // namespace
}  // namespace orv::chain
