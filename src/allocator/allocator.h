#pragma once
// What the process's allocator can say of itself, whichever allocator the build links.

#include <cstddef>

namespace orv::allocator {

// Bytes the program holds allocated now (not what the allocator keeps mapped besides).
size_t heap_bytes_in_use();

}  // namespace orv::allocator
