/*
 * Drives a real window from test code: operations such as click() and type() set pointer, button,
 * key or character state in Impl, step frames, and judge the outcome from the widget record those
 * frames leave. Input travels from Impl's fields through apply_input(), which the toolkit calls as
 * its input hook, into ImGui's IO. find() is the base of the rest: hover() aims with it, click()
 * builds on hover(), and type() and choose() build on click(). Once the window has closed, no
 * further frame is run.
 */
#include "driver/window_driver.h"

#include <imgui.h>

#include <fmt/format.h>

#include <cmath>
#include <mutex>
#include <utility>

#include "desktop/app/explorer_links.h"

namespace orv::desktop::testing {

using gui::WidgetKind;
using std::chrono::milliseconds;

struct WindowDriver::Impl {
  std::unique_ptr<gui::Window> window;
  std::unique_ptr<gui::RureApp> rure;
  gui::FrameHooks hooks;
  bool closed = false;

  // The pointer and keys the driver holds, applied where the window's own input would be.
  bool injecting = false;
  ImVec2 pointer{-1, -1};
  bool button_down = false;
  std::vector<unsigned> characters;
  std::vector<int> keys_to_press;
  std::vector<int> keys_held;
  bool ctrl = false;
  float wheel = 0;  // notches for the next frame; positive scrolls up

  // Wheel, characters and key presses are used up by one call, while pointer, button and ctrl keep
  // their level until an operation changes them.
  void apply_input() {
    ImGuiIO& io = ImGui::GetIO();
    // Keys pressed in the last call go up here, ahead of the injecting check, so release_pointer()
    // can't leave one stuck down.
    for (int key : keys_held) io.KeysDown[key] = false;
    keys_held.clear();
    if (!injecting) return;
    io.MousePos = pointer;
    io.MouseDown[0] = button_down;
    io.KeyCtrl = ctrl;
    io.MouseWheel += wheel;
    wheel = 0;
    for (unsigned c : characters) io.AddInputCharacter(c);
    characters.clear();
    for (int key : keys_to_press) {
      io.KeysDown[key] = true;
      keys_held.push_back(key);
    }
    keys_to_press.clear();
  }

  bool frame(bool wait) {
    if (closed) return false;
    if (!window->frame(hooks, wait)) closed = true;
    return !closed;
  }

