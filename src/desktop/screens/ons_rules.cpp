/*
 * Turns a name and the loaded configuration into the texts of the ONS window. The price preview
 * takes its cases in order, so a blank name shows a dash even when the configuration failed to
 * load.
 */
#include "desktop/screens/ons_rules.h"

#include <fmt/format.h>

#include "protocols/ons/ons.h"
#include "records/amount.h"
#include "util/text.h"

namespace orv::desktop {

std::string ons_cost_preview_text(const Result<config::Config>& config, std::string_view name) {
  if (trim_white_space(name).empty()) return "-";
  if (!config.ok()) return fmt::format("error: {}", config.error().full_text());
  Result<uint64_t> price = protocols::ons_registration_price(*config, name);
  // Turned into an error so that the check below reports it like a failed price rule.
  if (price.ok() && *price > chain::kMaxMoney) price = Error("amount exceeds MAX_MONEY");
  if (!price.ok()) return fmt::format("error: {}", price.error().full_text());
  return fmt::format("{} ORV", chain::format_orv_amount(*price));
}

std::string ons_idle_notice(uint64_t max_label_chars) {
  // The clause brings its own leading space: 32 gives "accepted; max 32 label chars. ORV", and 0
  // leaves no double space.
  const std::string limit = max_label_chars == 0 ? "" : fmt::format(" max {} label chars.", max_label_chars);
  return fmt::format(
      "Names are permanent on the target address. Only latin letters a-z and digits 0-9 are accepted;{} ORV Rure "
      "does not block on a full sync before registration; the network rejects invalid/stale attempts.",
      limit);
}

}  // namespace orv::desktop
