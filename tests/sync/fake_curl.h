#pragma once
// A fake `curl` first on PATH for one test: it serves files of a test directory by URL path,
// with chosen exit statuses, hangs and per-request bodies (tests/sync/fake_curl.sh), and the
// official download host, the temporary directory and PATH point at it while the object lives.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::test {

class FakeCurl {
 public:
  FakeCurl();
  ~FakeCurl();
  FakeCurl(const FakeCurl&) = delete;
  FakeCurl& operator=(const FakeCurl&) = delete;

  // `path` is the URL path without the leading "/", such as "testnet/snapshots/tip.json".
  void serve(std::string_view path, std::string_view body);
  // The body of the `n`-th request of `path` (1 = first).
  void serve_on_request(std::string_view path, int n, std::string_view body);
  void fail(std::string_view path, int exit_status);
  void hang(std::string_view path);
  // Process id of the fake that hung on `path`, once it started.
  std::optional<pid_t> hung_pid(std::string_view path) const;

  // The arguments of every call so far, in order (without the program name).
  std::vector<std::vector<std::string>> calls() const;
  // The URL path of every call so far.
  std::vector<std::string> requested_paths() const;
  // Files left in the temporary directory the downloads use, and download files ("orv-…")
  // left in any directory under the root (the data directories of the tests).
  std::vector<std::filesystem::path> leftover_files() const;

  const std::filesystem::path& root() const { return root_; }
  // An empty directory for the large downloads, as a data directory would be.
  std::filesystem::path downloads() const { return root_ / "downloads"; }

 private:
  void write(const std::filesystem::path& path, std::string_view body) const;

  std::filesystem::path root_;
  std::optional<std::string> saved_path_;
  std::optional<std::string> saved_tmpdir_;
  std::optional<std::string> saved_host_;
};

}  // namespace orv::test
