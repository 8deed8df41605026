#include "desktop/gui/toolkit.h"

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <stb_truetype.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "desktop/base/window_wake.h"
#include "desktop/gui/idle_wait.h"
#include "desktop/gui/widget_record.h"
#include "platform/file_ops.h"
#include "storage/atomic_file.h"
#include "util/warning.h"

namespace orv::desktop::gui {
namespace {

// Sizes the screens draw text in, each baked as such so that no text is drawn scaled; the first
// is the body text. Sizes above kSymbolSizeLimit carry titles and figures only, so they get the
// Latin ranges alone and keep the atlas small.
constexpr float kFontSizes[] = {15, 9.5f, 10, 11, 12, 13, 14, 16, 17, 18, 20, 22, 24, 26, 30, 32, 72};
constexpr float kSymbolSizeLimit = 24;
constexpr float kMonospaceSizes[] = {15, 11, 13};
// Latin with its extensions, Greek, punctuation (bullets, dashes, ellipsis), arrows, math
// operators, geometric shapes and dingbats: every symbol the screens draw.
constexpr ImWchar kFullRanges[] = {0x0020, 0x024F, 0x0370, 0x03FF, 0x2000, 0x206F, 0x20A0, 0x20CF,
                                   0x2190, 0x21FF, 0x2200, 0x22FF, 0x25A0, 0x25FF, 0x2600, 0x26FF,
                                   0x2700, 0x27BF, 0};
constexpr ImWchar kTitleRanges[] = {0x0020, 0x00FF, 0x2190, 0x21FF, 0};
// What the second font must supply: the scripts of the language names the program shows.
constexpr const char* kFallbackGlyphText =
    "English Ελληνικά Français Deutsch Español 中文 简体中文 繁體中文 日本語 한국어";
constexpr uint64_t kMaxFontBytes = 32ull << 20;
constexpr uint64_t kMaxMemoryBytes = 4ull << 20;
// How long the loop sleeps without input or a repaint request.
constexpr double kIdleWaitSeconds = 0.25;

// The platform's description of its last failure; GLFW reports it through a callback.
std::string& last_platform_error() {
  static std::string text;
  return text;
}

void record_platform_error(int /*code*/, const char* description) {
  last_platform_error() = description != nullptr ? description : "";
}

Error platform_error(std::string_view what) {
  const std::string& detail = last_platform_error();
  return detail.empty() ? Error(std::string(what)) : Error(std::string(what)).caused_by(Error(detail));
}

// A font file the built-in TrueType reader accepts: its signature and its tables.
bool usable_font(const std::string& bytes) {
  if (bytes.size() < 12) return false;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  static constexpr unsigned char kTrueType[4] = {0, 1, 0, 0};
  if (std::memcmp(data, kTrueType, 4) != 0 && std::memcmp(data, "true", 4) != 0 &&
      std::memcmp(data, "OTTO", 4) != 0 && std::memcmp(data, "ttcf", 4) != 0) {
    return false;
  }
  stbtt_fontinfo info;
  return stbtt_InitFont(&info, data, stbtt_GetFontOffsetForIndex(data, 0)) != 0;
}

}  // namespace

struct Toolkit::Impl {
  GLFWwindow* window = nullptr;
  bool glfw_ready = false;
  bool imgui_ready = false;
  bool glfw_backend_ready = false;
  bool gl_backend_ready = false;
  // Textures hold this weakly: one released after the context is gone only forgets its id.
  std::shared_ptr<bool> context_alive = std::make_shared<bool>(true);

  WindowOptions options;
  GuiTheme theme = GuiTheme::System;
  std::string font_bytes;  // the atlas reads the fonts from here until it is built
  std::string fallback_bytes;
  ImVector<ImWchar> fallback_ranges;
  std::string mono_bytes;
  std::vector<std::pair<float, ImFont*>> fonts;
  std::vector<std::pair<float, ImFont*>> mono_fonts;
  std::function<void()> input_hook;

  uint64_t frames = 0;
  // What the last presented frame was drawn from, and what this frame is drawn from (kept
  // apart so that their buffers are reused). Software OpenGL pays for every pixel of a redraw,
  // so a frame identical to the one on screen is built but neither rendered nor swapped.
  std::vector<uint8_t> presented_frame;
  std::vector<uint8_t> frame_bytes;
  // Set when what is on screen can no longer be trusted: exposed, resized, never drawn.
  bool must_present = true;
  // Bumped by every upload: a new texture may reuse the name of a deleted one.
  uint64_t texture_generation = 0;
  uint64_t frames_presented = 0;
  bool close_requested = false;
  bool repaint_requested = true;
  // The application's wish for the next redraw without input (none: the idle wait).
  std::optional<std::chrono::steady_clock::time_point> redraw_at;

