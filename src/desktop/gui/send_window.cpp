// The "Send ORV" window (Single, Multi and Zoviz tabs with their status block) and the
// "Scan recipient QR" window. They only edit the record's form fields and call the Send
// window's actions; every check and all work happen there and in the workers.

#include <imgui.h>

#include <fmt/format.h>

#include "desktop/app/send_form.h"
#include "desktop/app/worker_starts.h"
#include "desktop/gui/widget_record.h"
#include "desktop/app/wallet_numbers.h"
#include "desktop/data/node_config.h"
#include "desktop/base/formatters.h"
#include "desktop/gui/draw_helpers.h"
#include "desktop/gui/panels.h"
#include "desktop/gui/qr.h"
#include "desktop/gui/toolkit.h"
#include "desktop/gui/widgets.h"
#include "desktop/wallet/blast_codes.h"
#include "desktop/wallet/cameras.h"
#include "desktop/wallet/send_rules.h"

namespace orv::desktop::gui {
namespace {

// Fully opaque amber, for notices that ask for attention without reporting a failed transaction.
constexpr Rgba kAmber{255, 170, 90, 255};
// Upper limit on the rows drawn by saved_codes, which counts from the end of the records.
constexpr size_t kSavedCodesShown = 12;

// The item has no width, only height, so it adds vertical space between two lines of the form.
void gap(float points) { ImGui::Dummy(ImVec2(0, points)); }

// Holds for the next item only, so it has to be called right before the field, after the caption
// and its SameLine.
void field_width(float points) { ImGui::SetNextItemWidth(points); }

// Two selectable values written into `field` as their exact text.
void asset_choice(Ui& ui, std::string& field, std::string_view first, std::string_view second, bool enabled) {
  ImGui::BeginDisabled(!enabled);
  // SameLine also runs before the first value, so the pair continues the line of the caption drawn
  // just before. A `field` that equals neither text exactly shows both as unselected.
  for (std::string_view value : {first, second}) {
    ImGui::SameLine();
    if (icon_selectable_button(ui, "", field == value, value).clicked && enabled) field = std::string(value);
  }
  ImGui::EndDisabled();
}

// A read-only copy of `shown` with "Copy" putting `secret` (what it stands for) on the
// clipboard: the user's own act.
void copy_field(Ui& ui, std::string_view id, std::string shown, const std::string& secret) {
  field_width(320);
  text_field(ui, id, shown, {}, false);
  ImGui::SameLine();
  // The button text is the same for each copy field, and the toolkit tells widgets apart by their
  // ids, so the field's id scopes the button. Both ends are passed because a string_view need not
  // end in a null.
  ImGui::PushID(id.data(), id.data() + id.size());
  // Copies `secret` rather than `shown`, so a masked field still gives the full value. With
  // nothing to copy the button is disabled.
  if (button(ui, "Copy", !secret.empty()).clicked) ImGui::SetClipboardText(secret.c_str());
  ImGui::PopID();
}

// Writes the tab's index into send_mode: 0 Single, 1 Multi, 2 Zoviz. send_window, primary_button
// and status_block choose by the same numbers, so the order of the names must match theirs. While
// busy a click is ignored and the form of the running transaction stays in view.
void mode_tabs(Ui& ui, DesktopApp& app, bool busy) {
  const std::array<std::string_view, 3> names = {"Single", "Multi", "Zoviz"};
  for (uint8_t i = 0; i < names.size(); ++i) {
    if (i > 0) ImGui::SameLine();
    if (icon_selectable_button(ui, "", app.send_mode == i, names[i]).clicked && !busy) {
      app.send_mode = i;
      // The text was about the form being left, so it must not appear under the new one.
      app.send_status_text.clear();
    }
  }
}

// Draws the asset choice first and derives everything below from it, so a click changes the
// captions and the fee rule in the same frame. With VUK chosen the fee may be in either asset;
// with ORV the fee choice is disabled and the fee asset is set to ORV.
void amount_fee_block(Ui& ui, DesktopApp& app, bool busy) {
  label(ui, "Asset");
  asset_choice(ui, app.send_asset, "ORV", "VUK", true);
  gap(10);
  const bool vuk = asset_is_vuk(app.send_asset);
  label(ui, fmt::format("Amount {}", vuk ? "VUK" : "ORV"));
  ImGui::SameLine();
  field_width(150);
  text_field(ui, "amount", app.send_amount, {}, !busy);
  gap(10);
  label(ui, "Fee asset");
  asset_choice(ui, app.send_fee_asset, "VUK", "ORV", vuk && !busy);
  // An ORV send always pays its fee in ORV.
  if (!vuk) app.send_fee_asset = "ORV";
  gap(10);
  label(ui, fmt::format("Fee {}", vuk && asset_is_vuk(app.send_fee_asset) ? "VUK" : "ORV"));
  ImGui::SameLine();
  field_width(150);
  text_field(ui, "fee", app.send_fee, {}, !busy);
}

// Edits the one recipient, with the name lookup and the scan button, then leaves amount and fee to
// amount_fee_block. A resolved address takes the place of the resolve button until the recipient
// text is edited.
void single_tab(Ui& ui, DesktopApp& app, bool busy) {
  icon_heading_row(ui, "", "Recipient address");
  field_width(360);
  if (text_field(ui, "recipient", app.send_recipient, "orv1... or name.orv", !busy)) {
    // The resolved address belongs to the old text; kept, it would show a destination that no
    // longer matches the field.
    app.send_resolved_address.clear();
    // Outside the idle state this text describes a transaction, so an edit clears it only when
    // idle.
    if (app.send_state == kTxIdle) app.send_status_text.clear();
  }
  ImGui::SameLine();
  if (icon_text_button_enabled(ui, "qr-scan", !busy, "Scan").clicked) {
    // Cameras are listed here only while none are known; later openings reuse the list and the
    // selected index until the scan window refreshes them.
    if (app.camera_names.empty()) {
      app.camera_names = list_cameras();
      app.selected_camera_index = 0;
    }
    app.scan_qr_window_open = true;
  }
  // Trimmed first, so blanks around a pasted name don't stop it from counting as a name.
  const bool name = is_recipient_name(trim_white_space(app.send_recipient));
  if (!app.send_resolved_address.empty()) {
    icon_label_row(ui, "success", "Resolved address");
    label(ui, app.send_resolved_address, {TextStyle::kMonospace});
  } else {
    // Only a name can be resolved, and only one lookup runs at a time; the button's text shows
    // when one is under way.
    const bool can = !app.ons_resolve_running && !busy && name;
    if (icon_text_button_enabled(ui, "ons", can, app.ons_resolve_running ? "Resolving..." : "Resolve ONS").clicked)
      start_single_resolve(app, thread_single_resolve_spawn());
    // An empty or blank field gets no hint, since nothing has been entered to judge.
    if (!trim_white_space(app.send_recipient).empty() && !name)
      weak_label(ui, "Direct ORV address detected. ONS resolve is only needed for .orv names.");
  }
  gap(6);
  amount_fee_block(ui, app, busy);
}

// Edits send_rows in place, one line of widgets per recipient, and derives multi_send_text from
// them at the end. Asset, fee and fee asset are the same record fields that the Single tab edits,
// so values carry over between the tabs.
void multi_tab(Ui& ui, DesktopApp& app, bool busy) {
  const std::vector<std::string_view> assets = {"ORV", "VUK"};
  // The combo works on an index into `assets`: 0 is ORV, 1 is VUK. Text that is not VUK counts as
  // ORV.
  size_t asset = asset_is_vuk(app.send_asset) ? 1 : 0;
  label(ui, "Asset");
  ImGui::SameLine();
  if (combo(ui, "multi-asset", asset, assets, 80)) app.send_asset = std::string(assets[asset]);
  ImGui::SameLine();
  label(ui, "Fee");
  ImGui::SameLine();
  field_width(120);
  text_field(ui, "multi-fee", app.send_fee, {}, !busy);
  ImGui::SameLine();
  label(ui, "Fee asset");
  ImGui::SameLine();
  const std::vector<std::string_view> fee_assets = {"VUK", "ORV"};
  // This list runs the other way round, VUK at 0 and ORV at 1, so an index must not be carried
  // over from the asset combo.
  size_t fee_asset = asset_is_vuk(app.send_fee_asset) ? 0 : 1;
  ImGui::BeginDisabled(busy || !asset_is_vuk(app.send_asset));
  if (combo(ui, "multi-fee-asset", fee_asset, fee_assets, 80)) app.send_fee_asset = std::string(fee_assets[fee_asset]);
  ImGui::EndDisabled();
  // The same rule as in amount_fee_block: choosing ORV above overrides a VUK fee left from before,
  // within the same frame.
  if (!asset_is_vuk(app.send_asset)) app.send_fee_asset = "ORV";
  gap(6);
  label(ui, "Recipients");
  ImGui::SameLine();
  label(ui, multi_send_counter_text(app.send_rows));
  ImGui::SameLine();
  if (button(ui, "+ Add row", can_add_send_row(app.send_rows, busy)).clicked) app.send_rows.push_back(SendRow{});
  // Keeps at least one row to type into, also when the window starts with an empty list.
  if (app.send_rows.empty()) app.send_rows.push_back(SendRow{});
  const std::string hint = asset_is_vuk(app.send_asset) ? "1 VUK" : "1 ORV";
  // Clicks are only noted during the loop and carried out after it: erasing a row inside would
  // shift the later ones and leave the `row` reference dangling.
  std::optional<size_t> remove;
  std::optional<std::pair<size_t, std::string>> resolve;
  for (size_t i = 0; i < app.send_rows.size(); ++i) {
    SendRow& row = app.send_rows[i];
    // Resolve and Remove repeat on each line, so the row index keeps their ids apart.
    ImGui::PushID(static_cast<int>(i));
    label(ui, std::to_string(i + 1));
    ImGui::SameLine();
    field_width(260);
    if (text_field(ui, fmt::format("row-recipient-{}", i + 1), row.recipient, "orv1... or recipient.orv", !busy)) {
      // The address and status came from the previous text and no longer apply once the recipient
      // is edited.
      row.resolved_address.clear();
      row.status.clear();
    }
    ImGui::SameLine();
    field_width(120);
    text_field(ui, fmt::format("row-amount-{}", i + 1), row.amount_text, hint, !busy);
    ImGui::SameLine();
    if (row.resolving) {
      label(ui, "...");
    } else if (button(ui, "Resolve", row_resolve_enabled(row, busy, app.row_resolve_rx.has_value())).clicked) {
      // Takes a copy of the text along with the index, so the lookup doesn't depend on a reference
      // into the rows.
      resolve = {i, row.recipient};
    }
    ImGui::SameLine();
    if (button(ui, "Remove", can_remove_send_row(app.send_rows, busy)).clicked) remove = i;
    if (!row.status.empty()) weak_label(ui, row.status);
    ImGui::PopID();
  }
  // Removal comes first and excludes a resolve in the same frame, because after an erase the noted
  // index could mean another row.
  if (remove && *remove < app.send_rows.size()) {
    app.send_rows.erase(app.send_rows.begin() + static_cast<ptrdiff_t>(*remove));
    if (app.send_rows.empty()) app.send_rows.push_back(SendRow{});
  } else if (resolve) {
    start_row_resolve(app, resolve->first, resolve->second, thread_row_resolve_spawn());
  }
  // Rebuilt on each frame the tab is drawn, after edits and removal, so it follows the rows. Text
  // written to it from elsewhere is overwritten here; change send_rows instead.
  app.multi_send_text = rebuild_multi_send_text(app.send_rows);
  wrapped_label(ui, "Hard cap: 256 entries. ONS names are resolved before signing. Amount is the asset amount, not "
                    "part of the name.");
}

// Loads the node config to find the codes file and reads that file again on each call, so a newly
// saved code appears without any notice to this window. If the config or file can't be read, or
// there are no records, the section is left out silently.
void saved_codes(Ui& ui, DesktopApp& app) {
  Result<config::Config> config = load_gui_node_config(app.prefs.config_path, app.prefs.installed_daemon_data_dir);
  if (!config.ok()) return;
  const std::string path = blast_codes_file_of(*config);
  Result<std::vector<BlastCodeRecord>> records = read_blast_codes_file(path);
  if (!records.ok() || records->empty()) return;
  ImGui::Separator();
  icon_heading_row(ui, "", "Saved Zoviz codes on this device");
  wrapped_label(ui, fmt::format("Stored locally in {}. Back up this file if you create unpublished Zoviz codes.", path));
  ImGui::BeginChild("saved-codes", ImVec2(0, 150), true);
  size_t shown = 0;
  // Walks backwards from the last record: with 30 records it shows indexes 29 down to 18.
  for (auto it = records->rbegin(); it != records->rend() && shown < kSavedCodesShown; ++it, ++shown) {
    ImGui::PushID(static_cast<int>(shown));
    label(ui, fmt::format("tx {}{}", shorten_middle(it->txid), it->state.empty() ? "" : " (" + it->state + ")"));
    // The buttons wrap rather than run past the list's edge, where nobody could reach them.
    const auto next_button = [](std::string_view text) {
      // A button is as wide as its text plus the frame padding on both sides: text of 60 with
      // padding 4 needs 68.
      flow_same_line(text_width(text) + 2 * ImGui::GetStyle().FramePadding.x);
    };
    next_button("Copy code");
    if (button(ui, "Copy code").clicked) ImGui::SetClipboardText(it->private_code.c_str());
    next_button("Copy claim payload");
    if (button(ui, "Copy claim payload").clicked) ImGui::SetClipboardText(it->claim_payload.c_str());
    next_button("Load");
    if (button(ui, "Load").clicked) {
      app.blast_code_input = it->private_code;
      app.blast_claim_payload = it->claim_payload;
      // Loading another code hides the QR picture and masks the texts again, so the loaded secret
      // isn't displayed until the user asks for it.
      app.blast_qr_visible = false;
      app.blast_code_revealed = false;
    }
    label(ui, masked_claim_payload(it->claim_payload), {TextStyle::kMonospace});
    ImGui::PopID();
  }
  // Needed whatever BeginChild returned, which is why its result isn't checked.
  ImGui::EndChild();
}

// Draws one of two forms. The claim side returns early, so the lock amounts, the private code and
// the saved codes belong to the create side alone.
void zoviz_tab(Ui& ui, DesktopApp& app, bool busy) {
  if (icon_selectable_button(ui, "", app.blast_create_selected, "Create Zoviz").clicked) app.blast_create_selected = true;
  ImGui::SameLine();
  if (icon_selectable_button(ui, "", !app.blast_create_selected, "Claim Zoviz").clicked) app.blast_create_selected = false;
  if (!app.blast_create_selected) {
    icon_heading_row(ui, "", "Zoviz claim code / QR payload");
    field_width(420);
    text_field(ui, "claim-code", app.blast_claim_code_text, "VOZEDAVA1|txid|vout|code", !busy);
    icon_heading_row(ui, "", "Claim to address (optional; blank = default wallet address)");
    field_width(420);
    text_field(ui, "claim-to", app.blast_claim_to_text, {}, !busy);
    return;
  }
  wrapped_label(ui, fmt::format("Zoviz activates at mainnet #{}. ORV Rure keeps Zoviz v1 ORV-only: creator pays the ORV "
                                "lock + fee; claimants do not need ORV for the claim fee.",
                                10600));
  // `value` is taken by reference, so typing goes straight into the record's field.
  const auto row = [&](std::string_view caption, std::string_view id, std::string& value, float width, bool editable) {
    label(ui, caption);
    ImGui::SameLine();
    field_width(width);
    text_field(ui, id, value, {}, editable);
  };
  row("Total ORV to lock", "blast-total", app.blast_total, 150, !busy);
  row("ORV per claim", "blast-per-claim", app.blast_amount_per_claim, 150, !busy);
  // Worked out anew each frame from the two amounts above, so it follows typing; a dash stands in
  // when no count can be computed. The field is read-only and backed by a local string.
  Result<std::string> count = compute_blast_claim_count(app.blast_total, app.blast_amount_per_claim);
  std::string claims = count.ok() ? *count : "-";
  row("Max claims", "blast-max-claims", claims, 100, false);
  // Shares send_fee with the Single and Multi tabs, so a fee typed here shows there too.
  row("Fee ORV", "blast-fee", app.send_fee, 100, !busy);
  icon_heading_row(ui, "", "Private code");
  // One flag governs both the private code and the claim payload: Reveal uncovers the two
  // together. It is read once, so a click takes effect in the next frame.
  const bool revealed = app.blast_code_revealed;
  copy_field(ui, "private-code", revealed ? app.blast_code_input : masked_claim_payload(app.blast_code_input),
             app.blast_code_input);
  ImGui::SameLine();
  if (button(ui, revealed ? "Hide" : "Reveal", !app.blast_code_input.empty()).clicked)
    app.blast_code_revealed = !revealed;
  if (app.blast_code_input.empty())
    weak_label(ui, "Generated locally when you create the Zoviz vault, then saved in your local blast-codes.json history.");
  if (!app.blast_claim_payload.empty()) {
    gap(4);
    icon_heading_row(ui, "", "Claim code / QR payload");
    copy_field(ui, "claim-payload", revealed ? app.blast_claim_payload : masked_claim_payload(app.blast_claim_payload),
               app.blast_claim_payload);
    ImGui::SameLine();
    if (button(ui, app.blast_qr_visible ? "Hide QR code" : "View QR code").clicked)
      app.blast_qr_visible = !app.blast_qr_visible;
    if (app.blast_qr_visible) {
      // The picture encodes the full payload, whether the text above is masked or revealed.
      TextureHandle qr = render_qr_texture(app, ui.toolkit.uploader(), app.blast_claim_payload);
      // Without a texture nothing is drawn, and the rest of the tab goes on as usual.
      if (qr) ImGui::Image(Toolkit::texture_id(*qr), ImVec2(220, 220));
    }
  }
  saved_codes(ui, app);
}

// One button serves the three tabs: only its text depends on the mode, and submit_send_form gets
// the whole record. It is enabled only when the wallet has a key. Cancel merely sets
// close_requested for the caller.
void primary_button(Ui& ui, DesktopApp& app, bool& close_requested) {
  std::string_view text = "Send";
  if (app.send_mode == 1) text = "Create multi-send";
  if (app.send_mode == 2) text = app.blast_create_selected ? "Create Zoviz" : "Claim Zoviz";
  if (icon_text_button_enabled(ui, "send", app.snapshot.wallet_key_count > 0, text).clicked)
    submit_send_form(app, thread_send_spawn());
  ImGui::SameLine();
  if (button(ui, "Cancel").clicked) close_requested = true;
}

// Draws the lower part of the window for the current send state. Only the idle state offers the
// primary button, so no second submit can be clicked here while a transaction is submitting or
// pending.
void status_block(Ui& ui, DesktopApp& app, bool& close_requested) {
  switch (app.send_state) {
    case kTxIdle:
      if (!app.send_status_text.empty()) label(ui, app.send_status_text, {TextStyle::kPlain, kAmber, 0, true});
      gap(10);
      if (app.send_mode == 0) {
        wrapped_label(ui, "The transaction will be signed locally, added to your mempool, submitted with explicit peer "
                          "acknowledgements, then tracked until confirmed. If you type a .orv name, use Resolve ONS "
                          "first to verify the destination address before sending.");
      }
      primary_button(ui, app, close_requested);
      if (app.snapshot.wallet_key_count == 0)
        label(ui, "Send is disabled because this ORV Rure has no local private key wallet.", {TextStyle::kPlain, kAmber});
      return;
    case kTxSubmitting:
      label(ui, app.send_status_text, {TextStyle::kPlain, std::nullopt, 0, true});
      // Only asks for the window to be closed; nothing here stops the submission.
      if (button(ui, "Cancel view").clicked) close_requested = true;
      return;
    case kTxPending:
      strong_label(ui, "Pending confirmation");
      label(ui, app.send_pending_txid, {TextStyle::kMonospace});
      explorer_path_link_button(ui, "tx", app.send_pending_txid, "Open pending transaction in ORV Explorer");
      label(ui, app.send_status_text, {TextStyle::kPlain, std::nullopt, 0, true});
      draw_close_button(ui, close_requested);
      return;
    case kTxConfirmed:
      draw_success_status_row(ui);
      label(ui, app.send_pending_txid, {TextStyle::kMonospace});
      explorer_path_link_button(ui, "tx", app.send_pending_txid, "Open confirmed transaction in ORV Explorer");
      label(ui, app.send_status_text, {TextStyle::kPlain, std::nullopt, 0, true});
      draw_close_button(ui, close_requested);
      return;
    // Takes the failed state and any other value not listed above, so an unexpected state still
    // offers a way to close or retry.
    default:
      draw_failed_status_row(ui);
      label(ui, app.send_status_text, {TextStyle::kPlain, std::nullopt, 0, true});
      draw_close_retry_buttons(ui, close_requested, app.send_state, app.send_pending_txid, app.send_status_text);
      return;
  }
}

void send_window(Ui& ui, DesktopApp& app, bool& close_requested) {
  // Read once before anything is drawn, so a state change made by status_block at the end locks or
  // unlocks the fields from the next frame.
  const bool busy = tx_in_progress(app.send_state);
  icon_heading_row(ui, "", "Wallet transfer");
  label(ui, fmt::format("Network: {} - Spendable: {} ORV | {} VUK", app.snapshot.network, app.snapshot.spendable_orv,
                        app.snapshot.selected_vuk));
  gap(8);
  mode_tabs(ui, app, busy);
  static constexpr std::array<std::string_view, 3> kDescriptions = {
      "Single: one asset to one recipient.",
      "Multi: up to 256 recipients, one entry per line: address_or_ons,amount.",
      "Zoviz: creator locks a ORV vault and receives a private claim code / QR payload. Claimants can claim without "
      "ORV fee."};
  // The index is capped at 2, so a larger send_mode can't read past the array; the checks below
  // would then draw no tab.
  wrapped_label(ui, kDescriptions[std::min<size_t>(app.send_mode, 2)]);
  gap(8);
  if (app.send_mode == 0) single_tab(ui, app, busy);
  if (app.send_mode == 1) multi_tab(ui, app, busy);
  if (app.send_mode == 2) zoviz_tab(ui, app, busy);
  gap(8);
  status_block(ui, app, close_requested);
}

void scan_window(Ui& ui, DesktopApp& app) {
  strong_label(ui, "QR camera scanner");
  wrapped_label(ui, "Camera device selection is prepared here. Full live QR decoding is not enabled in this build; "
                    "paste the scanned address into Recipient address if your camera app decodes it.");
  // The index goes back to the first camera, because the old one may point past the end of the new
  // list or at another device.
  const auto refresh = [&] {
    app.camera_names = list_cameras();
    app.selected_camera_index = 0;
  };
  if (app.camera_names.empty()) {
    label(ui, "No camera devices detected on this computer.", {TextStyle::kPlain, kAmber});
    if (button(ui, "Refresh cameras").clicked) refresh();
  } else {
    // These are views into camera_names, which refresh replaces, so refresh may run only after
    // their last use, as the button at the end does.
    std::vector<std::string_view> names(app.camera_names.begin(), app.camera_names.end());
    size_t chosen = app.selected_camera_index;
    // An index outside the list means no camera is picked. The placeholder moves the cameras down
    // by one, so picking entry 2 stores index 1, and picking the placeholder itself stores
    // nothing.
    if (chosen >= names.size()) {
      names.insert(names.begin(), "Camera");  // the face reads "Camera" until one is picked
      chosen = 0;
      if (combo(ui, "camera", chosen, names, 300) && chosen > 0) app.selected_camera_index = chosen - 1;
    } else if (combo(ui, "camera", chosen, names, 300)) {
      app.selected_camera_index = chosen;
    }
    if (icon_text_button_enabled(ui, "qr-scan", true, "Open camera app").clicked)
      app.qr_scan_text = "No camera app can be opened on this platform. Read the QR code with a camera app of your "
                         "own and paste the decoded address into Recipient address.";
    ImGui::SameLine();
    if (button(ui, "Refresh cameras").clicked) refresh();
  }
  if (!app.qr_scan_text.empty()) weak_label(ui, app.qr_scan_text);
}

}  // namespace

// `open` is the record's flag for a window and serves here only to identify it; its value isn't
// read. True means the body was drawn, false that the window isn't one of these three and the
// caller must handle it. The scan window never sets close_requested.
bool draw_wallet_window_body(Ui& ui, DesktopApp& app, bool DesktopApp::*open, bool& close_requested) {
  if (open == &DesktopApp::send_window_open) {
    send_window(ui, app, close_requested);
    return true;
  }
  if (open == &DesktopApp::scan_qr_window_open) {
    scan_window(ui, app);
    return true;
  }
  if (open == &DesktopApp::import_key_window_open) {
    draw_import_private_key_window(ui, app, close_requested);
    return true;
  }
  return false;
}

}  // namespace orv::desktop::gui
