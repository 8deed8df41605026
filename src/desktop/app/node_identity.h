#pragma once
// The node identity file through which the desktop program tells its embedded node which
// miner address to announce.

#include <string>
#include <string_view>


namespace orv::desktop {

struct DesktopApp;

// The file's exact bytes: "{\n  \"miner_address\": <address as a JSON string>\n}".
std::string node_identity_json(std::string_view miner_address);

// Writes "node-identity.json" into the data directory of the node configuration with the
// trimmed payout address, replacing it atomically so the node never reads half a file. Any
// failure leaves the previous file in place and is not reported.
void write_node_identity_file(const DesktopApp& app);

}  // namespace orv::desktop
