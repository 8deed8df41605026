// Compact targets, chain work, median time and the proof-of-work test. Expected values were
// computed with python3 integers and hashlib.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain/difficulty.h"
#include "util/text.h"

namespace orv::chain {
namespace {

// Takes hex of odd length too: a zero digit goes in front, so "123456789" is decoded as
// "0123456789" and keeps its value. A bad string fails the expectation but does not stop the
// helper, which then still reads the result, so pass only valid hex.
BigUint big_from_hex(const std::string& hex) {
  std::string even = hex.size() % 2 ? "0" + hex : hex;
  auto bytes = hex_decode(even);
  EXPECT_TRUE(bytes.ok());
  return BigUint::from_be_bytes(*bytes);
}

// Prints leading zero bytes as well, so expected strings must have all 64 digits, most significant
// byte first.
std::string target_hex(const TargetBytes& t) { return hex_encode(t.data(), t.size()); }

// Only the bits are set. Index 0 plays the genesis block, so its entry must not add to an expected
// work sum.
std::vector<Block> blocks_with_bits(const std::vector<uint32_t>& bits) {
  std::vector<Block> blocks(bits.size());
  for (size_t i = 0; i < bits.size(); ++i) blocks[i].header.bits = bits[i];
  return blocks;
}

std::vector<Block> blocks_with_times(const std::vector<uint32_t>& times) {
  std::vector<Block> blocks(times.size());
  for (size_t i = 0; i < times.size(); ++i) blocks[i].header.time = times[i];
  return blocks;
}

// The byte form and the big-integer form are decoded from the same bits and must give the same
// number.
TEST(CompactTarget, DecodesValidBits) {
  struct Case {
    uint32_t bits;
    const char* target;
  };
  // The top byte is a length in bytes and the low three bytes are the leading digits. Length 4
  // with 0x123456 appends one zero byte, giving 0x12345600; length 1 keeps only the top digit
  // byte, giving 0x12.
  const Case cases[] = {
      {0x1D07FFFF, "00000007ffff0000000000000000000000000000000000000000000000000000"},
      {0x1D00FFFF, "00000000ffff0000000000000000000000000000000000000000000000000000"},
      {0x20010000, "0100000000000000000000000000000000000000000000000000000000000000"},
      {0x207FFFFF, "7fffff0000000000000000000000000000000000000000000000000000000000"},
      {0x01123456, "0000000000000000000000000000000000000000000000000000000000000012"},
      {0x02008000, "0000000000000000000000000000000000000000000000000000000000000080"},
      {0x03123456, "0000000000000000000000000000000000000000000000000000000000123456"},
      {0x04123456, "0000000000000000000000000000000000000000000000000000000012345600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    auto bytes = compact_to_target_bytes(c.bits);
    ASSERT_TRUE(bytes.ok()) << bytes.error().full_text();
    EXPECT_EQ(target_hex(*bytes), c.target);
    auto big = compact_to_target(c.bits);
    ASSERT_TRUE(big.ok());
    EXPECT_EQ(*big, big_from_hex(c.target));
  }
}

// Both decoders must fail with the same text. Some inputs break two rules at once, so the table
// also fixes which check answers first.
TEST(CompactTarget, RefusesBitsThatDoNotDecodeInOrder) {
  struct Case {
    uint32_t bits;
    const char* error;
  };
  // A nonzero mantissa can still give a zero target: length 1 shifts 0x003456 right by 16 bits,
  // leaving nothing. Length 0x21 with 0x010000 means 2^256, one more than 32 bytes can hold.
  const Case cases[] = {
      {0x00123456, "zero target"},
      {0x01003456, "zero target"},
      {0x02000080, "zero target"},
      {0x03000000, "invalid compact target"},
      {0x00800000, "invalid compact target"},  // mantissa checked before the sign bit
      {0x04923456, "invalid compact target"},
      {0x21923456, "invalid compact target"},  // sign bit checked before the exponent
      {0x21010000, "target overflow"},
      {0xFF123456, "target overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    auto bytes = compact_to_target_bytes(c.bits);
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(bytes.error().full_text(), c.error);
    auto big = compact_to_target(c.bits);
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().full_text(), c.error);
  }
}

TEST(CompactTarget, EncodesRoundingDownAndAdjustingTheSignBit) {
  struct Case {
    const char* target;
    uint32_t bits;
  };
  // The mantissa's top bit is a sign, so a leading byte of 0x80 or more moves the digits down one
  // byte and raises the length by one: 0x80 becomes length 2 with 0x008000. Digits past the
  // mantissa are dropped, so 0x123456789 keeps only 0x012345.
  const Case cases[] = {
      {"0", 0},
      {"1", 0x01010000},
      {"80", 0x02008000},
      {"ff", 0x0200FF00},
      {"800000", 0x04008000},
      {"12345600", 0x04123456},
      {"123456789", 0x05012345},
      {"7ffff0000000000000000000000000000000000000000000000000000", 0x1D07FFFF},
      {"7fffff0000000000000000000000000000000000000000000000000000", 0x1D7FFFFF},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", 0x2100FFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(target_to_compact(big_from_hex(c.target)), c.bits);
  }
}

// Holds only for bits already in the form the encoder writes. 0x01123456 decodes to 0x12 and would
// come back as 0x01120000.
TEST(CompactTarget, CanonicalBitsRoundTrip) {
  for (uint32_t bits : {0x1D07FFFFu, 0x1D00FFFFu, 0x01010000u, 0x02008000u, 0x207FFFFFu,
                        0x1B0404CBu, 0x20010000u}) {
    auto target = compact_to_target(bits);
    ASSERT_TRUE(target.ok());
    EXPECT_EQ(target_to_compact(*target), bits);
  }
}

TEST(BigUint, HexBytesAndOrdering) {
  EXPECT_EQ(BigUint().to_hex(), "0");
  EXPECT_TRUE(BigUint().to_be_bytes().empty());
  // Ten significant bytes after three zeros: the value needs more than 64 bits, and the padding
  // must not survive in the hex or byte output.
  const uint8_t padded[] = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xAB};
  BigUint v = BigUint::from_be_bytes(padded);
  EXPECT_EQ(v.to_hex(), "10000000000000000ab");
  EXPECT_EQ(v.to_be_bytes(), std::vector<uint8_t>(padded + 3, padded + 13));
  EXPECT_EQ(BigUint(0), BigUint());
  EXPECT_LT(BigUint(0xFFFFFFFFFFFFFFFFull), v);
  EXPECT_LT(BigUint(5), BigUint(6));
  // These are 2^64 and 2^64 - 1: the longer number must win although its lower digits are all
  // zero.
  EXPECT_GT(big_from_hex("10000000000000000"), big_from_hex("ffffffffffffffff"));
}

TEST(ChainWork, SumsEveryBlockAfterGenesis) {
  struct Case {
    std::vector<uint32_t> bits;
    const char* work_hex;
  };
  // A block's work is 2^256 / (target + 1), rounded down: 0x100010001 for 0x1D00FFFF and
  // 0x20000400 for 0x1D07FFFF. In the last row three of the first and one of the second add up to
  // 0x320030403.
  const Case cases[] = {
      {{}, "0"},
      {{0x1D00FFFF}, "0"},
      {{0xFFFFFFFF}, "0"},  // genesis bits are never decoded
      {{0x1D00FFFF, 0x1D00FFFF}, "100010001"},
      {{0x1D00FFFF, 0x1D07FFFF}, "20000400"},
      {{0xFFFFFFFF, 0x1D00FFFF, 0x1D07FFFF, 0x207FFFFF, 0x01010000},
       "8000000000000000000000000000000000000000000000000000000120010403"},
      // Repeated bits, then a change: the work of each block still counts once.
      {{0, 0x1D00FFFF, 0x1D00FFFF, 0x1D07FFFF, 0x1D00FFFF}, "320030403"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.work_hex);
    auto blocks = blocks_with_bits(c.bits);
    auto hex = compute_chain_work_hex(blocks);
    ASSERT_TRUE(hex.ok()) << hex.error().full_text();
    EXPECT_EQ(*hex, c.work_hex);
    auto work = compute_chain_work(blocks);
    ASSERT_TRUE(work.ok());
    EXPECT_EQ(*work, big_from_hex(c.work_hex));
  }
  EXPECT_EQ(compute_chain_work(blocks_with_bits({0, 0x1D00FFFF}))->to_hex(), "100010001");
}

TEST(ChainWork, BitsThatDoNotDecodeStopTheSum) {
  // Blocks 2 and 3 are both bad in different ways; the error must be that of the earlier one.
  auto blocks = blocks_with_bits({0x1D00FFFF, 0x1D00FFFF, 0x21010000, 0x04923456});
  auto work = compute_chain_work_hex(blocks);
  ASSERT_FALSE(work.ok());
  EXPECT_EQ(work.error().full_text(), "target overflow");
}

TEST(MedianTimePast, WindowOfUpToElevenBlocks) {
  const auto blocks = blocks_with_times({500, 100, 900, 300, 700, 200, 800, 400, 600, 1000,
                                         1100, 50});
  struct Case {
    size_t n;
    uint32_t median;
  };
  // Here n is the length of the prefix, not an index. The sorted window is read at position size /
  // 2, so for two blocks {100, 500} gives 500.
  const Case cases[] = {
      {1, 500},   // genesis alone
      {2, 500},   // upper of the two middle values
      {3, 500},
      {4, 500},   // {100,300,500,900}: upper middle
      {11, 600},  // indices 0..10
      {12, 600},  // indices 1..11: index 0 no longer counts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    auto median = median_time_past(blocks, c.n);
    ASSERT_TRUE(median.ok());
    EXPECT_EQ(*median, c.median);
  }
  // An empty prefix has no median, and 13 is one more than the 12 blocks in the list.
  for (size_t n : {size_t{0}, size_t{13}}) {
    auto median = median_time_past(blocks, n);
    ASSERT_FALSE(median.ok());
    EXPECT_EQ(median.error().full_text(), "missing ASERT median-time history");
  }
}

TEST(ProofOfWork, ComparesTheReversedDigestWithTheTarget) {
  TargetBytes target{};
  target[0] = 0x00;
  target[1] = 0x12;
  target[2] = 0x34;
  Hash32 digest{};
  // The target is stored most significant byte first and the digest least significant first, so
  // byte i of one matches byte 31 - i of the other.
  for (size_t i = 0; i < 32; ++i) digest[i] = target[31 - i];
  EXPECT_TRUE(hash_meets_target(digest, target));  // equality passes
  Hash32 above = digest;
  above[0] = 1;  // least significant byte of the number
  EXPECT_FALSE(hash_meets_target(above, target));
  Hash32 below = digest;
  // Digest byte 29 lines up with target byte 2, which is 0x34. Being lower there decides the
  // comparison, whatever the 0xFF in the least significant byte says.
  below[29] = 0x33;
  below[0] = 0xFF;
  EXPECT_TRUE(hash_meets_target(below, target));
}

TEST(ProofOfWork, ChecksHeadersAgainstTheirOwnBits) {
  BlockHeader header;
  header.version = 1;
  // Every byte of the two hashes differs, so swapping or reversing the fields would change the
  // digest. The pass or fail results below depend on these exact header values.
  for (uint8_t i = 0; i < 32; ++i) {
    header.prev_block_hash[i] = i;
    header.merkle_root[i] = static_cast<uint8_t>(32 + i);
  }
  header.time = 1700000000;
  struct Case {
    uint32_t bits;
    uint32_t nonce;
    bool passes;
  };
  // Nonce 11: the digest's first byte is high but its last (most significant) byte is low;
  // nonce 3 the other way round.
  const Case cases[] = {
      {0x207FFFFF, 0, true},
      {0x207FFFFF, 11, true},
      {0x207FFFFF, 3, false},
      {0x1D00FFFF, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nonce);
    // The bits are part of the hashed header as well as the source of the target, so changing them
    // changes the digest too.
    header.bits = c.bits;
    header.nonce = c.nonce;
    auto ok = check_proof_of_work(header);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, c.passes);
  }
  // Bits that do not decode must come back as an error, distinct from a valid check whose answer
  // is false.
  header.bits = 0x04923456;
  auto bad = check_proof_of_work(header);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().full_text(), "invalid compact target");
}

}  // namespace
}  // namespace orv::chain
