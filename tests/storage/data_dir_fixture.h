#pragma once
// A scratch data directory and the seams the storage tests replace.

#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file_fault_ops.h"
#include "platform/file_ops.h"
#include "util/clock.h"
#include "util/environment.h"

namespace orv::storage::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orv-storage-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Names of the entries of `dir`, sorted.
inline std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Sets the file's modification time to `unix_secs`.
inline void set_modified(const std::filesystem::path& path, int64_t unix_secs) {
  struct timespec times[2] = {{unix_secs, 0}, {unix_secs, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Installs fault-injecting file operations for the life of the object.
class ScopedFaultOps {
 public:
  ScopedFaultOps() : ops_(std::make_shared<platform::FaultFileOps>()) {}
  platform::FaultFileOps* operator->() { return ops_.get(); }

 private:
  std::shared_ptr<platform::FaultFileOps> ops_;
  ScopedEnvironment env_{[this](Environment& e) { e.file_ops = ops_; }};
};

// Installs a manual wall clock for the life of the object.
class ScopedClock {
 public:
  explicit ScopedClock(int64_t unix_secs) : clock_(std::make_shared<ManualClock>()) {
    clock_->set_unix_secs(unix_secs);
  }
  ManualClock* operator->() { return clock_.get(); }

 private:
  std::shared_ptr<ManualClock> clock_;
  ScopedEnvironment env_{[this](Environment& e) { e.wall_clock = clock_; }};
};

}  // namespace orv::storage::testing