  struct ScreenshotRequest {
    std::filesystem::path path;
    std::function<void(const Status&)> done;
  };
  std::vector<ScreenshotRequest> screenshots;

  // The bytes the frame's pixels depend on: the draw lists, the textures they name, the size
  // and colour of the framebuffer. False when the frame cannot be described this way (a draw
  // callback of the application's own), so that it is always presented.
  bool describe_frame(const ImDrawData& data, int width, int height) {
    frame_bytes.clear();
    const auto put = [this](const void* bytes, size_t size) {
      const auto* begin = static_cast<const uint8_t*>(bytes);
      frame_bytes.insert(frame_bytes.end(), begin, begin + size);
    };
    const auto put_value = [&put](const auto& value) { put(&value, sizeof value); };
    put_value(width);
    put_value(height);
    put_value(options.clear_colour);
    put_value(texture_generation);
    put_value(data.DisplayPos);
    put_value(data.DisplaySize);
    put_value(data.FramebufferScale);
    put_value(data.CmdListsCount);
    for (int n = 0; n < data.CmdListsCount; ++n) {
      const ImDrawList& list = *data.CmdLists[n];
      put_value(list.VtxBuffer.Size);
      put(list.VtxBuffer.Data, static_cast<size_t>(list.VtxBuffer.size_in_bytes()));
      put_value(list.IdxBuffer.Size);
      put(list.IdxBuffer.Data, static_cast<size_t>(list.IdxBuffer.size_in_bytes()));
      put_value(list.CmdBuffer.Size);
      for (const ImDrawCmd& cmd : list.CmdBuffer) {
        if (cmd.UserCallback != nullptr && cmd.UserCallback != ImDrawCallback_ResetRenderState) return false;
        put_value(cmd.ClipRect);
        put_value(cmd.TextureId);
        put_value(cmd.VtxOffset);
        put_value(cmd.IdxOffset);
        put_value(cmd.ElemCount);
        const bool reset = cmd.UserCallback != nullptr;
        put_value(reset);
      }
    }
    return true;
  }

  ~Impl() {
    *context_alive = false;
    if (gl_backend_ready) ImGui_ImplOpenGL3_Shutdown();
    if (glfw_backend_ready) ImGui_ImplGlfw_Shutdown();
    if (imgui_ready) ImGui::DestroyContext();
    if (window != nullptr) glfwDestroyWindow(window);
    if (glfw_ready) glfwTerminate();
  }

  void load_memory() {
    if (options.memory_path.empty()) return;
    auto bytes = platform::file_ops().read_file(options.memory_path, kMaxMemoryBytes);
    // A missing or unreadable file is a first start: the toolkit's defaults.
    if (bytes.ok()) ImGui::LoadIniSettingsFromMemory(bytes->data(), bytes->size());
  }

  void save_memory() {
    if (options.memory_path.empty()) return;
    size_t size = 0;
    const char* text = ImGui::SaveIniSettingsToMemory(&size);
    auto written = storage::write_file_atomic(options.memory_path, storage::AtomicWriteOptions{},
                                              std::string_view(text, size));
    if (!written.ok()) {
      warn(fmt::format("could not save the window layout to {}: {}",
                       options.memory_path.string(), written.error().full_text()));
    }
    ImGui::GetIO().WantSaveIniSettings = false;
  }

  // A font file the atlas can use, read into `bytes`; false when there is none.
  static bool read_font(const std::filesystem::path& path, std::string& bytes) {
    if (path.empty()) return false;
    auto read = platform::file_ops().read_file(path, kMaxFontBytes);
    if (!read.ok() || !usable_font(*read)) return false;
    bytes = std::move(read).value();
    return true;
  }

