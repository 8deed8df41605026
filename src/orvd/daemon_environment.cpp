/*
 * Takes the daemon's environment from the sync layer and lists the seams left at their default,
 * except those named in kDefaultSeamsOfTheDaemon.
 */
#include "orvd/daemon_environment.h"

#include <algorithm>
#include <iterator>

#include "sync/tx/node_environment.h"

namespace orv::orvd {

Environment daemon_environment() { return sync::node_library_environment(); }

std::vector<std::string_view> unfilled_daemon_seams(const Environment& env) {
  std::vector<std::string_view> unfilled;
  for (const EnvironmentSeam& seam : environment_seams(env)) {
    const bool kept = std::find(std::begin(kDefaultSeamsOfTheDaemon),
                                std::end(kDefaultSeamsOfTheDaemon),
                                seam.name) != std::end(kDefaultSeamsOfTheDaemon);
    // A default is reported only when its name is not on the kept list.
    if (seam.at_default && !kept) unfilled.push_back(seam.name);
  }
  return unfilled;
}

}  // namespace orv::orvd
