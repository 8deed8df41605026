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
    std::memset(tail, 0, tail_blocks * 64);
    if (rest != 0) std::memcpy(tail, data + whole_blocks * 64, rest);
    tail[rest] = 0x80;
    const uint64_t bits = (before + bytes.size()) * 8;
    uint8_t* length = tail + tail_blocks * 64 - 8;
    for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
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

void one_by_one_from(std::span<const ByteSpan> messages, std::span<Hash32> out,
                     Sha256Rounds rounds, const Sha256Midstate& from) {
  Message m;
  for (size_t i = 0; i < messages.size(); ++i) {
    m.start(messages[i], from.bytes, i);
    Words state = from.state;
    for (;;) {
      uint32_t words[16];
      for (size_t w = 0; w < 16; ++w) words[w] = sha256::load_be32(m.block() + 4 * w);
      sha256::compress_portable(state, words);
      if (++m.next < m.blocks) continue;
      if (rounds == Sha256Rounds::kTwice && !m.second) {
        m.start_second(state);
        state = sha256::kInitialState;
        continue;
      }
      break;
    }
    sha256::store_digest(state, out[i].data());
  }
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

__attribute__((target("sha,sse4.1"))) void each_on_lanes(std::span<const ByteSpan> messages,
                                                         std::span<Hash32> out,
                                                         Sha256Rounds rounds,
                                                         const Sha256Midstate* from) {
  // The SHA extensions exist in the old SSE encoding only. Code that ran before on this
  // thread (the C library's string functions use 512-bit registers on CPUs that have them)
  // can leave the registers' upper halves in use, and then every such instruction waits on
  // them: a read command at 20,000 blocks took 0.1 s more processor time hashing this way
  // than the library's one message at a time, and 0.1 s less once they are cleared here.
  static const bool clear_upper = has_avx();
  if (clear_upper) __asm__ volatile("vzeroupper" ::: "memory");
  constexpr size_t kLanes = 4;
  const Words start_state = from != nullptr ? from->state : sha256::kInitialState;
  const uint64_t before = from != nullptr ? from->bytes : 0;
  const __m128i big_endian = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  Message lanes[kLanes];
  Words states[kLanes];
  size_t taken = 0;
  const auto take = [&](size_t lane) {
    if (taken == messages.size()) return false;
    lanes[lane].start(messages[taken], before, taken);
    states[lane] = start_state;
    ++taken;
    return true;
  };
  size_t active = 0;
  while (active < kLanes && take(active)) ++active;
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
      Message& m = lanes[l];
      if (++m.next < m.blocks) {
        ++l;
        continue;
      }
      if (rounds == Sha256Rounds::kTwice && !m.second) {
        m.start_second(states[l]);
        states[l] = sha256::kInitialState;
        ++l;
        continue;
      }
      sha256::store_digest(states[l], out[m.index].data());
      if (take(l)) {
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
  static const bool available = sha256::detect_sha_extensions();
  return available;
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
    each_on_lanes(messages, out, rounds, from);
    return;
  }
#endif
  sha256_each_one_by_one(messages, out, rounds, from);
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
