#pragma once
// The node configuration the first-run setup writes: one of the shipped network files turned
// into the desktop program's own file, with the few values an embedded node on a desktop
// machine needs.

#include <filesystem>
#include <string>
#include <string_view>

#include "config/config.h"
#include "desktop/data/gui_prefs.h"
#include "util/result.h"

namespace orv::desktop {

struct SetupProfileInfo {
  SetupProfile profile;
  std::string_view template_path;  // the shipped file that is loaded
  std::string_view output_path;    // the file that is written, relative to the base directory
  std::string_view label;          // "Setup complete: {}"
  std::string_view name;           // "This installer is configured for {}."
  std::string_view peer_discovery_text;
};

const SetupProfileInfo& setup_profile_info(SetupProfile profile);

// Where the RPC token of a written configuration lives when the template names none.
inline constexpr std::string_view kDefaultRpcTokenFileName = "rpc-token";

// The loaded template changed as the desktop needs it: P2P on, bound to every interface on the
// network's default port, nothing advertised, no bootnodes for the LAN profile, mining off and
// without an address. RPC is off with no inline token; its token file is `rpc_token_file`, so
// that a user who turns RPC on gets this installation's own random token.
config::Config setup_node_config(config::Config loaded, SetupProfile profile, std::string rpc_token_file);

// Loads the profile's template (located like every node configuration), writes the changed
// record as TOML under the application base directory (replacing an earlier file whole) and
// makes sure the owner-only RPC token file exists. Gives the output path as the profile
// table has it ("config/orv-core-mainnet.toml"), or the first failing step's error.
Result<std::string> write_setup_node_config(SetupProfile profile);

// Creates `path` with a fresh random token, readable by its owner only, unless a file is
// already there (an existing token is never replaced: whatever uses it keeps working).
Status ensure_rpc_token_file(const std::filesystem::path& path);

}  // namespace orv::desktop
