/*
 * Loads the node configuration for the GUI and settles which data folder it points to.
 * load_gui_node_config reads the stored chain height of the configured folder; on mainnet or
 * testnet, a missing or zero height makes it fall back to the remembered daemon folder, or else to
 * a search beside the application folder. The height, taken from small JSON status files, thus
 * decides both whether to fall back and which found folder wins.
 */
#include "desktop/data/node_config.h"

#include <algorithm>
#include <vector>

#include "config/load_config.h"
#include "desktop/base/app_paths.h"
#include "platform/file_ops.h"
#include "util/json_reader.h"
#include "util/text.h"

namespace orv::desktop {
namespace {

namespace fs = std::filesystem;

// The status files are a few hundred bytes; the storage engine writes nothing larger there.
constexpr uint64_t kMaxStatusFileBytes = uint64_t{1} << 20;
constexpr size_t kStatusMaxDepth = 64;

// What one status file says: a height, nothing usable, or no such file.
std::optional<uint32_t> height_of_file(const fs::path& path) {
  // A failed read and unusable text both end as nullopt, so the caller simply tries its next file.
  auto text = platform::file_ops().read_file(path, kMaxStatusFileBytes);
  if (!text.ok()) return std::nullopt;
  return storage_height_from_text(*text);
}

}  // namespace

// Walks the top-level members once and keeps the first value of each of the two keys.
// {"committed_height":7} gives 7, while {"height":null,"committed_height":7} gives nothing.
std::optional<uint32_t> storage_height_from_text(std::string_view text) {
  JsonReader r(text, kStatusMaxDepth);
  auto kind = r.peek_kind();
  if (!kind.ok() || *kind != JsonKind::kObject || !r.begin_object().ok()) return std::nullopt;
  std::optional<JsonScalar> height, committed;
  bool height_seen = false, committed_seen = false;
  while (true) {
    std::string_view key;
    auto more = r.next_member(key);
    if (!more.ok()) return std::nullopt;
    if (!*more) break;
    bool is_height = key == "height";
    bool is_committed = key == "committed_height";
    if ((is_height && !height_seen) || (is_committed && !committed_seen)) {
      (is_height ? height_seen : committed_seen) = true;
      auto member_kind = r.peek_kind();
      if (!member_kind.ok()) return std::nullopt;
      // The seen flag is already set here, so a "height" holding an object still shuts out
      // "committed_height".
      if (*member_kind == JsonKind::kArray || *member_kind == JsonKind::kObject) {
        if (!r.skip_value().ok()) return std::nullopt;
        continue;
      }
      auto scalar = r.read_scalar();
      if (!scalar.ok()) return std::nullopt;
      (is_height ? height : committed) = std::move(scalar).value();
    } else if (!r.skip_value().ok()) {
      return std::nullopt;
    }
  }
  if (!r.finish().ok()) return std::nullopt;
  // "committed_height" counts only when there is no "height" at all.
  const std::optional<JsonScalar>& taken = height_seen ? height : committed;
  // Checked before the cast below, which would turn 4294967296 into height 0.
  if (!taken || taken->kind != JsonKind::kNumber ||
      taken->number.type != JsonNumber::Type::kUnsigned || taken->number.u > UINT32_MAX) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(taken->number.u);
}

std::optional<uint32_t> read_storage_height(const fs::path& data_dir) {
  // A height of 0 here is still an answer; the second file is read only when this one yields none.
  if (auto h = height_of_file(data_dir / "chain-status.json")) return h;
  return height_of_file(data_dir / "chain-v2" / "CURRENT.json");
}

std::optional<fs::path> find_installed_daemon_data_dir(const fs::path& base_dir, std::string_view network) {
  platform::FileOps& ops = platform::file_ops();
  fs::path absolute = base_dir;
  if (!absolute.is_absolute()) {
    auto cwd = ops.current_directory();
    if (!cwd.ok()) return std::nullopt;
    absolute = *cwd / absolute;
  }
  absolute = absolute.lexically_normal();
  // "/opt/app/" keeps its trailing separator when normalized, and its parent_path is "/opt/app";
  // without this step the search would run inside the folder instead of beside it.
  if (absolute.filename().empty()) absolute = absolute.parent_path();
  fs::path parent = absolute.parent_path();
  if (parent.empty() || parent == absolute) return std::nullopt;
  auto entries = ops.list_directory(parent);
  if (!entries.ok()) return std::nullopt;
  std::optional<fs::path> best;
  uint32_t best_height = 0;
  for (const platform::DirectoryEntry& entry : *entries) {
    std::string name = to_utf8_lossy(entry.name);
    if (name.size() < 6 || !name.starts_with("orvd-v")) continue;
    // A link (or a junction) counts as not a folder.
    auto kind = ops.stat_no_follow(parent / entry.name);
    if (!kind.ok() || kind->kind != platform::FileKind::kDirectory) continue;
    fs::path candidate = parent / entry.name / "data" / std::string(network);
    std::optional<uint32_t> height = read_storage_height(candidate);
    if (!height || *height == 0) continue;
    // Strictly greater, so on equal heights the folder listed first stays.
    if (!best || *height > best_height) {
      best = candidate;
      best_height = *height;
    }
  }
  return best;
}

Result<config::Config> load_gui_node_config(std::string_view config_path,
                                            std::string_view installed_daemon_data_dir,
                                            NodeDataDirChoice* choice) {
  fs::path located = locate_config_file(fs::path(std::string(config_path)));
  ORV_ASSIGN_OR_RETURN(config::Config cfg, config::load_config(located.string()));
  const fs::path base = locate_app_base_dir();
  fs::path data_dir(cfg.node.data_dir);
  // A relative folder hangs off the application folder, not the current directory.
  if (!data_dir.is_absolute()) data_dir = base / data_dir;
  std::optional<uint32_t> height = read_storage_height(data_dir);
  if ((!height || *height == 0) && (cfg.network.name == "mainnet" || cfg.network.name == "testnet")) {
    // The remembered folder is taken without reading its height, and `choice` stays untouched
    // because nothing new was picked.
    if (!trim_white_space(installed_daemon_data_dir).empty()) {
      data_dir = fs::path(std::string(installed_daemon_data_dir));
    } else if (auto found = find_installed_daemon_data_dir(base, cfg.network.name)) {
      data_dir = *found;
      if (choice) choice->picked_installed_daemon_dir = to_utf8_lossy(found->string());
    }
  }
  // Written back even without a fallback, so the caller gets the path already joined to the base.
  cfg.node.data_dir = to_utf8_lossy(data_dir.string());
  return cfg;
}

}  // namespace orv::desktop
