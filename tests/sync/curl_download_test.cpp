// The curl download primitive against a fake curl first on PATH: its arguments, the body, the
// error texts, the temporary file that never survives, and the kill on the deadline.
#include "sync/official/curl_download.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <set>
#include <thread>

#include "fake_curl.h"
#include "platform/file_ops.h"
#include "util/operation_context.h"

namespace orv::sync {
namespace {

constexpr const char* kUrl = "https://fake.test/testnet/snapshots/tip.json";
constexpr const char* kPath = "testnet/snapshots/tip.json";

TEST(CurlArguments, LimitsAndSafetyArguments) {
  struct Case {
    uint64_t remaining_ms;
    const char* connect;
    const char* total;
  } cases[] = {{7250, "5.000", "7.250"}, {1, "0.001", "0.001"}, {4999, "4.999", "4.999"},
               {5000, "5.000", "5.000"}, {123456, "5.000", "123.456"}};
  for (const Case& c : cases) {
    EXPECT_EQ(curl_arguments(kUrl, c.remaining_ms, 4096, "/tmp/out.json"),
              (std::vector<std::string>{"-fsSL", "--proto", "=https", "--proto-redir", "=https",
                                        "--max-filesize", "4096", "--connect-timeout",
                                        c.connect, "--max-time", c.total, "--output",
                                        "/tmp/out.json", kUrl}))
        << c.remaining_ms;
  }
}

TEST(CurlDownload, LabelKeepsLettersDigitsAndDashes) {
  EXPECT_EQ(download_file_label("official tip/x"), "officialtipx");
  EXPECT_EQ(download_file_label("bound-snapshot"), "bound-snapshot");
  EXPECT_EQ(download_file_label("../é_x"), "x");
}

TEST(CurlDownload, BodyComesBackAndTheFileIsGone) {
  test::FakeCurl curl;
  curl.serve(kPath, "{\"body\":1}");
  Result<std::string> body = curl_download(kUrl, 20000, "official tip/x", kMaxOfficialTipBytes);
  ASSERT_TRUE(body.ok()) << body.error().full_text();
  EXPECT_EQ(*body, "{\"body\":1}");
  EXPECT_TRUE(curl.leftover_files().empty());

  const auto calls = curl.calls();
  ASSERT_EQ(calls.size(), 1u);
  const std::vector<std::string>& args = calls[0];
  ASSERT_EQ(args.size(), 14u);
  EXPECT_EQ(args[0], "-fsSL");
  EXPECT_EQ(args[7], "--connect-timeout");
  EXPECT_EQ(args[8], "5.000");
  EXPECT_EQ(args[9], "--max-time");
  // What is left of 20 s when curl starts: at most the budget, written with three decimals.
  EXPECT_LE(std::stod(args[10]), 20.0);
  EXPECT_EQ(args[10].size() - args[10].find('.'), 4u);
  const std::string name = std::filesystem::path(args[12]).filename().string();
  const std::string prefix = "orv-officialtipx-" + std::to_string(platform::current_process_id()) + "-";
  EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
  EXPECT_EQ(name.substr(name.size() - 5), ".json");
  EXPECT_EQ(std::filesystem::path(args[12]).parent_path(), curl.root() / "tmp");
  EXPECT_EQ(args[13], kUrl);
}

TEST(CurlDownload, FailureTexts) {
  test::FakeCurl curl;
  curl.fail(kPath, 22);
  Result<std::string> failed = curl_download(kUrl, 20000, "x", kMaxOfficialTipBytes);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().full_text(), std::string("snapshot download failed from ") + kUrl +
                                            " with status exit code: 22");
  EXPECT_TRUE(curl.leftover_files().empty());

  // A missing file is curl's HTTP error too.
  Result<std::string> missing = curl_download("https://fake.test/none.json", 20000, "x", kMaxOfficialTipBytes);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().full_text().find("exit code: 22"), std::string::npos);

  // No curl on PATH: the working directory is never searched, even when it holds one.
  const std::string saved_path = std::getenv("PATH");
  const auto saved_cwd = std::filesystem::current_path();
  std::filesystem::current_path(curl.root() / "bin");
  ::setenv("PATH", ".:bin::", 1);
  Result<std::string> no_curl = curl_download(kUrl, 20000, "x", kMaxOfficialTipBytes);
  std::filesystem::current_path(saved_cwd);
  ::setenv("PATH", saved_path.c_str(), 1);
  ASSERT_FALSE(no_curl.ok());
  EXPECT_EQ(no_curl.error().full_text(),
            std::string("failed to start curl for ") + kUrl + ": curl not found on PATH");
  EXPECT_TRUE(curl.leftover_files().empty());
}

TEST(CurlDownload, ExpiredOrCancelledContextStartsNothing) {
  test::FakeCurl curl;
  curl.serve(kPath, "x");
  {
    OperationContext past;
    past.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    OperationScope scope(past);
    Result<std::string> got = curl_download(kUrl, 20000, "x", kMaxOfficialTipBytes);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().full_text(), kOperationDeadlineExpired);
  }
  {
    OperationContext cancelled;
    cancelled.first_cancel_token = CancelToken();
    cancelled.first_cancel_token->set();
    OperationScope scope(cancelled);
    Result<std::string> got = curl_download(kUrl, 20000, "x", kMaxOfficialTipBytes);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().full_text(), kOperationCancelled);
  }
  EXPECT_TRUE(curl.calls().empty());
  EXPECT_TRUE(curl.leftover_files().empty());
}

