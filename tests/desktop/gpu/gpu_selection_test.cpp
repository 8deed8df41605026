/*
 * Checks how a GPU selector string becomes device labels, which labels count as high-performance,
 * what the combo box shows, and what a rescan does to a stored selector. Fixture tests reach a
 * fake OpenCL through a scoped loader, so their results do not depend on the machine's hardware.
 * The device list is shared fake state and must be filled before each expansion or rescan that
 * reads it. The last test drives the same steps through a DesktopApp record over three successive
 * scans.
 */
#include "desktop/gpu/gpu_selection.h"

#include <gtest/gtest.h>

#include "desktop/app/gpu_list.h"
#include "fake_opencl.h"

namespace orv::desktop {
namespace {

using testing::fake_device;
using testing::FakeDevice;
using testing::FakePlatform;

// Typed as cl_ulong because 8 * kGiB is 2^33 and would not fit 32 bits; the labels below print it
// as 8.0 GB.
constexpr cl_ulong kGiB = cl_ulong{1} << 30;

const FakeDevice kNvidia = fake_device("NVIDIA GeForce RTX 3070", "NVIDIA Corporation", 46, 8 * kGiB);
// The vendor text is neutral, so only the device name can make this card high-performance.
const FakeDevice kGtx = fake_device("GeForce GTX 1060", "Vendor", 10, 6 * kGiB);
const FakeDevice kAmd = fake_device("AMD Radeon RX 580", "Advanced Micro Devices, Inc.", 36, 8 * kGiB);
const FakeDevice kIntegrated = fake_device("Intel(R) UHD Graphics", "Intel(R) Corporation", 24, 3 * kGiB);

// The number is part of the label and, in these cases, follows the order in which the devices are
// given. A card that changes place therefore changes label, which is why the integrated card has
// two.
const char* const kNvidiaLabel = "GPU #1 (fastest): NVIDIA GeForce RTX 3070 (NVIDIA Corporation, 46 CU, 8.0 GB)";
const char* const kGtxLabel = "GPU #2: GeForce GTX 1060 (Vendor, 10 CU, 6.0 GB)";
const char* const kAmdFirstLabel = "GPU #1 (fastest): AMD Radeon RX 580 (Advanced Micro Devices, Inc., 36 CU, 8.0 GB)";
const char* const kIntegratedSecond = "GPU #2: Intel(R) UHD Graphics (Intel(R) Corporation, 24 CU, 3.0 GB)";
const char* const kIntegratedThird = "GPU #3: Intel(R) UHD Graphics (Intel(R) Corporation, 24 CU, 3.0 GB)";

class GpuSelectionTest : public ::testing::Test {
 protected:
  // The fake state is global, so it is cleared here to drop devices left by an earlier test.
  GpuSelectionTest() { testing::reset_fake_opencl(); }
  // Replaces the whole platform list. An empty list still leaves one platform, just without
  // devices, which differs from a runtime that cannot be loaded.
  void devices(std::vector<FakeDevice> list) { testing::fake_opencl().platforms = {FakePlatform{std::move(list)}}; }

