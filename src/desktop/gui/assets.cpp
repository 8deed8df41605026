/*
 * Turns image files into named textures and stores them in the application record. Each item goes
 * through read, decode and upload in that order, and a failure at any stage yields an empty result
 * without an error report. load_record_images is the entry point: it fetches the single pictures
 * and animations and calls load_icon_cache, which walks the two name tables. The uploader is
 * handed down through every call, and the only data kept here are those constant tables.
 */
#include "desktop/gui/assets.h"

#include <fmt/format.h>

#include <limits>

#include "desktop/base/app_paths.h"
#include "desktop/app/desktop_app.h"
#include "desktop/gui/image.h"

namespace orv::desktop::gui {

// The size is fixed by kIconCount, so the two must change together. One name too many does not
// compile, but one too few leaves an empty name at the end, and the loader would then look for
// "assets/.png".
const std::array<std::string_view, kIconCount> kIconNames = {
    "mining-controls", "start-mining", "stop-mining", "cpu", "gpu", "wallet-address", "send",
    "success", "failed", "orv", "vuk", "register-orv", "danger-zone",
    "delete-local-private-keys", "benchmark", "settings", "dark", "light", "sync",
    "live-chain-data", "network", "height", "best-block", "mempool-tx", "spendable",
    "immature", "total-wallet", "wallet-keys", "coinbase-maturity", "block-target",
    "next-reward", "halving-interval", "pow-bits", "p2p-peers", "ons", "data-dir",
    "miner-telemetry", "hashrate", "total-hashes", "cpu-workers", "duty", "target-block",
    "peers-block-stream", "web-map", "list", "peers-other-miners", "recent-global-blocks",
    "your-pending-mined-block", "your-confirmed-mined-block", "updates-available", "check-now",
    "install-and-restart", "online", "offline", "verified", "qr", "qr-scan", "i",
    "address-balances", "crypto", "stablecoins", "import-private-key", "buy", "sell", "offer",
    "melt", "infuse", "convert", "vuk-token", "usd", "eur", "gold", "usdv", "usdt", "usdc",
    "eurv", "eurc", "eurs", "xauv", "paxg", "xaut", "eth", "enj", "subscan-logo",
    "nft-io-logo", "auction", "list-asset", "pools", "create-pool", "join-pool",
    "pool-capacity", "pool-commission", "to-right", "to-left", "full-to-right", "full-to-left",
    "orv-explorer",
};

// Flags have a single variant, so load_icon_cache does not try a "-white" file for them.
const std::array<std::string_view, 8> kFlagTags = {"en-US", "el-GR", "fr-FR", "de-DE",
                                                   "es-ES", "zh-CN", "ja-JP", "ko-KR"};

TextureHandle load_texture_asset(const TextureUploader& upload, const std::filesystem::path& path,
                                 const std::string& texture_name) {
  auto bytes = read_asset_file(path);
  if (!bytes) return nullptr;
  auto image = decode_image(*bytes);
  if (!image) return nullptr;
  // A null from the uploader is passed on as it is, so one null check by the caller covers all
  // three stages.
  return upload(texture_name, *image, TextureFilter::kLinear);
}

std::optional<GifAnimation> load_gif_animation(const TextureUploader& upload,
                                               const std::filesystem::path& path,
                                               const std::string& animation_name) {
  auto bytes = read_asset_file(path);
  if (!bytes) return std::nullopt;
  auto frames = decode_gif(*bytes);
  if (!frames) return std::nullopt;
  GifAnimation animation;
  for (size_t i = 0; i < frames->size(); ++i) {
    auto texture = upload(fmt::format("{}-{}", animation_name, i), (*frames)[i].image,
                          TextureFilter::kLinear);
    // An animation is all or nothing: leaving here drops the local object together with the
    // handles of the frames uploaded so far.
    if (!texture) return std::nullopt;
    const uint64_t delay = (*frames)[i].delay_ms;
    // The texture and its delay are pushed together, so both lists have the same length and index
    // i means the same frame in each.
    animation.frames.push_back(std::move(texture));
    animation.frame_delays_ms.push_back(delay);
    // The sum stops at the largest value and does not wrap. The test subtracts first, since adding
    // first could already overflow. Delays of 40 and 60 give 40, then 100; with a total 10 below
    // the maximum, a delay of 20 exceeds the room left and the total becomes the maximum, where a
    // plain sum would wrap to 9.
    animation.total_ms = delay > std::numeric_limits<uint64_t>::max() - animation.total_ms
                             ? std::numeric_limits<uint64_t>::max()
                             : animation.total_ms + delay;
  }
  return animation;
}

IconCache load_icon_cache(const TextureUploader& upload) {
  IconCache cache;
  // The key serves as the cache key and as the tail of the texture name. A file that does not load
  // adds no entry, so a lookup must expect a key to be absent.
  auto load = [&](const std::string& key, const std::filesystem::path& file) {
    if (auto texture = load_texture_asset(upload, file, "ui-icon-" + key)) {
      cache[key] = std::move(texture);
    }
  };
  for (std::string_view name : kIconNames) {
    // Both variants are tried separately, and either can exist without the other: "cpu" tries
    // cpu.png, then cpu-white.png. With 97 names and 8 flags the cache holds at most 202 entries.
    for (const std::string& variant : {std::string(name), std::string(name) + "-white"}) {
      load(variant, std::filesystem::path("assets") / (variant + ".png"));
    }
  }
  for (std::string_view tag : kFlagTags) {
    load(fmt::format("flag-{}", tag),
         std::filesystem::path("assets") / "flags" / (std::string(tag) + ".png"));
  }
  return cache;
}

// Each field receives whatever its loader returns, so a missing file leaves that field empty and
// the remaining pictures still load.
void load_record_images(const TextureUploader& upload, DesktopApp& app) {
  auto texture = [&](std::string_view file, const std::string& name) {
    return load_texture_asset(upload, std::filesystem::path("assets") / file, name);
  };
  auto animation = [&](std::string_view file, const std::string& name) {
    return load_gif_animation(upload, std::filesystem::path("assets") / file, name);
  };
  app.orv_logo_texture = texture("orvex-coin-logo.png", "orvex-coin-logo");
  app.vuk_logo_texture = texture("vuk-coin-logo.png", "vuk-coin-logo");
  app.mining_off_texture = texture("mining-off.png", "mining-off");
  app.mining_off_white_texture = texture("mining-off-white.png", "mining-off-white");
  app.mining_prep_animation = animation("mining-prep.gif", "mining-prep");
  app.mining_prep_white_animation = animation("mining-prep-white.gif", "mining-prep-white");
  app.mining_on_animation = animation("mining-on.gif", "mining-on");
  app.mining_on_white_animation = animation("mining-on-white.gif", "mining-on-white");
  // "online" and "offline" are in kIconNames too, so these files are also uploaded for the icon
  // cache. The "-icon" names keep the two sets of textures apart.
  app.online_texture = texture("online.png", "online-icon");
  app.offline_texture = texture("offline.png", "offline-icon");
  app.icon_textures = load_icon_cache(upload);
  app.opening_banner_texture = texture("opening-banner.png", "opening-banner");
}

}  // namespace orv::desktop::gui
