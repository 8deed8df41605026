/*
 * Runs real `sh` scripts through `run_powershell_json` and checks the parsed value or the exact
 * error text. `run` wraps a script as the child command, and `error_of` turns either outcome into
 * one string, so tables can pair a script with a text. The cases settle what is read from stdout,
 * which failure is reported when several apply, and how environment and input reach the child.
 */
#include "desktop/external/json_runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orv::desktop {
namespace {

using namespace std::chrono_literals;

JsonChildCommand shell(const std::string& script, std::string input = {}) {
  return JsonChildCommand{"sh", {"-c", script}, std::move(input)};
}

Result<nlohmann::json> run(const std::string& script, JsonRunnerLimits limits = {}, std::string input = {}) {
  return run_powershell_json(shell(script, std::move(input)), {}, limits);
}

// An unexpected success becomes "ok: " and its JSON, so it shows in the failed comparison instead
// of an absent error being read.
std::string error_of(const Result<nlohmann::json>& r) { return r.ok() ? "ok: " + r->dump() : r.error().full_text(); }

TEST(JsonRunner, ReadsTheJsonValueAfterWhatComesBeforeIt) {
  struct Case {
    std::string script;
    std::string value;
  };
  // The octal escapes in the second script print the UTF-8 byte order mark twice, and `%%` in the
  // last one prints a single percent sign. Comparing `dump()` makes blanks around the value
  // irrelevant.
  for (const Case& c : std::vector<Case>{
           {R"(printf 'WARNING: slow\n{"a":1}\n')", R"({"a":1})"},
           {R"(printf '\357\273\277\357\273\277\n\n  {"b":[true,null]}')", R"({"b":[true,null]})"},
           {R"(printf '\n  [1,2]  \n')", "[1,2]"},
           {R"(printf 'progress 50%%\r\n[{"x":"y"}]')", R"([{"x":"y"}])"},
       }) {
    Result<nlohmann::json> got = run(c.script);
    ASSERT_TRUE(got.ok()) << c.script << ": " << got.error().full_text();
    EXPECT_EQ(got->dump(), c.value) << c.script;
  }
}

TEST(JsonRunner, FailuresCarryTheirTexts) {
  struct Case {
    std::string script;
    std::string error;
  };
  // Stdout is quoted trimmed, while stderr keeps its newline. Exit code 3 wins although stdout
  // holds valid JSON. Columns count from 1, so the x of `{} x` is column 4; the UTF-8 index counts
  // from 0, so the bad byte after the six bytes `{"a":"` is at 6.
  for (const Case& c : std::vector<Case>{
           {"true", "PowerShell returned no JSON. stdout='' stderr=''"},
           {"echo plain; echo oops >&2", "PowerShell returned no JSON. stdout='plain' stderr='oops\n'"},
           {"exit 1", "PowerShell command failed: "},
           {"printf '{}'; printf 'bad\\n' >&2; exit 3", "PowerShell command failed: bad\n"},
           {"printf '{} x'", "parse powershell json: trailing characters at line 1 column 4"},
           {R"(printf '{"a":}')", "parse powershell json: expected value at line 1 column 6"},
           {R"(printf '{"a":"\377"}')", "powershell stdout utf8: invalid utf-8 sequence from index 6"},
       }) {
    EXPECT_EQ(error_of(run(c.script)), c.error) << c.script;
  }
  // 128 nested arrays are accepted and 129 refused. Only the first 48 characters are compared,
  // which leaves out the position that follows.
  std::string deep(129, '[');
  deep += std::string(129, ']');
  EXPECT_EQ(error_of(run("printf '" + deep + "'")).substr(0, 48), "parse powershell json: recursion limit exceeded ");
  std::string fine(128, '[');
  fine += std::string(128, ']');
  EXPECT_TRUE(run("printf '" + fine + "'").ok());
  EXPECT_EQ(error_of(run_powershell_json(JsonChildCommand{"orv-no-such-program", {}, {}}, {})),
            "spawn powershell: orv-no-such-program not found on PATH");
}

TEST(JsonRunner, OutputLimitIsExactAndRanksBelowTheTimeLimitAndAboveTheExitCode) {
  // Exactly the limit: "{}" and 2 MiB - 2 spaces.
  const std::string pad = "head -c " + std::to_string(kJsonRunnerOutputLimit - 2) + " /dev/zero | tr '\\0' ' '";
  Result<nlohmann::json> exact = run("printf '{}'; " + pad);
  ASSERT_TRUE(exact.ok()) << exact.error().full_text();
  // Three bytes and the padding of limit - 2 make one byte too many. The next check puts the same
  // count on stderr, with only `{}` on stdout, so stderr is limited too.
  EXPECT_EQ(error_of(run("printf '{} '; " + pad)), "PowerShell output exceeded the 2 MiB safety limit");
  EXPECT_EQ(error_of(run(pad + " >&2; printf '   ' >&2; printf '{}'")), "PowerShell output exceeded the 2 MiB safety limit");
  // A child that keeps writing is stopped by its closed pipe, not waited for.
  EXPECT_EQ(error_of(run("yes; exit 4")), "PowerShell output exceeded the 2 MiB safety limit");
}

TEST(JsonRunner, TimeLimitKillsTheChildWhateverItPrinted) {
  const JsonRunnerLimits short_limit{1000ms, kJsonRunnerOutputLimit};
  // `exec` puts the sleep in the shell's place, so killing the child ends the sleep itself. The
  // last script prints 3,000,000 bytes, more than 2 MiB, and still has to report the time limit.
  for (const std::string& script : {std::string("exec sleep 600"), std::string("printf '{}'; exec sleep 600"),
                                    std::string("yes | head -c 3000000; exec sleep 600")}) {
    EXPECT_EQ(error_of(run(script, short_limit)), "PowerShell command timed out after 1 seconds") << script;
  }
  // A child that left something behind holding its output open is not waited for either.
  EXPECT_EQ(error_of(run("sleep 600 & printf '{}'", short_limit)), "PowerShell command timed out after 1 seconds");
}

TEST(JsonRunner, ValuesArriveInTheEnvironmentAndInputOnStandardInput) {
  // Quotes, `;` and `$(c)` must arrive as plain text, not be run by a shell. The script pastes the
  // values into JSON unescaped, so a test value must hold no double quote or backslash.
  Result<nlohmann::json> env = run_powershell_json(
      shell(R"(printf '{"v":"%s","w":"%s"}' "$ORV_TEST_VALUE" "$ORV_OTHER")"),
      {{"ORV_TEST_VALUE", "a b;$(c)"}, {"ORV_OTHER", "'q'"}});
  ASSERT_TRUE(env.ok()) << env.error().full_text();
  EXPECT_EQ((*env)["v"], "a b;$(c)");
  EXPECT_EQ((*env)["w"], "'q'");
  // A value of a name the parent has replaces it; the child sees it once.
  Result<nlohmann::json> replaced = run_powershell_json(
      shell(R"sh(printf '{"home":"%s","count":%s}' "$HOME" "$(env | grep -c '^HOME=')")sh"), {{"HOME", "/orv-home"}});
  ASSERT_TRUE(replaced.ok()) << replaced.error().full_text();
  EXPECT_EQ((*replaced)["home"], "/orv-home");
  EXPECT_EQ((*replaced)["count"], 1);
  // Large enough that writing it and reading the echo must go on together.
  std::string big = R"({"data":")" + std::string(size_t{1} << 20, 'x') + R"("})";
  // `cat` stops reading once its own output pipe is full, so a runner that wrote all the input
  // before reading would wait forever. The echo of 1 MiB stays below the output limit.
  Result<nlohmann::json> echoed = run("cat", {}, big);
  ASSERT_TRUE(echoed.ok()) << echoed.error().full_text();
  EXPECT_EQ((*echoed)["data"].get<std::string>().size(), size_t{1} << 20);
  // A child that never reads its input ends normally; the program is not hurt by the pipe.
  Result<nlohmann::json> ignored = run("printf '[]'", {}, big);
  ASSERT_TRUE(ignored.ok()) << ignored.error().full_text();
}

}  // namespace
}  // namespace orv::desktop