  void load_fonts() {
    ImGuiIO& io = ImGui::GetIO();
    const bool from_file = read_font(options.font_path, font_bytes);
    const bool fallback = from_file && read_font(options.fallback_font_path, fallback_bytes);
    if (fallback) {
      ImFontGlyphRangesBuilder builder;
      builder.AddText(kFallbackGlyphText);
      builder.BuildRanges(&fallback_ranges);
    }
    for (float size : kFontSizes) {
      ImFontConfig config;
      ImFont* font = nullptr;
      if (from_file) {
        config.FontDataOwnedByAtlas = false;
        config.OversampleH = size > kSymbolSizeLimit ? 1 : 2;
        font = io.Fonts->AddFontFromMemoryTTF(font_bytes.data(), static_cast<int>(font_bytes.size()),
                                              size, &config,
                                              size > kSymbolSizeLimit ? kTitleRanges : kFullRanges);
        if (font != nullptr && fallback && size <= kSymbolSizeLimit) {
          ImFontConfig merge;
          merge.FontDataOwnedByAtlas = false;
          merge.MergeMode = true;
          merge.OversampleH = 1;
          io.Fonts->AddFontFromMemoryTTF(fallback_bytes.data(), static_cast<int>(fallback_bytes.size()),
                                         size, &merge, fallback_ranges.Data);
        }
      } else {
        config.SizePixels = size;
        font = io.Fonts->AddFontDefault(&config);
      }
      if (font != nullptr) fonts.emplace_back(size, font);
    }
    if (from_file && read_font(options.monospace_font_path, mono_bytes)) {
      for (float size : kMonospaceSizes) {
        ImFontConfig config;
        config.FontDataOwnedByAtlas = false;
        config.OversampleH = 1;
        ImFont* font = io.Fonts->AddFontFromMemoryTTF(mono_bytes.data(), static_cast<int>(mono_bytes.size()),
                                                      size, &config, kTitleRanges);
        if (font != nullptr) mono_fonts.emplace_back(size, font);
      }
    }
  }

  Status write_screenshot(const std::filesystem::path& path) {
    int width = 0, height = 0;
    glfwGetFramebufferSize(window, &width, &height);
    if (width <= 0 || height <= 0) return Error("the window has no pixels to save");
    RgbaImage image{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4)};
    std::vector<uint8_t> rows(image.pixels.size());
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rows.data());
    if (glGetError() != GL_NO_ERROR) return Error("could not read the window's pixels");
    // OpenGL counts rows from the bottom; what the window shows is opaque.
    const size_t stride = static_cast<size_t>(width) * 4;
    for (int y = 0; y < height; ++y) {
      std::memcpy(&image.pixels[static_cast<size_t>(y) * stride],
                  &rows[static_cast<size_t>(height - 1 - y) * stride], stride);
    }
    for (size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 255;
    auto png = encode_png(image);
    if (!png) return Error("could not encode the screenshot");
    auto written = storage::write_file_atomic(path, storage::AtomicWriteOptions{}, *png);
    if (!written.ok()) return std::move(written).error().context("save screenshot");
    return {};
  }

  void apply_theme(GuiTheme preference) {
    theme = preference;
    ImGuiStyle style;
    if (preference == GuiTheme::Light) {
      ImGui::StyleColorsLight(&style);
    } else {
      ImGui::StyleColorsDark(&style);
    }
    style.ItemSpacing = ImVec2(10, 8);
    style.FramePadding = ImVec2(10, 7);
    // A widget is its text plus the padding above and below it.
    const float body = fonts.empty() ? 13.0f : fonts.front().first;
    style.FramePadding.y = std::max(style.FramePadding.y, (24.0f - body) / 2.0f);
    ImGui::GetStyle() = style;
  }
};

Toolkit::Toolkit(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Toolkit::~Toolkit() = default;

TextureHandle Toolkit::upload_texture(const std::string& name, const RgbaImage& image,
                                      TextureFilter filter) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<size_t>(image.width) * image.height * 4) {
    return nullptr;
  }
  GLuint id = 0;
  glGenTextures(1, &id);
  if (id == 0) return nullptr;
  const GLint sampling = filter == TextureFilter::kNearest ? GL_NEAREST : GL_LINEAR;
  glBindTexture(GL_TEXTURE_2D, id);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, sampling);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, sampling);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width, image.height, 0, GL_RGBA,
               GL_UNSIGNED_BYTE, image.pixels.data());
  glBindTexture(GL_TEXTURE_2D, 0);
  ++impl_->texture_generation;
  if (glGetError() != GL_NO_ERROR) {
    glDeleteTextures(1, &id);
    return nullptr;
  }
  std::weak_ptr<bool> alive = impl_->context_alive;
  auto* texture = new GuiTexture{id, static_cast<uint32_t>(image.width),
                                 static_cast<uint32_t>(image.height), name};
  return TextureHandle(texture, [alive, id](const GuiTexture* owned) {
    if (auto flag = alive.lock(); flag && *flag) glDeleteTextures(1, &id);
    delete owned;
  });
}

