#include "desktop/gui/assets.h"

#include <fmt/format.h>

#include <limits>

#include "desktop/gui/image.h"
#include "platform/file_ops.h"

#ifndef ORV_SOURCE_ASSET_ROOT
#define ORV_SOURCE_ASSET_ROOT ""
#endif

namespace orv::desktop::gui {
namespace {

// The largest asset is the opening banner; anything far beyond it is not one of ours.
constexpr uint64_t kMaxAssetBytes = 64ull << 20;

}  // namespace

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

const std::array<std::string_view, 8> kFlagTags = {"en-US", "el-GR", "fr-FR", "de-DE",
                                                   "es-ES", "zh-CN", "ja-JP", "ko-KR"};

AssetSearch program_asset_search(const std::filesystem::path& base_dir) {
  AssetSearch search;
  if (!base_dir.empty()) search.roots.push_back(base_dir);
  if (auto exe = platform::file_ops().canonical("/proc/self/exe")) {
    search.roots.push_back(exe->parent_path());
    search.roots.push_back(exe->parent_path().parent_path());
  }
  const std::filesystem::path source_root = ORV_SOURCE_ASSET_ROOT;
  if (!source_root.empty()) search.roots.push_back(source_root);
  return search;
}

std::vector<std::filesystem::path> asset_candidates(const std::filesystem::path& path,
                                                    const AssetSearch& search) {
  std::vector<std::filesystem::path> out{path};
  if (path.is_absolute()) return out;
  for (const auto& root : search.roots) out.push_back(root / path);
  return out;
}

std::optional<std::string> read_asset_file(const std::filesystem::path& path,
                                           const AssetSearch& search) {
  auto& ops = platform::file_ops();
  for (const auto& candidate : asset_candidates(path, search)) {
    if (!ops.stat(candidate).ok()) continue;
    auto bytes = ops.read_file(candidate, kMaxAssetBytes);
    if (!bytes.ok()) return std::nullopt;
    return std::move(bytes).value();
  }
  return std::nullopt;
}

TextureHandle load_texture_asset(const TextureUploader& upload, const AssetSearch& search,
                                 const std::filesystem::path& path,
                                 const std::string& texture_name) {
  auto bytes = read_asset_file(path, search);
  if (!bytes) return nullptr;
  auto image = decode_image(*bytes);
  if (!image) return nullptr;
  return upload(texture_name, *image, TextureFilter::kLinear);
}

std::optional<GifAnimation> load_gif_animation(const TextureUploader& upload,
                                               const AssetSearch& search,
                                               const std::filesystem::path& path,
                                               const std::string& animation_name) {
  auto bytes = read_asset_file(path, search);
  if (!bytes) return std::nullopt;
  auto frames = decode_gif(*bytes);
  if (!frames) return std::nullopt;
  GifAnimation animation;
  for (size_t i = 0; i < frames->size(); ++i) {
    auto texture = upload(fmt::format("{}-{}", animation_name, i), (*frames)[i].image,
                          TextureFilter::kLinear);
    if (!texture) return std::nullopt;
    const uint64_t delay = (*frames)[i].delay_ms;
    animation.frames.push_back(std::move(texture));
    animation.frame_delays_ms.push_back(delay);
    animation.total_ms = delay > std::numeric_limits<uint64_t>::max() - animation.total_ms
                             ? std::numeric_limits<uint64_t>::max()
                             : animation.total_ms + delay;
  }
  return animation;
}

IconCache load_icon_cache(const TextureUploader& upload, const AssetSearch& search) {
  IconCache cache;
  auto load = [&](const std::string& key, const std::filesystem::path& file) {
    if (auto texture = load_texture_asset(upload, search, file, "ui-icon-" + key)) {
      cache[key] = std::move(texture);
    }
  };
  for (std::string_view name : kIconNames) {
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

TextureHandle lookup_icon_texture(const IconCache& cache, std::string_view name,
                                  bool dark_mode) {
  if (cache.empty()) return nullptr;
  const std::string white = std::string(name) + "-white";
  const std::string_view first = dark_mode ? std::string_view(white) : name;
  const std::string_view second = dark_mode ? name : std::string_view(white);
  for (std::string_view key : {first, second}) {
    if (auto it = cache.find(key); it != cache.end() && it->second) return it->second;
  }
  return nullptr;
}

DesktopImages load_desktop_images(const TextureUploader& upload, const AssetSearch& search) {
  auto texture = [&](std::string_view file, const std::string& name) {
    return load_texture_asset(upload, search, std::filesystem::path("assets") / file, name);
  };
  auto animation = [&](std::string_view file, const std::string& name) {
    return load_gif_animation(upload, search, std::filesystem::path("assets") / file, name);
  };
  DesktopImages images;
  images.orv_logo = texture("orvex-coin-logo.png", "orvex-coin-logo");
  images.vuk_logo = texture("vuk-coin-logo.png", "vuk-coin-logo");
  images.mining_off = texture("mining-off.png", "mining-off");
  images.mining_off_white = texture("mining-off-white.png", "mining-off-white");
  images.mining_prep = animation("mining-prep.gif", "mining-prep");
  images.mining_prep_white = animation("mining-prep-white.gif", "mining-prep-white");
  images.mining_on = animation("mining-on.gif", "mining-on");
  images.mining_on_white = animation("mining-on-white.gif", "mining-on-white");
  images.online = texture("online.png", "online-icon");
  images.offline = texture("offline.png", "offline-icon");
  images.opening_banner = texture("opening-banner.png", "opening-banner");
  return images;
}

}  // namespace orv::desktop::gui
