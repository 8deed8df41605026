#pragma once
// The Send window's actions on the GUI thread: the submit that checks the form and starts the
// send worker, the name lookups, and opening the window. Their answers are applied by the
// per-frame steps (send_steps.cpp).

#include <functional>
#include <string>
#include <variant>

#include "desktop/app/desktop_app.h"
#include "desktop/wallet/send_rules.h"
#include "desktop/wallet/send_worker.h"
#include "util/result.h"

namespace orv::desktop {

// What the form holds when Submit is pressed.
struct SendFormInput {
  uint8_t mode = 0;  // 0 Single, 1 Multi, 2 Zoviz
  bool blast_create = true;
  uint64_t local_key_count = 0;
  std::string recipient, amount, fee, asset, fee_asset;
  std::vector<SendRow> rows;
  std::string blast_total, blast_per_claim, blast_claim_code, blast_claim_to;
};
SendFormInput send_form_input(const DesktopApp& app);

// The checked request, or the text the window shows as failed. `new_private_code` is only
// called for a Zoviz create that passed its checks. An ORV send always pays its fee in ORV.
using SendFormCheck = std::variant<GuiSendRequest, std::string>;
SendFormCheck check_send_form(const SendFormInput& form, std::string (*new_private_code)());
// The window's status while the worker of `request` runs.
std::string_view submitting_status_text(const GuiSendRequest& request);

NodeConfigSource node_config_source(const DesktopApp& app);

// Starts a thread running the worker; fails when none could be had.
using SendSpawn = std::function<Status(Sender<WorkerOutcome<GuiTxSubmitted>>, GuiSendRequest, NodeConfigSource)>;
SendSpawn thread_send_spawn();
using SingleResolveSpawn = std::function<Status(Sender<WorkerOutcome<OnsResolved>>, NodeConfigSource, std::string)>;
SingleResolveSpawn thread_single_resolve_spawn();
using RowResolveSpawn = std::function<Status(Sender<RowResolveMsg>, NodeConfigSource, std::string, uint64_t)>;
RowResolveSpawn thread_row_resolve_spawn();

// Checks the form and starts its worker; the window is locked (Submitting) until the answer.
// Nothing starts while a send worker of this window still runs.
void submit_send_form(DesktopApp& app, const SendSpawn& spawn);
// "Resolve ONS": one lookup at a time.
void start_single_resolve(DesktopApp& app, const SingleResolveSpawn& spawn);
// A row's "Resolve", while no row lookup runs and the row exists.
void start_row_resolve(DesktopApp& app, uint64_t row, const std::string& name, const RowResolveSpawn& spawn);
// Opening the window for an asset: a window whose worker still runs keeps its state and its
// receiver; otherwise the progress of the last send is cleared.
void open_send_window_for_asset(DesktopApp& app, std::string_view asset);

}  // namespace orv::desktop