TextureUploader Toolkit::uploader() {
  return [this](const std::string& name, const RgbaImage& image, TextureFilter filter) {
    return upload_texture(name, image, filter);
  };
}

void Toolkit::apply_theme(GuiTheme theme) { impl_->apply_theme(theme); }
bool Toolkit::dark_mode() const { return impl_->theme != GuiTheme::Light; }

void Toolkit::save_memory() {
  if (ImGui::GetIO().WantSaveIniSettings) impl_->save_memory();
}

namespace {

Toolkit::SizedFont closest_font(const std::vector<std::pair<float, ImFont*>>& fonts, float pixels) {
  ImFont* best = nullptr;
  float best_size = 0;
  for (const auto& [size, font] : fonts) {
    const bool fits = size >= pixels;
    const bool best_fits = best != nullptr && best_size >= pixels;
    if (best == nullptr || (fits && (!best_fits || size < best_size)) ||
        (!fits && !best_fits && size > best_size)) {
      best = font;
      best_size = size;
    }
  }
  if (best == nullptr || best_size <= 0 || pixels <= 0) return {best, 1};
  return {best, pixels / best_size};
}

}  // namespace

Toolkit::SizedFont Toolkit::font(float pixels) const { return closest_font(impl_->fonts, pixels); }

Toolkit::SizedFont Toolkit::monospace_font(float pixels) const {
  if (impl_->mono_fonts.empty()) return font(pixels);
  return closest_font(impl_->mono_fonts, pixels);
}

std::vector<float> Toolkit::baked_font_sizes() const {
  std::vector<float> sizes;
  for (const auto& entry : impl_->fonts) sizes.push_back(entry.first);
  std::sort(sizes.begin(), sizes.end());
  return sizes;
}

bool Toolkit::has_glyph(uint32_t code_point) const {
  if (impl_->fonts.empty() || code_point > 0xFFFF) return false;
  return impl_->fonts.front().second->FindGlyphNoFallback(static_cast<ImWchar>(code_point)) != nullptr;
}

void* Toolkit::texture_id(const GuiTexture& texture) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(texture.id));
}

uint64_t Toolkit::frame_number() const { return impl_->frames; }
uint64_t Toolkit::frames_presented() const { return impl_->frames_presented; }

std::array<float, 2> Toolkit::window_size() const {
  int width = 0, height = 0;
  glfwGetWindowSize(impl_->window, &width, &height);
  return {static_cast<float>(width), static_cast<float>(height)};
}

void Toolkit::request_screenshot(std::filesystem::path path,
                                 std::function<void(const Status&)> done) {
  impl_->screenshots.push_back({std::move(path), std::move(done)});
}

void Toolkit::request_close() { impl_->close_requested = true; }
void Toolkit::set_input_hook(std::function<void()> hook) { impl_->input_hook = std::move(hook); }
void Toolkit::request_repaint() { impl_->repaint_requested = true; }
void Toolkit::request_repaint_after(std::chrono::milliseconds delay) {
  const auto at = std::chrono::steady_clock::now() + delay;
  if (!impl_->redraw_at || at < *impl_->redraw_at) impl_->redraw_at = at;
}

