/*
 * Checks how the miner turns its arguments and environment into MinerSettings, and the exact
 * wording of its refusals. The fixture feeds read_miner_settings a map in place of the process
 * environment and a string stream in place of standard error, so tests control both. A result is
 * an error, an empty optional when help was asked for, or the settings. Later tests cover the
 * token rules, the bounds of each option and take_option_value, the helper that removes a flag and
 * its value from the argument list.
 */
#include "rpc_miner/command_line.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace orv::rpc_miner {
namespace {

namespace fs = std::filesystem;

const std::string kToken = "miner-test-token-0123456789abcdef";

class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "orv-rpc-miner-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs the string's own writable buffer; the
    // result is a new directory with a unique name.
    dir_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writing a name again replaces the old content, which the control character test relies on when
  // it reuses "bad".
  std::string file(const std::string& name, const std::string& content) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  // Runs the parser against env_. A name missing from the map is reported as unset, while one
  // mapped to "" is set but empty; the token rules treat these differently. Clearing err_ first
  // keeps warnings of an earlier call out of the next check.
  Result<std::optional<MinerSettings>> read(std::vector<std::string> args) {
    err_.str("");
    return read_miner_settings(std::move(args), [this](const char* name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    }, err_);
  }

  // Gives the error text, or "(accepted)" when parsing succeeds, so tables can list both outcomes
  // as strings.
  std::string error_of(std::vector<std::string> args) {
    auto got = read(std::move(args));
    return got.ok() ? "(accepted)" : got.error().full_text();
  }

  fs::path dir_;
  std::map<std::string, std::string> env_;
  // What the last read() said on standard error.
  std::ostringstream err_;
};

TEST_F(CommandLineTest, DefaultsAndTheValuesGiven) {
  env_["ORV_RPC_TOKEN"] = "  " + kToken + "\n";
  auto got = read({"--address", "rorv1owner"});
  ASSERT_TRUE(got.ok()) << got.error().full_text();
  ASSERT_TRUE(got->has_value());
  const MinerSettings& s = **got;
  EXPECT_EQ(s.token, kToken);
  EXPECT_EQ(s.endpoint.address_text(), "127.0.0.1:17445");
  EXPECT_EQ(s.payout_kind, PayoutKind::kAddress);
  EXPECT_EQ(s.payout, "rorv1owner");
  EXPECT_EQ((std::tuple{s.workers, s.batch, s.refresh_secs, s.once, s.max_rounds}),
            (std::tuple{1u, 1u, 20u, false, std::optional<uint64_t>()}));

  // The trailing slash of the path is dropped: /api/ becomes the base path /api.
  env_["ORV_RPC_URL"] = "http://10.0.0.5:8080/api/";
  // A leading + is allowed in numbers, the largest 64-bit value is accepted for --max-rounds, and
  // the pool id is taken as given, even with a space inside.
  got = read({"--pool-id", "ab cd", "--workers", "500", "--refresh-secs", "+20", "--once",
              "--max-rounds", "18446744073709551615"});
  ASSERT_TRUE(got.ok()) << got.error().full_text();
  // The settings are taken afresh from got, because the assignment above replaced what s refers
  // to.
  const MinerSettings& p = **got;
  EXPECT_EQ(p.endpoint.address_text(), "10.0.0.5:8080");
  EXPECT_EQ(p.endpoint.base_path, "/api");
  EXPECT_EQ(p.payout_kind, PayoutKind::kPoolId);
  // Without --batch, the batch size follows the number of workers up to a limit of 128: 500
  // workers give 128, and the 3 workers below give 3.
  EXPECT_EQ((std::tuple{p.workers, p.batch, p.refresh_secs, p.once, p.max_rounds}),
            (std::tuple{500u, 128u, 20u, true, std::optional<uint64_t>(UINT64_MAX)}));

  // --rpc wins over the environment; --batch over its default.
  got = read({"--rpc", "http://[::1]:9000", "--address", "a", "--workers", "3"});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)->endpoint.address_text(), "[::1]:9000");
  EXPECT_EQ((*got)->batch, 3u);
  // An explicit batch may be smaller than the number of workers.
  got = read({"--address", "a", "--workers", "3", "--batch", "2"});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)->batch, 2u);
}

