/*
 * Runs curl as a child process and decides from its exit, its output and the size of the file
 * whether a download counts. download_with_curl checks the address, then makes up to three
 * attempts through run_curl_once, each starting with the old output removed. An attempt captures
 * curl's two streams in files beside the output: standard output carries the final address for the
 * origin check, standard error the reason for a failure. While curl runs, the output's size is
 * polled and the child is stopped once it passes the limit.
 */
#include "desktop/updater/curl_fetch.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "desktop/updater/update_rules.h"
#include "platform/child_process.h"
#include "platform/file_ops.h"
#include "util/text.h"

namespace orv::desktop::updater {
namespace {

// The limit handed to read_file when a captured stream is read back, 65,536 bytes.
constexpr uint64_t kMaxCapturedBytes = 64 * 1024;
// Also bounds how late an oversized body is noticed: the file can grow past the limit by what
// arrives within about one interval.
constexpr std::chrono::milliseconds kSizeCheckInterval{200};

// Appends to the whole name and keeps the extension: "a.tar.gz" with ".curl-out" becomes
// "a.tar.gz.curl-out".
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
  std::filesystem::path out = path;
  out += std::string(suffix);
  return out;
}

// A capture file for one of curl's streams, owner-only and new, open for the child to write.
Result<int> create_capture(const std::filesystem::path& path) {
  platform::FileOps& ops = platform::file_ops();
  (void)ops.remove(path);
  // Exclusive creation never opens a file that is already there. The removal before it clears what
  // an earlier attempt left, and an empty result means the name is still taken.
  ORV_ASSIGN_OR_RETURN(std::optional<int> fd, ops.create_exclusive(path, platform::kOwnerOnlyFileMode));
  if (!fd) return Error(fmt::format("{} exists", path.string()));
  return *fd;
}

// Reads a capture and deletes it. A failed read gives an empty string, which download_with_curl
// then sees as a missing address or an empty reason.
std::string take_capture(const std::filesystem::path& path) {
  Result<std::string> text = platform::file_ops().read_file(path, kMaxCapturedBytes);
  (void)platform::file_ops().remove(path);
  return text.ok() ? std::string(trim_white_space(to_utf8_lossy(*text))) : std::string();
}

// How one attempt ended. While `started` is false only `start_error` has a meaning; the other
// fields are filled once the child runs.
struct AttemptEnd {
  bool started = false;
  std::string start_error;
  platform::ChildExit exit;
  bool too_large = false;
  std::string out, err;
};

// Makes one attempt. Each early return removes the capture files created so far, and the normal
// end removes them through take_capture. The output's directory must already exist, because the
// captures are created in it.
AttemptEnd run_curl_once(std::string_view url, const std::filesystem::path& output, uint64_t max_time_secs,
                         uint64_t max_bytes) {
  AttemptEnd end;
  platform::FileOps& ops = platform::file_ops();
  Result<std::filesystem::path> program = platform::find_program_on_path("curl");
  if (!program.ok()) {
    end.start_error = program.error().full_text();
    return end;
  }
  const std::filesystem::path out_path = with_suffix(output, ".curl-out");
  const std::filesystem::path err_path = with_suffix(output, ".curl-err");
  Result<int> out_fd = create_capture(out_path);
  if (!out_fd.ok()) {
    end.start_error = out_fd.error().full_text();
    return end;
  }
  platform::FileHandle out_file(ops, *out_fd);
  Result<int> err_fd = create_capture(err_path);
  if (!err_fd.ok()) {
    end.start_error = err_fd.error().full_text();
    (void)ops.remove(out_path);
    return end;
  }
  platform::FileHandle err_file(ops, *err_fd);
  Result<platform::ChildProcess> child = platform::ChildProcess::spawn(
      *program, updater_curl_arguments(url, output, max_time_secs, max_bytes),
      platform::ChildStreams{-1, out_file.fd(), err_file.fd()});
  // The child has its own copies of the two descriptors, so the parent's are closed as soon as the
  // spawn returns, whether it worked or not.
  out_file.close();
  err_file.close();
  if (!child.ok()) {
    end.start_error = child.error().full_text();
    (void)ops.remove(out_path);
    (void)ops.remove(err_path);
    return end;
  }
  end.started = true;
  for (;;) {
    // Waits at most 200 ms. A successful but empty answer means curl is still running, and the
    // loop goes on to the size check.
    Result<std::optional<platform::ChildExit>> ended = child->wait_for(kSizeCheckInterval);
    if (ended.ok() && *ended) {
      end.exit = **ended;
      break;
    }
    // curl holds to its cap only where the server announces the size: a body that grows
    // past it is stopped here.
    Result<platform::FileInfo> info = ops.stat(output);
    // A failed wait also stops the child, since its end could no longer be observed. A failed stat
    // is ignored, because the output need not exist before the first bytes arrive.
    if (!ended.ok() || (info.ok() && info->size > max_bytes)) {
      // Set only when the size was the reason; after a failed wait the attempt is judged by its
      // exit instead.
      end.too_large = ended.ok();
      Result<platform::ChildExit> killed = child->terminate();
      if (killed.ok()) end.exit = *killed;
      break;
    }
  }
  end.out = take_capture(out_path);
  end.err = take_capture(err_path);
  return end;
}

}  // namespace

