#pragma once
// One node per data directory. A running node holds an advisory flock on "node.lock" in its
// data directory for its whole life and records its process id and start time there, so that
// a second node on the directory is refused with a text that names the running one. The flock
// ends with the process however it ends, so a killed node never blocks the next; commands that
// are not nodes never look at the file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/file_ops.h"
#include "util/result.h"

namespace orv::p2p {

inline constexpr const char* kNodeLockFileName = "node.lock";

// What a holder wrote: "pid={} started_at_unix={}" and a line feed.
struct NodeLockRecord {
  uint32_t pid = 0;
  uint64_t started_at_unix = 0;
};

// The record in `text`; nothing when it is not one (a holder that is still writing it).
std::optional<NodeLockRecord> parse_node_lock_record(std::string_view text);

// The refusal of a second node: "another node is running on data directory {dir}: pid {pid},
// started {YYYY-MM-DD HH:MM:SS} UTC; stop it before starting another node there", with
// "pid unknown" for a record that could not be read.
std::string node_running_text(const std::filesystem::path& data_dir,
                              const std::optional<NodeLockRecord>& record);

// Held for as long as the node runs; dropping it ends the flock (the file stays: removing it
// would let two nodes lock two different files).
class NodeDirectoryLock {
 public:
  NodeDirectoryLock(NodeDirectoryLock&&) noexcept = default;
  NodeDirectoryLock& operator=(NodeDirectoryLock&&) noexcept = default;
  NodeDirectoryLock(const NodeDirectoryLock&) = delete;
  NodeDirectoryLock& operator=(const NodeDirectoryLock&) = delete;

 private:
  friend Result<NodeDirectoryLock> lock_node_data_dir(const std::filesystem::path& data_dir);
  explicit NodeDirectoryLock(platform::FileHandle file) : file_(std::move(file)) {}
  platform::FileHandle file_;
};

// Takes the node lock of `data_dir` (creating the directory and the file when missing) without
// waiting; while another node holds it, fails with node_running_text. Where the file system
// keeps no flock the lock is held in name only.
Result<NodeDirectoryLock> lock_node_data_dir(const std::filesystem::path& data_dir);

}  // namespace orv::p2p
