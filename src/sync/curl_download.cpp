/*
 * Downloads one URL by running curl as a child process and polling it until it exits or the
 * operation context gives out. curl_download opens its time scope first, then reserves a private
 * output file, then spawns curl with the time still left, and reads the file only after a
 * successful exit. The file's owner is created before the child, so whichever return is taken, the
 * child object is destroyed first and the file is removed after it.
 */
#include "sync/curl_download.h"

#include <fmt/format.h>

#include <optional>
#include <random>
#include <vector>

#include "platform/child_process.h"
#include "platform/file_ops.h"
#include "util/operation_context.h"

namespace orv::sync {
namespace {

// Whole milliseconds, as curl's limits are written: "7.250".
std::string seconds_text(uint64_t ms) { return fmt::format("{}.{:03}", ms / 1000, ms % 1000); }

// Each thread seeds its own generator once, so parallel downloads draw names without a lock; the
// process id in the file name keeps separate processes apart.
uint64_t random_name_part() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator();
}

// Removes the temporary file when the download ends, however it ends.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
  // A failed removal is ignored, as a destructor has no way to report it.
  ~TemporaryFile() { (void)platform::file_ops().remove(path_); }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Creates the download file for this process alone before curl writes to it, so that nothing
// another user placed under the name (a link elsewhere) receives the body.
Result<std::unique_ptr<TemporaryFile>> create_download_file(std::string_view label) {
  const std::filesystem::path dir = platform::temporary_directory();
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path path =
        dir / fmt::format("orv-{}-{}-{}.json", download_file_label(label),
                          platform::current_process_id(), random_name_part());
    ORV_ASSIGN_OR_RETURN(std::optional<int> fd,
                         platform::file_ops().create_exclusive(path, platform::kOwnerOnlyFileMode));
    if (fd) {
      // Only the reserved name is needed: curl opens the path itself, so the descriptor is closed
      // at once.
      platform::file_ops().close(*fd);
      return std::make_unique<TemporaryFile>(std::move(path));
    }
    // Attempts run from 0 to 8, so nine taken names in a row end the search.
    if (attempt == 8) return Error(fmt::format("{} exists", path.string()));
  }
}

}  // namespace

std::vector<std::string> curl_arguments(std::string_view url, uint64_t remaining_ms,
                                        const std::filesystem::path& output) {
  // With 30000 ms left the connect limit is 5.000 and the total 30.000; with 1200 ms both are
  // 1.200.
  return {"-fsSL",
          "--proto",
          "=https",
          "--proto-redir",
          "=https",
          "--max-filesize",
          std::to_string(kMaxDownloadBytes),
          "--connect-timeout",
          seconds_text(std::min<uint64_t>(remaining_ms, 5000)),
          "--max-time",
          seconds_text(remaining_ms),
          "--output",
          output.string(),
          std::string(url)};
}

std::string download_file_label(std::string_view label) {
  std::string out;
  // Separators and dots are dropped, so a label cannot lead out of the temporary directory:
  // "a/b_1" becomes "ab1".
  for (char c : label) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')
      out.push_back(c);
  }
  return out;
}

Result<std::string> curl_download(std::string_view url, uint64_t budget_ms,
                                  std::string_view label) {
  OperationContext bounded;
  bounded.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget_ms);
  OperationScope scope(bounded);
  ORV_ASSIGN_OR_RETURN(std::chrono::nanoseconds left,
                       operation_time_remaining(MonotonicInstant::max()));
  // Less than a millisecond rounds down to 0, which curl would read as no limit at all, so at
  // least 1 ms is passed.
  const uint64_t remaining_ms = std::max<uint64_t>(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()), 1);

  const std::string start_failed = fmt::format("failed to start curl for {}", url);
  Result<std::unique_ptr<TemporaryFile>> file = create_download_file(label);
  if (!file.ok()) return std::move(file).error().context(start_failed);
  const std::filesystem::path& output = (*file)->path();
  Result<std::filesystem::path> program = platform::find_program_on_path("curl");
  if (!program.ok()) return std::move(program).error().context(start_failed);
  Result<platform::ChildProcess> child =
      platform::ChildProcess::spawn(*program, curl_arguments(url, remaining_ms, output));
  if (!child.ok()) return std::move(child).error().context(start_failed);

  platform::ChildExit exit;
  for (;;) {
    // The time is checked before each wait and not after it: a download that ends during the last
    // wait is still taken, while a child that is still running is terminated before the error goes
    // back.
    if (Result<std::chrono::nanoseconds> time = operation_time_remaining(MonotonicInstant::max());
        !time.ok()) {
      (void)child->terminate();
      return std::move(time).error();
    }
    // Woken by the child's end, so a finished download is taken at once; otherwise the
    // deadline and cancellation are looked at again after the poll interval.
    ORV_ASSIGN_OR_RETURN(std::optional<platform::ChildExit> ended,
                         child->wait_for(kCurlPollInterval));
    if (ended) {
      exit = *ended;
      break;
    }
  }
  if (!exit.success()) {
    return Error(fmt::format("snapshot download failed from {} with status {}", url, exit.describe()));
  }
  Result<std::string> body = platform::file_ops().read_file(output, kMaxDownloadBytes);
  if (!body.ok())
    return std::move(body).error().context(fmt::format("failed reading downloaded http body from {}", url));
  return body;
}

}  // namespace orv::sync
