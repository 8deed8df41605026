#pragma once
// SHA-256 of many messages at once. One message's compressions each wait for the one before,
// and one chain of them leaves most of a core's SHA units idle; where the CPU has the SHA
// extensions, four messages are compressed side by side instead, and where it has the 512-bit
// vector instructions, sixteen, one to each 32-bit part of the vectors. Every answer equals
// sha256_once or double_sha256 of the same message. The identifiers built on these hashes are
// in records/hashing.h.

#include <array>
#include <cstdint>
#include <span>

#include "records/records.h"

namespace orv::chain {

using ByteSpan = std::span<const uint8_t>;

// SHA-256 of the bytes.
Hash32 sha256_once(ByteSpan bytes);
// SHA-256 of the SHA-256 of the bytes.
Hash32 double_sha256(ByteSpan bytes);

// The state after whole 64-byte blocks, and the bytes they held: the hashes of messages that
// all start with those bytes start from it.
struct Sha256Midstate {
  std::array<uint32_t, 8> state{};
  uint64_t bytes = 0;
};

// The midstate after the one block `block`.
Sha256Midstate sha256_midstate(std::span<const uint8_t, 64> block);

enum class Sha256Rounds { kOnce, kTwice };

// Whether this CPU hashes messages side by side; without, sha256_each takes them one by one.
bool sha256_lanes_available();

// out[i] = SHA-256 (kOnce) or the SHA-256 of the SHA-256 (kTwice) of messages[i], for every
// i below messages.size() (out holds at least as many). With `from`, every message is taken
// as the continuation of the bytes `from` stands for (the first hash's only).
void sha256_each(std::span<const ByteSpan> messages, std::span<Hash32> out, Sha256Rounds rounds,
                 const Sha256Midstate* from = nullptr);

// sha256_each of the messages that lie one after the other in `bytes`, message i ending at
// ends[i]: how callers that serialize many messages into one buffer hand them over.
void sha256_each_in(std::span<const uint8_t> bytes, std::span<const size_t> ends,
                    std::span<Hash32> out, Sha256Rounds rounds,
                    const Sha256Midstate* from = nullptr);

// The ways sha256_each can take, held against each other by the tests and benches:
// sha256_each_on runs the one named, which must be supported on this CPU (kOneByOne always is).
enum class Sha256Kernel {
  kOneByOne,
  kShaUnits,   // four messages side by side on the SHA extensions
  kWide,       // sixteen on the 512-bit vectors, the last few on the SHA extensions
  kWideAlone,  // the same on a CPU without the SHA extensions, the last few one by one
};
bool sha256_kernel_supported(Sha256Kernel kernel);
void sha256_each_on(Sha256Kernel kernel, std::span<const ByteSpan> messages,
                    std::span<Hash32> out, Sha256Rounds rounds,
                    const Sha256Midstate* from = nullptr);

// The same, one message at a time on every CPU: what sha256_each does without the lanes.
void sha256_each_one_by_one(std::span<const ByteSpan> messages, std::span<Hash32> out,
                            Sha256Rounds rounds, const Sha256Midstate* from = nullptr);

}  // namespace orv::chain