  ScopedOpenClLoader loader_{[] { return Result<OpenClApi>(testing::fake_opencl_api()); }};
};

TEST_F(GpuSelectionTest, SelectorsExpandToTheirDevices) {
  using Labels = std::vector<std::string>;
  struct Case {
    std::vector<FakeDevice> devices;
    std::string selector;
    Labels expected;
  };
  // Keywords are trimmed and compared without case, and an empty selector acts as "all". That
  // keyword narrows the list when it can: of three cards numbered 1 to 3 it keeps the first two
  // and leaves out the integrated one.
  const std::vector<Case> cases = {
      {{kNvidia, kIntegrated}, "all", {kNvidiaLabel}},
      {{kNvidia, kIntegrated}, "  ALL\t", {kNvidiaLabel}},
      {{kNvidia, kIntegrated}, "", {kNvidiaLabel}},
      {{kNvidia, kGtx, kIntegrated}, "All", {kNvidiaLabel, kGtxLabel}},
      // No high-performance card: every device.
      {{kAmd, kIntegrated}, "all", {kAmdFirstLabel, kIntegratedSecond}},
      {{kNvidia, kIntegrated}, "AllDetected", {kNvidiaLabel, kIntegratedSecond}},
      {{kNvidia, kGtx, kIntegrated}, " alldetected ", {kNvidiaLabel, kGtxLabel, kIntegratedThird}},
      // A named device is handed on as written (trimmed); the miner matches it later.
      {{kNvidia}, "  GPU #7: gone card ", {"GPU #7: gone card"}},
      {{}, "all", {}},
      {{}, "AllDetected", {}},
  };
  for (const Case& c : cases) {
    devices(c.devices);
    EXPECT_EQ(expand_gpu_selector(c.selector), c.expected) << "'" << c.selector << "'";
  }
}

TEST(GpuSelection, WithoutTheRuntimeOnlyANamedDeviceExpands) {
  // Makes the load itself fail. The keywords then expand to nothing, while a named device still
  // passes because expanding it needs no device list.
  ScopedOpenClLoader loader([] { return load_opencl_library_file("libOpenCL-not-installed.so.1"); });
  EXPECT_TRUE(expand_gpu_selector("all").empty());
  EXPECT_TRUE(expand_gpu_selector("AllDetected").empty());
  EXPECT_EQ(expand_gpu_selector("GPU #1: card"), std::vector<std::string>{"GPU #1: card"});
}

TEST(GpuSelection, HighPerformanceLabelsAndTheirWalk) {
  // Either the vendor or the model name is enough: the Quadro entry qualifies through its vendor,
  // the RTX 4060 through its name alone, and "gtx" in lower case counts too.
  for (const auto& [label, fast] : std::vector<std::pair<std::string, bool>>{
           {"GPU #1: Quadro (NVIDIA Corporation, 1 CU, 1.0 GB)", true},
           {"GPU #1: GeForce RTX 4060 (Vendor, 1 CU, 1.0 GB)", true},
           {"gpu #1: gtx 970", true},
           {"GPU #1: Radeon (AMD, 1 CU, 1.0 GB)", false},
           {"GPU #1: Intel Arc (Intel, 1 CU, 1.0 GB)", false}}) {
    EXPECT_EQ(is_high_performance_label(label), fast) << label;
  }
  std::vector<OpenClDevice> listed = {{0, "a rtx", nullptr}, {0, "b intel", nullptr}, {0, "c NVIDIA", nullptr}};
  // The calls advance this iterator past the label they return, so equal arguments give successive
  // results: "a rtx", then "c NVIDIA" with "b intel" skipped, then nullopt at the end.
  auto next = listed.cbegin();
  EXPECT_EQ(first_high_performance_label(next, listed.cend()), "a rtx");
  EXPECT_EQ(first_high_performance_label(next, listed.cend()), "c NVIDIA");
  EXPECT_EQ(first_high_performance_label(next, listed.cend()), std::nullopt);
}

TEST(GpuSelection, ComboBoxText) {
  struct Case {
    std::string selector;
    size_t detected;
    std::string text;
  };
  // The detected count matters only for keywords, where zero switches to the auto-detect wording.
  // A named device shows its own trimmed text whatever the count.
  for (const Case& c : {
           Case{"all", 2, "All high-performance GPUs by default (2 detected; integrated GPUs can be selected manually)"},
           Case{" ", 0, "All high-performance GPUs (auto-detect at mining start)"},
           Case{"ALL", 0, "All high-performance GPUs (auto-detect at mining start)"},
           Case{"AllDetected", 3, "All detected GPUs (experimental, 3 device(s))"},
           Case{"alldetected", 0, "All detected GPUs (experimental; auto-detect at mining start)"},
           Case{"  GPU #2: card ", 1, "GPU #2: card"}}) {
    EXPECT_EQ(gpu_selector_label(c.selector, c.detected), c.text) << c.selector;
  }
}

TEST(GpuSelection, RescanKeepsOnlyKeywordsAndCurrentLabels) {
  const std::vector<std::string> labels = {"GPU #1 (fastest): A", "GPU #2: B"};
  struct Case {
    std::string selector;
    std::string after;
    bool changed;
  };
  // Trimming serves the comparison only: " GPU #2: B " matches the second label yet comes back
  // with its spaces and unchanged. A blank selector is rewritten to "all" and does count as a
  // change.
  for (const Case& c : {Case{"", "all", true}, Case{"  ", "all", true}, Case{"All", "All", false},
                        Case{" AllDetected ", " AllDetected ", false}, Case{"GPU #2: B", "GPU #2: B", false},
                        Case{" GPU #2: B ", " GPU #2: B ", false},
                        // Exact comparison: case differs, or the card disappeared.
                        Case{"gpu #2: b", "all", true}, Case{"GPU #3: C", "all", true}}) {
    GpuSelectorRefresh refreshed = refresh_gpu_selector(c.selector, labels);
    EXPECT_EQ(refreshed.selector, c.after) << "'" << c.selector << "'";
    EXPECT_EQ(refreshed.changed, c.changed) << "'" << c.selector << "'";
  }
}

TEST_F(GpuSelectionTest, RefreshingTheRecordRescansAndMarksTheSettings) {
  DesktopApp app;
  // Same text as kIntegratedSecond, so the first scan finds it in the list and leaves the settings
  // unmarked.
  app.prefs.gpu_device_selector = "GPU #2: Intel(R) UHD Graphics (Intel(R) Corporation, 24 CU, 3.0 GB)";
  devices({kNvidia, kIntegrated});
  const Instant now = Clock::now();
  refresh_gpu_list(app, now);
  EXPECT_EQ(app.opencl_gpu_names, (std::vector<std::string>{kNvidiaLabel, kIntegratedSecond}));
  EXPECT_EQ(app.gpu_scan_at, now);
  EXPECT_FALSE(app.prefs_dirty);
  EXPECT_EQ(gpu_selector_label(app), kIntegratedSecond);

  devices({kNvidia, kGtx, kIntegrated});  // the integrated card is number 3 now
  // The stored label says number 2, which now belongs to the GTX card, so no label matches
  // exactly. The selector falls back to "all" and the settings are marked as changed.
  refresh_gpu_list(app, now);
  EXPECT_EQ(app.prefs.gpu_device_selector, "all");
  EXPECT_TRUE(app.prefs_dirty);
  EXPECT_EQ(gpu_selector_label(app),
            "All high-performance GPUs by default (3 detected; integrated GPUs can be selected manually)");

  // An empty scan must clear the earlier names, or the combo box would go on showing a count of 3.
  devices({});
  refresh_gpu_list(app, now);
  EXPECT_TRUE(app.opencl_gpu_names.empty());
  EXPECT_EQ(gpu_selector_label(app), "All high-performance GPUs (auto-detect at mining start)");
}

}  // namespace
}  // namespace orv::desktop
