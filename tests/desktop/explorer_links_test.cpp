/*
 * Checks how explorer routes become URLs and how those URLs reach a browser. The first test sends
 * route spellings through the string functions, the second puts a recording launcher behind
 * open_explorer_url, and the third runs the real XdgOpenLauncher against a script placed first on
 * PATH. The installed launcher and PATH outlive a test's own objects, so both are put back before
 * the assertions run.
 */
#include "desktop/app/explorer_links.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "desktop_fixture.h"

namespace orv::desktop {
namespace {

using testing::TempProfile;

class RecordingLauncher : public UrlLauncher {
 public:
  Status open_url(const std::string& url) override {
    urls.push_back(url);
    // Failing every open lets the click test show that the URL was still handed over and that the
    // error stays inside open_explorer_url.
    return Error("no browser");
  }
  std::vector<std::string> urls;
};

TEST(ExplorerLinks, RoutesAreNormalised) {
  const std::string base(explorer_base_url());
  ASSERT_TRUE(base.starts_with("https://"));
  ASSERT_TRUE(base.ends_with("/"));
  // Slashes and hash marks are dropped only at the front: "///#/blocks" becomes "#/blocks", while
  // the "/#/" inside "tx/#/x" stays. A route with nothing left gives the bare base URL.
  const std::pair<const char*, std::string> cases[] = {
      {"  blocks ", base + "#/blocks"}, {"/blocks", base + "#/blocks"},
      {"#/blocks", base + "#/blocks"},  {"///#/blocks", base + "#/blocks"},
      {"#/#/tx", base + "#/tx"},        {"/#/txs", base + "#/txs"},
      {"tx/#/x", base + "#/tx/#/x"},    {"", base},
      {"/", base},                      {"#/", base},
      {"   ", base},
  };
  for (const auto& [route, expected] : cases) EXPECT_EQ(explorer_hash_route(route), expected) << route;
  EXPECT_EQ(explorer_path_url("/tx/", "  abc "), base + "#/tx/abc");
  EXPECT_EQ(explorer_path_url("block", "1200"), base + "#/block/1200");
  EXPECT_EQ(explorer_path_url("tx", "  "), base);
}

TEST(ExplorerLinks, AClickOpensTheUrlAndAFailureIsIgnored) {
  auto launcher = std::make_shared<RecordingLauncher>();
  install_url_launcher(launcher);
  open_explorer_url(explorer_path_url("address", "orv1abc"));
  install_url_launcher(nullptr);
  EXPECT_EQ(launcher->urls, std::vector<std::string>{std::string(explorer_base_url()) + "#/address/orv1abc"});
}

TEST(ExplorerLinks, XdgOpenGetsTheUrlAsOneArgumentWithoutAShell) {
  TempProfile profile;
  auto bin = profile.root() / "bin";
  auto out = profile.root() / "args.txt";
  // A stand-in for xdg-open that records its arguments, one per line.
  TempProfile::write(bin / "xdg-open",
                     "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + out.string() +
                         ".part'; done\nmv '" + out.string() + ".part' '" + out.string() + "'\n");
  ::chmod((bin / "xdg-open").c_str(), 0755);
  // The old PATH stays behind the test's directory because the script itself needs mv from it.
  std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  // The URL holds characters a shell would act on: a command substitution, a semicolon, a space
  // and a quote. Parsed by a shell, it would no longer arrive as one line.
  const std::string url = std::string(explorer_base_url()) + "#/ons/$(touch pwned);x y'z";
  XdgOpenLauncher launcher;
  Status opened = launcher.open_url(url);
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(opened.ok()) << opened.error().full_text();
  // The recorder finishes on its own; wait for the file it renames into place.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(out) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(TempProfile::read(out), url + "\n");
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

}  // namespace
}  // namespace orv::desktop
