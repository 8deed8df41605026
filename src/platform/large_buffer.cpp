#include "platform/large_buffer.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace orv::platform {

Result<LargeBuffer> LargeBuffer::reserve(size_t bytes) {
  LargeBuffer buffer;
  if (bytes == 0) return buffer;
  // Only what is written is backed: reserving a frame's limit costs no memory by itself.
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return Error(std::string("reserve frame buffer: ") + std::strerror(errno));
#ifdef MADV_HUGEPAGE
  // Filled front to back with a whole frame, often tens of megabytes: huge pages take it with
  // a fault per 2 MiB instead of one per page. Only advice; without it the pages are small.
  (void)::madvise(p, bytes, MADV_HUGEPAGE);
#endif
  buffer.data_ = static_cast<char*>(p);
  buffer.size_ = bytes;
  return buffer;
}

LargeBuffer::~LargeBuffer() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

LargeBuffer::LargeBuffer(LargeBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

LargeBuffer& LargeBuffer::operator=(LargeBuffer&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

}  // namespace orv::platform
