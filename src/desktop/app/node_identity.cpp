#include "desktop/app/node_identity.h"

#include "config/load_config.h"
#include "desktop/app/app_paths.h"
#include "desktop/app/desktop_app.h"
#include "platform/file_ops.h"
#include "storage/atomic_file.h"
#include "storage/data_dir.h"
#include "util/json_writer.h"
#include "util/text.h"

namespace orv::desktop {

Result<config::Config> load_gui_node_config(std::string_view config_path) {
  std::filesystem::path located = read_app_file(std::filesystem::path(std::string(config_path)));
  ORV_ASSIGN_OR_RETURN(config::Config cfg, config::load_config(located.string()));
  std::filesystem::path data_dir(cfg.node.data_dir);
  if (!data_dir.is_absolute()) cfg.node.data_dir = resolve_app_path(data_dir).string();
  return cfg;
}

std::string node_identity_json(std::string_view miner_address) {
  std::string out = "{\n  \"miner_address\": ";
  append_json_string(out, miner_address);
  out += "\n}";
  return out;
}

void write_node_identity_file(const DesktopApp& app) {
  auto cfg = load_gui_node_config(app.prefs.config_path);
  if (!cfg.ok()) return;
  auto paths = storage::data_dir_paths(cfg->node.data_dir);
  auto target = paths.data_dir / "node-identity.json";
  if (!platform::file_ops().create_directories(paths.data_dir).ok()) return;
  storage::AtomicWriteOptions options;
  options.always_flush = true;
  (void)storage::write_file_atomic(
      target, options, node_identity_json(trim_white_space(app.prefs.payout_address)));
}

}  // namespace orv::desktop