TEST(CurlDownload, DeadlineKillsAndReapsCurl) {
  test::FakeCurl curl;
  curl.hang(kPath);
  // The fake never answers, so the outcome does not depend on how fast the machine is.
  Result<std::string> got = curl_download(kUrl, 1500, "x", kMaxOfficialTipBytes);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().full_text(), kOperationDeadlineExpired);
  EXPECT_TRUE(curl.leftover_files().empty());
  if (std::optional<pid_t> pid = curl.hung_pid(kPath)) {
    // Reaped: the id names no process (not even a zombie) any more.
    EXPECT_EQ(::kill(*pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }
}

TEST(CurlDownload, CancelTokenKillsCurl) {
  test::FakeCurl curl;
  curl.hang(kPath);
  OperationContext ctx;
  ctx.first_cancel_token = CancelToken();
  OperationScope scope(ctx);
  std::atomic<bool> returned{false};
  std::thread canceller([&] {
    // Cancel once the fake reports that it runs.
    while (!curl.hung_pid(kPath) && !returned) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ctx.first_cancel_token->set();
  });
  Result<std::string> got = curl_download(kUrl, 600000, "x", kMaxOfficialTipBytes);
  returned = true;
  canceller.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().full_text(), kOperationCancelled);
  EXPECT_TRUE(curl.leftover_files().empty());
}

// The cancel test polls the fake's process id from another thread while the fake starts: the
// shell creates the file before it writes the number, and a read in between must mean "not yet".
TEST(FakeCurl, HungPidIsNothingUntilWrittenWhole) {
  test::FakeCurl curl;
  const std::filesystem::path pid_file = curl.root() / "files" / (std::string(kPath) + ".pid");
  std::filesystem::create_directories(pid_file.parent_path());
  for (const char* text : {"", "12", "x\n"}) {
    std::ofstream(pid_file, std::ios::trunc) << text;
    EXPECT_EQ(curl.hung_pid(kPath), std::nullopt) << '"' << text << '"';
  }
  std::ofstream(pid_file, std::ios::trunc) << "1234\n";
  EXPECT_EQ(curl.hung_pid(kPath), std::optional<pid_t>(1234));
}

// The tip record's cap holds however the body comes: curl's own refusal where the server
// announced the size, the file's size otherwise.
TEST(CurlDownload, BodiesAboveTheCapAreRefused) {
  test::FakeCurl curl;
  const std::string too_large = std::string("download from ") + kUrl + " is larger than 16384 bytes";
  curl.serve(kPath, std::string(kMaxOfficialTipBytes, ' '));
  Result<std::string> at_cap = curl_download(kUrl, 20000, "x", kMaxOfficialTipBytes);
  ASSERT_TRUE(at_cap.ok()) << at_cap.error().full_text();
  EXPECT_EQ(at_cap->size(), kMaxOfficialTipBytes);
  curl.serve(kPath, std::string(kMaxOfficialTipBytes + 1, ' '));
  Result<std::string> over = curl_download(kUrl, 20000, "x", kMaxOfficialTipBytes);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().full_text(), too_large);
  curl.fail(kPath, 63);
  Result<std::string> refused = curl_download(kUrl, 20000, "x", kMaxOfficialTipBytes);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().full_text(), too_large);
  EXPECT_TRUE(curl.leftover_files().empty());
}

// A large body stays in its owner-only file in the directory given and goes with the object;
// files that killed downloads of this label left there go first, others stay.
TEST(CurlDownloadFile, OwnerOnlyFileInTheDirectoryGoneWithTheObject) {
  test::FakeCurl curl;
  curl.serve(kPath, "{\"body\":1}");
  const std::filesystem::path dir = curl.downloads();
  const std::string self = std::to_string(platform::current_process_id());
  const std::string gone = "orv-x-2147483646-1.json";  // above any process id: no such process
  const std::set<std::string> kept = {"orv-x-1-1.json", "orv-x-" + self + "-1.json",
                                      "orv-y-2147483646-1.json", "orv-x-2147483646.json"};
  for (const std::string& name : kept) std::ofstream(dir / name) << "x";
  std::ofstream(dir / gone) << "x";

  std::filesystem::path path;
  {
    Result<DownloadedFile> file = curl_download_file(kUrl, 20000, "x", dir, kMaxDownloadBytes);
    ASSERT_TRUE(file.ok()) << file.error().full_text();
    path = file->path();
    EXPECT_EQ(path.parent_path(), dir);
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    Result<std::string> body = file->read_all();
    ASSERT_TRUE(body.ok()) << body.error().full_text();
    EXPECT_EQ(*body, "{\"body\":1}");
    EXPECT_FALSE(std::filesystem::exists(dir / gone));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, kept);
}

}  // namespace
}  // namespace orv::sync
