#include "records/sha256_lanes.h"

#include <openssl/sha.h>

#include <cstring>
#include <vector>

#include "records/sha256_core.h"

namespace orv::chain {
namespace {

using sha256::Words;

// One message on its way through the compressions: its whole blocks are read where they
// are, its last bytes with the padding and the length from a copy.
struct Message {
  const uint8_t* data = nullptr;
  size_t whole_blocks = 0;
  size_t blocks = 0;
  size_t next = 0;
  size_t index = 0;
  bool second = false;
  alignas(16) uint8_t tail[128];

  void start(ByteSpan bytes, uint64_t before, size_t at) {
    data = bytes.data();
    whole_blocks = bytes.size() / 64;
    const size_t rest = bytes.size() % 64;
    const size_t tail_blocks = rest + 9 <= 64 ? 1 : 2;
    // Cleared whole, a size the compiler writes out in place, unlike the bytes needed.
    std::memset(tail, 0, sizeof tail);
    if (rest != 0) std::memcpy(tail, data + whole_blocks * 64, rest);
    tail[rest] = 0x80;
    const uint64_t bits = __builtin_bswap64((before + bytes.size()) * 8);
    std::memcpy(tail + tail_blocks * 64 - 8, &bits, sizeof bits);
    blocks = whole_blocks + tail_blocks;
    next = 0;
    index = at;
    second = false;
  }

  // The second hash's only block: the first digest, the padding and 256 bits.
  void start_second(const Words& first) {
    data = nullptr;
    whole_blocks = 0;
    blocks = 1;
    next = 0;
    second = true;
    sha256::store_digest(first, tail);
    std::memset(tail + 32, 0, 32);
    tail[32] = 0x80;
    tail[62] = 0x01;  // 256 = 0x0100
  }

  const uint8_t* block() const {
    return next < whole_blocks ? data + 64 * next : tail + 64 * (next - whole_blocks);
  }
};

// The messages of one call and what is left of them, shared by the ways of running lanes.
struct Feed {
  std::span<const ByteSpan> messages;
  std::span<Hash32> out;
  Sha256Rounds rounds;
  Words start_state;
  uint64_t before;
  size_t taken = 0;

  Feed(std::span<const ByteSpan> m, std::span<Hash32> o, Sha256Rounds r, const Sha256Midstate* from)
      : messages(m), out(o), rounds(r),
        start_state(from != nullptr ? from->state : sha256::kInitialState),
        before(from != nullptr ? from->bytes : 0) {}

  bool take(Message& lane, Words& state) {
    if (taken == messages.size()) return false;
    lane.start(messages[taken], before, taken);
    state = start_state;
    ++taken;
    return true;
  }

  // After a compression of the lane's current block: whether the lane still holds a message
  // (its next block, the second hash, or a message just taken), else it is free.
  bool advance(Message& lane, Words& state) {
    if (++lane.next < lane.blocks) return true;
    return after_last_block(lane, state);
  }

