/*
 * Prints JSON documents to standard output and turns ORV atom counts into text. Amounts above
 * kMaxMoney become an error in one formatter and a bare atom count in the other.
 */
#include "orvd/json_output.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

#include "records/amount.h"

namespace orv::orvd {

void print_json_document(const nlohmann::json& doc) {
  // The replace handler substitutes invalid UTF-8, on which dump would otherwise throw.
  const std::string text = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

Result<std::string> report_orv_text(uint64_t atoms) {
  if (atoms > chain::kMaxMoney) return Error("amount exceeds MAX_MONEY");
  return chain::format_orv_amount(atoms);
}

std::string listed_orv_text(uint64_t atoms) {
  return atoms > chain::kMaxMoney ? std::to_string(atoms) : chain::format_orv_amount(atoms);
}

}  // namespace orv::orvd
