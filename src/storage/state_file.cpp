/*
 * Gives small state files their own flush limit, fallback name and error texts, then hands the
 * replacement to write_file_atomic.
 */
#include "storage/state_file.h"

#include "storage/atomic_file.h"

namespace orv::storage {

Status write_state_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
  AtomicWriteOptions options;
  options.flush_limit = kStateFileFlushLimit;
  options.fallback_name = "orv-state";
  options.texts = ReplacementTexts::kStateFile;
  ORV_TRY(write_file_atomic(target, options, bytes));
  return {};
}

}  // namespace orv::storage
