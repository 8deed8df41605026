/*
 * Exercises load_rpc_token, which takes the node's RPC token from the config text or from a file,
 * and reject_placeholder_token, which spots sample values left in place. Each test builds a
 * config, and usually a file in its own temporary directory, then compares the outcome as one
 * string. The expected messages are matched in full, so rewording an error breaks these tests.
 */
#include "rpc/rpc_token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/config.h"

namespace orv::rpc {
namespace {

namespace fs = std::filesystem;

constexpr char kGoodToken[] = "k3y-0f-twenty-four-bytes";  // exactly 24 bytes
// Refused in spite of its name: the word placeholder counts anywhere in the text and in any case.
// At 38 bytes it is long enough, so only that word can be the cause.
constexpr char kNotAPlaceholder[] = "Placeholder-free?no:PLACEHOLDER-inside";

class RpcTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes running side by side out of each other's
    // directories.
    dir_ = fs::temp_directory_path() /
           ("orv-rpc-token-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that died before TearDown may have left files under the same name, so clear them
    // first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Creates a file in the test directory and returns its path. The mode is set by chmod because
  // the permissions of a newly created file depend on the umask; 0600 is what the loader accepts.
  std::string write_file(const std::string& name, const std::string& content,
                         mode_t mode = 0600) {
    const fs::path path = dir_ / name;
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the mode changes.
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), mode);
    return path.string();
  }

  // Fills both token sources; an empty string stands for a source that is not configured.
  static config::Config with(std::string inline_token, std::string file) {
    config::Config config;
    config.rpc.auth_token = std::move(inline_token);
    config.rpc.auth_token_file = std::move(file);
    return config;
  }

  // Folds success and failure into one string. The "ok:" prefix keeps an accepted token from being
  // mistaken for an error text, and lets one comparison check the value too.
  static std::string error_of(const config::Config& config) {
    auto token = load_rpc_token(config);
    return token.ok() ? std::string("ok:") + *token : token.error().full_text();
  }

  fs::path dir_;
};

// One message serves both causes, so a case expecting it should break only one of the two rules if
// it is to prove anything about that rule.
const std::string kShortOrPlaceholder =
    "RPC authentication token must be at least 24 bytes and not a placeholder";

TEST_F(RpcTokenTest, InlineTokenLengthsAndPlaceholders) {
  // Both ends of the length range are probed: 24 bytes pass and 23, from substr(1), do not; 4096
  // pass and 4097 do not. Surrounding blanks are removed first, so a padded good token comes back
  // bare.
  const std::pair<std::string, std::string> cases[] = {
      {std::string(kGoodToken), std::string("ok:") + kGoodToken},
      {std::string(kGoodToken).substr(1), kShortOrPlaceholder},
      {std::string("  ") + kGoodToken + " \n", std::string("ok:") + kGoodToken},
      {std::string(4096, 'x'), "ok:" + std::string(4096, 'x')},
      {std::string(4097, 'x'), "RPC authentication token is too large"},
      {"my-example-token-that-is-long-enough", kShortOrPlaceholder},
      {"CHANGE_THIS_TO_A_LONG_SECRET_VALUE", kShortOrPlaceholder},
      {kNotAPlaceholder, kShortOrPlaceholder},
      {"", kShortOrPlaceholder},
      {" \t ", kShortOrPlaceholder},
  };
  for (const auto& [token, expected] : cases) {
    // The cut to 40 characters keeps the 4096-byte tokens from flooding a failure report.
    EXPECT_EQ(error_of(with(token, "")), expected) << token.substr(0, 40);
  }
}

TEST_F(RpcTokenTest, FileTokenIsTrimmedAndAPlaceholderInlineTokenIsIgnored) {
  const std::string path = write_file("token", std::string(kGoodToken) + "\n");
  EXPECT_EQ(error_of(with("", path)), std::string("ok:") + kGoodToken);
  // A placeholder left in the inline setting counts as unset, so the file is used without a
  // conflict. The configured path is trimmed as well.
  EXPECT_EQ(error_of(with("your_token_here_and_more_text", "  " + path + " ")),
            std::string("ok:") + kGoodToken);
  // A real inline token beside a file is ambiguous and is refused, not settled by precedence.
  EXPECT_EQ(error_of(with("a-real-inline-secret-of-enough-bytes", path)),
            "configure either rpc.auth_token or rpc.auth_token_file, not both");
}

