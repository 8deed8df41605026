/*
 * Runs the updater's install script under the real /bin/sh in a temporary install tree and checks
 * what it leaves on disk. The fixture lays out an old program and awkward paths, make_archive
 * packs a release, and run_script writes the script, runs it and returns its exit code. Fake
 * programs write their identity and arguments to a record file named by an environment variable,
 * which tells the tests which version was relaunched. That relaunch may outlast the script, so the
 * record is polled for.
 */
#include "desktop/updater/install_script.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <thread>

#include "../desktop_fixture.h"
#include "platform/child_process.h"

namespace orv::desktop::updater {
namespace {

namespace fs = std::filesystem;
using testing::TempProfile;

// The fake programs record who ran and with which arguments, one per line.
constexpr const char* kFakeProgram = "#!/bin/sh\nprintf '%s\\n' '{}' \"$@\" >\"$ORV_TEST_RELAUNCH_RECORD\"\n";

// who lands inside single quotes in the shell text, so it must not hold a quote itself. printf
// reuses its format for each argument, which puts every one on its own line.
std::string fake_program(const char* who) {
  std::string text = kFakeProgram;
  return text.replace(text.find("{}"), 2, who);
}

void write_executable(const fs::path& path, const std::string& text) {
  TempProfile::write(path, text);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// Returns the exit code, or -1 when the program cannot be started or waited for, or ends without a
// code. An empty wait result means it is still running, and the loop waits again.
int run(const fs::path& program, const std::vector<std::string>& args) {
  auto child = platform::ChildProcess::spawn(program, args);
  if (!child.ok()) return -1;
  for (;;) {
    auto ended = child->wait_for(std::chrono::seconds(60));
    if (!ended.ok()) return -1;
    if (*ended) return ended->value().code.value_or(-1);
  }
}

// The relaunched program runs in the background of the script: wait for its record.
std::string wait_for_record(const fs::path& record) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    // The shell creates the file before printf fills it, so an empty text or one cut off within a
    // line is not accepted yet.
    if (auto text = TempProfile::read(record); text && !text->empty() && text->back() == '\n') return *text;
    if (std::chrono::steady_clock::now() > deadline) return "no record";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

class InstallScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Spaces, quotes, globs, command substitution and a leading dash in every path.
    base_ = profile_.root() / "-in stall $(touch PWNED) `touch PWNED2`; 'q' \"d\" * &";
    root_ = base_ / "prefix";
    record_ = base_ / "record.txt";
    ::setenv("ORV_TEST_RELAUNCH_RECORD", record_.c_str(), 1);
    write_executable(root_ / "bin" / "ORV-Rure", fake_program("old"));
    paths_.root = root_;
    paths_.executable = root_ / "bin" / "ORV-Rure";
    // $HOME must reach the program literally; if a shell expanded it, the recorded argument would
    // differ from expected_record.
    paths_.config = base_ / "my config $HOME.toml";
    paths_.result_file = base_ / "data" / "install-result.txt";
    paths_.flag_file = base_ / "data" / "hf99-post-update-restart.flag";
    paths_.version = "v1.9.0 $(x)";
    fs::create_directories(base_ / "data");
  }
  void TearDown() override { ::unsetenv("ORV_TEST_RELAUNCH_RECORD"); }

  // A release archive made with tar from `tree` (relative path -> program text).
  fs::path make_archive(const std::vector<std::pair<std::string, std::string>>& tree) {
    const fs::path src = base_ / "release-tree";
    // Clears the tree of an earlier call, whose files would otherwise be packed into this archive
    // as well.
    fs::remove_all(src);
    fs::create_directories(src);
    for (const auto& [rel, text] : tree) write_executable(src / rel, text);
    const fs::path archive = base_ / "private" / "ORV-Rure.tar.gz";
    fs::create_directories(archive.parent_path());
    // With -C and "." the entries are relative to the tree, so bin/ sits at the top of the archive
    // and no temporary path gets in.
    EXPECT_EQ(run("/bin/tar", {"-czf", archive.string(), "-C", src.string(), "."}), 0);
    return archive;
  }
  int run_script(const fs::path& archive) {
    // Must be set before install_script_arguments reads paths_ below.
    paths_.archive = archive;
    const fs::path script = base_ / "data" / "install-and-relaunch.sh";
    TempProfile::write(script, std::string(install_script_text()));
    std::vector<std::string> args{script.string()};
    for (const std::string& a : install_script_arguments(paths_)) args.push_back(a);
    const int code = run("/bin/sh", args);
    EXPECT_FALSE(fs::exists(script));  // it removes itself
    return code;
  }
  // The path stands on one line of its own, so a match also proves that it arrived as a single
  // argument despite its spaces and quotes.
  std::string expected_record(const char* who) const {
    return std::string(who) + "\n--config\n" + paths_.config.string() + "\n";
  }
  // The touch commands hidden in the base path use relative names, so a file they made would land
  // in the working directory of whichever process ran them; the likely ones are searched.
  void expect_no_injection() const {
    for (const fs::path& dir : {fs::current_path(), base_, profile_.root()}) {
      EXPECT_FALSE(fs::exists(dir / "PWNED")) << dir;
      EXPECT_FALSE(fs::exists(dir / "PWNED2")) << dir;
    }
  }

