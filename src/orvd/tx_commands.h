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

// An address, or a name ending in ".orv" (any letter case) looked up in the name service of
// `blocks`.
Result<chain::Address> resolve_recipient(const config::Config& config,
                                         const std::vector<chain::Block>& blocks,
                                         std::string_view text);

// A transaction the frame admitted, saved and handed to the outbox: it has left the node, so
// its command reports it and succeeds.
struct SentTransaction {
  chain::Transaction tx;
  chain::Hash32 txid{};
  size_t local_mempooltx = 0;   // after admission
  uint64_t acknowledged = 0;    // by peers in the one delivery attempt
  std::optional<Error> outbox_failure;  // the outbox did not take it after all
};

// A command's own steps on the loaded chain and wallet: parse its arguments, resolve its
// recipients, build and sign. It runs again when a node's commit intervenes, so it must give
// the same answer each time (draw nothing new inside it).
using TransactionBuilder = std::function<Result<chain::Transaction>(
    const chain::ChainState& chain, const wallet::WalletFile& wallet)>;

// The frame up to the report: guard, load, build, admit, ask the outbox, save, deliver.
Result<SentTransaction> run_transaction_frame(const config::Config& config,
                                              const TransactionBuilder& build,
                                              std::string_view origin_tag);
// The standard-error line after the report when delivery fell short.
void warn_about_delivery(const SentTransaction& sent);

Status run_send(const config::Config& config, std::string_view recipient, std::string_view amount,
                std::string_view fee);
Status run_balance(const config::Config& config);
Status run_mempool(const config::Config& config);

}  // namespace orv::orvd