TEST_F(CommandLineTest, HelpWinsOverEverythingElse) {
  // The bad --workers value would be an error by itself, and no token or payout is given; help is
  // recognised before any of that is checked.
  auto got = read({"--workers", "x", "--help"});
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
  EXPECT_FALSE(read({"-h"})->has_value());
  std::ostringstream out, err;
  // Through the full entry point, an unknown flag does not stop help either. The text goes to the
  // output stream, and the error stream stays empty.
  ASSERT_TRUE(run_rpc_miner({"--bogus", "-h"}, [](const char*) { return std::nullopt; }, out, err).ok());
  EXPECT_TRUE(out.str().starts_with("ORV RPC Miner v1.8.6\n\nUsage:\n  orv-rpc-miner --rpc "));
  EXPECT_TRUE(out.str().ends_with("Environment:\n  ORV_RPC_URL\n  ORV_RPC_TOKEN\n\n"));
  EXPECT_NE(out.str().find(
                "\n  --token <token>         RPC token (visible in process list; token-file is "
                "preferred)\n  --token-file <path>     Read RPC token from a local file\n"),
            std::string::npos);
  EXPECT_EQ(err.str(), "");
}

TEST_F(CommandLineTest, TheTokenComesFromExactlyOneSource) {
  const std::string sources =
      "provide exactly one RPC token source: --token, --token-file, or ORV_RPC_TOKEN";
  const std::string warning =
      "warning: --token makes the RPC token visible in the process list; --token-file or "
      "ORV_RPC_TOKEN is safer\n";
  EXPECT_EQ(error_of({"--address", "a"}), sources);
  const std::string good = file("token", kToken + "\n");
  // A variable that is set but empty still counts as a source. Beside --token-file it makes two;
  // alone it is chosen and then fails the length rule.
  env_["ORV_RPC_TOKEN"] = "";
  EXPECT_EQ(error_of({"--token-file", good, "--address", "a"}), sources);
  EXPECT_EQ(error_of({"--address", "a"}), "RPC token must contain at least 24 bytes");
  EXPECT_EQ(error_of({"--token", kToken, "--address", "a"}), sources);
  // The visibility warning is given even though the call was refused, since the token was already
  // on the command line.
  EXPECT_EQ(err_.str(), warning);
  env_.clear();
  EXPECT_EQ(error_of({"--token-file", good, "--address", "a", "--token", kToken}), sources);

  // The argument works as documented; it is trimmed like the others and never repeated.
  for (const std::string& given : {kToken, " " + kToken + "\t"}) {
    auto got = read({"--address", "a", "--token", given});
    ASSERT_TRUE(got.ok()) << got.error().full_text();
    EXPECT_EQ((*got)->token, kToken);
    EXPECT_EQ(err_.str(), warning);
  }
  auto got = read({"--token-file", good, "--address", "a"});
  ASSERT_TRUE(got.ok()) << got.error().full_text();
  EXPECT_EQ((*got)->token, kToken);
  // A token file is not visible in the process list, so it brings no warning.
  EXPECT_EQ(err_.str(), "");

  // Bytes are counted after trimming: 23 padded to 30 is short; 12 two-byte characters are not.
  env_["ORV_RPC_TOKEN"] = std::string(23, 'x') + "       ";
  EXPECT_EQ(error_of({"--address", "a"}), "RPC token must contain at least 24 bytes");
  std::string twelve;
  for (int i = 0; i < 12; ++i) twelve += "\xC3\xA9";
  env_["ORV_RPC_TOKEN"] = twelve;
  EXPECT_EQ(error_of({"--address", "a"}), "(accepted)");
  env_.clear();

  // One message covers empty files, files over 4096 bytes and paths that are not regular files,
  // such as the directory below.
  const std::string size_rule = "token file must be a regular file containing 1..4096 bytes";
  EXPECT_EQ(error_of({"--token-file", file("empty", ""), "--address", "a"}), size_rule);
  EXPECT_EQ(error_of({"--token-file", file("big", std::string(4097, 'x')), "--address", "a"}), size_rule);
  EXPECT_EQ(error_of({"--token-file", dir_.string(), "--address", "a"}), size_rule);
  // The upper limit is inclusive: 4096 bytes pass, while 4097 failed above.
  EXPECT_EQ(error_of({"--token-file", file("full", std::string(4096, 'x')), "--address", "a"}), "(accepted)");
  const std::string missing = (dir_ / "missing").string();
  // Only the start is compared, because the rest is the system's own error text.
  EXPECT_TRUE(error_of({"--token-file", missing, "--address", "a"})
                  .starts_with("failed to stat token file " + missing + ": "));
  // In UTF-8, 0xE9 opens a three-byte sequence and must be followed by continuation bytes. Another
  // 0xE9 is not one, so the text is invalid, though its 30 bytes satisfy the length rules.
  EXPECT_EQ(error_of({"--token-file", file("latin1", std::string(30, '\xE9')), "--address", "a"}),
            "failed to read token file " + (dir_ / "latin1").string() +
                ": stream did not contain valid UTF-8");
}

