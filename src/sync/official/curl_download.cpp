/*
 * Fetches an HTTPS body by running curl as a child process that writes into a fresh file, and
 * hands that file back as an owning object. curl_download_file clears leftovers, creates the file,
 * wraps it in a DownloadedFile and then spawns curl, so a failure after the wrap removes the file
 * by itself. While curl runs, a polling loop watches the operation context and the size of the
 * file, and kills curl when a limit is passed. The body can then be read whole, hashed or opened
 * for reading in pieces, under the same byte cap as the download.
 */
#include "sync/official/curl_download.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <optional>
#include <random>
#include <vector>

#include "platform/child_process.h"
#include "records/hashing.h"
#include "storage/sha256_stream.h"
#include "util/operation_context.h"

namespace orv::sync {
namespace {

// curl's exit status when the body is larger than --max-filesize.
constexpr int kCurlFileTooLarge = 63;
constexpr size_t kReadPieceBytes = size_t{1} << 20;

// Whole milliseconds, as curl's limits are written: "7.250".
std::string seconds_text(uint64_t ms) { return fmt::format("{}.{:03}", ms / 1000, ms % 1000); }

// Seeded once per thread, so threads share no generator state and need no lock. The number just
// makes a clash unlikely; create_exclusive settles whether a name is free.
uint64_t random_name_part() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator();
}

Error too_large(std::string_view url, uint64_t max_bytes) {
  return Error(fmt::format("download from {} is larger than {} bytes", url, max_bytes));
}

std::string file_prefix(std::string_view label) {
  return fmt::format("orv-{}-", download_file_label(label));
}

// The process id in a name "orv-{label}-{pid}-{random}.json", when it is one.
std::optional<uint32_t> owner_pid(std::string_view name, std::string_view prefix) {
  // The label may contain dashes itself, so the whole prefix goes first and the next dash ends the
  // pid: with the prefix "orv-official-tip-", the name "orv-official-tip-4321-99.json" leaves
  // "4321-99.json" and yields 4321.
  if (!name.starts_with(prefix) || !name.ends_with(".json")) return std::nullopt;
  name.remove_prefix(prefix.size());
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
  // The digits must fill everything up to the dash and fit 32 bits. This also turns away a longer
  // label that starts the same: for the prefix "orv-official-", the rest "tip-4321-99.json" has no
  // number in front.
  if (ec != std::errc() || end != name.data() + dash) return std::nullopt;
  return pid;
}

// A download killed with its process leaves its file behind; where that is the data
// directory, nothing else would ever remove it.
void remove_files_of_dead_processes(const std::filesystem::path& dir, std::string_view label) {
  platform::FileOps& ops = platform::file_ops();
  Result<std::vector<platform::DirectoryEntry>> entries = ops.list_directory(dir);
  if (!entries.ok()) return;
  const std::string prefix = file_prefix(label);
  const uint32_t self = platform::current_process_id();
  const uint32_t user = platform::current_user_id();
  for (const platform::DirectoryEntry& entry : *entries) {
    const std::optional<uint32_t> pid = owner_pid(entry.name, prefix);
    // Files of this process are skipped because another thread may be downloading under the same
    // label. Entries without file information, entries that are not regular files and those of
    // another user stay.
    if (!pid || *pid == self || !entry.info || entry.info->kind != platform::FileKind::kRegular ||
        entry.info->owner_uid != user) {
      continue;
    }
    // An unknown process state keeps the file, and so does a pid that now belongs to another
    // running process; a later sweep can still take it.
    if (platform::process_is_running(*pid) == std::optional<bool>(false)) (void)ops.remove(dir / entry.name);
  }
}

// Creates the download file for this process alone, owner-only from its first byte, before
// curl writes to it, so that nothing another user placed under the name (a link elsewhere)
// receives the body and nobody else reads it.
Result<std::filesystem::path> create_download_file(const std::filesystem::path& dir,
                                                   std::string_view label) {
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path path = dir / fmt::format("{}{}-{}.json", file_prefix(label),
                                                   platform::current_process_id(), random_name_part());
    ORV_ASSIGN_OR_RETURN(std::optional<int> fd,
                         platform::file_ops().create_exclusive(path, platform::kOwnerOnlyFileMode));
    if (fd) {
      platform::file_ops().close(*fd);
      return path;
    }
    // Attempts run from 0 to 8, so nine taken names in a row end in this error.
    if (attempt == 8) return Error(fmt::format("{} exists", path.string()));
  }
}

}  // namespace

std::vector<std::string> curl_arguments(std::string_view url, uint64_t remaining_ms,
                                        uint64_t max_bytes, const std::filesystem::path& output) {
  return {"-fsSL",
          "--proto",
          "=https",
          "--proto-redir",
          "=https",
          "--max-filesize",
          std::to_string(max_bytes),
          "--connect-timeout",
          seconds_text(std::min<uint64_t>(remaining_ms, 5000)),
          "--max-time",
          seconds_text(remaining_ms),
          "--output",
          output.string(),
          std::string(url)};
}

// Dropping "/" and "." keeps the label from leading into another directory: "../a b" becomes "ab".
// Labels that reduce to the same text share their leftovers in the sweep.
std::string download_file_label(std::string_view label) {
  std::string out;
  for (char c : label) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')
      out.push_back(c);
  }
  return out;
}

Error downloaded_read_error(Error cause, std::string_view url) {
  return std::move(cause).context(fmt::format("failed reading downloaded http body from {}", url));
}