  // The same once the lane's current message has no block left.
  bool after_last_block(Message& lane, Words& state) {
    if (rounds == Sha256Rounds::kTwice && !lane.second) {
      lane.start_second(state);
      state = sha256::kInitialState;
      return true;
    }
    sha256::store_digest(state, out[lane.index].data());
    return take(lane, state);
  }
};

// Hashes the lane's message and every message left in the feed, one block at a time.
void run_one_by_one(Feed& feed, Message& lane, Words& state) {
  do {
    uint32_t words[16];
    for (size_t w = 0; w < 16; ++w) words[w] = sha256::load_be32(lane.block() + 4 * w);
    sha256::compress_portable(state, words);
  } while (feed.advance(lane, state));
}

void one_by_one_from(std::span<const ByteSpan> messages, std::span<Hash32> out,
                     Sha256Rounds rounds, const Sha256Midstate& from) {
  Feed feed(messages, out, rounds, &from);
  Message lane;
  Words state;
  if (feed.take(lane, state)) run_one_by_one(feed, lane, state);
}

#ifdef ORV_HAVE_X86

// Whether the CPU and the system keep the 256-bit registers (AVX), so that vzeroupper runs.
bool has_avx() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool avx = (c & bit_AVX) != 0;
  const bool osxsave = (c & bit_OSXSAVE) != 0;
  if (!avx || !osxsave) return false;
  unsigned low = 0, high = 0;
  __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (low & 0x6) == 0x6;  // the system saves the SSE and the AVX state
}

// Runs `active` lanes already holding messages, taking more from the feed, until every
// message is hashed.
__attribute__((target("sha,sse4.1"))) void run_sha_ni_lanes(Feed& feed, Message* lanes,
                                                            Words* states, size_t active) {
  // The SHA extensions exist in the old SSE encoding only. Code that ran before on this
  // thread (the C library's string functions use 512-bit registers on CPUs that have them)
  // can leave the registers' upper halves in use, and then every such instruction waits on
  // them: a read command at 20,000 blocks took 0.1 s more processor time hashing this way
  // than the library's one message at a time, and 0.1 s less once they are cleared here.
  static const bool clear_upper = has_avx();
  if (clear_upper) __asm__ volatile("vzeroupper" ::: "memory");
  constexpr size_t kLanes = 4;
  const __m128i big_endian = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  while (active < kLanes && feed.take(lanes[active], states[active])) ++active;
  while (active > 0) {
    __m128i msg[kLanes][4];
    for (size_t l = 0; l < active; ++l) {
      const uint8_t* block = lanes[l].block();
      for (int q = 0; q < 4; ++q) {
        const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * q));
        msg[l][q] = _mm_shuffle_epi8(raw, big_endian);
      }
    }
    switch (active) {
      case 4: sha256::compress_sha_ni<4>(states, msg); break;
      case 3: sha256::compress_sha_ni<3>(states, msg); break;
      case 2: sha256::compress_sha_ni<2>(states, msg); break;
      default: sha256::compress_sha_ni<1>(states, msg); break;
    }
    // A lane whose message is done takes the next one; once none is left, the last lane
    // moves into its place so that the lanes in use stay the first ones.
    for (size_t l = 0; l < active;) {
      if (feed.advance(lanes[l], states[l])) {
        ++l;
        continue;
      }
      --active;
      if (l != active) {
        lanes[l] = lanes[active];
        states[l] = states[active];
      }
    }
  }
}

void each_on_lanes(std::span<const ByteSpan> messages, std::span<Hash32> out, Sha256Rounds rounds,
                   const Sha256Midstate* from) {
  Feed feed(messages, out, rounds, from);
  Message lanes[4];
  Words states[4];
  run_sha_ni_lanes(feed, lanes, states, 0);
}

// Whether the CPU has the 512-bit instructions the wide lanes use and the system saves the
// 512-bit registers.
bool wide_lanes_supported() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!has_avx()) return false;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const bool avx512f = (b & (1u << 16)) != 0;
  const bool avx512bw = (b & (1u << 30)) != 0;
  if (!avx512f || !avx512bw) return false;
  unsigned low = 0, high = 0;
  __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (low & 0xE6) == 0xE6;  // SSE, AVX, the mask registers and both halves of the rest
}

// What this processor offers, asked once.
struct LaneSupport {
  bool sha_units = sha256::detect_sha_extensions();
  bool wide = wide_lanes_supported();
};
const LaneSupport& lane_support() {
  static const LaneSupport support;
  return support;
}