  TempProfile profile_;
  fs::path base_, root_, record_;
  InstallPaths paths_;
};

TEST_F(InstallScriptTest, TextMatchesTheGoldenFile) {
  auto golden = TempProfile::read(fs::path(ORV_UPDATE_TEST_DATA) / "data" / "install-and-relaunch.sh");
  ASSERT_TRUE(golden);
  EXPECT_EQ(install_script_text(), *golden);
  EXPECT_EQ(install_root_of("/opt/orv/bin/ORV-Rure"), fs::path("/opt/orv"));
  // For a program started from a versioned directory, both versions and the directory below it are
  // stripped, so the next update lands in the same root.
  EXPECT_EQ(install_root_of("/opt/orv/versions/v1.9.0.AbC/bin/ORV-Rure"), fs::path("/opt/orv"));
}

TEST_F(InstallScriptTest, InstallsSwitchesTheLinkAndStartsTheNewVersion) {
  // A message left by an earlier failure must be gone after a successful install.
  TempProfile::write(paths_.result_file, "an old failure\n");
  const fs::path archive = make_archive({{"bin/ORV-Rure", fake_program("new")}, {"share/orvex-coin/a.txt", "x"}});
  EXPECT_EQ(run_script(archive), 0);
  EXPECT_EQ(wait_for_record(record_), expected_record("new"));
  ASSERT_TRUE(fs::is_symlink(root_ / "current"));
  const fs::path target = fs::read_symlink(root_ / "current");
  EXPECT_EQ(target.parent_path(), root_ / "versions");
  // Each character unfit for a directory name becomes an underscore: in "v1.9.0 $(x)" the space, $
  // and ( give three, and ) gives the one after x. A varying suffix follows the dot.
  EXPECT_TRUE(target.filename().string().starts_with("v1.9.0___x_."));
  EXPECT_TRUE(fs::exists(root_ / "current" / "share" / "orvex-coin" / "a.txt"));
  EXPECT_EQ(TempProfile::read(paths_.flag_file), "post-update-restart\n");
  EXPECT_FALSE(fs::exists(paths_.result_file));
  EXPECT_FALSE(fs::exists(archive));
  expect_no_injection();

  // A second update moves the same link on.
  ASSERT_TRUE(fs::remove(record_));
  EXPECT_EQ(run_script(make_archive({{"bin/ORV-Rure", fake_program("newer")}})), 0);
  // The first record was removed above; otherwise wait_for_record would return it at once.
  EXPECT_EQ(wait_for_record(record_), expected_record("newer"));
  // Both runs pass the same version text, so only the suffix keeps the two directories apart.
  EXPECT_NE(fs::read_symlink(root_ / "current"), target);
}

// Both failures must end alike: exit code 1, the old program relaunched, a reason in the result
// file, and neither flag nor link created.
TEST_F(InstallScriptTest, AFailedInstallKeepsTheOldVersionAndSaysWhy) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> tree;  // empty: not an archive at all
    const char* reason;
  };
  const Case cases[] = {
      {"no program", {{"share/orvex-coin/a.txt", "x"}}, "the archive holds no bin/ORV-Rure"},
      {"not an archive", {}, "cannot unpack the archive"},
  };
  for (const Case& c : cases) {
    // Drops the record of the previous case, which would satisfy the wait below; a missing file is
    // no error here.
    fs::remove(record_);
    fs::path archive = base_ / "private" / "ORV-Rure.tar.gz";
    if (c.tree.empty()) {
      TempProfile::write(archive, "not gzip");
    } else {
      archive = make_archive(c.tree);
    }
    EXPECT_EQ(run_script(archive), 1) << c.name;
    EXPECT_EQ(wait_for_record(record_), expected_record("old")) << c.name;
    EXPECT_EQ(TempProfile::read(paths_.result_file),
              std::string("ORV Rure update install failed: ") + c.reason +
                  ". The previous version was relaunched; retry from Updates or install manually.\n")
        << c.name;
    EXPECT_FALSE(fs::exists(paths_.flag_file)) << c.name;
    EXPECT_FALSE(fs::exists(root_ / "current")) << c.name;
    // is_empty throws when the path does not exist, so versions itself has to remain.
    EXPECT_TRUE(fs::is_empty(root_ / "versions")) << c.name;  // the half-made directory is gone
  }
  expect_no_injection();
}

}  // namespace
}  // namespace orv::desktop::updater
