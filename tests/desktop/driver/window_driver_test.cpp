// The driver against the real window: the shared widgets under real toolkit input (click,
// type, choose, a disabled button, a link with the recording opener), the fonts the window
// draws with, and ORV-Rure's own screens hosted as the program hosts them.

#include "driver/window_driver.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <fstream>
#include <string>

#include "desktop/app/explorer_links.h"
#include "desktop/desktop_fixture.h"
#include "desktop/gui/image.h"
#include "driver/virtual_display.h"
#include "platform/file_ops.h"

namespace orv::desktop::testing {
namespace {

using std::chrono::seconds;

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = VirtualDisplay::start();
    ASSERT_TRUE(started.ok()) << started.error().full_text();
    display_.emplace(std::move(started).value());
  }
  std::optional<VirtualDisplay> display_;
};

// A small application of shared widgets with what they changed.
struct WidgetBench {
  int clicks = 0;
  int disabled_clicks = 0;
  std::string text = "before";
  size_t choice = 0;
  bool retry_close = false;
  TxProgress progress = kTxFailed;
  std::string txid = "abc", status = "failed";
  IconCache icons;  // empty: every widget shows its fallback
  float font_size_34 = 0;
  float padding_before = 0, padding_after = 0;
  float font_size_15 = 0;
};

gui::FrameHooks bench_hooks(WidgetBench& bench) {
  gui::FrameHooks hooks;
  hooks.draw = [&bench](gui::Toolkit& toolkit) {
    gui::Ui ui{toolkit, bench.icons, toolkit.dark_mode(), nullptr, nullptr};
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(900, 700));
    ImGui::Begin("bench", nullptr, ImGuiWindowFlags_NoDecoration);
    gui::PanelScope scope("bench");
    if (gui::icon_text_button(ui, "send", "Count").clicked) ++bench.clicks;
    if (gui::icon_text_button_enabled(ui, "send", false, "Never").clicked) ++bench.disabled_clicks;
    gui::text_field(ui, "Name", bench.text, "a name");
    gui::combo(ui, "Colour", bench.choice, {"Red", "Green", "Blue"}, 200);
    bench.padding_before = ImGui::GetStyle().FramePadding.x;
    gui::explorer_path_link_button(ui, "tx", " abc ", "Open transaction in ORV Explorer");
    bench.padding_after = ImGui::GetStyle().FramePadding.x;
    gui::large_icon_text_button(ui, "buy", false, "Buy ORV");
    gui::draw_close_retry_buttons(ui, bench.retry_close, bench.progress, bench.txid, bench.status);
    {
      gui::FontScope font(toolkit, 34);
      bench.font_size_34 = ImGui::GetFontSize();
    }
    bench.font_size_15 = ImGui::GetFontSize();
    gui::label(ui, "Done: " + std::to_string(bench.clicks));
    ImGui::End();
  };
  return hooks;
}

gui::WindowOptions bench_options() {
  gui::WindowOptions options = gui::rure_window_options();
  options.memory_path.clear();
  return options;
}