#define ORV_WIDE __attribute__((target("avx512f,avx512bw")))
// GCC's own 512-bit intrinsics start some results from an undefined vector, which its flow
// analysis then takes for a read of an unset value.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Sixteen compressions at once, one message word of every lane to a vector. On the processor
// measured, the messages a block's checks hash (33 to 225 bytes) took about 29 ns a block this
// way against 38 ns on the SHA extensions' four lanes.
template <int R1, int R2, int R3>
ORV_WIDE inline __m512i rotations_xored(__m512i x) {
  return _mm512_ternarylogic_epi32(_mm512_ror_epi32(x, R1), _mm512_ror_epi32(x, R2),
                                   _mm512_ror_epi32(x, R3), 0x96);
}
template <int R1, int R2, int S>
ORV_WIDE inline __m512i rotations_and_shift_xored(__m512i x) {
  return _mm512_ternarylogic_epi32(_mm512_ror_epi32(x, R1), _mm512_ror_epi32(x, R2),
                                   _mm512_srli_epi32(x, S), 0x96);
}
ORV_WIDE inline __m512i big_sigma0(__m512i a) { return rotations_xored<2, 13, 22>(a); }
ORV_WIDE inline __m512i big_sigma1(__m512i e) { return rotations_xored<6, 11, 25>(e); }
ORV_WIDE inline __m512i small_sigma0(__m512i w) { return rotations_and_shift_xored<7, 18, 3>(w); }
ORV_WIDE inline __m512i small_sigma1(__m512i w) { return rotations_and_shift_xored<17, 19, 10>(w); }

// `state` holds word i of lane l at state[16 * i + l]; `w` holds message word i of every lane.
ORV_WIDE void compress_wide(uint32_t* state, __m512i (&w)[16]) {
  __m512i v[8];
  for (int i = 0; i < 8; ++i) v[i] = _mm512_load_si512(state + 16 * i);
  __m512i a = v[0], b = v[1], c = v[2], d = v[3], e = v[4], f = v[5], g = v[6], h = v[7];
#pragma GCC unroll 64
  for (int i = 0; i < 64; ++i) {
    if (i >= 16) {
      w[i & 15] = _mm512_add_epi32(
          _mm512_add_epi32(w[i & 15], small_sigma0(w[(i + 1) & 15])),
          _mm512_add_epi32(w[(i + 9) & 15], small_sigma1(w[(i + 14) & 15])));
    }
    const __m512i k = _mm512_set1_epi32(static_cast<int>(sha256::kRoundConstants[i]));
    const __m512i choose = _mm512_ternarylogic_epi32(e, f, g, 0xCA);  // e ? f : g
    const __m512i t1 = _mm512_add_epi32(_mm512_add_epi32(h, big_sigma1(e)),
                                        _mm512_add_epi32(choose, _mm512_add_epi32(w[i & 15], k)));
    const __m512i majority = _mm512_ternarylogic_epi32(a, b, c, 0xE8);
    const __m512i t2 = _mm512_add_epi32(big_sigma0(a), majority);
    h = g;
    g = f;
    f = e;
    e = _mm512_add_epi32(d, t1);
    d = c;
    c = b;
    b = a;
    a = _mm512_add_epi32(t1, t2);
  }
  const __m512i out[8] = {a, b, c, d, e, f, g, h};
  for (int i = 0; i < 8; ++i) {
    _mm512_store_si512(state + 16 * i, _mm512_add_epi32(v[i], out[i]));
  }
}

