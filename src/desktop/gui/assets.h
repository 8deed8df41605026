#pragma once
// The desktop program's image files under "assets/": how they become named textures and frame
// lists, the icon cache, and the pictures of the application record. The files are found by
// the application's own path rule (read_app_file); every file may be missing: the loaders then
// give nothing and the item stays absent.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/base/gui_types.h"
#include "desktop/gui/texture.h"

namespace orv::desktop {
struct DesktopApp;
}

namespace orv::desktop::gui {

// The image at `path` uploaded as `texture_name`, linear filtering; null when the file is
// missing or does not decode.
TextureHandle load_texture_asset(const TextureUploader& upload, const std::filesystem::path& path,
                                 const std::string& texture_name);

// The frames of the GIF at `path`, uploaded as "{name}-{index}"; nothing when the file is
// missing, does not decode, or a frame cannot be uploaded.
std::optional<GifAnimation> load_gif_animation(const TextureUploader& upload,
                                               const std::filesystem::path& path,
                                               const std::string& animation_name);

// The icon names, in the order the cache is filled. Each has "assets/{name}.png" and may have
// the dark-theme "assets/{name}-white.png".
inline constexpr size_t kIconCount = 97;
extern const std::array<std::string_view, kIconCount> kIconNames;
// Language tags of the flag images "assets/flags/{tag}.png", cached as "flag-{tag}".
extern const std::array<std::string_view, 8> kFlagTags;

// Every icon in both variants and every flag that loads, as textures "ui-icon-{key}".
IconCache load_icon_cache(const TextureUploader& upload);

// The record's pictures: the logos, the mining icons and animations, the network state icons,
// the opening banner and the icon cache.
void load_record_images(const TextureUploader& upload, DesktopApp& app);

}  // namespace orv::desktop::gui
