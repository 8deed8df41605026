#include "desktop/app/settings_saver.h"

#include <gtest/gtest.h>

namespace orv::desktop {
namespace {

using std::chrono::seconds;

TEST(SettingsSaver, AFailedSaveStaysDirtyAndIsRetriedAfterADoublingBackOff) {
  int attempts = 0;
  bool fail = true;
  SettingsSaver saver([&](DesktopApp&) -> Status {
    ++attempts;
    if (fail) return Error("Read-only file system");
    return {};
  });
  DesktopApp app;
  const Instant t0 = Instant{} + std::chrono::hours(1);
  EXPECT_FALSE(saver.save(app, t0));  // clean: nothing written
  EXPECT_EQ(attempts, 0);
  app.prefs_dirty = true;
  EXPECT_TRUE(saver.save(app, t0));  // the first failure is new
  EXPECT_TRUE(app.prefs_dirty);
  EXPECT_EQ(app.error_notice, "Could not save GUI settings: Read-only file system");
  // Tries at 1 s, then 2 s later, then 4 s later; the frames between write nothing.
  const int expected[] = {1, 2, 2, 3, 3, 3, 3, 4, 4, 4};
  for (int s = 0; s < 10; ++s) {
    EXPECT_FALSE(saver.save(app, t0 + seconds(s)));
    EXPECT_EQ(attempts, expected[s]) << s;
  }
  // Closing the window tries at once.
  saver.save(app, t0 + seconds(8), /*force=*/true);
  EXPECT_EQ(attempts, 5);
  fail = false;
  saver.save(app, t0 + seconds(100));
  EXPECT_FALSE(app.prefs_dirty);
  EXPECT_EQ(attempts, 6);
  // A later change is written at once again.
  app.prefs_dirty = true;
  saver.save(app, t0 + seconds(100));
  EXPECT_EQ(attempts, 7);
}

}  // namespace
}  // namespace orv::desktop
