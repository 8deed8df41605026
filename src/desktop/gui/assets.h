#pragma once
// The desktop program's image files under "assets/": where they are found, how they become
// named textures and frame lists, and the icon cache with its themed lookup. Every file may be
// missing: the loaders then give nothing and the caller leaves the item absent.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/gui/texture.h"

namespace orv::desktop::gui {

// Where a relative asset path is looked for after the path as given (relative to the current
// directory): each root joined with the path, in order.
struct AssetSearch {
  std::vector<std::filesystem::path> roots;
};

// The roots of the running program: `base_dir` (the application base directory), the
// directory of the executable and its parent (skipped when the executable cannot be found),
// then the source tree this program was built from, for runs from the build tree.
AssetSearch program_asset_search(const std::filesystem::path& base_dir);

// The files tried for `path`, in order.
std::vector<std::filesystem::path> asset_candidates(const std::filesystem::path& path,
                                                    const AssetSearch& search);

// The whole content of the first candidate that exists; nothing when none exists or when that
// one cannot be read (later candidates are not tried then).
std::optional<std::string> read_asset_file(const std::filesystem::path& path,
                                           const AssetSearch& search);

// The image at `path` uploaded as `texture_name`, linear filtering; null when the file is
// missing or does not decode.
TextureHandle load_texture_asset(const TextureUploader& upload, const AssetSearch& search,
                                 const std::filesystem::path& path,
                                 const std::string& texture_name);

struct GifAnimation {
  std::vector<TextureHandle> frames;
  std::vector<uint64_t> frame_delays_ms;
  // Sum of the delays, saturating.
  uint64_t total_ms = 0;
};

// The frames of the GIF at `path`, uploaded as "{name}-{index}"; nothing when the file is
// missing, does not decode, or a frame cannot be uploaded.
std::optional<GifAnimation> load_gif_animation(const TextureUploader& upload,
                                               const AssetSearch& search,
                                               const std::filesystem::path& path,
                                               const std::string& animation_name);

// The icon names, in the order the cache is filled. Each has "assets/{name}.png" and may have
// the dark-theme "assets/{name}-white.png".
inline constexpr size_t kIconCount = 97;
extern const std::array<std::string_view, kIconCount> kIconNames;
// Language tags of the flag images "assets/flags/{tag}.png", cached as "flag-{tag}".
extern const std::array<std::string_view, 8> kFlagTags;

// Icon name (or "{name}-white", or "flag-{tag}") -> texture.
using IconCache = std::map<std::string, TextureHandle, std::less<>>;

// Every icon in both variants and every flag that loads, as textures "ui-icon-{key}".
IconCache load_icon_cache(const TextureUploader& upload, const AssetSearch& search);

// The texture for `name` in the theme: in dark mode "{name}-white" first, then the plain
// name; in light mode the other way round. Null when neither is cached.
TextureHandle lookup_icon_texture(const IconCache& cache, std::string_view name, bool dark_mode);

// The pictures the header, status strip, loading screen and status dots draw.
struct DesktopImages {
  TextureHandle orv_logo;
  TextureHandle vuk_logo;
  TextureHandle mining_off;
  TextureHandle mining_off_white;
  std::optional<GifAnimation> mining_prep;
  std::optional<GifAnimation> mining_prep_white;
  std::optional<GifAnimation> mining_on;
  std::optional<GifAnimation> mining_on_white;
  TextureHandle online;
  TextureHandle offline;
  TextureHandle opening_banner;
};

DesktopImages load_desktop_images(const TextureUploader& upload, const AssetSearch& search);

}  // namespace orv::desktop::gui
