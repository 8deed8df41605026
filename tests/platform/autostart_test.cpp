// The autostart entry's place and text: the Exec line must hand the session manager exactly
// the program's path, whatever characters it holds.

#include <gtest/gtest.h>

#include <map>

#include "platform/autostart.h"

namespace orv::platform {
namespace {

// The lambda keeps its own copy of the map, so it outlives the argument. A missing name gives
// nullopt, while a name set to "" gives an empty string.
EnvironmentLookup env(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// An absolute XDG_CONFIG_HOME wins over HOME. A relative or empty one is passed over for
// HOME/.config, and a relative HOME with nothing else set is an error.
TEST(Autostart, EntryPlace) {
  EXPECT_EQ(*autostart_entry_path("x", env({{"XDG_CONFIG_HOME", "/c"}, {"HOME", "/h"}})), "/c/autostart/x.desktop");
  EXPECT_EQ(*autostart_entry_path("x", env({{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/h"}})),
            "/h/.config/autostart/x.desktop");
  EXPECT_EQ(*autostart_entry_path("x", env({{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}})), "/h/.config/autostart/x.desktop");
  EXPECT_FALSE(autostart_entry_path("x", env({{"HOME", "h"}})).ok());
}

TEST(Autostart, ExecQuotesAndEscapesThePath) {
  struct Case {
    const char* path;
    const char* exec;
  };
  // Two escapes stack: quoting puts a backslash before a quote, dollar, backtick or backslash,
  // then each backslash is doubled for the file. One backslash thus becomes two, then four. A
  // percent sign is doubled instead.
  const Case cases[] = {
      {"/opt/orv/ORV-Rure", R"(Exec="/opt/orv/ORV-Rure")"},
      {"/home/a b/ORV Rure", R"(Exec="/home/a b/ORV Rure")"},
      {"/x/\"q\"", R"(Exec="/x/\\"q\\"")"},
      {"/x/$HOME/`id`", R"(Exec="/x/\\$HOME/\\`id\\`")"},
      {"/x/back\\slash", R"(Exec="/x/back\\\\slash")"},
      {"/x/100%/%f", R"(Exec="/x/100%%/%%f")"},
  };
  for (const Case& c : cases) {
    Result<std::string> text = autostart_entry_text("Orvex Coin Rure", c.path);
    ASSERT_TRUE(text.ok());
    EXPECT_NE(text->find(std::string("\n") + c.exec + "\n"), std::string::npos) << c.path << "\n" << *text;
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(text->rfind("[Desktop Entry]\nType=Application\nName=Orvex Coin Rure\n", 0), 0u);
  }
  // A line break would end the Exec line early, so such a path is refused.
  EXPECT_FALSE(autostart_entry_text("n", "/x/line\nbreak").ok());
}

}  // namespace
}  // namespace orv::platform