// The 16 lanes' blocks, one to a row, turned into one vector per message word.
ORV_WIDE void load_words(const uint8_t* const (&blocks)[16], __m512i (&w)[16]) {
  const __m512i big_endian = _mm512_broadcast_i32x4(
      _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
  __m512i r[16];
  for (int l = 0; l < 16; ++l) {
    r[l] = _mm512_shuffle_epi8(_mm512_loadu_si512(blocks[l]), big_endian);
  }
  // Pairs of rows interleaved by word, then by pair of words: in each 128-bit part k of
  // u[4j + m] stand rows 4j..4j+3 at word 4k + m.
  __m512i t[16];
  for (int j = 0; j < 8; ++j) {
    t[2 * j] = _mm512_unpacklo_epi32(r[2 * j], r[2 * j + 1]);
    t[2 * j + 1] = _mm512_unpackhi_epi32(r[2 * j], r[2 * j + 1]);
  }
  __m512i u[16];
  for (int j = 0; j < 4; ++j) {
    u[4 * j] = _mm512_unpacklo_epi64(t[4 * j], t[4 * j + 2]);
    u[4 * j + 1] = _mm512_unpackhi_epi64(t[4 * j], t[4 * j + 2]);
    u[4 * j + 2] = _mm512_unpacklo_epi64(t[4 * j + 1], t[4 * j + 3]);
    u[4 * j + 3] = _mm512_unpackhi_epi64(t[4 * j + 1], t[4 * j + 3]);
  }
  // Then the 128-bit parts gathered: word 4k + m takes part k of u[m], u[4 + m], u[8 + m]
  // and u[12 + m], in that order.
  for (int m = 0; m < 4; ++m) {
    const __m512i a0 = _mm512_shuffle_i32x4(u[m], u[4 + m], 0x88);
    const __m512i a1 = _mm512_shuffle_i32x4(u[m], u[4 + m], 0xDD);
    const __m512i b0 = _mm512_shuffle_i32x4(u[8 + m], u[12 + m], 0x88);
    const __m512i b1 = _mm512_shuffle_i32x4(u[8 + m], u[12 + m], 0xDD);
    w[m] = _mm512_shuffle_i32x4(a0, b0, 0x88);
    w[8 + m] = _mm512_shuffle_i32x4(a0, b0, 0xDD);
    w[4 + m] = _mm512_shuffle_i32x4(a1, b1, 0x88);
    w[12 + m] = _mm512_shuffle_i32x4(a1, b1, 0xDD);
  }
}

// Below this many messages in flight the wide lanes compress mostly empty rows, and the SHA
// units' lanes finish them instead.
constexpr size_t kWideLanes = 16;
constexpr size_t kFewForWide = 4;

ORV_WIDE void each_on_wide_lanes(std::span<const ByteSpan> messages, std::span<Hash32> out,
                                 Sha256Rounds rounds, const Sha256Midstate* from,
                                 bool sha_units) {
  Feed feed(messages, out, rounds, from);
  Message lanes[kWideLanes];
  alignas(64) uint32_t state[8 * kWideLanes];
  // A lane's state as the feed keeps it, copied out of and back into its column.
  const auto column_out = [&](size_t l) {
    Words s;
    for (size_t i = 0; i < 8; ++i) s[i] = state[kWideLanes * i + l];
    return s;
  };
  const auto column_in = [&](size_t l, const Words& s) {
    for (size_t i = 0; i < 8; ++i) state[kWideLanes * i + l] = s[i];
  };
  // What the rows without a message compress; their results are never read.
  alignas(64) static const uint8_t kIdleBlock[64] = {};
  size_t active = 0;
  for (; active < kWideLanes; ++active) {
    Words s;
    if (!feed.take(lanes[active], s)) break;
    column_in(active, s);
  }
  while (active > kFewForWide || (active > 0 && feed.taken < messages.size())) {
    const uint8_t* blocks[kWideLanes];
    for (size_t l = 0; l < kWideLanes; ++l) blocks[l] = l < active ? lanes[l].block() : kIdleBlock;
    __m512i w[16];
    load_words(blocks, w);
    compress_wide(state, w);
    for (size_t l = 0; l < active;) {
      if (++lanes[l].next < lanes[l].blocks) {
        ++l;
        continue;
      }
      Words s = column_out(l);
      if (feed.after_last_block(lanes[l], s)) {
        column_in(l, s);
        ++l;
        continue;
      }
      --active;
      if (l != active) {
        lanes[l] = lanes[active];
        column_in(l, column_out(active));
      }
    }
  }
  if (active == 0) return;
  Message last[kFewForWide];
  Words last_states[kFewForWide];
  for (size_t l = 0; l < active; ++l) {
    last[l] = lanes[l];
    last_states[l] = column_out(l);
  }
  if (sha_units) {
    run_sha_ni_lanes(feed, last, last_states, active);
    return;
  }
  // Every message is taken: the last few end one at a time.
  for (size_t l = 0; l < active; ++l) run_one_by_one(feed, last[l], last_states[l]);
}

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#undef ORV_WIDE

#endif

}  // namespace