TEST_F(CommandLineTest, ATokenWithControlCharactersIsRefusedFromEverySource) {
  // Inside the token, where trimming leaves them: each would reach the request head.
  const std::string refused = "RPC token must not contain control characters";
  // A line break, a low control byte, DEL and a tab are each tried. A tab is trimmed at the end of
  // a token, as shown in the test above, but inside one it is refused.
  for (const std::string& bad : {kToken + "\r\nX-Injected: 1", kToken + "\x01" + kToken,
                                 kToken + "\x7F" + kToken, kToken + "\t" + kToken}) {
    // The previous round left its token in the environment; kept, it would be a second source and
    // hide the error under test.
    env_.clear();
    EXPECT_EQ(error_of({"--address", "a", "--token", bad}), refused);
    EXPECT_EQ(error_of({"--address", "a", "--token-file", file("bad", bad)}), refused);
    env_["ORV_RPC_TOKEN"] = bad;
    EXPECT_EQ(error_of({"--address", "a"}), refused);
  }
}

TEST_F(CommandLineTest, EveryOptionIsCheckedAgainstItsBounds) {
  // A valid token is always present, so each case can fail only on its arguments.
  env_["ORV_RPC_TOKEN"] = kToken;
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "provide exactly one of --address or --pool-id"},
      {{"--address", "a", "--pool-id", "b"}, "provide exactly one of --address or --pool-id"},
      {{"--address", "a", "--workers", ""}, "invalid --workers: cannot parse integer from empty string"},
      {{"--address", "a", "--workers", "-1"}, "invalid --workers: invalid digit found in string"},
      {{"--address", "a", "--workers", "+"}, "invalid --workers: invalid digit found in string"},
      {{"--address", "a", "--workers", "18446744073709551616"},
       "invalid --workers: number too large to fit in target type"},
      {{"--address", "a", "--workers", "0"}, "--workers must be at least 1"},
      {{"--address", "a", "--batch", "0"}, "--batch must be 1..128"},
      {{"--address", "a", "--batch", "129"}, "--batch must be 1..128"},
      {{"--address", "a", "--batch", "x"}, "invalid --batch: invalid digit found in string"},
      {{"--address", "a", "--refresh-secs", "1"}, "--refresh-secs must be 2..300"},
      {{"--address", "a", "--refresh-secs", "301"}, "--refresh-secs must be 2..300"},
      {{"--address", "a", "--max-rounds", "0"}, "--max-rounds must be 1..18446744073709551615"},
      {{"--address", "a", "--max-rounds", "1.5"}, "invalid --max-rounds: invalid digit found in string"},
      {{"--address", "a", "--workers", "2", "--workers", "3"}, "unknown arguments: --workers 3"},
      {{"--address", "a", "extra", "--rpc"}, "unknown arguments: extra --rpc"},
      // The value after a flag is taken whatever it looks like.
      {{"--address", "--once"}, "(accepted)"},
      {{"--rpc", "https://x", "--address", "a"},
       "only plain http:// RPC URLs are supported by the reference miner"},
      {{"--rpc", "http://:1", "--address", "a", "--workers", "0"}, "--workers must be at least 1"},
      {{"--rpc", "http://127.0.0.1\r\nX-Injected: 1", "--address", "a"},
       "RPC URL must not contain control characters"},
  };
  for (const auto& [args, message] : cases) {
    // Joins the arguments so that a failure names the command line that caused it.
    std::string shown;
    for (const std::string& a : args) shown += a + " ";
    EXPECT_EQ(error_of(args), message) << shown;
  }
}

// The helper returns the value and erases both elements from the list. Here "--a" yields 1 and
// leaves --b --a 2; then "--b" yields the text "--a", because a value is not checked for looking
// like a flag, and only 2 remains.
TEST(TakeOptionValue, TakesTheFirstPairOnlyWhenAValueFollows) {
  std::vector<std::string> args{"--a", "1", "--b", "--a", "2"};
  EXPECT_EQ(take_option_value(args, "--a"), "1");
  EXPECT_EQ(args, (std::vector<std::string>{"--b", "--a", "2"}));
  EXPECT_EQ(take_option_value(args, "--b"), "--a");
  EXPECT_EQ(args, (std::vector<std::string>{"2"}));
  // A flag in last place has no value, so nothing is returned and the list stays whole. The parser
  // can then report the flag among the unknown arguments.
  std::vector<std::string> last{"x", "--a"};
  EXPECT_EQ(take_option_value(last, "--a"), std::nullopt);
  EXPECT_EQ(last.size(), 2u);
  // Flag names are matched with regard to case.
  EXPECT_EQ(take_option_value(last, "--A"), std::nullopt);
}

}  // namespace
}  // namespace orv::rpc_miner