DownloadedFile::DownloadedFile(std::filesystem::path path, std::string url, uint64_t max_bytes)
    : path_(std::move(path)), url_(std::move(url)), max_bytes_(max_bytes) {}

DownloadedFile::DownloadedFile(DownloadedFile&& other) noexcept
    : path_(std::move(other.path_)), url_(std::move(other.url_)), max_bytes_(other.max_bytes_) {
  // A moved-from path has no promised value, so it is emptied here; otherwise the old object's
  // destructor might delete the file the new one owns.
  other.path_.clear();
}

DownloadedFile::~DownloadedFile() {
  if (!path_.empty()) (void)platform::file_ops().remove(path_);
}

// Each call opens the path anew, so a reader starts at the first byte even after sha256_hex has
// gone through the body.
Result<platform::FileHandle> DownloadedFile::open() const {
  platform::FileOps& ops = platform::file_ops();
  Result<int> fd = ops.open_read(path_, max_bytes_);
  if (!fd.ok()) return downloaded_read_error(std::move(fd).error(), url_);
  return platform::FileHandle(ops, *fd);
}

Result<std::string> DownloadedFile::read_all() const {
  Result<std::string> body = platform::file_ops().read_file(path_, max_bytes_);
  if (!body.ok()) return downloaded_read_error(std::move(body).error(), url_);
  return body;
}

Result<std::string> DownloadedFile::sha256_hex() const {
  ORV_ASSIGN_OR_RETURN(platform::FileHandle file, open());
  storage::Sha256Stream digest;
  std::vector<char> piece(kReadPieceBytes);
  for (;;) {
    Result<size_t> got = file.read(piece);
    if (!got.ok()) return downloaded_read_error(std::move(got).error(), url_);
    if (*got == 0) break;
    // A read may fill less than the buffer, so just the bytes received are hashed; a read of zero
    // bytes ends the loop.
    digest.update(chain::ByteSpan(reinterpret_cast<const uint8_t*>(piece.data()), *got));
  }
  std::optional<chain::Hash32> hash = digest.finish();
  if (!hash) return downloaded_read_error(Error("SHA-256 failed"), url_);
  return chain::hash32_to_hex(*hash);
}

Result<DownloadedFile> curl_download_file(std::string_view url, uint64_t budget_ms,
                                          std::string_view label,
                                          const std::filesystem::path& directory,
                                          uint64_t max_bytes) {
  OperationContext bounded;
  bounded.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget_ms);
  OperationScope scope(bounded);
  // With no time left the call ends here, before a file or a process exists.
  ORV_ASSIGN_OR_RETURN(std::chrono::nanoseconds left,
                       operation_time_remaining(MonotonicInstant::max()));
  // Whole milliseconds round down, so 0.4 ms left would become 0, and curl takes a time limit of 0
  // as no limit. The floor of 1 keeps a limit in place.
  const uint64_t remaining_ms = std::max<uint64_t>(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()), 1);

  const std::string start_failed = fmt::format("failed to start curl for {}", url);
  remove_files_of_dead_processes(directory, label);
  Result<std::filesystem::path> created = create_download_file(directory, label);
  if (!created.ok()) return std::move(created).error().context(start_failed);
  DownloadedFile file(std::move(created).value(), std::string(url), max_bytes);
  Result<std::filesystem::path> program = platform::find_program_on_path("curl");
  if (!program.ok()) return std::move(program).error().context(start_failed);
  Result<platform::ChildProcess> child = platform::ChildProcess::spawn(
      *program, curl_arguments(url, remaining_ms, max_bytes, file.path()));
  if (!child.ok()) return std::move(child).error().context(start_failed);

  platform::ChildExit exit;
  for (;;) {
    if (Result<std::chrono::nanoseconds> time = operation_time_remaining(MonotonicInstant::max());
        !time.ok()) {
      (void)child->terminate();
      return std::move(time).error();
    }
    // curl keeps to the cap only where the server announces the size: a body that grows past
    // it is stopped here.
    if (Result<platform::FileInfo> info = platform::file_ops().stat(file.path());
        info.ok() && info->size > max_bytes) {
      (void)child->terminate();
      return too_large(url, max_bytes);
    }
    // Woken by the child's end, so a finished download is taken at once; otherwise the
    // deadline, cancellation and size are looked at again after the poll interval.
    ORV_ASSIGN_OR_RETURN(std::optional<platform::ChildExit> ended,
                         child->wait_for(kCurlPollInterval));
    if (ended) {
      exit = *ended;
      break;
    }
  }
  if (exit.code == std::optional<int>(kCurlFileTooLarge)) return too_large(url, max_bytes);
  if (!exit.success()) {
    return Error(fmt::format("snapshot download failed from {} with status {}", url, exit.describe()));
  }
  // A fast transfer can pass the cap and end between two looks of the loop, so the final size is
  // checked once more. A failed stat, passed over while curl ran, is an error now. A body of
  // exactly max_bytes is accepted.
  Result<platform::FileInfo> info = platform::file_ops().stat(file.path());
  if (!info.ok()) return downloaded_read_error(std::move(info).error(), url);
  if (info->size > max_bytes) return too_large(url, max_bytes);
  return file;
}

Result<std::string> curl_download(std::string_view url, uint64_t budget_ms, std::string_view label,
                                  uint64_t max_bytes) {
  ORV_ASSIGN_OR_RETURN(DownloadedFile file, curl_download_file(url, budget_ms, label,
                                                               platform::temporary_directory(), max_bytes));
  // The text is in memory before `file` goes out of scope and removes the file.
  return file.read_all();
}

}  // namespace orv::sync
