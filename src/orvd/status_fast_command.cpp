#include "orvd/status_fast_command.h"

#include <nlohmann/json.hpp>

#include <cstdio>

#include "explorer/status_fast.h"

namespace orv::orvd {

Status run_status_fast(const config::Config& config) {
  ORV_ASSIGN_OR_RETURN(nlohmann::json report, explorer::status_fast_report(config, true));
  // Every text of the report is valid UTF-8 already; the handler only guards the dump.
  std::string text = report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace orv::orvd
