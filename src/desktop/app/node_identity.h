#pragma once
// The node identity file through which the desktop program tells its embedded node which
// miner address to announce.

#include <optional>
#include <string>
#include <string_view>


namespace orv::desktop {

struct DesktopApp;

// The file's bytes, two-space indented: `existing` (a JSON object; empty for a new file) with
// "miner_address" set to the address, every other member kept where it stands. Nothing when
// `existing` is not a JSON object.
std::optional<std::string> node_identity_json(std::string_view miner_address, std::string_view existing = {});

// Sets "miner_address" of "node-identity.json" in the data directory of the node configuration
// to the trimmed payout address, keeping what else the file holds, and replaces it atomically
// so the node never reads half a file; an unchanged file is not written. A file that is not a
// JSON object is kept aside under a ".corrupt-<unix time>" name. Any other failure leaves the
// previous file in place and is not reported.
void write_node_identity_file(const DesktopApp& app);

}  // namespace orv::desktop