Result<std::unique_ptr<Window>> Window::open(const WindowOptions& options) {
  auto impl = std::make_unique<Toolkit::Impl>();
  impl->options = options;
  last_platform_error().clear();
  glfwSetErrorCallback(record_platform_error);
  if (glfwInit() != GLFW_TRUE) return platform_error("could not start the window system");
  impl->glfw_ready = true;

  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, options.app_name.c_str());
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, options.app_name.c_str());
  impl->window =
      glfwCreateWindow(options.width, options.height, options.title.c_str(), nullptr, nullptr);
  if (impl->window == nullptr) return platform_error("could not create the window");
  glfwSetWindowSizeLimits(impl->window, options.min_width, options.min_height, GLFW_DONT_CARE,
                          GLFW_DONT_CARE);
  if (options.icon && options.icon->width > 0 && options.icon->height > 0) {
    GLFWimage icon{options.icon->width, options.icon->height,
                   const_cast<unsigned char*>(options.icon->pixels.data())};
    glfwSetWindowIcon(impl->window, 1, &icon);
  }
  glfwMakeContextCurrent(impl->window);
  glfwSwapInterval(1);
  // Exposed or resized: the pixels on screen are gone or the wrong size, so the next frame is
  // presented whatever it holds. The toolkit's input layer installs neither callback.
  glfwSetWindowUserPointer(impl->window, impl.get());
  glfwSetWindowRefreshCallback(impl->window, [](GLFWwindow* window) {
    static_cast<Toolkit::Impl*>(glfwGetWindowUserPointer(window))->must_present = true;
  });
  glfwSetFramebufferSizeCallback(impl->window, [](GLFWwindow* window, int, int) {
    static_cast<Toolkit::Impl*>(glfwGetWindowUserPointer(window))->must_present = true;
  });

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  impl->imgui_ready = true;
  ImGuiIO& io = ImGui::GetIO();
  // The layer keeps the memory itself, at the caller's path and on its own schedule.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  impl->load_fonts();
  impl->apply_theme(options.theme);
  impl->load_memory();
  if (!ImGui_ImplGlfw_InitForOpenGL(impl->window, true)) {
    return Error("could not start the toolkit's window input");
  }
  impl->glfw_backend_ready = true;
  if (!ImGui_ImplOpenGL3_Init("#version 130")) return Error("could not start the OpenGL renderer");
  impl->gl_backend_ready = true;
  // A worker's answer ends the idle wait at once; removed before the window system goes.
  set_window_waker(idle_wait_waker());
  return std::unique_ptr<Window>(new Window(std::unique_ptr<Toolkit>(new Toolkit(std::move(impl)))));
}

Window::Window(std::unique_ptr<Toolkit> toolkit) : toolkit_(std::move(toolkit)) {}

Window::~Window() {
  set_window_waker(nullptr);
  toolkit_->impl_->save_memory();
}

Toolkit& Window::toolkit() { return *toolkit_; }

bool Window::frame(const FrameHooks& hooks, bool wait) {
  Toolkit::Impl& state = *toolkit_->impl_;
  if (state.close_requested || glfwWindowShouldClose(state.window) != GLFW_FALSE) return false;
  if (state.repaint_requested || !wait) {
    glfwPollEvents();
  } else if (state.redraw_at) {
    // Input and a worker's answer end the wait early; otherwise the application's pace holds.
    const double left = std::chrono::duration<double>(*state.redraw_at - std::chrono::steady_clock::now()).count();
    if (left > 0) {
      wait_for_events(left);
    } else {
      glfwPollEvents();
    }
  } else {
    wait_for_events(kIdleWaitSeconds);
  }
  state.repaint_requested = false;
  state.redraw_at.reset();
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  if (state.input_hook) state.input_hook();
  ImGui::NewFrame();
  ++state.frames;
  begin_widget_frame();
  if (hooks.logic) hooks.logic(*toolkit_);
  if (hooks.draw) hooks.draw(*toolkit_);
  end_widget_frame();
  ImGui::Render();

  int width = 0, height = 0;
  glfwGetFramebufferSize(state.window, &width, &height);
  const bool described = state.describe_frame(*ImGui::GetDrawData(), width, height);
  const bool unchanged = described && !state.must_present && state.frame_bytes == state.presented_frame;
  if (unchanged && state.screenshots.empty()) return true;
  glViewport(0, 0, width, height);
  const auto& clear = state.options.clear_colour;
  const auto premultiplied = [&](int channel) { return clear[channel] / 255.0f * (clear[3] / 255.0f); };
  glClearColor(premultiplied(0), premultiplied(1), premultiplied(2), clear[3] / 255.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  auto screenshots = std::move(state.screenshots);
  state.screenshots.clear();
  for (auto& request : screenshots) {
    const Status saved = state.write_screenshot(request.path);
    if (request.done) request.done(saved);
  }
  glfwSwapBuffers(state.window);
  ++state.frames_presented;
  state.must_present = false;
  if (described) {
    std::swap(state.presented_frame, state.frame_bytes);
  } else {
    state.presented_frame.clear();
  }
  return true;
}

Status run_window(const WindowOptions& options, const AppCreator& create) {
  ORV_ASSIGN_OR_RETURN(auto window, Window::open(options));
  FrameHooks hooks = create(window->toolkit());
  while (window->frame(hooks)) {
  }
  if (hooks.close) hooks.close(window->toolkit());
  // The application's textures go while the context still exists.
  hooks = FrameHooks{};
  return {};
}

}  // namespace orv::desktop::gui
