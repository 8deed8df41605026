#pragma once
// The body of the update check thread: fetch the manifest (or, for an address that is not
// one, the archive itself), compare versions, stage and verify the archive, and answer once.

#include <filesystem>
#include <string>

#include "desktop/base/channel.h"
#include "desktop/external/external_types.h"

namespace orv::desktop::updater {

struct UpdateCheckRequest {
  std::string url;  // trimmed
  std::string current_version;
  // The official update origin; downloads from it must stay on it across redirects.
  std::string official_origin;
  std::string publisher_key;  // pinned key, hex
  std::filesystem::path updater_dir;
};

// The whole check; every failure becomes a Failed outcome with its text.
UpdateCheckOutcome check_for_update(const UpdateCheckRequest& request);
// Thread body: sends the one outcome (ignored when the receiver is gone).
void run_update_check(Sender<UpdateCheckOutcome> sender, UpdateCheckRequest request);

}  // namespace orv::desktop::updater
