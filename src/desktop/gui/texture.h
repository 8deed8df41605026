#pragma once
// The one way the toolkit layer makes textures, so that the asset and QR code rules can be run
// against a recording uploader in tests. The handles are the application record's own.

#include <functional>
#include <string>

#include "desktop/base/gui_types.h"
#include "desktop/gui/image.h"

namespace orv::desktop::gui {

using orv::desktop::GuiTexture;
using orv::desktop::TextureHandle;

enum class TextureFilter {
  kLinear,   // pictures and icons, scaled smoothly
  kNearest,  // QR codes, whose modules must stay sharp
};

// Uploads `image` as the texture `name` with clamp-to-edge wrapping and no mip-maps; nothing
// when the toolkit cannot make it. The texture is freed when its last handle goes; one that
// outlives the window it was made for is only forgotten.
using TextureUploader =
    std::function<TextureHandle(const std::string& name, const RgbaImage& image,
                                TextureFilter filter)>;

}  // namespace orv::desktop::gui
