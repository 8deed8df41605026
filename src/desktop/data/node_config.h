#pragma once
// The node configuration every desktop worker starts from, and the cheap probe that tells
// whether a data directory already holds a chain without opening the storage engine.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "util/result.h"

namespace orv::desktop {

// The committed height a data directory's status files name: "height" of
// "chain-status.json", else "committed_height" of "chain-v2/CURRENT.json" (a file whose
// member is there but no integer below 2^32 is passed over, its other name not tried).
// Nothing when neither gives one. Never fails.
std::optional<uint32_t> read_storage_height(const std::filesystem::path& data_dir);
// One status file's text: its "height", else (only without one) its "committed_height".
std::optional<uint32_t> storage_height_from_text(std::string_view text);

// The data folder of an installed daemon beside `base_dir` for `network`: among the folders
// of base_dir's parent whose names begin with "orvd-v" (links are no folders), the
// "data/<network>" with the greatest positive height, the first listed among equals.
std::optional<std::filesystem::path> find_installed_daemon_data_dir(const std::filesystem::path& base_dir,
                                                                    std::string_view network);

// How the data directory of a loaded configuration was settled.
struct NodeDataDirChoice {
  // The search for an installed daemon's data ran and picked this folder.
  std::optional<std::string> picked_installed_daemon_dir;
};

// The configuration at `config_path` (located with locate_config_file; "failed to read {}"
// with that path when it is nowhere), its relative `node.data_dir` joined to the application
// base directory. A mainnet or testnet directory without a chain takes
// `installed_daemon_data_dir` when one was chosen before, else, once, the installed daemon's
// data found beside the base directory (reported in `choice`).
Result<config::Config> load_gui_node_config(std::string_view config_path,
                                            std::string_view installed_daemon_data_dir = {},
                                            NodeDataDirChoice* choice = nullptr);

}  // namespace orv::desktop
