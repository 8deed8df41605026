#include "allocator/allocator.h"

#ifdef ORV_JEMALLOC
#include <jemalloc/jemalloc.h>

#include <cstdint>

// jemalloc reads its settings from this symbol before the first allocation; MALLOC_CONF in the
// environment still overrides them.
//
// Huge pages are asked for with madvise, so a kernel whose transparent huge pages are off
// simply gives ordinary pages. Two arenas: every arena holds huge pages of its own, and with
// one per core a server whose many connection threads each touched an arena grew by about
// 2 MiB per arena (120 MiB under a flood of connections); the per-thread caches keep the
// decoding threads off the arenas' locks.
extern "C" {
// The name and type are jemalloc's: a global pointer it finds by its weak reference.
const char* malloc_conf = "thp:always,metadata_thp:always,narenas:2";
}

namespace orv::allocator {

size_t heap_bytes_in_use() {
  // The statistics are a snapshot taken when the epoch advances.
  uint64_t epoch = 1;
  size_t size = sizeof(epoch);
  mallctl("epoch", &epoch, &size, &epoch, size);
  size_t allocated = 0;
  size = sizeof(allocated);
  if (mallctl("stats.allocated", &allocated, &size, nullptr, 0) != 0) return 0;
  return allocated;
}

}  // namespace orv::allocator

#else
#include <malloc.h>

namespace orv::allocator {

size_t heap_bytes_in_use() { return mallinfo2().uordblks; }

}  // namespace orv::allocator
#endif
