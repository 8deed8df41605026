#pragma once
// An outbox that changes between a caller's check and its recording, for the tests of the
// callers that check before they save.

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/file_ops.h"

namespace orv::wallet::testing {

// Passes every call on, except that the outbox's second read (the one that records, after
// the check and the chain save) sees `replacement` when one is set, and writing the outbox
// fails when `fail_write` is set: the outbox of another process that changed in between, or
// a disk that refuses the write.
class OutboxChangesAfterCheck final : public platform::ForwardingFileOps {
 public:
  explicit OutboxChangesAfterCheck(std::filesystem::path outbox)
      : ForwardingFileOps(platform::posix_file_ops()), outbox_(std::move(outbox)) {}

  std::string replacement;
  bool fail_write = false;

  Result<std::string> read_file(const std::filesystem::path& path, uint64_t max_size) override {
    if (path == outbox_ && ++reads_ == 2 && !replacement.empty()) return replacement;
    return ForwardingFileOps::read_file(path, max_size);
  }
  Status rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    // Only the new content is refused: the old file, moved aside, goes back in place.
    if (to == outbox_ && fail_write && from.extension() == ".tmp") return platform::system_error(EIO);
    return ForwardingFileOps::rename(from, to);
  }

 private:
  std::filesystem::path outbox_;
  int reads_ = 0;
};

}  // namespace orv::wallet::testing
