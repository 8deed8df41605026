#pragma once
// The transaction command frame (guard, load, build, admit, show the txid, ask the outbox,
// save, deliver, report) with the send command, recipient resolution, and the balance and
// mempool reports.
// Once the save has let a transaction out, the command reports its txid and succeeds, with a
// warning when the outbox did not take it after all.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "chain/chain_state.h"
#include "records/address.h"
#include "records/records.h"
#include "sync/tx/transaction_frame.h"
#include "util/result.h"
#include "wallet/wallet_file.h"

namespace orv::config {
struct Config;
}

namespace orv::orvd {

inline constexpr std::string_view kSendUsage = "usage: send <address-or-name.orv> <amount> [fee]";
inline constexpr std::string_view kDefaultSendFee = "0.00001";
inline constexpr std::string_view kSendOriginTag = "cli-send-orv";

// An address, or a name ending in ".orv" (any letter case) looked up in the name index of
// the loaded chain's blocks (a registration still in the mempool does not resolve).
Result<chain::Address> resolve_recipient(const config::Config& config,
                                         const chain::ChainState& chain, std::string_view text);

using sync::SentTransaction;
using sync::TransactionBuild;

// What names a transaction's action beside its txid (a name, a pool id, a post id, a vault's
// codes), as "key: value" lines for the early copy the frame writes on standard error.
using ActionLines = std::function<std::vector<std::string>(const chain::Hash32& txid)>;

// Every transaction command: the guard, then chain and wallet loaded, `build`, admission and
// the save, then delivery under `origin`. Once admission and the outbox have taken the
// transaction, before the save can let it out, `identify`'s lines and "txid: …" go to standard
// error: a command stopped at any later point has shown what it may have sent, and one
// stopped before sent nothing. An
// error means nothing has left the node; once a result is returned the transaction has, and
// the command reports it and succeeds. The commands of one data directory run it one at a
// time from the chain's load to the save (storage/chain_update_lock.h).
Result<SentTransaction> run_transaction_frame(const config::Config& config,
                                              std::string_view origin,
                                              const TransactionBuild& build,
                                              const ActionLines& identify = {});

// The members every transaction report shares: "txid", "local_mempooltx",
// "acknowledged_by_peers" and "relayed_to_peers".
nlohmann::json transaction_report(const SentTransaction& sent);

// A report of text lines: "txid: …", the command's own `lines`, then "local_mempooltx: …",
// "acknowledged_by_peers: …" and "relayed_to_peers: …".
void print_line_report(const SentTransaction& sent, std::initializer_list<std::string> lines);

// The standard-error lines after a report: an outbox that did not take the transaction, and
// with `warn_unacknowledged` a delivery that no peer acknowledged.
void warn_about_delivery(const SentTransaction& sent, bool warn_unacknowledged);

Status run_send(const config::Config& config, std::string_view recipient, std::string_view amount,
                std::string_view fee);
Status run_balance(const config::Config& config);
Status run_mempool(const config::Config& config);

}  // namespace orv::orvd
