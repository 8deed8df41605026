#pragma once
// Named textures of the toolkit and the one way to make them, so that the asset and QR code
// rules can be run against a recording uploader in tests.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "desktop/gui/image.h"

namespace orv::desktop::gui {

enum class TextureFilter {
  kLinear,   // pictures and icons, scaled smoothly
  kNearest,  // QR codes, whose modules must stay sharp
};

// An uploaded texture. It is freed when its last handle goes; a texture that outlives the
// window it was made for is only forgotten.
class Texture {
 public:
  // `release` frees the toolkit's copy; empty for a texture that owns nothing (tests).
  Texture(std::string name, int width, int height, uint64_t toolkit_id,
          std::function<void()> release = {});
  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;
  ~Texture();

  const std::string& name() const { return name_; }
  int width() const { return width_; }
  int height() const { return height_; }
  // The toolkit's identifier of the texture, for drawing.
  uint64_t toolkit_id() const { return toolkit_id_; }

 private:
  std::string name_;
  int width_;
  int height_;
  uint64_t toolkit_id_;
  std::function<void()> release_;
};

using TextureHandle = std::shared_ptr<const Texture>;

// Uploads `image` as the texture `name` with clamp-to-edge wrapping and no mip-maps; nothing
// when the toolkit cannot make it.
using TextureUploader =
    std::function<TextureHandle(const std::string& name, const RgbaImage& image,
                                TextureFilter filter)>;

}  // namespace orv::desktop::gui
