/*
 * Makes a QR code picture from a text and hands it to the uploader as a texture. render_qr_texture
 * trims the text, answers from the cache slot in the application record when it can, and otherwise
 * runs qr_code_image, whose module grid comes from libqrencode through encode. The record changes
 * after the upload has worked, so a failure keeps the earlier code.
 */
#include "desktop/gui/qr.h"

#include <qrencode.h>

#include <memory>

#include "desktop/app/desktop_app.h"
#include "util/text.h"

namespace orv::desktop::gui {
namespace {

constexpr int kModulePixels = 5;
constexpr int kQuietModules = 4;

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

std::unique_ptr<QRcode, QrFree> encode(std::string_view text) {
  // Version 0 asks for the smallest that fits; a text without NUL bytes goes through the
  // splitter that picks the shortest mix of numeric, alphanumeric and byte segments.
  if (text.find('\0') == std::string_view::npos) {
    // The library call reads up to a terminating NUL, which a string_view need not have, so it
    // gets a copy.
    const std::string copy(text);
    return std::unique_ptr<QRcode, QrFree>(
        QRcode_encodeString(copy.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  }
  return std::unique_ptr<QRcode, QrFree>(
      QRcode_encodeData(static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M));
}

}  // namespace

uint64_t fnv1a_64(std::string_view bytes) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

std::string qr_texture_name(std::string_view trimmed_text) {
  return "qr-address-" + std::to_string(fnv1a_64(trimmed_text));
}

std::optional<RgbaImage> qr_code_image(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto code = encode(text);
  if (!code || code->width <= 0) return std::nullopt;
  const int modules = code->width;
  // The smallest code, 21 modules wide, gives (21 + 8) * 5 = 145 pixels a side.
  const int side = (modules + 2 * kQuietModules) * kModulePixels;
  RgbaImage image{side, side, std::vector<uint8_t>(static_cast<size_t>(side) * side * 4, 255)};
  for (int r = 0; r < modules; ++r) {
    for (int c = 0; c < modules; ++c) {
      // Bit 0 of each byte is the module's colour; the other bits say what it belongs to.
      if ((code->data[r * modules + c] & 1) == 0) continue;
      // The quiet zone moves module 0 to pixel 20, and module 1 follows at 25.
      const int top = (kQuietModules + r) * kModulePixels;
      const int left = (kQuietModules + c) * kModulePixels;
      for (int y = top; y < top + kModulePixels; ++y) {
        uint8_t* px = &image.pixels[(static_cast<size_t>(y) * side + left) * 4];
        for (int x = 0; x < kModulePixels; ++x, px += 4) {
          px[0] = px[1] = px[2] = 0;  // alpha stays opaque
        }
      }
    }
  }
  return image;
}

TextureHandle render_qr_texture(DesktopApp& app, const TextureUploader& upload,
                                std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  // Blank text leaves before the comparison below, where it would match an empty qr_payload_text.
  if (trimmed.empty()) return nullptr;
  if (trimmed == app.qr_payload_text) return app.qr_texture;
  auto image = qr_code_image(trimmed);
  if (!image) return nullptr;
  auto texture = upload(qr_texture_name(trimmed), *image, TextureFilter::kNearest);
  if (!texture) return nullptr;
  // Text and texture are replaced together, because the lookup above relies on the stored text to
  // name the stored texture.
  app.qr_payload_text = std::string(trimmed);
  app.qr_texture = texture;
  return texture;
}

}  // namespace orv::desktop::gui
