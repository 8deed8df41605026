#include <cstdio>
#include <string>
#include <vector>

#include "mempool/rebuild.h"
#include "orvd/command_line.h"

int main(int argc, char** argv) {
  // Block connection and the live chain re-admit through the mempool's own rules.
  orv::mempool::install_mempool_rebuild();
  std::vector<std::string> args(argv + 1, argv + argc);
  orv::Status result = orv::orvd::run_command_line(std::move(args));
  if (!result.ok()) {
    std::fflush(stdout);
    std::fprintf(stderr, "error: %s\n", result.error().full_text().c_str());
    return 1;
  }
  return 0;
}
