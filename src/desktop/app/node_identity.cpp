#include "desktop/app/node_identity.h"

#include "desktop/app/desktop_app.h"
#include "desktop/data/node_config.h"
#include "platform/file_ops.h"
#include "storage/atomic_file.h"
#include "storage/data_dir.h"
#include "util/json_writer.h"
#include "util/text.h"

namespace orv::desktop {

std::string node_identity_json(std::string_view miner_address) {
  std::string out = "{\n  \"miner_address\": ";
  append_json_string(out, miner_address);
  out += "\n}";
  return out;
}

void write_node_identity_file(const DesktopApp& app) {
  auto cfg = load_gui_node_config(app.prefs.config_path, app.prefs.installed_daemon_data_dir);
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
