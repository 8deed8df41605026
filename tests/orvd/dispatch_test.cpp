/*
 * Runs the command dispatcher against a small table of recording handlers, and checks the reading
 * of --config on its own. A handler notes its word and the arguments it was given, so a test sees
 * both whether a command ran and how its arguments were filled in. The process-mode flag outlives
 * a single dispatch, so the order of calls matters in the test that reads it.
 */
#include "orvd/dispatch.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "orvd/command_line.h"
#include "util/process_mode.h"

namespace orv::orvd {
namespace {

struct Recorder {
  std::string word;
  CommandArgs args;
  int calls = 0;
};

// The handlers keep a reference to `rec`, which must outlive the table. They hold the word as a
// view, which is sound because the words passed in are string literals.
std::vector<CommandSpec> test_table(Recorder& rec) {
  auto handler = [&rec](std::string_view word) {
    return [&rec, word](const config::Config&, const CommandArgs& args, const DispatchContext&) {
      rec.word = std::string(word);
      rec.args = args;
      ++rec.calls;
      return Status();
    };
  };
  // An argument is given as position, whether it is required, and default. The optional one of
  // "ons-list" has no default, so its handler receives an empty value, where "send" receives
  // "0.00001".
  return {
      {"send",
       {{1, true, std::nullopt}, {2, true, std::nullopt}, {3, false, "0.00001"}},
       "usage: send <address-or-name.orv> <amount> [fee]",
       handler("send")},
      {"ons-list", {{1, false, std::nullopt}}, "", handler("ons-list")},
      {"node", {}, "", handler("node")},
  };
}

Status run(const std::vector<std::string>& args, Recorder& rec) {
  return dispatch_command(args, config::Config{}, "config/regtest.toml", test_table(rec));
}

TEST(Dispatch, ArgumentsDefaultsAndUsage) {
  Recorder rec;
  ASSERT_TRUE(run({"send", "orv1abc", "2.5"}, rec).ok());
  EXPECT_EQ(rec.word, "send");
  EXPECT_EQ(rec.args, (CommandArgs{"orv1abc", "2.5", "0.00001"}));

  // Words beyond the declared arguments are dropped without an error.
  ASSERT_TRUE(run({"send", "a", "1", "0.1", "ignored"}, rec).ok());
  EXPECT_EQ(rec.args, (CommandArgs{"a", "1", "0.1"}));

  ASSERT_TRUE(run({"ons-list"}, rec).ok());
  EXPECT_EQ(rec.args, (CommandArgs{std::nullopt}));

  rec.calls = 0;
  // The required amount is missing, so the usage text becomes the error and the handler is not
  // reached.
  Status missing = run({"send", "orv1abc"}, rec);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().full_text(), "usage: send <address-or-name.orv> <amount> [fee]");
  EXPECT_EQ(rec.calls, 0);
}

// Words are matched whole: no change of case, trimming of spaces or completion of a prefix.
TEST(Dispatch, UnknownWordsAreExact) {
  Recorder rec;
  for (std::string word : {"Send", "SEND", "send ", "sen", "--config"}) {
    Status s = run({word, "a", "b"}, rec);
    ASSERT_FALSE(s.ok()) << word;
    EXPECT_EQ(s.error().full_text(), "unknown command " + word);
  }
  EXPECT_EQ(rec.calls, 0);
}

TEST(Dispatch, HelpAndLongRunningCommandsLeaveTheProcessUnmarked) {
  Recorder rec;
  // Compared with its earlier value and not with false, since another test in the same process may
  // already have set the flag.
  const bool before = cli_process_mode();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(run({}, rec).ok());
  ASSERT_TRUE(run({"help", "anything"}, rec).ok());
  ASSERT_TRUE(run({"--help"}, rec).ok());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, help_text("config/regtest.toml") + help_text("config/regtest.toml") +
                     help_text("config/regtest.toml"));
  ASSERT_TRUE(run({"node"}, rec).ok());
  EXPECT_EQ(cli_process_mode(), before);
  EXPECT_EQ(rec.calls, 1);

  (void)run({"no-such-command"}, rec);
  // An unknown word marks the process too. This has to come last, as the flag would otherwise
  // already be set for the checks above.
  EXPECT_TRUE(cli_process_mode());
}

TEST(Dispatch, HelpText) {
  std::string text = help_text("my.toml");
  // A result of 0 from rfind with start 0 means that the text begins with this string.
  EXPECT_EQ(text.rfind("ORV Rure v1.8.6\nUsage: orvd --config my.toml <command>\nCommands: init, info, ", 0), 0u);
  EXPECT_NE(text.find(", send <address> <amount> [fee], "), std::string::npos);
  EXPECT_EQ(text.find("library"), std::string::npos);
  EXPECT_TRUE(text.ends_with("explorer-api [bind], rpc-api [bind]\n"));
}

TEST(CommandLine, ConfigOptionAnywhere) {
  struct Case {
    std::vector<std::string> args;
    std::string path;
    std::vector<std::string> rest;
  };
  // The first --config and its value are removed wherever they stand, and a second pair stays
  // among the arguments. A trailing --config without a value is removed and the default path kept.
  // The option is case-sensitive.
  const Case cases[] = {
      {{}, "config/regtest.toml", {}},
      {{"info"}, "config/regtest.toml", {"info"}},
      {{"--config", "a.toml", "info"}, "a.toml", {"info"}},
      {{"info", "--config", "a.toml"}, "a.toml", {"info"}},
      {{"send", "x", "--config", "a.toml", "1"}, "a.toml", {"send", "x", "1"}},
      {{"info", "--config"}, "config/regtest.toml", {"info"}},
      {{"--config", "a.toml", "--config", "b.toml", "info"}, "a.toml", {"--config", "b.toml", "info"}},
      {{"--CONFIG", "a.toml"}, "config/regtest.toml", {"--CONFIG", "a.toml"}},
  };
  for (const auto& c : cases) {
    // Works on a copy, because take_config_path removes what it reads from the list.
    std::vector<std::string> args = c.args;
    EXPECT_EQ(take_config_path(args), c.path);
    EXPECT_EQ(args, c.rest);
  }
}

}  // namespace
}  // namespace orv::orvd