TEST_F(WindowTest, WidgetsAnswerTheToolkitsInputAndTheRecordShowsThem) {
  WidgetBench bench;
  RecordingUrlLauncher urls;
  auto opened = WindowDriver::open(bench_options(), [&](gui::Toolkit&) { return bench_hooks(bench); });
  ASSERT_TRUE(opened.ok()) << opened.error().full_text();
  WindowDriver& d = **opened;

  ASSERT_TRUE(d.click({"Count", "bench"}).ok());
  ASSERT_TRUE(d.click({"Count"}).ok());
  EXPECT_EQ(bench.clicks, 2);
  EXPECT_EQ(d.read({"Done: 2"}).value(), "Done: 2");
  // A disabled button is found, drawn greyed and does nothing when clicked.
  auto never = d.find({"Never"});
  ASSERT_TRUE(never.ok());
  EXPECT_FALSE(never->enabled);
  ASSERT_TRUE(d.click({"Never"}).ok());
  EXPECT_EQ(bench.disabled_clicks, 0);

  Status typed = d.type({"Name"}, "Ελληνικά ok");
  ASSERT_TRUE(typed.ok()) << typed.error().full_text();
  EXPECT_EQ(bench.text, "Ελληνικά ok");
  EXPECT_EQ(d.read({"Name"}).value(), "Ελληνικά ok");

  Status chosen = d.choose({"Colour"}, "Blue");
  ASSERT_TRUE(chosen.ok()) << chosen.error().full_text();
  EXPECT_EQ(bench.choice, 2u);

  // The link button: found by its hover text, exactly 31 points square, opens its URL.
  auto link = d.find({"Open transaction in ORV Explorer"});
  ASSERT_TRUE(link.ok());
  EXPECT_EQ(link->rect.width, 31);
  EXPECT_EQ(link->rect.height, 31);
  ASSERT_TRUE(d.click({"Open transaction in ORV Explorer"}).ok());
  EXPECT_EQ(urls.urls(), std::vector<std::string>{std::string(explorer_base_url()) + "#/tx/abc"});
  EXPECT_EQ(bench.padding_before, bench.padding_after);
  EXPECT_GT(bench.padding_before, 1.5f);

  // The large button without its icon: the first character, the least size, greyed.
  auto buy = d.find({"Buy ORV"});
  ASSERT_TRUE(buy.ok());
  EXPECT_GE(buy->rect.width, 34);
  EXPECT_GE(buy->rect.height, 30);
  EXPECT_FALSE(buy->enabled);

  ASSERT_TRUE(d.click({"Retry"}).ok());
  EXPECT_EQ(bench.progress, kTxIdle);
  EXPECT_TRUE(bench.txid.empty() && bench.status.empty());
  EXPECT_FALSE(bench.retry_close);
  ASSERT_TRUE(d.click({"Close"}).ok());
  EXPECT_TRUE(bench.retry_close);

  // Not there: the error names what was looked for and what was drawn.
  auto missing = d.find({"Nothing like it"});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().full_text().find("\"Count\" [button, bench"), std::string::npos);
  auto late = d.wait_for_text("never drawn", std::chrono::milliseconds(300));
  ASSERT_FALSE(late.ok());
  EXPECT_NE(late.error().full_text().find("gave up after 300 ms"), std::string::npos);
}

TEST_F(WindowTest, TextIsDrawnAtTheSizeAskedAndEverySymbolHasAGlyph) {
  WidgetBench bench;
  auto opened = WindowDriver::open(bench_options(), [&](gui::Toolkit&) { return bench_hooks(bench); });
  ASSERT_TRUE(opened.ok()) << opened.error().full_text();
  WindowDriver& d = **opened;
  EXPECT_FLOAT_EQ(bench.font_size_34, 34);
  EXPECT_FLOAT_EQ(bench.font_size_15, 15);
  for (float size : {10.0f, 11.0f, 12.0f, 13.0f, 14.0f, 16.0f, 18.0f, 20.0f, 22.0f, 24.0f, 26.0f, 30.0f, 32.0f, 72.0f}) {
    const auto sized = d.toolkit().font(size);
    EXPECT_FLOAT_EQ(sized.scale, 1.0f) << size << " is not baked";
  }
  // "↗", arrows, bullets, ellipsis, check mark, Greek, and the CJK language names.
  for (uint32_t cp : {0x2197u, 0x2190u, 0x2192u, 0x2022u, 0x2026u, 0x2713u, 0x03BBu, 0x4E2Du, 0x65E5u,
                      0xD55Cu, 0x8A9Eu, 0x6587u}) {
    EXPECT_TRUE(d.toolkit().has_glyph(cp)) << std::hex << cp;
  }
}