std::vector<std::string> updater_curl_arguments(std::string_view url, const std::filesystem::path& output,
                                                uint64_t max_time_secs, uint64_t max_bytes) {
  // --fail turns HTTP errors into a non-zero exit. The body goes to --output, so standard output
  // holds nothing but the effective address written by --write-out. The address is a separate last
  // argument and passes through no shell.
  return {"--fail",        "--location",   "--silent",        "--show-error",
          "--proto",       "=https",       "--proto-redir",   "=https",
          "--tlsv1.2",     "--max-redirs", "5",               "--connect-timeout",
          "15",            "--max-time",   std::to_string(max_time_secs),
          "--max-filesize", std::to_string(max_bytes),
          "--write-out",   "%{url_effective}",
          "--output",      output.string(),
          std::string(url)};
}

Status download_with_curl(std::string_view url, const std::filesystem::path& output, uint64_t max_time_secs,
                          uint64_t max_bytes, const std::optional<std::string>& expected_origin) {
  url = trim_white_space(url);
  // A malformed address or a wrong starting origin fails at once, before curl is started and
  // without retries.
  ORV_ASSIGN_OR_RETURN(std::string origin, parse_https_url(url, "Update URL"));
  if (expected_origin && origin != *expected_origin) {
    return Error(fmt::format("Update URL origin mismatch: got {}, expected {}", origin, *expected_origin));
  }
  platform::FileOps& ops = platform::file_ops();
  ORV_TRY(ops.create_directories(output.parent_path()));
  std::vector<std::string> records;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    (void)ops.remove(output);
    AttemptEnd end = run_curl_once(url, output, max_time_secs, max_bytes);
    // The order matters: a child stopped for size also has an exit that is no success, so the size
    // is tested before the exit. Without an expected origin a successful exit is enough; otherwise
    // the address after redirects must have that origin too.
    if (!end.started) {
      records.push_back(fmt::format("attempt {}: could not start curl: {}", attempt, end.start_error));
    } else if (end.too_large) {
      records.push_back(fmt::format("attempt {}: download exceeded {} bytes", attempt, max_bytes));
    } else if (!end.exit.success()) {
      records.push_back(fmt::format("attempt {}: curl exit {}; {}", attempt, end.exit.describe(), end.err));
    } else if (!expected_origin) {
      return {};
    } else if (Result<std::string> found = parse_https_url(end.out, "Effective update download URL"); !found.ok()) {
      records.push_back(
          fmt::format("attempt {}: could not verify redirect origin: {}", attempt, found.error().full_text()));
    } else if (*found != *expected_origin) {
      records.push_back(fmt::format("attempt {}: redirect origin {} did not match required {}", attempt, *found,
                                    *expected_origin));
    } else {
      return {};
    }
    // Waits 1 s after the first failure and 2 s after the second; the third goes straight to the
    // error.
    if (attempt < 3) std::this_thread::sleep_for(std::chrono::seconds(attempt));
  }
  (void)ops.remove(output);
  std::string joined;
  for (const std::string& r : records) joined += (joined.empty() ? "" : " | ") + r;
  return Error(fmt::format("Update download failed after 3 bounded attempts: {}", joined));
}

}  // namespace orv::desktop::updater
