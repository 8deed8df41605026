#include <cstdio>
#include <string>
#include <vector>

#include "chain/protocol_rules.h"
#include "orvd/command_line.h"
#include "protocols/protocol_rules_provider.h"

int main(int argc, char** argv) {
  orv::chain::install_protocol_rules(orv::protocols::protocol_rules_provider());
  std::vector<std::string> args(argv + 1, argv + argc);
  orv::Status result = orv::orvd::run_command_line(std::move(args));
  if (!result.ok()) {
    std::fflush(stdout);
    std::fprintf(stderr, "error: %s\n", result.error().full_text().c_str());
    return 1;
  }
  return 0;
}