// The low-level context calls are deprecated in OpenSSL 3 but measured fastest here: the
// one-shot SHA256() fetches the algorithm on every call (about 6x slower for a header) and
// EVP with a prefetched digest still costs a third more. All of them use SHA-NI.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

Hash32 sha256_once(ByteSpan bytes) {
  Hash32 out;
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, bytes.data(), bytes.size());
  SHA256_Final(out.data(), &ctx);
  return out;
}

#pragma GCC diagnostic pop

Hash32 double_sha256(ByteSpan bytes) {
  Hash32 first = sha256_once(bytes);
  return sha256_once(first);
}

Sha256Midstate sha256_midstate(std::span<const uint8_t, 64> block) {
  Sha256Midstate m;
  m.state = sha256::kInitialState;
  uint32_t words[16];
  for (size_t w = 0; w < 16; ++w) words[w] = sha256::load_be32(block.data() + 4 * w);
  sha256::compress_portable(m.state, words);
  m.bytes = 64;
  return m;
}

bool sha256_lanes_available() {
#ifdef ORV_HAVE_X86
  return lane_support().sha_units || lane_support().wide;
#else
  return false;
#endif
}

void sha256_each_one_by_one(std::span<const ByteSpan> messages, std::span<Hash32> out,
                            Sha256Rounds rounds, const Sha256Midstate* from) {
  if (from != nullptr) {
    one_by_one_from(messages, out, rounds, *from);
    return;
  }
  for (size_t i = 0; i < messages.size(); ++i) {
    out[i] = rounds == Sha256Rounds::kTwice ? double_sha256(messages[i]) : sha256_once(messages[i]);
  }
}

void sha256_each(std::span<const ByteSpan> messages, std::span<Hash32> out, Sha256Rounds rounds,
                 const Sha256Midstate* from) {
#ifdef ORV_HAVE_X86
  // A single message gains nothing from lanes, and the library's own code is as fast.
  if (sha256_lanes_available() && (messages.size() > 1 || from != nullptr)) {
    const LaneSupport& support = lane_support();
    if (support.wide && (messages.size() > 2 * kFewForWide || !support.sha_units)) {
      each_on_wide_lanes(messages, out, rounds, from, support.sha_units);
    } else {
      each_on_lanes(messages, out, rounds, from);
    }
    return;
  }
#endif
  sha256_each_one_by_one(messages, out, rounds, from);
}

bool sha256_kernel_supported(Sha256Kernel kernel) {
  switch (kernel) {
    case Sha256Kernel::kOneByOne: return true;
#ifdef ORV_HAVE_X86
    case Sha256Kernel::kShaUnits: return lane_support().sha_units;
    case Sha256Kernel::kWide: return lane_support().wide && lane_support().sha_units;
    case Sha256Kernel::kWideAlone: return lane_support().wide;
#endif
    default: return false;
  }
}

void sha256_each_on(Sha256Kernel kernel, std::span<const ByteSpan> messages,
                    std::span<Hash32> out, Sha256Rounds rounds, const Sha256Midstate* from) {
  switch (kernel) {
#ifdef ORV_HAVE_X86
    case Sha256Kernel::kShaUnits: each_on_lanes(messages, out, rounds, from); return;
    case Sha256Kernel::kWide: each_on_wide_lanes(messages, out, rounds, from, true); return;
    case Sha256Kernel::kWideAlone: each_on_wide_lanes(messages, out, rounds, from, false); return;
#endif
    default: sha256_each_one_by_one(messages, out, rounds, from); return;
  }
}

void sha256_each_in(std::span<const uint8_t> bytes, std::span<const size_t> ends,
                    std::span<Hash32> out, Sha256Rounds rounds, const Sha256Midstate* from) {
  thread_local std::vector<ByteSpan> messages;
  messages.clear();
  size_t start = 0;
  for (size_t end : ends) {
    messages.emplace_back(bytes.data() + start, end - start);
    start = end;
  }
  sha256_each(messages, out, rounds, from);
}

}  // namespace orv::chain
