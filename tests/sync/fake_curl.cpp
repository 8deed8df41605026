/*
 * Builds a throwaway directory tree with a script named curl in it and redirects the process
 * environment there, so that code under test runs the script instead of the real program. Test and
 * script are separate processes and talk through files: the setup methods write bodies and markers
 * under files/, and the query methods read back calls.log and the pid files. The environment is
 * shared by the whole process, so nested objects must be destroyed in reverse order for each to
 * put back what it found.
 */
#include "fake_curl.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "sync/official/official_files.h"

namespace orv::test {
namespace {

// The value is copied because a later setenv may invalidate the pointer getenv returns; nullopt
// keeps an unset variable apart from an empty one.
std::optional<std::string> get_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void restore_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

std::string read_text(const std::filesystem::path& path) {
  // A file that cannot be opened reads as "", which calls() and hung_pid() take as nothing logged
  // yet.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

constexpr const char* kHostVariable = "ORV_OFFICIAL_DOWNLOAD_HOST";

}  // namespace

FakeCurl::FakeCurl() {
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer.
  std::string pattern = (std::filesystem::temp_directory_path() / "orv-fake-curl-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  root_ = pattern;
  std::filesystem::create_directories(root_ / "bin");
  std::filesystem::create_directories(root_ / "files");
  std::filesystem::create_directories(root_ / "tmp");
  std::filesystem::create_directories(root_ / "downloads");
  std::filesystem::copy_file(ORV_SOURCE_DIR "/tests/sync/fake_curl.sh", root_ / "bin" / "curl");
  std::filesystem::permissions(root_ / "bin" / "curl", std::filesystem::perms::owner_all);

  saved_path_ = get_env("PATH");
  saved_tmpdir_ = get_env("TMPDIR");
  saved_host_ = get_env(kHostVariable);
  // The old PATH stays behind the fake's directory so that other programs are still found.
  const std::string path = (root_ / "bin").string() + ":" + saved_path_.value_or("/usr/bin:/bin");
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
  ::setenv("FAKE_CURL_ROOT", root_.c_str(), 1);
  ::setenv(kHostVariable, "fake.test", 1);
  EXPECT_EQ(sync::official_download_host(), "fake.test");
}

FakeCurl::~FakeCurl() {
  restore_env("PATH", saved_path_);
  restore_env("TMPDIR", saved_tmpdir_);
  restore_env(kHostVariable, saved_host_);
  ::unsetenv("FAKE_CURL_ROOT");
  // The error_code overload keeps a failed cleanup from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

void FakeCurl::write(const std::filesystem::path& path, std::string_view body) const {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(body.data(), static_cast<std::streamsize>(body.size()));
}

void FakeCurl::serve(std::string_view path, std::string_view body) {
  write(root_ / "files" / path, body);
}

void FakeCurl::serve_on_request(std::string_view path, int n, std::string_view body) {
  // Request 2 of "a/tip.json" is stored as files/a/tip.json.2, beside the plain body.
  write(root_ / "files" / (std::string(path) + "." + std::to_string(n)), body);
}

void FakeCurl::fail(std::string_view path, int exit_status) {
  write(root_ / "files" / (std::string(path) + ".exit"), std::to_string(exit_status));
}

void FakeCurl::hang(std::string_view path) {
  write(root_ / "files" / (std::string(path) + ".hang"), "");
}

std::optional<pid_t> FakeCurl::hung_pid(std::string_view path) const {
  // Polled from another thread while the fake starts: a file not yet holding a whole line is
  // "not yet", never a throw, which would abort the test and leave the fake sleeping with its
  // output open.
  const std::string text = read_text(root_ / "files" / (std::string(path) + ".pid"));
  if (text.empty() || text.back() != '\n') return std::nullopt;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size() - 1, pid);
  // For "4312\n" the parse must stop exactly at the newline, so "43x\n" gives nullopt; zero and
  // negatives are refused because kill() would address more than one process with them.
  if (ec != std::errc() || end != text.data() + text.size() - 1 || pid <= 0) return std::nullopt;
  return pid;
}

std::vector<std::vector<std::string>> FakeCurl::calls() const {
  std::vector<std::vector<std::string>> out;
  std::istringstream lines(read_text(root_ / "calls.log"));
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> args;
    std::istringstream fields(line);
    std::string field;
    std::getline(fields, field, '\t');  // the program name
    while (std::getline(fields, field, '\t')) args.push_back(field);
    out.push_back(std::move(args));
  }
  return out;
}

std::vector<std::string> FakeCurl::requested_paths() const {
  std::vector<std::string> out;
  const std::string prefix = "https://fake.test/";
  for (const auto& call : calls()) {
    // back() on an empty vector is undefined, and the URL is read from the last argument.
    if (call.empty()) continue;
    const std::string& url = call.back();
    out.push_back(url.rfind(prefix, 0) == 0 ? url.substr(prefix.size()) : url);
  }
  return out;
}

std::vector<std::filesystem::path> FakeCurl::leftover_files() const {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(root_ / "tmp")) out.push_back(entry.path());
  // Downloads into a data directory (anywhere under the root but the served files).
  for (auto it = std::filesystem::recursive_directory_iterator(root_); it != decltype(it)(); ++it) {
    // tmp is already listed in full above, so walking it would report its "orv-" files twice.
    if (it->path() == root_ / "files" || it->path() == root_ / "tmp") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && it->path().filename().string().rfind("orv-", 0) == 0) out.push_back(it->path());
  }
  return out;
}

}  // namespace orv::test
