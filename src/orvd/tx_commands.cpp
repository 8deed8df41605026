/*
 * Runs the ORV send command and the balance and mempool reports, and holds the pieces other
 * transaction commands build on. Such a command hands a build callback to run_transaction_frame,
 * which adds the guard and the messages on standard error and leaves the sequence to the sync
 * layer. The SentTransaction that comes back is the state the later steps share: first the report
 * goes to standard output, then warn_about_delivery adds what the operator must know. The balance
 * and mempool commands just load from storage and print.
 */
#include "orvd/tx_commands.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <optional>

#include "builders/ons_builders.h"
#include "builders/send_builders.h"
#include "builders/vuk_views.h"
#include "config/config.h"
#include "p2p/delivery/delivery.h"
#include "protocols/vuk/vuk_amounts.h"
#include "p2p/delivery/delivery_outbox.h"
#include "records/amount.h"
#include "storage/load_chain.h"
#include "util/text.h"
#include "util/warning.h"
#include "wallet/coin_selection.h"
#include "wallet/wallet_file.h"

namespace orv::orvd {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNoAckWarning =
    "WARNING: no explicit peer acknowledgement yet; the durable HF127 delivery worker will retry "
    "automatically.";

void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

void print_error_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
}

// The early copy of what a command is about to save: one write, so that a command stopped
// at any moment shows all of it or none of it, and flushed before the save can begin.
void show_early_copy(const std::vector<std::string>& lines, const chain::Hash32& txid) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  text += fmt::format("txid: {}\n", chain::hash32_to_hex(txid));
  // Pushes out pending standard output first, so that on a shared terminal earlier lines stay
  // ahead of this copy.
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

Result<chain::Address> resolve_recipient(const config::Config& config,
                                         const chain::ChainState& chain, std::string_view text) {
  return builders::resolve_recipient_address(config, chain, text);
}

Result<SentTransaction> run_transaction_frame(const config::Config& config,
                                              std::string_view origin,
                                              const TransactionBuild& build,
                                              const ActionLines& identify) {
  // The `show` hook captures `identify` by reference, which is sound because the hooks are used
  // within this call, while the caller's argument is still alive.
  sync::TransactionFrameHooks hooks;
  hooks.guard = sync::guard_before_transaction;
  // `replaced` holds the txid of an earlier attempt that was shown but not saved. The warning
  // comes before the new copy, so that an operator who noted the first txid learns that it is
  // void.
  hooks.show = [&](const chain::Hash32& txid, const std::optional<chain::Hash32>& replaced) {
    if (replaced) {
      warn(fmt::format("transaction {} was not saved (the chain changed under it); it is "
                       "replaced by {}",
                       chain::hash32_to_hex(*replaced), chain::hash32_to_hex(txid)));
    }
    // Calling an empty std::function would throw, so a command without `identify`, such as
    // run_send, shows the txid line alone.
    show_early_copy(identify ? identify(txid) : std::vector<std::string>{}, txid);
  };
  hooks.unsaved = [](const chain::Hash32& txid) {
    warn(fmt::format("transaction {} was not saved; nothing was sent", chain::hash32_to_hex(txid)));
  };
  Result<SentTransaction> sent = sync::run_transaction_frame(config, origin, build, hooks);
  std::fflush(stderr);
  return sent;
}

// Both peer members carry the same acknowledgement count. The mempool size is read from the chain
// held in `sent`, not from a fresh load.
nlohmann::json transaction_report(const SentTransaction& sent) {
  return {{"txid", chain::hash32_to_hex(sent.txid)},
          {"local_mempooltx", sent.chain.mempool->size()},
          {"acknowledged_by_peers", sent.acknowledged},
          {"relayed_to_peers", sent.acknowledged}};
}

void print_line_report(const SentTransaction& sent, std::initializer_list<std::string> lines) {
  print_line(fmt::format("txid: {}", chain::hash32_to_hex(sent.txid)));
  for (const std::string& line : lines) print_line(line);
  print_line(fmt::format("local_mempooltx: {}", sent.chain.mempool->size()));
  print_line(fmt::format("acknowledged_by_peers: {}", sent.acknowledged));
  print_line(fmt::format("relayed_to_peers: {}", sent.acknowledged));
}