TEST_F(RpcTokenTest, FileShapeAndPermissionErrors) {
  const std::string good = write_file("good", kGoodToken);
  // The content is good in this file and the next, so only the mode can be at fault. Read access
  // for the group (0640) or for others (0604) is enough for refusal.
  const std::string group_readable = write_file("group", kGoodToken, 0640);
  const std::string other_readable = write_file("other", kGoodToken, 0604);
  const std::string empty = write_file("empty", "");
  const std::string huge = write_file("huge", std::string(4097, 'x'));
  const std::string short_token = write_file("short", "short\n");
  const std::string placeholder = write_file("placeholder", "PASTE_YOUR_SECRET_TOKEN_HERE_NOW");
  // The byte 0xff never occurs in valid UTF-8, and the 25 bytes are within the size limits, so
  // decoding is what fails.
  const std::string bad_utf8 = write_file("utf8", std::string(kGoodToken) + "\xff");
  const fs::path link = dir_ / "link";
  // The link's target is a well-formed token file, so the refusal shows that the link itself is
  // examined and not followed.
  fs::create_symlink(good, link);
  const fs::path subdir = dir_ / "subdir";
  fs::create_directory(subdir);
  const std::string missing = (dir_ / "missing").string();

  const std::pair<std::string, std::string> cases[] = {
      {subdir.string(), "RPC token path is not a regular file: " + subdir.string()},
      {link.string(), "RPC token path is not a regular file: " + link.string()},
      {empty, "RPC token file must be 1..4096 bytes"},
      {huge, "RPC token file must be 1..4096 bytes"},
      {short_token, kShortOrPlaceholder},
      {placeholder, kShortOrPlaceholder},
      {group_readable, "RPC token file must be accessible by its owner only: " + group_readable},
      {other_readable, "RPC token file must be accessible by its owner only: " + other_readable},
      {bad_utf8, "failed to read RPC token file " + bad_utf8 +
                     ": stream did not contain valid UTF-8"},
      {missing, "failed to stat RPC token file " + missing + ": No such file or directory"},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(error_of(with("", path)), expected) << path;
  }
}

TEST_F(RpcTokenTest, FileOwnedBySomeoneElseIsRefused) {
  // Giving a file to another user normally takes root, so an ordinary run skips this test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  const std::string path = write_file("foreign", kGoodToken);
  // Mode 0600 and the content stay valid, and root could still read the file, so only the
  // ownership check can refuse it.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  EXPECT_EQ(error_of(with("", path)),
            "RPC token file must be owned by the user running the node: " + path);
}

TEST_F(RpcTokenTest, ErrorsNeverCarryTheToken) {
  const std::string secret = "secret-value-never-shown-anywhere";
  // Mode 0644 forces a failure on a file that holds a real-looking token.
  const std::string group_readable = write_file("group", secret, 0644);
  const auto token = load_rpc_token(with("", group_readable));
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().full_text().find(secret), std::string::npos);
}

// A true result means the text is unusable as a token, which includes blank text. Length plays no
// part here: "a" is not a placeholder, and the 24-byte minimum is applied by load_rpc_token. The
// underscore matters, since "Your_Token" matches and "yourtoken" does not.
TEST(RejectPlaceholderToken, WordsInAnyCase) {
  for (const char* text : {"", "  ", "change_this", "Your_Token", "paste_here", "eXaMpLe",
                           "placeholder", "x-PLACEHOLDER-x"}) {
    EXPECT_TRUE(reject_placeholder_token(text)) << text;
  }
  for (const char* text : {"seed_value", "yourtoken", "a"}) {
    EXPECT_FALSE(reject_placeholder_token(text)) << text;
  }
}

}  // namespace
}  // namespace orv::rpc
