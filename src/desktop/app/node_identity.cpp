#include "desktop/app/node_identity.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "desktop/app/desktop_app.h"
#include "desktop/data/node_config.h"
#include "platform/file_ops.h"
#include "storage/atomic_file.h"
#include "storage/data_dir.h"
#include "util/clock.h"
#include "util/text.h"
#include "util/warning.h"

namespace orv::desktop {
namespace {

// The file is a few members; anything larger is not one we wrote.
constexpr uint64_t kMaxIdentityFileBytes = 1 << 20;

}  // namespace

std::optional<std::string> node_identity_json(std::string_view miner_address, std::string_view existing) {
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  if (!existing.empty()) {
    document = nlohmann::ordered_json::parse(existing, nullptr, false);
    if (!document.is_object()) return std::nullopt;
  }
  document["miner_address"] = std::string(miner_address);
  return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void write_node_identity_file(const DesktopApp& app) {
  auto cfg = load_gui_node_config(app.prefs.config_path, app.prefs.installed_daemon_data_dir);
  if (!cfg.ok()) return;
  platform::FileOps& ops = platform::file_ops();
  auto paths = storage::data_dir_paths(cfg->node.data_dir);
  auto target = paths.data_dir / "node-identity.json";
  if (!ops.create_directories(paths.data_dir).ok()) return;
  std::string existing;
  if (ops.stat_no_follow(target).ok()) {
    auto text = ops.read_file(target, kMaxIdentityFileBytes);
    if (!text.ok()) return;  // there but unreadable now: left as it is for the next frame
    existing = std::move(text).value();
  }
  const std::string miner_address(trim_white_space(app.prefs.payout_address));
  std::optional<std::string> bytes = node_identity_json(miner_address, existing);
  if (!bytes) {
    // Not an object: kept aside rather than written over, and a fresh file takes its place.
    std::filesystem::path aside = target;
    aside += fmt::format(".corrupt-{}", wall_clock()->now_unix_secs());
    if (!ops.rename(target, aside).ok()) return;
    warn(fmt::format("node identity file {} could not be read; kept it as {}", target.string(), aside.string()));
    bytes = node_identity_json(miner_address);
  }
  if (*bytes == existing) return;
  storage::AtomicWriteOptions options;
  options.always_flush = true;
  (void)storage::write_file_atomic(target, options, *bytes);
}

}  // namespace orv::desktop