void warn_about_delivery(const SentTransaction& sent, bool warn_unacknowledged) {
  // The report must be out before any warning, since the two use different streams.
  std::fflush(stdout);
  // An outbox failure takes precedence over a missing acknowledgement: the other warning promises
  // a retry by the delivery worker, which does not happen without an outbox record.
  if (sent.outbox_failure) {
    warn(fmt::format("transaction {} is saved locally and will be relayed from the mempool; do "
                     "not create it again. It has no outbox record, so no delivery worker "
                     "retries it: {}",
                     chain::hash32_to_hex(sent.txid), sent.outbox_failure->full_text()));
  } else if (warn_unacknowledged && sent.acknowledged == 0) {
    print_error_line(std::string(kNoAckWarning));
  }
}

Status run_send(const config::Config& config, std::string_view recipient_text,
                std::string_view amount_text, std::string_view fee_text) {
  ORV_ASSIGN_OR_RETURN(
      const SentTransaction sent,
      run_transaction_frame(
          config, kSendOriginTag,
          [&](const chain::ChainState& chain,
              const wallet::WalletFile& wallet) -> Result<chain::Transaction> {
            // The texts are parsed inside the callback because a name needs the loaded chain. The
            // first failure in the order recipient, amount, fee ends the build, and nothing is
            // sent.
            ORV_ASSIGN_OR_RETURN(chain::Address recipient,
                                 resolve_recipient(config, chain, recipient_text));
            ORV_ASSIGN_OR_RETURN(uint64_t amount, chain::parse_amount(amount_text));
            ORV_ASSIGN_OR_RETURN(uint64_t fee, chain::parse_amount(fee_text));
            return builders::build_send_transaction(wallet, chain, config, recipient, amount, fee);
          }));
  print_line_report(sent, {});
  // The payment has left, so the command succeeds: a failure would invite paying again.
  warn_about_delivery(sent, true);
  return {};
}

Status run_balance(const config::Config& config) {
  ORV_ASSIGN_OR_RETURN(chain::ChainState chain, storage::load_chain(config));
  ORV_ASSIGN_OR_RETURN(wallet::WalletFile wallet, wallet::load_wallet_file(config));
  const uint32_t maturity = config.consensus.coinbase_maturity;
  ORV_ASSIGN_OR_RETURN(const wallet::WalletUtxoBalances sums,
                       wallet::wallet_utxo_balances(wallet.keys, *chain.blocks, *chain.utxos, maturity));
  const uint64_t spendable = sums.spendable;
  const uint64_t total = sums.total;
  const auto line = [](std::string_view label, uint64_t atoms) -> Status {
    // The limit is checked line by line, so a total above it fails the command after the spendable
    // and immature lines are already out.
    if (atoms > chain::kMaxMoney) return Error("amount exceeds MAX_MONEY");
    // Labels are padded to 11 columns so the amounts line up: "spendable:" has 10 characters and
    // gets one space, "total:" has 6 and gets five.
    print_line(fmt::format("{:<11}{} ORV", label, chain::format_orv_amount(atoms)));
    return {};
  };
  ORV_TRY(line("spendable:", spendable));
  // Immature is what total holds beyond spendable: 5 total and 3 spendable give 2. The comparison
  // keeps the unsigned subtraction from wrapping.
  ORV_TRY(line("immature:", total > spendable ? total - spendable : 0));
  ORV_TRY(line("total:", total));
  // The stored index may be absent or past the end of the keys. The VUK line is then left out and
  // the command still succeeds.
  const bool has_default = wallet.default_index && *wallet.default_index < wallet.keys.size();
  if (has_default) {
    ORV_ASSIGN_OR_RETURN(const u128 vuk,
                         builders::vuk_balance_with_mempool(
                             chain, config, wallet.keys[*wallet.default_index].address));
    print_line(fmt::format("{:<11}{} VUK", "vuk:", protocols::format_vuk_amount(vuk)));
  }
  return {};
}

Status run_mempool(const config::Config& config) {
  ORV_ASSIGN_OR_RETURN(chain::ChainState chain, storage::load_chain(config));
  print_line(fmt::format("mempooltx: {}", chain.mempool->size()));
  // One txid per line, computed from the transaction itself, so the lines match the count printed
  // above.
  for (const chain::Transaction& tx : *chain.mempool)
    print_line(chain::hash32_to_hex(chain::compute_txid(tx)));
  return {};
}

}  // namespace orv::orvd
