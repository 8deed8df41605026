#pragma once
// Decoded pictures of the desktop program: 8-bit RGBA with unmultiplied alpha, rows top to
// bottom. Decoding and encoding are plain functions of bytes, so that tests need no window.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::desktop::gui {

struct RgbaImage {
  int width = 0;
  int height = 0;
  // width * height * 4 bytes.
  std::vector<uint8_t> pixels;

  bool operator==(const RgbaImage&) const = default;
};

// One frame of an animated GIF, already composed to the full picture.
struct GifFrame {
  RgbaImage image;
  uint64_t delay_ms = 0;
};

// Decodes a PNG (or any format the decoder recognises from the content); nothing when the
// bytes are not an image.
std::optional<RgbaImage> decode_image(std::string_view bytes);

// Decodes every frame of a GIF with its shown time (gif_frame_delay_ms); nothing when the
// bytes are not a GIF or hold no frame.
std::optional<std::vector<GifFrame>> decode_gif(std::string_view bytes);

// How long a frame whose delay is the fraction numerator/denominator milliseconds is shown:
// 100 ms without a usable delay (zero denominator), else rounded up to whole milliseconds and
// kept between 20 and 1000 ms, so that a 0 ms frame cannot spin the redraws and a long one
// cannot freeze the icon.
uint64_t gif_frame_delay_ms(uint64_t numerator, uint64_t denominator);

// The image as PNG bytes; nothing when it is empty or inconsistent.
std::optional<std::string> encode_png(const RgbaImage& image);

}  // namespace orv::desktop::gui
