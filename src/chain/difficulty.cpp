/*
 * Works out the proof-of-work bits a block must carry, checks header hashes against them and sums
 * the work of a chain. Compact bits are decoded to 256-bit targets, and the arithmetic runs in
 * wider integers before a result is encoded again, which keeps at most three leading bytes.
 * next_block_bits picks the rule by network and height: a fixed configured value, the parent's
 * bits, a clamped retarget over a window, or the ASERT formula. BigUint carries big values to
 * callers as 64-bit limbs, lowest first, with no zero limb on top, and its comparison and printing
 * depend on that form.
 */
#include "chain/difficulty.h"

#include <algorithm>
#include <iterator>

#include <boost/multiprecision/cpp_int.hpp>
#include <fmt/format.h>

#include "config/config.h"
#include "records/hashing.h"

namespace orv::chain {

namespace mp = boost::multiprecision;
using mp::cpp_int;
using mp::uint256_t;
using mp::uint512_t;
using i128 = __int128;
using u128 = unsigned __int128;

// The bridge between BigUint's private limbs and the multiprecision types, used for the arithmetic
// here.
struct BigUintAccess {
  static cpp_int to_cpp(const BigUint& v) {
    cpp_int out;
    if (!v.limbs_.empty()) mp::import_bits(out, v.limbs_.begin(), v.limbs_.end(), 64, false);
    return out;
  }
  template <typename Number>
  static BigUint from_number(const Number& n) {
    BigUint out;
    // Zero must stay an empty vector: a single zero limb would compare as greater than an empty
    // one.
    if (n != 0) mp::export_bits(n, std::back_inserter(out.limbs_), 64, false);
    return out;
  }
  static const std::vector<uint64_t>& limbs(const BigUint& v) { return v.limbs_; }
};

BigUint::BigUint(uint64_t value) {
  if (value != 0) limbs_.push_back(value);
}

// Walks from the last byte, the lowest, and closes a limb every eight bytes: nine bytes 01 00 ...
// 00 become the limbs {0, 1}. Leading zero bytes leave zero limbs on top, which are dropped at the
// end, so empty or all-zero input gives zero.
BigUint BigUint::from_be_bytes(std::span<const uint8_t> bytes) {
  BigUint out;
  uint64_t limb = 0;
  unsigned filled = 0;
  for (size_t i = bytes.size(); i-- > 0;) {
    limb |= uint64_t{bytes[i]} << (8 * filled);
    if (++filled == 8) {
      out.limbs_.push_back(limb);
      limb = 0;
      filled = 0;
    }
  }
  if (filled != 0) out.limbs_.push_back(limb);
  while (!out.limbs_.empty() && out.limbs_.back() == 0) out.limbs_.pop_back();
  return out;
}

std::string BigUint::to_hex() const {
  if (limbs_.empty()) return "0";
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(limbs_.size() * 16);
  bool started = false;
  for (size_t i = limbs_.size(); i-- > 0;) {
    for (int shift = 60; shift >= 0; shift -= 4) {
      unsigned digit = (limbs_[i] >> shift) & 0xF;
      // Skips leading zeros only: 0x0a05 prints as "a05". The top limb is never zero, so at least
      // one digit follows.
      if (digit == 0 && !started) continue;
      started = true;
      out.push_back(kDigits[digit]);
    }
  }
  return out;
}

// The shortest big-endian form, without leading zero bytes; zero gives an empty vector, which
// from_be_bytes reads back as zero.
std::vector<uint8_t> BigUint::to_be_bytes() const {
  std::vector<uint8_t> out;
  for (size_t i = limbs_.size(); i-- > 0;) {
    for (int shift = 56; shift >= 0; shift -= 8) {
      uint8_t byte = static_cast<uint8_t>(limbs_[i] >> shift);
      if (byte == 0 && out.empty()) continue;
      out.push_back(byte);
    }
  }
  return out;
}

std::strong_ordering operator<=>(const BigUint& a, const BigUint& b) {
  // More limbs means a greater number only because the top limb is never zero.
  if (a.limbs_.size() != b.limbs_.size()) return a.limbs_.size() <=> b.limbs_.size();
  for (size_t i = a.limbs_.size(); i-- > 0;) {
    if (a.limbs_[i] != b.limbs_[i]) return a.limbs_[i] <=> b.limbs_[i];
  }
  return std::strong_ordering::equal;
}

namespace {

enum class CompactStatus { kOk, kInvalid, kOverflow, kZero };

// The one decoder of compact bits; everything else is built on it.
CompactStatus decode_compact(uint32_t bits, uint256_t& out) {
  const uint32_t mantissa = bits & 0x007FFFFF;
  if (mantissa == 0) return CompactStatus::kInvalid;
  if ((bits & 0x00800000) != 0) return CompactStatus::kInvalid;
  const uint32_t exponent = bits >> 24;
  if (exponent <= 3) {
    // Low exponents drop mantissa bytes: exponent 2 with mantissa 0x123456 gives 0x1234, while
    // exponent 1 with 0x001234 gives 0 and is reported as kZero.
    out = mantissa >> (8 * (3 - exponent));
  } else if (exponent > 32) {
    // Refused by exponent alone, even where a small mantissa would still fit in 256 bits. At
    // exponent 32 the shift is 232, so a 23-bit mantissa stays below 2^255.
    return CompactStatus::kOverflow;
  } else {
    out = uint256_t(mantissa) << (8 * (exponent - 3));
  }
  return out == 0 ? CompactStatus::kZero : CompactStatus::kOk;
}

Error compact_error(CompactStatus status) {
  switch (status) {
    case CompactStatus::kOverflow:
      return Error("target overflow");
    case CompactStatus::kZero:
      return Error("zero target");
    default:
      return Error("invalid compact target");
  }
}

Result<uint256_t> decode_target(uint32_t bits) {
  uint256_t out;
  CompactStatus status = decode_compact(bits, out);
  if (status != CompactStatus::kOk) return compact_error(status);
  return out;
}

// Keeps the top three bytes and cuts off the rest, so the encoded target is never above the one
// given.
uint32_t encode_compact(const cpp_int& target) {
  if (target == 0) return 0;
  uint64_t size = (mp::msb(target) / 8) + 1;
  uint64_t mantissa = size <= 3 ? static_cast<uint64_t>(target << (8 * (3 - size)))
                                : static_cast<uint64_t>(target >> (8 * (size - 3)));
  // Bit 23 would make the decoder refuse the value, so the mantissa gives up a byte and the size
  // grows by one: 0x80 starts as size 1, mantissa 0x800000, and becomes 0x02008000, which decodes
  // to 0x80 again.
  if ((mantissa & 0x00800000) != 0) {
    mantissa >>= 8;
    ++size;
  }
  return static_cast<uint32_t>((size << 24) | (mantissa & 0x007FFFFF));
}

}  // namespace

Result<TargetBytes> compact_to_target_bytes(uint32_t bits) {
  // A chain's blocks share a few bits values, and decoding one costs more than the hash it
  // is held against. Only a decode that succeeded is kept.
  struct Decoded {
    // Without this flag, bits of 0 would match the initial entry and return a zero target instead
    // of the decoder's error.
    bool valid = false;
    uint32_t bits = 0;
    TargetBytes target{};
  };
  thread_local Decoded last;
  if (last.valid && last.bits == bits) return last.target;
  ORV_ASSIGN_OR_RETURN(uint256_t target, decode_target(bits));
  TargetBytes out{};
  // Fills from the lowest byte at index 31 upwards, leaving the target big-endian as
  // hash_meets_target expects.
  for (int i = 31; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(target & 0xFF);
    target >>= 8;
  }
  last = Decoded{true, bits, out};
  return out;
}

Result<BigUint> compact_to_target(uint32_t bits) {
  ORV_ASSIGN_OR_RETURN(uint256_t target, decode_target(bits));
  return BigUintAccess::from_number(target);
}

uint32_t target_to_compact(const BigUint& target) {
  return encode_compact(BigUintAccess::to_cpp(target));
}

bool hash_meets_target(const Hash32& digest, const TargetBytes& target) {
  for (size_t i = 0; i < 32; ++i) {
    // The digest is read as a little-endian number, so its last byte is compared with the target's
    // first. The first difference decides, and an equal hash meets the target.
    uint8_t h = digest[31 - i];
    if (h != target[i]) return h < target[i];
  }
  return true;
}

namespace {

// floor(2^256 / (target + 1)) without leaving 256 bits: (2^256 - 1 - t) / (t + 1) + 1.
// Decoded targets stay below 2^255, so t + 1 never wraps.
uint256_t block_work(const uint256_t& target) { return (~target) / (target + 1) + 1; }

// Genesis never counts: a `first` of 0 is raised to 1. Bits that do not decode fail the whole sum.
Result<uint512_t> sum_chain_work(std::span<const Block> blocks, size_t first = 1) {
  uint512_t total = 0;
  // Neighbouring blocks mostly share their bits; skip the division for repeats.
  uint32_t cached_bits = 0;
  uint256_t cached_work = 0;
  // Tells an empty cache from cached bits of 0, which must reach the decoder and fail there.
  bool cached = false;
  for (size_t i = std::max<size_t>(first, 1); i < blocks.size(); ++i) {
    const uint32_t bits = blocks[i].header.bits;
    if (!cached || bits != cached_bits) {
      ORV_ASSIGN_OR_RETURN(uint256_t target, decode_target(bits));
      cached_work = block_work(target);
      cached_bits = bits;
      cached = true;
    }
    total += cached_work;
  }
  return total;
}

Status check_block_count(std::span<const Block> blocks, size_t count) {
  if (count == 0 || count > blocks.size()) {
    return Error(fmt::format("block count {} is outside the chain of {} blocks", count,
                             blocks.size()));
  }
  return {};
}

Result<uint32_t> asert_bits(std::span<const Block> blocks, size_t count, uint32_t height) {
  if (count != height) {
    return Error("ASERT requires the complete branch prefix through its parent");
  }
  ORV_ASSIGN_OR_RETURN(uint32_t mtp, median_time_past(blocks, count));
  ORV_ASSIGN_OR_RETURN(uint32_t anchor_time, median_time_past(blocks, kAsertActivationHeight));
  // The index is in range because the median call just above has already refused a chain shorter
  // than the activation height.
  ORV_ASSIGN_OR_RETURN(uint256_t anchor_target,
                       decode_target(blocks[kAsertActivationHeight - 1].header.bits));
  ORV_ASSIGN_OR_RETURN(uint256_t limit, decode_target(kAsertPowLimitBits));
  if (anchor_target > limit) {
    return Error("ASERT anchor target exceeds mainnet proof-of-work limit");
  }

  constexpr i128 kSpacing = 60;
  constexpr i128 kHalfLife = 3600;
  // Seconds the chain lags behind one block a minute since the anchor; negative when it runs
  // ahead. The target doubles for every 3600 seconds of lag.
  const i128 d = i128{mtp} - i128{anchor_time} - kSpacing * (i128{height} - kAsertActivationHeight);
  const i128 exponent = (d * 65536) / kHalfLife;  // truncates toward zero
  // Splits the 16.16 fixed-point exponent so that the fraction is never negative: a lag of -1800
  // gives -32768, that is shifts -1 and frac 32768, or 2^-1 times 2^0.5.
  const i128 shifts = exponent >> 16;              // rounds toward minus infinity
  const auto frac = static_cast<u128>(exponent & 0xFFFF);
  // Beyond these bounds the outcome is already settled by the limits at the end, and returning
  // early keeps the shift counts small.
  if (shifts > 255) return encode_compact(cpp_int(limit));
  if (shifts < -255) return encode_compact(cpp_int(1));

  // 65536 * 2^(frac / 65536), a cubic approximation; the sum needs up to 65 bits.
  const u128 poly = 195766423245049u * frac + 971821376u * frac * frac +
                    5127u * frac * frac * frac + (u128{1} << 47);
  // The 2^47 in the sum makes this shift round to nearest; a frac of 0 gives exactly 65536, a
  // factor of one.
  const uint64_t factor = 65536 + static_cast<uint64_t>(poly >> 48);

  cpp_int next = cpp_int(anchor_target) * factor;
  if (shifts >= 0) {
    next <<= static_cast<unsigned>(shifts);
  } else {
    next >>= static_cast<unsigned>(-shifts);
  }
  // Removes the factor's 65536 scale last, so that a left shift still carries the low bits of the
  // product.
  next >>= 16;
  // A zero target would encode to bits the decoder refuses, so 1 is the floor.
  if (next == 0) next = 1;
  if (next > limit) next = cpp_int(limit);
  return encode_compact(next);
}

}  // namespace

Result<BigUint> compute_chain_work(std::span<const Block> blocks) {
  ORV_ASSIGN_OR_RETURN(uint512_t total, sum_chain_work(blocks));
  return BigUintAccess::from_number(total);
}

// Gives a chain's total when `base` is the work of the blocks below `first`, without summing those
// again.
Result<BigUint> add_chain_work(const BigUint& base, std::span<const Block> blocks, size_t first) {
  ORV_ASSIGN_OR_RETURN(uint512_t added, sum_chain_work(blocks, first));
  return BigUintAccess::from_number(BigUintAccess::to_cpp(base) + cpp_int(added));
}

Result<std::string> compute_chain_work_hex(std::span<const Block> blocks) {
  ORV_ASSIGN_OR_RETURN(BigUint total, compute_chain_work(blocks));
  return total.to_hex();
}

// Median of the last 11 of the first `n` blocks, or of all of them when there are fewer: n = 20
// reads heights 9 to 19. Only the filled part is sorted, and an even number takes the upper
// middle, index 2 of 4.
Result<uint32_t> median_time_past(std::span<const Block> blocks, size_t n) {
  if (n == 0 || n > blocks.size()) return Error("missing ASERT median-time history");
  std::array<uint32_t, 11> times{};
  const size_t first = n > times.size() ? n - times.size() : 0;
  size_t used = 0;
  for (size_t i = first; i < n; ++i) times[used++] = blocks[i].header.time;
  std::sort(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(used));
  return times[used / 2];
}

// Bits that do not decode are an error; a hash above its target is a plain false.
Result<bool> check_proof_of_work(const BlockHeader& header) {
  ORV_ASSIGN_OR_RETURN(TargetBytes target, compact_to_target_bytes(header.bits));
  return hash_meets_target(block_header_hash(header), target);
}

Result<uint32_t> next_block_bits(const config::Config& config, std::span<const Block> blocks,
                                 size_t count, uint32_t height) {
  const std::string& network = config.network.name;
  // Tested before the older rules, whose mainnet conditions also hold at great heights.
  if (network == "mainnet" && height >= kAsertActivationHeight) {
    return asert_bits(blocks, count, height);
  }
  if (height == 0 || count == 0) return config::parse_config_integer(config.consensus.genesis_bits);
  if (height == 1) return config::parse_config_integer(config.consensus.pow_bits);
  ORV_TRY(check_block_count(blocks, count));

  const bool daa_v2 = (network == "mainnet" && height >= kDaaV2MainnetHeight) ||
                      (network == "testnet" && height >= kDaaV2TestnetHeight);
  if (daa_v2) {
    if (count >= 3) {
      // The window is cut to the intervals that exist, so the expected time matches the blocks
      // measured: 3 blocks give a window of 2, and 21 or more give 20.
      return retarget_bits(config, blocks, count,
                           static_cast<uint32_t>(std::min<size_t>(count - 1, 20)), 4);
    }
    // The value goes unused here, but a pow_bits that cannot be parsed still fails the call.
    ORV_TRY(config::parse_config_integer(config.consensus.pow_bits));
    return blocks[count - 1].header.bits;
  }

  ORV_TRY(config::parse_config_integer(config.consensus.pow_bits));
  const uint32_t interval = config.consensus.difficulty_adjustment_interval;
  // An interval of 10 retargets at heights 11, 21 and so on, and needs 11 blocks to span 10
  // intervals. Testing for under 2 first also keeps a zero interval away from the remainder.
  if (interval < 2 || (height - 1) % interval != 0 || count <= interval) {
    return blocks[count - 1].header.bits;
  }
  return retarget_bits(config, blocks, count, interval,
                       std::max<uint32_t>(config.consensus.difficulty_max_adjustment_factor, 2));
}

// Scales the parent's target by the time the window took over the time expected, with that time
// held between expected / factor and expected * factor. For a window of 20, 60-second spacing and
// factor 4, 1200 seconds are expected and the span is kept within 300 to 4800.
Result<uint32_t> retarget_bits(const config::Config& config, std::span<const Block> blocks,
                               size_t count, uint32_t window, uint32_t factor) {
  ORV_TRY(check_block_count(blocks, count));
  // A zero factor would divide by zero below; the rules only ever pass 2 or more.
  if (factor == 0) return Error("retarget clamp factor must be at least 1");
  const uint32_t last_bits = blocks[count - 1].header.bits;
  ORV_ASSIGN_OR_RETURN(uint32_t pow_bits, config::parse_config_integer(config.consensus.pow_bits));

  const size_t last = count - 1;
  const size_t first = last > window ? last - window : 0;
  const uint64_t expected = uint64_t{window} * config.consensus.target_spacing_secs;
  const uint64_t min_span = std::max<uint64_t>(expected / factor, 1);
  uint64_t max_span = UINT64_MAX;
  // A product past 64 bits would wrap and could leave the maximum below the minimum, so the
  // maximum stays at UINT64_MAX instead.
  if (expected <= UINT64_MAX / factor) max_span = expected * factor;
  max_span = std::max<uint64_t>(max_span, 1);

  const uint32_t first_time = blocks[first].header.time;
  const uint32_t last_time = blocks[last].header.time;
  // Header times may run backwards; the unsigned difference would wrap to a huge span, so it
  // counts as 0 and is raised to the minimum.
  const uint64_t actual = last_time >= first_time ? last_time - first_time : 0;
  const uint64_t span = std::clamp(actual, min_span, max_span);

  ORV_ASSIGN_OR_RETURN(uint256_t old_target, decode_target(last_bits));
  ORV_ASSIGN_OR_RETURN(uint256_t limit, decode_target(pow_bits));
  // Multiplying first keeps the precision, and 512 bits hold a 255-bit target times a 64-bit span.
  // With nothing expected, the span is clamped to 1 and divided by 1, leaving the target
  // unchanged.
  uint512_t next = uint512_t(old_target) * span / std::max<uint64_t>(expected, 1);
  if (next == 0) next = 1;
  if (next > limit) next = limit;
  return encode_compact(cpp_int(next));
}

}  // namespace orv::chain
