#pragma once
// WindowDriver: clicks, types into and reads the real ORV-Rure window in tests.
//
// It opens the real window (GLFW, OpenGL 3, the toolkit) and hosts an application in it, by
// default ORV-Rure itself (gui::RureApp: create_app, the frame table, the settings saves and
// the drawing root, exactly as the program runs them), and steps its frames on the calling
// thread. Everything it knows of the screen comes from the shared widgets' record of the last
// complete frame (gui/widgets.h): kind, label, enabled, selected, hovered, visible, rectangle,
// and the text of text fields and combo boxes. Input goes through the toolkit's own input
// queue (pointer position, button and keys set where the window's input would be, characters
// through the queue a text field reads), so the widgets see what a person's pointer and
// keyboard would give them.
//
// Use under a virtual X display: VirtualDisplay (virtual_display.h) starts a private Xvfb with
// Mesa's software OpenGL and points the process at it. One driver at a time per process, on
// one thread.
//
//   VirtualDisplay display;                       // or a DISPLAY the caller has set
//   auto driver = WindowDriver::open_rure({});    // ORV-Rure's own record, frames and drawing
//   ASSERT_TRUE(driver.ok()) << driver.error().full_text();
//   WindowDriver& d = **driver;
//   ASSERT_TRUE(d.wait_for_text("Address Activity", std::chrono::seconds(60)).ok());
//   ASSERT_TRUE(d.click({"Next", "Address Activity"}).ok());
//   EXPECT_EQ(d.read({"activity page"}).value(), "2/3");
//   d.screenshot(path);
//
// Finding: a WidgetQuery names an exact label, optionally the panel scope it was drawn in
// ("Address balances", "Address Activity", "Live chain data", "header", a combo box's id for
// its items, a window's title), and which of several matches (0: the first in drawing order).
// Icon-only buttons and explorer links are found by their hover text.
//
// Every operation fails with a text that says what it looked for and what was there instead;
// nothing throws. Waits take a deadline from the caller and poll frames until it passes; none
// depends on the machine's speed.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app/desktop_app.h"
#include "desktop/gui/rure_app.h"
#include "desktop/gui/toolkit.h"
#include "desktop/gui/widgets.h"
#include "util/result.h"

namespace orv::desktop::testing {

using gui::DrawnWidget;
using gui::WidgetQuery;

// Keys a test can press (into the focused widget).
enum class DriverKey : uint8_t { kEnter, kBackspace, kEscape, kTab, kSelectAll };

class WindowDriver {
 public:
  // Opens the window and hosts what `create` builds in it (a test of widgets alone).
  static Result<std::unique_ptr<WindowDriver>> open(const gui::WindowOptions& options,
                                                    const gui::AppCreator& create);
  // Opens ORV-Rure's own window and application.
  static Result<std::unique_ptr<WindowDriver>> open_rure(const gui::RureAppOptions& options);

  ~WindowDriver();
  WindowDriver(const WindowDriver&) = delete;
  WindowDriver& operator=(const WindowDriver&) = delete;

  // The hosted ORV-Rure record (open_rure only; null otherwise). Change it only between frames.
  DesktopApp* app();
  gui::Toolkit& toolkit();

  // Runs `count` frames without waiting for input.
  void frames(int count = 1);
  // Runs one frame after waiting for input or a worker's answer (a quarter second at most).
  void wait_frame();
  // Whether the window has closed (by the user, or the application asked for it).
  bool closed() const;

  // What the last complete frame drew.
  const std::vector<DrawnWidget>& widgets() const;
  // The matching widget of the last frame; fails with the labels that were there.
  Result<DrawnWidget> find(const WidgetQuery& query) const;
  // Polls frames until the widget is drawn, or fails at the deadline.
  Result<DrawnWidget> wait_for(const WidgetQuery& query, std::chrono::milliseconds deadline);
  // Polls frames until a widget's label or text contains `text`; gives that widget.
  Result<DrawnWidget> wait_for_text(std::string_view text, std::chrono::milliseconds deadline);

  // Moves the pointer onto the widget's centre and presses and releases the primary button
  // over three frames, then draws one more frame so the record shows the outcome. A widget
  // scrolled out of its region is scrolled into view first; a disabled widget is still clicked
  // (and should do nothing); one another window covers fails.
  Status click(const WidgetQuery& query);
  // Moves the pointer onto the widget and leaves it there for a frame (hover texts).
  Status hover(const WidgetQuery& query);
  // Clicks the text field, selects all its text and types `text` in its place.
  Status type(const WidgetQuery& query, std::string_view text);
  Status press(DriverKey key);
  // Opens the combo box and clicks the item.
  Status choose(const WidgetQuery& combo, std::string_view item);
  // The widget's text (text fields, combo boxes, sections, sliders), else its label.
  Result<std::string> read(const WidgetQuery& query) const;

  // Saves the next frame as a PNG.
  Status screenshot(const std::filesystem::path& path);

  // Hands the pointer back to the window's real input (an X server's own events), until the
  // next driven action takes it again.
  void release_pointer();

  struct Impl;

 private:
  explicit WindowDriver(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "label [kind, panel, enabled, visible, x,y wxh]" lines of a frame's record, for messages.
std::string describe_widgets(const std::vector<DrawnWidget>& widgets);

// A URL launcher that records what it was asked to open, installed for its lifetime.
class RecordingUrlLauncher {
 public:
  RecordingUrlLauncher();
  ~RecordingUrlLauncher();
  RecordingUrlLauncher(const RecordingUrlLauncher&) = delete;
  RecordingUrlLauncher& operator=(const RecordingUrlLauncher&) = delete;
  std::vector<std::string> urls() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orv::desktop::testing
