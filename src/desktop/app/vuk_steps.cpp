// The per-frame steps of the second-asset windows: the answers of the conversion, infusion or
// melt, preview, listing and purchase workers, and the confirmation refresh of each pending
// transaction kind.
#include <fmt/format.h>

#include "desktop/app/frame_logic.h"
#include "desktop/app/vuk_forms.h"
#include "desktop/base/formatters.h"

namespace orv::desktop {
namespace {

// A submitted transaction's status: the kind's own text, or that it left without an outbox
// record.
std::string submitted_status(const GuiTxSubmitted& sent, std::string text) {
  // A delivery warning replaces the prepared text completely, so the peer and mempool counts in it
  // are then not shown.
  return sent.delivery_warning.empty() ? std::move(text) : saved_for_delivery_text(sent.txid, sent.delivery_warning);
}

}  // namespace

// Takes at most one answer per call and sorts it into three cases: the worker vanished, it
// reported a failure, or it sent a transaction. With no answer yet, the state and the texts stay
// untouched. The infuse/melt and purchase steps follow the same pattern.
void apply_conversion_result(FrameEnv& env) {
  DesktopApp& a = env.app;
  bool disconnected = false;
  std::optional<WorkerOutcome<GuiTxSubmitted>> message = poll_worker(a.conversion_rx, disconnected);
  if (disconnected) {
    // A worker that ends without an answer must still move the form out of Submitting, or it would
    // wait forever.
    a.conversion_state = kTxFailed;
    a.conversion_status_text = "Conversion worker disconnected.";
  } else if (message) {
    if (const auto* failure = std::get_if<WorkerFailure>(&*message)) {
      a.conversion_state = kTxFailed;
      a.conversion_status_text = failure->text;
      // A failed conversion is also raised as a notice; the infuse/melt and purchase steps put
      // failures only into their own status text.
      a.error_notice = fmt::format("VUK conversion failed: {}", failure->text);
    } else {
      const GuiTxSubmitted& sent = std::get<GuiTxSubmitted>(*message);
      std::string status = submitted_status(
          sent, fmt::format("Conversion request created, added to local mempool, and explicitly acknowledged by {} "
                            "peer(s). Local mempool tx: {}. Waiting for block confirmation.",
                            sent.relayed_to_peers, sent.local_mempool));
      // Hands over the fields that belong to this kind of transaction, in the order state, txid,
      // status text and peer count, so that one shared routine serves all three kinds. Another
      // kind's field here would mix up two windows.
      apply_tx_submitted(env, {a.conversion_state, a.conversion_pending_txid, a.conversion_status_text,
                               a.conversion_relayed_to_peers},
                         sent, std::move(status), false);
      a.status_text = "VUK Coin -> Token conversion request is pending confirmation.";
      a.success_notice = fmt::format("Conversion request pending: {}", shorten_middle(sent.txid));
    }
  }
  // Runs on every call, with or without an answer, because confirmation comes long after the
  // worker has finished. Placed after the answer is handled, it already sees a txid that arrived
  // in this frame.
  confirmation_refresh(env, 11, a.conversion_state, a.conversion_pending_txid);
}

void apply_infuse_melt_result(FrameEnv& env) {
  DesktopApp& a = env.app;
  bool disconnected = false;
  std::optional<WorkerOutcome<GuiTxSubmitted>> message = poll_worker(a.infuse_melt_rx, disconnected);
  if (disconnected) {
    a.infuse_melt_state = kTxFailed;
    a.infuse_melt_status_text = "ORV/VUK worker disconnected.";
  } else if (message) {
    if (const auto* failure = std::get_if<WorkerFailure>(&*message)) {
      a.infuse_melt_state = kTxFailed;
      a.infuse_melt_status_text = failure->text;
    } else {
      const GuiTxSubmitted& sent = std::get<GuiTxSubmitted>(*message);
      // The mode still belongs to the transaction being answered: open_infuse_melt_window leaves
      // it alone while the receiver is held.
      const std::string_view word = infusion_kind_word(a.infuse_melt_is_melt);
      const std::string short_id = shorten_middle(sent.txid);
      std::string status = submitted_status(
          sent, fmt::format("{} pending. txid={} local mempool={} relayed_to_peers={}. ORV Rure will keep "
                            "exact-rebroadcasting from wallet-pending-txs.json until confirmed.",
                            word, short_id, sent.local_mempool, sent.relayed_to_peers));
      apply_tx_submitted(env, {a.infuse_melt_state, a.infuse_melt_pending_txid, a.infuse_melt_status_text,
                               a.infuse_melt_relayed_to_peers},
                         sent, std::move(status), true);
      // The local mempool count is not among the fields passed to the shared routine, so it is
      // stored separately.
      a.infuse_melt_local_mempool = sent.local_mempool;
      a.success_notice = fmt::format("{} created: {}", word, short_id);
    }
  }
  // Independent of the answer above, so a pending infusion or melt is followed in later frames
  // too.
  confirmation_refresh(env, 12, a.infuse_melt_state, a.infuse_melt_pending_txid);
}

void apply_infusion_preview_result(FrameEnv& env) {
  DesktopApp& a = env.app;
  bool disconnected = false;
  std::optional<InfusionPreview> message = poll_worker(a.infuse_preview_rx, disconnected);
  // A vanished worker sends no key, so the stored one is filled in. The made-up failure then
  // passes the key comparison below and is shown, and it takes the same path that clears the
  // running flag.
  if (disconnected) message = InfusionPreview{a.preview_request_key, WorkerFailure{"ORV/VUK preview worker disconnected."}};
  if (!message) return;
  // Cleared even when the answer is dropped, and before the call at the end, which would otherwise
  // return at once and leave the preview stuck.
  a.preview_running = false;
  // An answer for inputs that changed meanwhile is dropped; the current inputs start next.
  if (message->request_key == a.preview_request_key) {
    if (auto* lines = std::get_if<std::vector<std::string>>(&message->lines)) {
      a.preview_lines = std::move(*lines);
    } else {
      a.preview_lines = {fmt::format("Preview unavailable: {}", std::get<WorkerFailure>(message->lines).text)};
    }
  }
  // Texts edited or a block arrived during the run give a different key, so a new preview starts
  // here without further input. With unchanged inputs the key matches and the call does nothing.
  start_infusion_preview(a, env.services.vuk_spawners());
}

void apply_sale_results(FrameEnv& env) {
  DesktopApp& a = env.app;
  // Listings first: a purchase answered in the same frame starts a forced load, which would
  // drop a waiting listing answer.
  bool disconnected = false;
  std::optional<WorkerOutcome<SaleListings>> listings = poll_worker(a.sale_listings_rx, disconnected);
  if (disconnected) {
    a.sale_listings_loading = false;
    a.sale_status_text = "VUK sale worker disconnected.";
  } else if (listings) {
    // Falls for a failure as well as for rows; while it is set, opening the window would not start
    // another load.
    a.sale_listings_loading = false;
    if (const auto* failure = std::get_if<WorkerFailure>(&*listings)) {
      a.sale_status_text = fmt::format("Could not load VUK sale listings: {}", failure->text);
    } else {
      SaleListings& loaded = std::get<SaleListings>(*listings);
      // Replaces the whole list, which ends the life of any row pointer obtained from
      // selected_sale_row.
      a.sale_listings = std::move(loaded.rows);
      a.sale_total_text = std::move(loaded.total_text);
      // Selects the first listing that still has something left, after every successful load, so
      // an earlier choice is replaced. With remaining amounts 0, 0 and 50 the third row is
      // selected; if all are sold out, the old id stays.
      for (const VukSaleListingRow& row : a.sale_listings) {
        if (row.remaining == 0) continue;
        a.selected_sale_listing = row.listing_id;
        break;
      }
      a.sale_status_text = fmt::format("Loaded {} VUK public sale listing(s).", a.sale_listings.size());
    }
  }

  std::optional<WorkerOutcome<GuiTxSubmitted>> bought = poll_worker(a.sale_buy_rx, disconnected);
  if (disconnected) {
    // The purchase's own worker ended without a word: the window must not stay Submitting.
    a.sale_purchase_state = kTxFailed;
    a.sale_status_text = "VUK sale worker disconnected.";
  } else if (bought) {
    // A failed purchase leaves the loaded listings as they are and starts no reload.
    if (const auto* failure = std::get_if<WorkerFailure>(&*bought)) {
      a.sale_purchase_state = kTxFailed;
      a.sale_status_text = failure->text;
    } else {
      const GuiTxSubmitted& sent = std::get<GuiTxSubmitted>(*bought);
      const std::string short_id = shorten_middle(sent.txid);
      std::string status = submitted_status(
          sent, fmt::format("VUK purchase pending. txid={} local mempool={} relayed_to_peers={}. Waiting for "
                            "confirmation.",
                            short_id, sent.local_mempool, sent.relayed_to_peers));
      apply_tx_submitted(env, {a.sale_purchase_state, a.sale_pending_txid, a.sale_status_text,
                               a.sale_relayed_to_peers},
                         sent, std::move(status), true);
      a.success_notice = fmt::format("VUK purchase created: {}", short_id);
      // Forced because the list is normally not empty at this point and an unforced call would
      // return. The loaded rows still show the amounts from before the purchase.
      start_vuk_sale_listings_load(a, true, env.services.vuk_spawners());
    }
  }
  // Follows the pending purchase in every frame, including those in which neither worker answered.
  confirmation_refresh(env, 14, a.sale_purchase_state, a.sale_pending_txid);
}

}  // namespace orv::desktop
