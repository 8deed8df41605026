#pragma once
// The toolkit layer of the desktop program: one native window with an OpenGL 3 context, an
// immediate-mode GUI context drawn through it, and a frame loop that calls the application's
// per-frame logic and then its drawing root once per frame, on the calling thread. The
// toolkit's own memory (window positions, open sections) is kept in a file of the caller's
// choice; the application saves it on its own schedule, and the layer once more at the end.
// Textures, fonts and screenshots go through this layer; no toolkit or OpenGL header leaks out.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "desktop/base/gui_types.h"
#include "desktop/gui/image.h"
#include "desktop/gui/texture.h"
#include "util/result.h"

struct ImFont;

namespace orv::desktop::gui {

struct WindowOptions {
  // The window class of the desktop session (the program's name there).
  std::string app_name = "Orvex Coin Rure";
  std::string title;
  // None: the platform's default icon.
  std::optional<RgbaImage> icon;
  int width = 1220;
  int height = 820;
  int min_width = 980;
  int min_height = 680;
  // Where the toolkit's memory is kept; empty: not kept.
  std::filesystem::path memory_path;
  // A TrueType font file; empty, missing or unusable: the toolkit's built-in font.
  std::filesystem::path font_path;
  // A second font whose glyphs fill in what the first lacks (the scripts of the language
  // names); empty, missing or unusable: none.
  std::filesystem::path fallback_font_path;
  // A fixed-width font for hashes and addresses; empty, missing or unusable: the main font.
  std::filesystem::path monospace_font_path;
  // Red, green, blue, alpha, unmultiplied.
  std::array<uint8_t, 4> clear_colour{12, 12, 12, 180};
  GuiTheme theme = GuiTheme::System;
};

class Toolkit;

// The application object the creator gives back: its two per-frame operations, and what it
// does once the window is closing (after the last frame, before the layer's last memory save).
struct FrameHooks {
  std::function<void(Toolkit&)> logic;
  std::function<void(Toolkit&)> draw;
  std::function<void(Toolkit&)> close;
};

// Builds the application once the window and its renderer exist.
using AppCreator = std::function<FrameHooks(Toolkit&)>;

// Opens the window, builds the application with `create`, and runs frames until the window is
// closed or close is requested. The application is dropped before the window. Fails when the
// window or its renderer cannot be made: the error is the platform's description.
Status run_window(const WindowOptions& options, const AppCreator& create);

// The window with its frames run one at a time by the caller (run_window's loop; a test driver
// steps it itself). Only one may exist at a time, and only its creating thread may use it.
class Window {
 public:
  // Fails as run_window does when the window or its renderer cannot be made.
  static Result<std::unique_ptr<Window>> open(const WindowOptions& options);
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window();

  Toolkit& toolkit();
  // One frame: waits for input (at most a quarter of a second) unless a repaint was asked for
  // or `wait` is false, then calls hooks.logic and hooks.draw, renders (unless nothing on
  // screen would change) and saves the screenshots asked for. False once the window is closing (closed by the user or asked to
  // close), without drawing.
  bool frame(const FrameHooks& hooks, bool wait = true);

 private:
  explicit Window(std::unique_ptr<Toolkit> toolkit);
  std::unique_ptr<Toolkit> toolkit_;
};

class Toolkit {
 public:
  Toolkit(const Toolkit&) = delete;
  Toolkit& operator=(const Toolkit&) = delete;
  ~Toolkit();

  // Uploads `image` as a texture (see TextureUploader); only on the frame loop's thread.
  TextureHandle upload_texture(const std::string& name, const RgbaImage& image,
                               TextureFilter filter);
  // The uploader bound to this toolkit; it must not outlive it.
  TextureUploader uploader();

  // Selects the theme and re-applies the desktop program's style tweaks to it: spacing of 10
  // by 8 points, button padding of 10 by 7, interactive widgets at least 24 points high.
  void apply_theme(GuiTheme theme);
  // Whether the theme in effect is dark (a preference that follows the system is dark while
  // the system's theme is unknown, which it always is here).
  bool dark_mode() const;

  // The font baked closest to `pixels` high (at least that size when one is), and the scale
  // that draws it at exactly `pixels` (1 for a size baked as such).
  struct SizedFont {
    ImFont* font = nullptr;
    float scale = 1;
  };
  SizedFont font(float pixels) const;
  // The fixed-width font in the same way (the main font when there is none).
  SizedFont monospace_font(float pixels) const;
  // The sizes the atlas holds, smallest first.
  std::vector<float> baked_font_sizes() const;
  // Whether the atlas holds a glyph of its own for the code point (not the "?" stand-in).
  bool has_glyph(uint32_t code_point) const;
  // The OpenGL identifier of a texture, as the toolkit's drawing calls take it.
  static void* texture_id(const GuiTexture& texture);

  // Writes the toolkit's memory to the options' path when it changed since the last write (a
  // failure is a warning: the layout is a convenience).
  void save_memory();

  // Frames drawn so far (the current frame's number while it is drawn, counting from 1).
  uint64_t frame_number() const;
  // Frames rendered and shown so far: a frame whose draw data equals the one on screen is
  // built but not rendered again (unless a screenshot is asked for or the window was exposed
  // or resized), so this lags frame_number() while nothing changes.
  uint64_t frames_presented() const;
  // The inner size of the window in points.
  std::array<float, 2> window_size() const;

  // After this frame is rendered, its pixels are written to `path` as a PNG (replacing the
  // file atomically) and `done` is called with the outcome.
  void request_screenshot(std::filesystem::path path, std::function<void(const Status&)> done);
  // Ends the loop after the current frame.
  void request_close();
  // Called every frame after the window's own input was read and before the frame begins, so
  // that a test driver's pointer and keys take the place of the real ones; nothing to remove.
  void set_input_hook(std::function<void()> hook);
  // Draws the next frame without waiting for input.
  void request_repaint();
  // Draws the next frame at the latest `delay` from now, input or not (the earliest of the
  // delays asked for in a frame counts); a frame without one waits for input up to a quarter
  // of a second.
  void request_repaint_after(std::chrono::milliseconds delay);

  struct Impl;

 private:
  friend class Window;
  explicit Toolkit(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orv::desktop::gui
