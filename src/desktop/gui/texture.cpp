/*
 * Holds a texture's name, size and toolkit id, and runs the release callback, if there is one, on
 * destruction.
 */
#include "desktop/gui/texture.h"

#include <utility>

namespace orv::desktop::gui {

Texture::Texture(std::string name, int width, int height, uint64_t toolkit_id,
                 std::function<void()> release)
    : name_(std::move(name)),
      width_(width),
      height_(height),
      toolkit_id_(toolkit_id),
      release_(std::move(release)) {}

Texture::~Texture() {
  if (release_) release_();
}

}  // namespace orv::desktop::gui
