/*
 * Turns image bytes into RGBA pixels and pixels back into PNG bytes through the stb libraries.
 * Both decoders check the input length first, let stb allocate the pixels, and copy them into
 * vectors owned by the result, so stb's buffer is released on every return path. GIF delays also
 * pass through gif_frame_delay_ms. Bad input gives an empty optional, and no state is kept between
 * calls.
 */
#include "desktop/gui/image.h"

#include <stb_image.h>
#include <stb_image_write.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace orv::desktop::gui {
namespace {

struct StbFree {
  void operator()(void* p) const { stbi_image_free(p); }
};

// stb takes the length as an int, so a longer input would be narrowed to a wrong length.
bool fits_decoder(std::string_view bytes) {
  return !bytes.empty() && bytes.size() <= static_cast<size_t>(std::numeric_limits<int>::max());
}

}  // namespace

std::optional<RgbaImage> decode_image(std::string_view bytes) {
  if (!fits_decoder(bytes)) return std::nullopt;
  int width = 0, height = 0, channels = 0;
  // The final 4 requests RGBA whatever the file holds; `channels` receives the file's own count
  // and is not used.
  std::unique_ptr<stbi_uc, StbFree> pixels(
      stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                            static_cast<int>(bytes.size()), &width, &height, &channels, 4));
  if (!pixels || width <= 0 || height <= 0) return std::nullopt;
  RgbaImage image{width, height, {}};
  // Multiplied as size_t because int would overflow: 30000 x 30000 x 4 is 3.6 billion.
  const size_t size = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
  image.pixels.assign(pixels.get(), pixels.get() + size);
  return image;
}

std::optional<std::vector<GifFrame>> decode_gif(std::string_view bytes) {
  if (!fits_decoder(bytes)) return std::nullopt;
  // Only a GIF: the frame decoder would take a PNG as one frame without a delay.
  if (bytes.size() < 6 || (bytes.substr(0, 6) != "GIF87a" && bytes.substr(0, 6) != "GIF89a")) {
    return std::nullopt;
  }
  int* delays_raw = nullptr;
  int width = 0, height = 0, frames = 0, channels = 0;
  std::unique_ptr<stbi_uc, StbFree> pixels(stbi_load_gif_from_memory(
      reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()),
      &delays_raw, &width, &height, &frames, &channels, 4));
  // The decoder allocates the delays with the C allocator.
  std::unique_ptr<int, decltype(&std::free)> delays(delays_raw, &std::free);
  if (!pixels || width <= 0 || height <= 0 || frames <= 0) return std::nullopt;
  const size_t frame_size = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
  std::vector<GifFrame> out;
  out.reserve(static_cast<size_t>(frames));
  for (int i = 0; i < frames; ++i) {
    GifFrame frame;
    frame.image.width = width;
    frame.image.height = height;
    // Frames lie back to back: at 16 x 16 a frame takes 1024 bytes, so frame 2 starts at byte
    // 2048.
    const stbi_uc* start = pixels.get() + frame_size * static_cast<size_t>(i);
    frame.image.pixels.assign(start, start + frame_size);
    // The decoder gives whole milliseconds (the file's hundredths times ten).
    const int delay = delays ? delays.get()[i] : 0;
    // A negative delay becomes 0 before the unsigned cast, which would otherwise make it huge; it
    // is then shown for 20 ms, not 1000.
    frame.delay_ms = gif_frame_delay_ms(delay < 0 ? 0 : static_cast<uint64_t>(delay), 1);
    out.push_back(std::move(frame));
  }
  return out;
}

uint64_t gif_frame_delay_ms(uint64_t numerator, uint64_t denominator) {
  if (denominator == 0) return 100;
  // Rounds up by the remainder, which cannot overflow: 100/3 gives 33 + 1 = 34.
  const uint64_t whole = numerator / denominator + (numerator % denominator != 0 ? 1 : 0);
  if (whole < 20) return 20;
  if (whole > 1000) return 1000;
  return whole;
}

std::optional<std::string> encode_png(const RgbaImage& image) {
  // The writer reads width * height * 4 bytes, so a shorter vector would be read past its end.
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<size_t>(image.width) * image.height * 4) {
    return std::nullopt;
  }
  std::string bytes;
  // Captures nothing, so it converts to the C callback stb expects; the target string travels as
  // the context pointer.
  auto append = [](void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                               static_cast<size_t>(size));
  };
  if (stbi_write_png_to_func(append, &bytes, image.width, image.height, 4, image.pixels.data(),
                             image.width * 4) == 0) {
    return std::nullopt;
  }
  return bytes;
}

}  // namespace orv::desktop::gui
