#pragma once
// An uploader that keeps no pixels on a GPU: it records each upload and gives a texture of the
// image's size, or refuses every upload after `fail_after` of them.

#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "desktop/gui/texture.h"

namespace orv::desktop::gui {

struct RecordedUpload {
  std::string name;
  int width;
  int height;
  TextureFilter filter;
};

struct FakeUploader {
  std::vector<RecordedUpload> uploads;
  size_t fail_after = std::numeric_limits<size_t>::max();

  TextureUploader uploader() {
    return [this](const std::string& name, const RgbaImage& image, TextureFilter filter) {
      if (uploads.size() >= fail_after) return TextureHandle{};
      uploads.push_back({name, image.width, image.height, filter});
      return TextureHandle(std::make_shared<const GuiTexture>(
          GuiTexture{uploads.size(), static_cast<uint32_t>(image.width),
                     static_cast<uint32_t>(image.height), name}));
    };
  }
};

}  // namespace orv::desktop::gui
