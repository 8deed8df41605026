#pragma once
// The writer of small state files (outbox, wallet, peer book and registry, pending block
// relay, status): a reader sees the old content or the new one, never a mixture.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace orv::storage {

// Content above this size is renamed into place without being flushed first.
inline constexpr uint64_t kStateFileFlushLimit = 4 * 1024 * 1024;

// Replaces `target` with `bytes` through a temporary file beside it, creating the directory
// when missing. The caller serialises writers of the same file.
Status write_state_file_atomic(const std::filesystem::path& target, std::string_view bytes);

}  // namespace orv::storage
