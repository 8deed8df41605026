#pragma once
// The "Register ONS name" window on the GUI thread: opening it from the balances' ONS row,
// the price preview, and the "Register" start of the registration worker.

#include <optional>
#include <string>

#include "config/config.h"
#include "desktop/app/desktop_app.h"
#include "desktop/app/protocol_spawns.h"
#include "util/result.h"

namespace orv::desktop {

// Idle and Failed keep the form editable.
bool ons_form_editable(const DesktopApp& app);
// "Register .orv": a fresh Idle window with the target, fee and price line filled when they
// are empty. `default_fee` is the configured default fee text, when it could be read;
// `config` the node configuration, for the label limit the notice names.
void open_ons_registration_window(DesktopApp& app, const std::optional<std::string>& default_fee,
                                  const Result<config::Config>& config);
// "Calculate cost" / "Recalculate cost".
void calculate_ons_cost_preview(DesktopApp& app, const Result<config::Config>& config);
// Typing in the Name field asks for a new price.
void ons_name_changed(DesktopApp& app);
// "Register": refused without a local key, else the worker starts with the trimmed texts.
void submit_ons_registration(DesktopApp& app, const ProtocolSpawns& spawns);
// "Retry" after a failure.
void retry_ons_registration(DesktopApp& app);

}  // namespace orv::desktop
