#pragma once
// The ONS window's price preview: the deterministic registration price of a name under the
// loaded configuration, as the window shows it.

#include <string>
#include <string_view>

#include "config/config.h"
#include "util/result.h"

namespace orv::desktop {

// "-" for a blank name; "{} ORV"; or "error: {}" with the configuration's or the name
// rule's text.
std::string ons_cost_preview_text(const Result<config::Config>& config, std::string_view name);

// The idle notice under the form, naming the configured label limit (0: not known yet, and
// then the limit is left out rather than guessed).
std::string ons_idle_notice(uint64_t max_label_chars);

}  // namespace orv::desktop
