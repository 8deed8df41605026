#pragma once
// The Send window's background work: the name lookups and the send worker, which builds the
// request's transaction and takes it down the same road as the daemon's transaction commands
// (guard, outbox pass, build, admission, outbox consent, save, durable delivery).

#include <string>
#include <string_view>

#include "desktop/base/channel.h"
#include "desktop/base/gui_types.h"
#include "desktop/wallet/send_rules.h"
#include "desktop/wallet/wallet_types.h"
#include "sync/tx/transaction_frame.h"
#include "util/result.h"

namespace orv::config {
struct Config;
}
namespace orv::sync {
struct SentTransaction;
struct TransactionFrameHooks;
}

namespace orv::desktop {

inline constexpr std::string_view kGuiTransactionOrigin = "gui-transaction";

// The address behind a typed recipient, on the chain of the configured node.
Result<std::string> resolve_gui_recipient(const NodeConfigSource& source, std::string_view text);

// "blast-codes.json" in the node's data directory.
std::string blast_codes_file_of(const config::Config& config);

// The request's transaction, sent. A Zoviz vault's code is saved to the codes file (pending)
// before its transaction is offered to admission: a vault is never funded whose code is
// nowhere but in the window. Once the save let the transaction out the result is a success,
// with `delivery_warning` when the outbox did not take it.
Result<GuiTxSubmitted> run_gui_send(const GuiSendRequest& request, const NodeConfigSource& source);

// One desktop transaction down the shared road under the "gui-transaction" origin; with
// `require_key` a wallet without keys is refused ("wallet has no local private key") before
// the build.
Result<GuiTxSubmitted> run_gui_transaction_road(const config::Config& config, const sync::TransactionBuild& build,
                                                const sync::TransactionFrameHooks& hooks, bool require_key);

// What a window shows of a transaction the frame let out: its id, the acknowledging peers, the
// local mempool's size and, when the outbox did not take it, why.
GuiTxSubmitted gui_tx_submitted(const sync::SentTransaction& sent);

// Thread bodies: each sends exactly one message (a lost receiver is not an error).
void run_gui_transaction_worker(Sender<WorkerOutcome<GuiTxSubmitted>> out, GuiSendRequest request,
                                NodeConfigSource source);
void run_single_resolve_worker(Sender<WorkerOutcome<OnsResolved>> out, NodeConfigSource source,
                               std::string name);
void run_row_resolve_worker(Sender<RowResolveMsg> out, NodeConfigSource source, std::string name,
                            uint64_t row);

}  // namespace orv::desktop
