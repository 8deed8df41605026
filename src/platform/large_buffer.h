#pragma once
// Memory for one large buffer that is filled from its start (a peer frame of megabytes): the
// whole size is reserved at once, so that it never moves or is copied while it fills, and only
// the pages written are ever backed: huge pages where the system gives them, a fault per 2 MiB
// instead of one per page.

#include <cstddef>

#include "util/result.h"

namespace orv::platform {

class LargeBuffer {
 public:
  LargeBuffer() = default;
  // Fails with the system's text when the address space cannot be reserved.
  static Result<LargeBuffer> reserve(size_t bytes);
  ~LargeBuffer();
  LargeBuffer(LargeBuffer&& other) noexcept;
  LargeBuffer& operator=(LargeBuffer&& other) noexcept;
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;

  char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace orv::platform