// Software OpenGL pays for every pixel of a redraw: a frame that would show what is already on
// screen is built but not rendered, while a change, a new texture or a screenshot is.
TEST_F(WindowTest, AnUnchangedFrameIsNotRenderedAgainAndAScreenshotShowsTheCurrentOne) {
  TempProfile profile;
  std::string text = "alpha";
  gui::FrameHooks hooks;
  hooks.draw = [&text](gui::Toolkit&) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(600, 400));
    ImGui::Begin("still", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::TextUnformatted(text.c_str());
    ImGui::End();
  };
  auto opened = WindowDriver::open(bench_options(), [&](gui::Toolkit&) { return hooks; });
  ASSERT_TRUE(opened.ok()) << opened.error().full_text();
  WindowDriver& d = **opened;
  gui::Toolkit& toolkit = d.toolkit();
  d.frames(2);  // the layout settles
  const uint64_t settled = toolkit.frames_presented();
  d.frames(5);
  EXPECT_EQ(toolkit.frames_presented(), settled) << "an unchanged frame was rendered again";

  const auto shot = [&](const std::string& name) {
    const std::filesystem::path path = profile.root() / name;
    const Status saved = d.screenshot(path);
    EXPECT_TRUE(saved.ok()) << saved.error().full_text();
    return TempProfile::read(path).value_or("");
  };
  const std::string first = shot("alpha.png");
  EXPECT_EQ(toolkit.frames_presented(), settled + 1) << "a screenshot of an unchanged frame must render it";

  text = "beta, a longer text";
  d.frames(1);
  EXPECT_EQ(toolkit.frames_presented(), settled + 2);
  d.frames(3);
  EXPECT_EQ(toolkit.frames_presented(), settled + 2);
  const std::string second = shot("beta.png");
  EXPECT_NE(second, first);

  // Back to the first text: the screenshot is that frame again, pixel for pixel.
  text = "alpha";
  d.frames(2);
  EXPECT_EQ(shot("alpha-again.png"), first);

  // A texture upload may reuse a deleted texture's name: what it shows could differ.
  const uint64_t before_upload = toolkit.frames_presented();
  gui::RgbaImage pixel{1, 1, {255, 255, 255, 255}};
  auto texture = toolkit.upload_texture("white", pixel, gui::TextureFilter::kNearest);
  ASSERT_TRUE(texture);
  d.frames(1);
  EXPECT_EQ(toolkit.frames_presented(), before_upload + 1);
}

TEST_F(WindowTest, TheProgramsScreensAreHostedAndALongNoticeStaysInTheStatusStrip) {
  TempProfile profile;
  auto opened = WindowDriver::open_rure({});
  ASSERT_TRUE(opened.ok()) << opened.error().full_text();
  WindowDriver& d = **opened;
  // An empty profile is a first run: header, status strip and the setup.
  auto setup = d.wait_for_text("ORV Rure setup", seconds(60));
  ASSERT_TRUE(setup.ok()) << setup.error().full_text();
  auto title = d.find({"Orvex Coin Rure", "header"});
  ASSERT_TRUE(title.ok());

  std::string notice = "Refresh failed:";
  for (int i = 0; i < 120; ++i) notice += " the node did not answer in time";
  d.app()->error_notice = notice;
  d.frames(3);
  auto title_now = d.find({"Orvex Coin Rure", "header"});
  ASSERT_TRUE(title_now.ok());
  EXPECT_EQ(title_now->rect.y, title->rect.y);
  auto shown = d.find({notice, "status strip"});
  ASSERT_TRUE(shown.ok()) << describe_widgets(d.widgets());
  // The strip holds its share of the window and starts below the header.
  auto status = d.find({d.app()->status_text, "status strip"});
  ASSERT_TRUE(status.ok()) << describe_widgets(d.widgets());
  const float window_height = d.toolkit().window_size()[1];
  EXPECT_GE(status->rect.y, title_now->rect.y + title_now->rect.height);
  EXPECT_GE(status->rect.y, window_height * (1 - 0.3f) - 1);
  auto step = d.find({"1. Network channel", "setup"});
  ASSERT_TRUE(step.ok());
  EXPECT_TRUE(step->visible);
}

}  // namespace
}  // namespace orv::desktop::testing