  // The close hook runs while application and window still exist; then the hooks go, since they
  // may refer to the application, and the application goes before the window whose toolkit it
  // uses.
  ~Impl() {
    if (hooks.close && window) hooks.close(window->toolkit());
    hooks = gui::FrameHooks{};
    rure.reset();
    window.reset();
  }
};

namespace {

bool has_text(WidgetKind kind) {
  switch (kind) {
    case WidgetKind::kTextField:
    case WidgetKind::kCombo:
    case WidgetKind::kSection:
    case WidgetKind::kSlider:
    case WidgetKind::kLink:
    case WidgetKind::kProgress:
    case WidgetKind::kCheckbox:
      return true;
    default:
      return false;
  }
}

std::string describe_query(const WidgetQuery& q) {
  std::string text = fmt::format("\"{}\"", q.label);
  if (!q.panel.empty()) text += fmt::format(" in \"{}\"", q.panel);
  if (q.kind) text += fmt::format(" ({})", gui::widget_kind_name(*q.kind));
  if (q.occurrence > 0) text += fmt::format(" (match {})", q.occurrence);
  return text;
}

}  // namespace

std::string describe_widgets(const std::vector<DrawnWidget>& widgets) {
  std::string text;
  for (const auto& w : widgets) {
    text += fmt::format("  \"{}\" [{}, {}, {}{}, {:.0f},{:.0f} {:.0f}x{:.0f}]{}\n", w.label,
                        gui::widget_kind_name(w.kind), w.panel, w.enabled ? "enabled" : "disabled",
                        w.visible ? "" : ", hidden", w.rect.x, w.rect.y, w.rect.width, w.rect.height,
                        w.text.empty() ? "" : " = \"" + w.text + "\"");
  }
  return text;
}

Result<std::unique_ptr<WindowDriver>> WindowDriver::open(const gui::WindowOptions& options,
                                                         const gui::AppCreator& create) {
  ORV_ASSIGN_OR_RETURN(auto window, gui::Window::open(options));
  auto impl = std::make_unique<Impl>();
  impl->window = std::move(window);
  // The input hook keeps this address, which stays the same when the unique_ptr moves into the
  // driver.
  Impl* raw = impl.get();
  impl->window->toolkit().set_input_hook([raw] { raw->apply_input(); });
  // Recording must be on before the first frame, or find() would have nothing to search once
  // open() returns.
  gui::set_widget_recording(true);
  impl->hooks = create(impl->window->toolkit());
  std::unique_ptr<WindowDriver> driver(new WindowDriver(std::move(impl)));
  // The first frame builds the font atlas and lays the panels out; the second has a record.
  driver->frames(2);
  return driver;
}

Result<std::unique_ptr<WindowDriver>> WindowDriver::open_rure(const gui::RureAppOptions& options) {
  std::unique_ptr<gui::RureApp> rure;
  // The creator runs inside open(), before there is a driver to own the application, so a local
  // holds it meanwhile. Moving the unique_ptr afterwards leaves the RureApp at the same address
  // for its hooks.
  auto created = open(gui::rure_window_options(), [&](gui::Toolkit& toolkit) {
    rure = std::make_unique<gui::RureApp>(toolkit, options);
    return rure->hooks();
  });
  if (!created.ok()) return std::move(created).error();
  (*created)->impl_->rure = std::move(rure);
  return created;
}

WindowDriver::WindowDriver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WindowDriver::~WindowDriver() { gui::set_widget_recording(false); }

DesktopApp* WindowDriver::app() { return impl_->rure ? &impl_->rure->app() : nullptr; }
gui::Toolkit& WindowDriver::toolkit() { return impl_->window->toolkit(); }

void WindowDriver::frames(int count) {
  for (int i = 0; i < count; ++i) {
    if (!impl_->frame(false)) return;
  }
}

void WindowDriver::wait_frame() { impl_->frame(true); }
bool WindowDriver::closed() const { return impl_->closed; }

const std::vector<DrawnWidget>& WindowDriver::widgets() const { return gui::last_frame_widgets(); }

// Only matching widgets advance the count: with occurrence 1, the first match compares 0 with 1
// and is passed over, and the second is returned, as a copy that outlives the record.
Result<DrawnWidget> WindowDriver::find(const WidgetQuery& query) const {
  size_t seen = 0;
  for (const auto& w : widgets()) {
    if (gui::widget_matches(w, query) && seen++ == query.occurrence) return w;
  }
  return Error(fmt::format("no widget {} in the last frame; it drew:\n{}", describe_query(query),
                           describe_widgets(widgets())));
}

// The record is searched before the closed and deadline checks, so a zero deadline still looks
// once, and a widget in the final record is found even after closing.
Result<DrawnWidget> WindowDriver::wait_for(const WidgetQuery& query, milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (true) {
    auto found = find(query);
    if (found.ok()) return found;
    if (impl_->closed) return Error(fmt::format("the window closed while waiting for {}", describe_query(query)));
    if (std::chrono::steady_clock::now() >= until) {
      return std::move(found).error().context(fmt::format("gave up after {} ms", deadline.count()));
    }
    impl_->frame(true);
  }
}

Result<DrawnWidget> WindowDriver::wait_for_text(std::string_view text, milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (true) {
    for (const auto& w : widgets()) {
      if (w.label.find(text) != std::string::npos || w.text.find(text) != std::string::npos) return w;
    }
    if (impl_->closed) return Error(fmt::format("the window closed while waiting for the text \"{}\"", text));
    if (std::chrono::steady_clock::now() >= until) {
      return Error(fmt::format("gave up after {} ms waiting for the text \"{}\"; the last frame drew:\n{}",
                               deadline.count(), text, describe_widgets(widgets())));
    }
    impl_->frame(true);
  }
}

// Tries a scroll request first, then the wheel, then places the pointer. The widget is looked up
// again after each round of frames, because scrolling moves its rectangle.
Status WindowDriver::hover(const WidgetQuery& query) {
  ORV_ASSIGN_OR_RETURN(DrawnWidget w, find(query));
  if (!w.visible) {
    gui::request_scroll_into_view(query);
    frames(2);
    ORV_ASSIGN_OR_RETURN(w, find(query));
  }
  // A widget inside a scrolled-away child region cannot scroll itself into view: the wheel
  // over its panel's nearest visible widget scrolls the panel, as a user would.
  for (int notch = 0; !w.visible && notch < 60; ++notch) {
    const DrawnWidget* anchor = nullptr;
    for (const DrawnWidget& other : widgets()) {
      if (!other.visible || other.panel != w.panel) continue;
      if (!anchor || std::abs(other.rect.y - w.rect.y) < std::abs(anchor->rect.y - w.rect.y)) anchor = &other;
    }
    if (!anchor) break;
    impl_->injecting = true;
    impl_->button_down = false;
    impl_->pointer = ImVec2(anchor->visible_rect.x + anchor->visible_rect.width / 2,
                            anchor->visible_rect.y + anchor->visible_rect.height / 2);
    // A target at y 900 with its anchor at y 500 gives -1, which scrolls down; a target above the
    // anchor gives +1.
    impl_->wheel = w.rect.y > anchor->rect.y ? -1.0f : 1.0f;
    frames(2);
    ORV_ASSIGN_OR_RETURN(w, find(query));
  }
  if (!w.visible) return Error(fmt::format("{} stays outside its region's visible part", describe_query(query)));
  impl_->injecting = true;
  impl_->button_down = false;
  // Aims at the centre of the visible part: if only the lower 10 of a height of 40 show, the full
  // centre at 20 is clipped away, while the visible one at 35 can be hit.
  impl_->pointer = ImVec2(w.visible_rect.x + w.visible_rect.width / 2, w.visible_rect.y + w.visible_rect.height / 2);
  frames(2);
  ORV_ASSIGN_OR_RETURN(w, find(query));
  if (!w.hovered) {
    return Error(fmt::format("{} is not under the pointer at {:.0f},{:.0f} (covered by a window?)",
                             describe_query(query), impl_->pointer.x, impl_->pointer.y));
  }
  return {};
}

// ImGui compares the button's state between frames, so down and up each need a frame of their own;
// set and cleared before a single frame, the click would go unseen. If hover() fails, the button
// is not pressed.
Status WindowDriver::click(const WidgetQuery& query) {
  ORV_TRY(hover(query));
  impl_->button_down = true;
  frames(1);
  impl_->button_down = false;
  frames(2);
  if (impl_->closed) return Error(fmt::format("the window closed after a click on {}", describe_query(query)));
  return {};
}

Status WindowDriver::press(DriverKey key) {
  ImGuiKey imgui_key = ImGuiKey_Enter;
  switch (key) {
    case DriverKey::kEnter: imgui_key = ImGuiKey_Enter; break;
    case DriverKey::kBackspace: imgui_key = ImGuiKey_Backspace; break;
    case DriverKey::kEscape: imgui_key = ImGuiKey_Escape; break;
    case DriverKey::kTab: imgui_key = ImGuiKey_Tab; break;
    case DriverKey::kSelectAll: imgui_key = ImGuiKey_A; break;
  }
  // KeyMap holds the backend's index for an ImGui key, negative when the key was not mapped.
  const int index = ImGui::GetIO().KeyMap[imgui_key];
  if (index < 0) return Error("the window's input has no such key");
  impl_->injecting = true;
  // Select all is A with ctrl held. The first frame sees both down; before the second, ctrl is
  // cleared and apply_input() releases the key, so neither affects later typing.
  impl_->ctrl = key == DriverKey::kSelectAll;
  impl_->keys_to_press.push_back(index);
  frames(1);
  impl_->ctrl = false;
  frames(1);
  return {};
}

Status WindowDriver::type(const WidgetQuery& query, std::string_view text) {
  ORV_ASSIGN_OR_RETURN(DrawnWidget w, find(query));
  if (w.kind != WidgetKind::kTextField) {
    return Error(fmt::format("{} is a {}, not a text field", describe_query(query), gui::widget_kind_name(w.kind)));
  }
  ORV_TRY(click(query));
  ORV_TRY(press(DriverKey::kSelectAll));
  // UTF-8 to code points, as the window's character events would bring them.
  size_t typed = 0;
  for (size_t i = 0; i < text.size(); ++typed) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length, and 0x7F >> length strips its marker bits. For λ, bytes CE
    // BB, the length is 2, CE & 1F is 0E, and 0E << 6 | 3B is 0x3BB. The text is expected to be
    // valid UTF-8.
    const int length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    unsigned cp = length == 1 ? byte : byte & (0x7F >> length);
    for (int k = 1; k < length && i + k < text.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    impl_->characters.push_back(cp);
    i += length;
  }
  frames(2);
  ORV_ASSIGN_OR_RETURN(w, find(query));
  // A hidden field records one '*' per character in place of its text.
  const bool masked = !w.text.empty() && w.text == std::string(typed, '*');
  // The count in typed is of code points, not bytes, so two Greek letters in a masked field match
  // two stars although they take four bytes.
  if (w.text != text && !masked) {
    return Error(fmt::format("typed \"{}\" into {} but it holds \"{}\"", text, describe_query(query), w.text));
  }
  return {};
}

Status WindowDriver::choose(const WidgetQuery& query, std::string_view item) {
  WidgetQuery combo = query;
  combo.kind = WidgetKind::kCombo;
  ORV_TRY(click(combo));
  // The open list's items are recorded with the combo's label as their panel, which separates them
  // from equal labels elsewhere.
  WidgetQuery entry{std::string(item), combo.label, 0};
  ORV_ASSIGN_OR_RETURN(DrawnWidget w, wait_for(entry, milliseconds(5000)));
  (void)w;
  ORV_TRY(click(entry));
  ORV_ASSIGN_OR_RETURN(std::string now, read(combo));
  if (now != item) return Error(fmt::format("chose \"{}\" in {} but it shows \"{}\"", item, describe_query(combo), now));
  return {};
}

Result<std::string> WindowDriver::read(const WidgetQuery& query) const {
  ORV_ASSIGN_OR_RETURN(DrawnWidget w, find(query));
  return has_text(w.kind) ? w.text : w.label;
}

Status WindowDriver::screenshot(const std::filesystem::path& path) {
  // The callback writes to this local, so it has to run within the one frame below; an outcome
  // still empty after that is reported as a closed window.
  std::optional<Status> outcome;
  toolkit().request_screenshot(path, [&outcome](const Status& saved) { outcome = saved; });
  frames(1);
  if (!outcome) return Error("the window closed before the screenshot was taken");
  return *outcome;
}

// apply_input() then leaves the pointer alone, until hover() or press() sets the flag again.
void WindowDriver::release_pointer() { impl_->injecting = false; }

// ---- RecordingUrlLauncher ---------------------------------------------------------------

struct RecordingUrlLauncher::Impl : UrlLauncher {
  mutable std::mutex mutex;
  std::vector<std::string> urls;
  Status open_url(const std::string& url) override {
    // The lock lets open_url() run on another thread than the one reading urls().
    std::lock_guard lock(mutex);
    urls.push_back(url);
    return {};
  }
};

RecordingUrlLauncher::RecordingUrlLauncher() : impl_(std::make_shared<Impl>()) { install_url_launcher(impl_); }
RecordingUrlLauncher::~RecordingUrlLauncher() { install_url_launcher(nullptr); }

std::vector<std::string> RecordingUrlLauncher::urls() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->urls;
}

}  // namespace orv::desktop::testing
