// The confirmation tracking of the transactions the windows submitted: the answers of the
// background chain refresh applied to every pending kind, and the Library action's own
// result and re-check.
#include <fmt/format.h>

#include "desktop/app/frame_logic.h"
#include "desktop/base/formatters.h"
#include "desktop/wallet/blast_codes.h"
#include "desktop/wallet/send_worker.h"

namespace orv::desktop {
namespace {

// The texts and effects of one kind, for its three answers.
struct TrackedKind {
  // The loops in apply_refresh_answer write progress and status text through this, so it has to
  // refer to the application's own fields and not to copies of them.
  TxKindRef ref;
  std::function<std::string()> not_visible;
  std::function<std::string()> in_mempool;
  std::function<std::string(const RefreshConfirmed&)> confirmed;
  std::function<void(FrameEnv&, const RefreshConfirmed&)> on_confirmed;
};

// The tail follows the full stop directly, so a non-empty tail must bring its own leading space.
// Height 120, 3 confirmations and an empty tail give "Confirmed in block #120 with 3
// confirmation(s).".
std::string confirmations_text(std::string_view what, const RefreshConfirmed& c, std::string_view tail) {
  return fmt::format("{} in block #{} with {} confirmation(s).{}", what, c.height, c.confirmations, tail);
}

// The users of this text pass it through fmt::runtime, so its placeholder is checked only when the
// text is built. It takes exactly one argument, the count of peers; a second placeholder without
// an argument would throw.
constexpr std::string_view kMempoolText =
    "Pending in local mempool. acknowledged_by_peers={}. Durable delivery retry remains active until confirmation.";

// A confirmed vault's saved code is marked so; the record itself stays.
void mark_vault_confirmed(FrameEnv& env) {
  // Runs from the send kind's on_confirmed and reads send_pending_txid, which must therefore still
  // hold the confirmed transaction at that point.
  DesktopApp& a = env.app;
  if (!a.send_vault_code) return;
  // A config that does not load is carried over into the second result, so the single check below
  // reports either failure. The failure becomes a notice only; the transaction stays confirmed.
  Result<config::Config> config = env.services.load_node_config(a);
  Result<bool> marked = config.ok() ? mark_blast_code_records(blast_codes_file_of(*config), a.send_pending_txid,
                                                              kBlastCodeConfirmed)
                                    : Result<bool>(config.error());
  if (!marked.ok()) a.error_notice = fmt::format("Zoviz code save warning: {}", marked.error().full_text());
}

// Builds the table anew for one answer. The callbacks hold the application by reference and read
// peer counts when they are called, so the table must not outlive the application record.
std::vector<TrackedKind> tracked_kinds(DesktopApp& a) {
  std::vector<TrackedKind> kinds;
  // The only kind whose confirmation effect uses the frame environment: marking a saved vault code
  // needs the node config from its services.
  kinds.push_back(
      {{a.send_state, a.send_pending_txid, a.send_status_text, a.send_relayed_to_peers},
       [] {
         return std::string("Transaction is not visible in the local active chain or mempool yet. ORV Rure will "
                            "keep checking in the background.");
       },
       [&a] { return fmt::format(fmt::runtime(kMempoolText), a.send_relayed_to_peers); },
       [](const RefreshConfirmed& c) {
         return confirmations_text("Confirmed", c, " Receiver balance should update after sync.");
       },
       [&a](FrameEnv& env, const RefreshConfirmed& c) {
         a.send_confirmed_height = c.height;
         a.success_notice = fmt::format("Transaction confirmed in block #{}.", c.height);
         mark_vault_confirmed(env);
       }});
  kinds.push_back(
      {{a.conversion_state, a.conversion_pending_txid, a.conversion_status_text, a.conversion_relayed_to_peers},
       [] {
         return std::string("Conversion request is not visible in the local active chain or mempool yet. ORV Rure "
                            "will keep checking in the background.");
       },
       [&a] { return fmt::format(fmt::runtime(kMempoolText), a.conversion_relayed_to_peers); },
       [](const RefreshConfirmed& c) {
         return confirmations_text("Conversion request included", c,
                                   " The Enjin Matrixchain token claim flow is handled by the bridge service after "
                                   "finality.");
       },
       [&a](FrameEnv&, const RefreshConfirmed& c) {
         a.conversion_tx_height = c.height;
         a.success_notice = fmt::format("VUK conversion request confirmed in block #{}.", c.height);
       }});
  // Chosen once, when the table is built, and captured by value below: this string is a local and
  // is gone when the function returns, while the callbacks run later.
  const std::string word = a.infuse_melt_is_melt ? "ORV melt" : "VUK infusion";
  kinds.push_back(
      {{a.infuse_melt_state, a.infuse_melt_pending_txid, a.infuse_melt_status_text, a.infuse_melt_relayed_to_peers},
       [word] {
         return fmt::format("{} is not visible locally yet. ORV Rure will keep checking and recovering it from "
                            "wallet-pending-txs.json if it is still valid.",
                            word);
       },
       [word, &a] {
         return fmt::format("{} pending in local mempool. acknowledged_by_peers={}. Durable HF127 delivery retry "
                            "remains active until confirmation.",
                            word, a.infuse_melt_relayed_to_peers);
       },
       [word](const RefreshConfirmed& c) {
         return confirmations_text(word + " confirmed", c, " Balances and ORV/VUK infusion metrics update after sync.");
       },
       [word, &a](FrameEnv&, const RefreshConfirmed& c) {
         a.infuse_melt_tx_height = c.height;
         a.success_notice = fmt::format("{} confirmed in block #{}.", word, c.height);
       }});
  // Confirmation also empties the sale listings, because they were read before this purchase
  // reached a block.
  kinds.push_back(
      {{a.sale_purchase_state, a.sale_pending_txid, a.sale_status_text, a.sale_relayed_to_peers},
       [] { return std::string("VUK purchase is not visible locally yet. ORV Rure will keep checking in the background."); },
       [&a] {
         return fmt::format("VUK purchase pending in local mempool. Acknowledged by {} peer(s). Durable delivery retry "
                            "remains active until confirmation.",
                            a.sale_relayed_to_peers);
       },
       [](const RefreshConfirmed& c) { return confirmations_text("VUK purchase confirmed", c, " Balance updates after sync."); },
       [&a](FrameEnv&, const RefreshConfirmed& c) {
         a.success_notice = fmt::format("VUK purchase confirmed in block #{}.", c.height);
         a.sale_listings.clear();
         a.sale_listings_loading = false;
       }});
  // The last callback does nothing but has to be there: apply_refresh_answer calls on_confirmed
  // without testing it, and calling an empty std::function throws.
  kinds.push_back(
      {{a.ons_state, a.ons_pending_txid, a.ons_status_text, a.ons_relayed_to_peers},
       [] {
         return std::string("Registration tx is not visible in the local active chain or mempool yet. ORV Rure will "
                            "keep checking in the background.");
       },
       [&a] { return fmt::format(fmt::runtime(kMempoolText), a.ons_relayed_to_peers); },
       [](const RefreshConfirmed& c) { return confirmations_text("Confirmed", c, " The name resolves after sync."); },
       [](FrameEnv&, const RefreshConfirmed&) {}});
  // Its confirmation effect copies the status text into the success notice. That gives the right
  // words only because apply_refresh_answer stores the confirmed text before it calls
  // on_confirmed.
  kinds.push_back(
      {{a.pool_action_state, a.pool_action_txid, a.pool_action_status_text, a.pool_action_acks},
       [] {
         return std::string("Pool transaction/share is not visible in the active chain or local mempool yet. ORV Rure "
                            "will keep checking.");
       },
       [&a] {
         return fmt::format("Pool {} pending in local mempool. Acknowledged by {} peer(s). Durable delivery retry "
                            "remains active until confirmation.",
                            a.pool_action_kind, a.pool_action_acks);
       },
       [&a](const RefreshConfirmed& c) { return confirmations_text("Pool " + a.pool_action_kind + " confirmed", c, ""); },
       [&a](FrameEnv&, const RefreshConfirmed&) { a.success_notice = a.pool_action_status_text; }});
  return kinds;
}

}  // namespace

// A vault whose window was closed, or whose program ended, before it confirmed is marked when
// a wallet view shows its transaction in a block; the window's own tracking never sees it.
void mark_saved_codes_confirmed_in_view(FrameEnv& env) {
  DesktopApp& a = env.app;
  std::vector<std::string> confirmed;
  for (const AddressActivityEntry& entry : a.snapshot.activity) {
    // An entry counts only with a height, at least one confirmation and a transaction id. One with
    // a height but 0 confirmations is left for a later snapshot.
    if (entry.height && entry.confirmations > 0 && !entry.txid.empty()) confirmed.push_back(entry.txid);
  }
  // Without a confirmed entry the config is not loaded at all.
  if (confirmed.empty()) return;
  Result<config::Config> config = env.services.load_node_config(a);
  // Ends quietly when the config does not load, unlike mark_vault_confirmed, which shows that
  // failure. Only a failure of the marking itself gives a notice here.
  if (!config.ok()) return;
  // The list is not narrowed to vaults: it holds the ids of all confirmed entries in the view,
  // whatever their kind.
  Result<bool> marked = mark_blast_code_records(blast_codes_file_of(*config), confirmed, kBlastCodeConfirmed);
  if (!marked.ok()) a.error_notice = fmt::format("Zoviz code save warning: {}", marked.error().full_text());
}

// Takes at most one message per call and matches it to the tracked transactions by id. A kind
// leaves the pending state here only on a confirmed answer; the other answers just change its
// text.
void apply_refresh_answer(FrameEnv& env) {
  DesktopApp& a = env.app;
  bool disconnected = false;
  std::optional<RefreshMessage> message = poll_worker(a.refresh_rx, disconnected);
  // The worker went away without an answer. Clearing the running flag is enough, since the pending
  // kinds keep their state and their last text.
  if (disconnected) {
    a.refresh_running = false;
    return;
  }
  // Nothing has arrived yet, so the refresh still counts as running.
  if (!message) return;
  a.refresh_running = false;
  std::vector<TrackedKind> kinds = tracked_kinds(a);
  if (const auto* failure = std::get_if<WorkerFailure>(&*message)) {
    // A failure is not matched to a transaction id, so the same warning goes to each pending kind
    // and to a pending Library action. None of them stops being pending.
    const std::string warning = fmt::format("Status check warning: {}", failure->text);
    for (TrackedKind& kind : kinds)
      if (kind.ref.progress == kTxPending) kind.ref.status_text = warning;
    if (!a.pending_library_txid.empty()) a.library_status = warning;
    return;
  }
  const RefreshResult& answer = std::get<RefreshResult>(*message);
  // Gathers the need for a new snapshot, so that several matches of one answer still start just
  // one read at the end.
  bool reread = false;
  for (TrackedKind& kind : kinds) {
    // Comparing the id drops an answer that arrives after the kind has moved on to another
    // transaction. The state test keeps an already confirmed kind from running its effects a
    // second time.
    if (kind.ref.progress != kTxPending || kind.ref.pending_txid != answer.txid) continue;
    if (std::holds_alternative<RefreshNotVisible>(answer.status)) {
      kind.ref.status_text = kind.not_visible();
    } else if (std::holds_alternative<RefreshInMempool>(answer.status)) {
      kind.ref.status_text = kind.in_mempool();
    } else {
      const RefreshConfirmed& c = std::get<RefreshConfirmed>(answer.status);
      kind.ref.progress = kTxConfirmed;
      // The order matters: the text is stored first and the effect runs after it, because the pool
      // kind's effect reads that text back.
      kind.ref.status_text = kind.confirmed(c);
      kind.on_confirmed(env, c);
      reread = true;
    }
  }
  // The Library action is not in the table. It has no progress field here; a non-empty id is what
  // marks it as pending.
  if (!a.pending_library_txid.empty() && a.pending_library_txid == answer.txid) {
    const std::string short_id = shorten_middle(a.pending_library_txid);
    if (std::holds_alternative<RefreshNotVisible>(answer.status)) {
      a.library_status =
          fmt::format("Library tx {} is not visible locally yet. ORV Rure will keep checking in the background.", short_id);
    } else if (std::holds_alternative<RefreshInMempool>(answer.status)) {
      a.library_status = fmt::format(
          "Library pending tx {} is in local mempool. Waiting for a miner to include it in a block.", short_id);
    } else {
      const RefreshConfirmed& c = std::get<RefreshConfirmed>(answer.status);
      a.library_status = confirmations_text("Library transaction confirmed", c, "");
      // Clearing the id ends the tracking, and request_library_recheck then passes the idle state.
      // The texts above use short_id, a separate string, and the height comes from the answer, so
      // neither depends on the cleared field.
      a.pending_library_txid.clear();
      // Drops the index together with its load time, so that neither remains from before the block
      // that changed the Library.
      a.library_index.reset();
      a.library_loaded_at.reset();
      a.success_notice = fmt::format("Library action confirmed in block #{}.", c.height);
      reread = true;
    }
  }
  if (reread) env.services.start_wallet_snapshot_reader(a, env.now);
}

// Handles the worker's single result: a failure only changes the status line, while a queued
// transaction becomes the pending one that apply_refresh_answer later confirms.
void apply_library_action_result(FrameEnv& env) {
  DesktopApp& a = env.app;
  bool disconnected = false;
  std::optional<WorkerOutcome<GuiTxSubmitted>> message = poll_worker(a.library_action_rx, disconnected);
  if (disconnected) {
    a.library_action_running = false;
    a.library_status = "Library worker disconnected.";
    return;
  }
  if (!message) return;
  a.library_action_running = false;
  // A failed action leaves pending_library_txid alone, so an earlier Library transaction that is
  // still waiting keeps being tracked.
  if (const auto* failure = std::get_if<WorkerFailure>(&*message)) {
    a.library_status = fmt::format("Library action failed: {}", failure->text);
    return;
  }
  const GuiTxSubmitted& queued = std::get<GuiTxSubmitted>(*message);
  // Replaces the id of an earlier action, if there was one; from here on answers about the earlier
  // transaction no longer match.
  a.pending_library_txid = queued.txid;
  // A delivery warning changes only the wording. The transaction is pending in both cases, because
  // its id has already been stored.
  a.library_status =
      queued.delivery_warning.empty()
          ? fmt::format("Library pending tx: {} relayed_to_peers={} local_mempool={}. It will clear after confirmation.",
                        shorten_middle(queued.txid), queued.relayed_to_peers, queued.local_mempool)
          : saved_for_delivery_text(queued.txid, queued.delivery_warning);
  // Dates the last check 10 seconds back, so that a wait of up to 10 seconds counts as over: at
  // second 100 it reads as if the last check was at second 90.
  a.last_confirmation_refresh = instant_before(env.now, std::chrono::seconds(10));
  a.last_refresh_kind = 0;  // its first check comes before the others' turns
  env.services.start_wallet_snapshot_reader(a, env.now);
}

void request_library_recheck(FrameEnv& env) {
  // The state is derived from the id, as the Library action stores no progress of its own: an
  // empty id is passed as idle, any other as pending.
  confirmation_refresh(env, 19, env.app.pending_library_txid.empty() ? kTxIdle : kTxPending, env.app.pending_library_txid);
}

}  // namespace orv::desktop
