#pragma once
// The transaction command frame (guard, load, build, admit, ask the outbox, save, deliver,
// report) with the send command, recipient resolution, and the balance and mempool reports.
// Once the save has let a transaction out, the command reports its txid and succeeds, with a
// warning when the outbox did not take it after all.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "records/address.h"
#include "records/records.h"
#include "util/result.h"

namespace orv::config {
struct Config;
}
namespace orv::chain {
struct ChainState;
}
namespace orv::wallet {
struct WalletFile;
}

namespace orv::orvd {

inline constexpr std::string_view kSendUsage = "usage: send <address-or-name.orv> <amount> [fee]";
inline constexpr std::string_view kDefaultSendFee = "0.00001";
inline constexpr std::string_view kSendOriginTag = "cli-send-orv";

// An address, or a name ending in ".orv" (any letter case) looked up in the name index of
// the loaded chain's blocks (a registration still in the mempool does not resolve).
Result<chain::Address> resolve_recipient(const config::Config& config,
                                         const chain::ChainState& chain, std::string_view text);

// A transaction that the frame admitted and saved: it has left the node.
struct SentTransaction {
  chain::Hash32 txid{};
  size_t local_mempool = 0;  // transactions in the mempool after admission
  uint64_t acknowledged = 0;
  // Why the outbox did not take it after the save; it is relayed from the mempool all the same.
  std::optional<Error> outbox_failure;
};

// The command's own steps: parse, resolve and build on the loaded chain and wallet.
using BuildTransaction = std::function<Result<chain::Transaction>(const chain::ChainState&,
                                                                  const wallet::WalletFile&)>;

// The frame around `build`: guard, load, build, admit, outbox check, save, deliver with
// `origin`. An error means that nothing left the node.
Result<SentTransaction> run_transaction_frame(const config::Config& config,
                                              std::string_view origin,
                                              const BuildTransaction& build);

// After the report: the warning for a sent transaction that has no outbox record, and with
// `warn_unacknowledged` the line for one that no peer acknowledged yet.
void warn_about_delivery(const SentTransaction& sent, bool warn_unacknowledged);

Status run_send(const config::Config& config, std::string_view recipient, std::string_view amount,
                std::string_view fee);
Status run_balance(const config::Config& config);
Status run_mempool(const config::Config& config);

}  // namespace orv::orvd
