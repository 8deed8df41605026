#pragma once
// BLAKE2b (RFC 7693) with any digest length from 1 to 64 bytes and no key. The length is a
// parameter of the hash itself (it enters the first state word), so a short digest is not a
// cut-down long one.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orv::desktop {

std::vector<uint8_t> blake2b(const uint8_t* data, size_t size, size_t digest_length);

}  // namespace orv::desktop
