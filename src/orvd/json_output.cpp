#include "orvd/json_output.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

namespace orv::orvd {

void print_json_document(const nlohmann::json& doc) {
  const std::string text = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace orv::orvd
