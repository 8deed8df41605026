#include "orvd/tx_commands.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <optional>

#include "builders/ons_builders.h"
#include "builders/send_builders.h"
#include "builders/vuk_views.h"
#include "config/config.h"
#include "mempool/admission.h"
#include "orvd/tx_guard_services.h"
#include "p2p/delivery/delivery.h"
#include "protocols/vuk/vuk_amounts.h"
#include "p2p/delivery/delivery_outbox.h"
#include "platform/user_file_lock.h"
#include "records/amount.h"
#include "storage/chain_update_lock.h"
#include "storage/commit.h"
#include "storage/load_chain.h"
#include "storage/writer_lock.h"
#include "sync/adoption/adoption.h"
#include "util/text.h"
#include "util/warning.h"
#include "wallet/coin_selection.h"
#include "wallet/tx_guard.h"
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
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Frame step 1: only with P2P on.
Status guard(const config::Config& config) {
  if (!config.p2p.enabled) return {};
  const std::unique_ptr<wallet::TxGuardNetwork> network = make_command_tx_guard_network();
  Result<wallet::GuardSyncReport> report = wallet::guard_transaction_creation(config, *network);
  if (!report.ok())
    return std::move(report).error().context("transaction parent/synchronization guard failed");
  return {};
}

bool is_name(std::string_view text) {
  if (text.size() < 4) return false;
  std::string suffix(text.substr(text.size() - 4));
  for (char& c : suffix)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return suffix == ".orv";
}

}  // namespace

Result<chain::Address> resolve_recipient(const config::Config& config,
                                         const chain::ChainState& chain, std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (!is_name(trimmed)) return chain::parse_address_with_prefix(trimmed, config.network.address_prefix);
  ORV_ASSIGN_OR_RETURN(const std::optional<protocols::OnsRecord> record,
                       builders::resolve_ons_name(config, chain, trimmed));
  if (!record) return Error(fmt::format("ONS name not found: {}", trimmed));
  return chain::parse_address_with_prefix(record->owner, config.network.address_prefix);
}

Result<SentTransaction> run_transaction_frame(const config::Config& config,
                                              std::string_view origin,
                                              const TransactionBuild& build,
                                              const ActionLines& identify) {
  ORV_TRY(guard(config));
  SentTransaction sent;
  // The txid on standard error, and whether it is known never to have been saved.
  std::optional<chain::Hash32> shown;
  bool shown_unsaved = false;
  // The chain with the new transaction is saved before anything leaves the node, and only
  // once the outbox has said it takes it: once the transaction is out, the command must
  // report it whatever happens next, or a user who runs it again pays twice. Until then
  // nothing is out, so a commit of a node running on this directory is waited for and the
  // transaction built again on what it committed.
  //
  // The chain update lock is held from the chain's load to the save of the admission, so that
  // this command builds on what every other command of the data directory saved before it: no
  // coin that another command spends is offered again. It is taken after the guard, whose
  // repair may take long, and released before delivery, which waits for peers.
  Status saved = [&]() -> Status {
    ORV_ASSIGN_OR_RETURN(const platform::UserFileLock update, storage::lock_chain_update(config));
    return storage::retry_while_writer_busy_or([&]() -> Status {
      // An attempt runs again only after a save that a node's commit kept out.
      shown_unsaved = shown.has_value();
      ORV_ASSIGN_OR_RETURN(sent.chain, storage::load_chain(config));
      ORV_ASSIGN_OR_RETURN(wallet::WalletFile wallet, wallet::load_wallet_file(config));
      ORV_ASSIGN_OR_RETURN(sent.tx, build(sent.chain, wallet));
      ORV_ASSIGN_OR_RETURN(sent.txid,
                           mempool::admit_transaction_to_mempool(sent.chain, sent.tx, config));
      // The saved mempool lets the transaction out (a node relays it and miners take it), so
      // the outbox is asked first whether it takes it: a refusal afterwards would leave a
      // payment the user was told failed. A refusal here saves nothing, so nothing is shown.
      ORV_TRY(p2p::check_outbox_accepts(config, sent.chain, sent.tx));
      // From the save on the transaction may be out: its txid is shown before it starts.
      if (shown != sent.txid) {
        if (shown) {
          warn(fmt::format("transaction {} was not saved (the chain changed under it); it is "
                           "replaced by {}",
                           chain::hash32_to_hex(*shown), chain::hash32_to_hex(sent.txid)));
        }
        show_early_copy(identify ? identify(sent.txid) : std::vector<std::string>{}, sent.txid);
        shown = sent.txid;
      }
      shown_unsaved = false;
      Status committed = storage::save_chain(config, sent.chain);
      if (!committed.ok() && (storage::is_writer_lock_busy(committed.error()) ||
                              sync::is_storage_refusal(committed.error())))
        shown_unsaved = true;
      return committed;
    },
    // A node on this directory committed a block after the load: the engine refused the
    // older chain before writing anything, so the payment is built again on the node's tip
    // rather than failing a user who did nothing wrong.
    [](const Error& error) { return sync::is_storage_refusal(error); });
  }();
  if (!saved.ok()) {
    // Shown, and then known never saved (a later attempt failed before its save): the user is
    // told it did not go out. A save that failed in its course may still have committed, and
    // is only reported.
    if (shown && shown_unsaved) {
      warn(fmt::format("transaction {} was not saved; nothing was sent",
                       chain::hash32_to_hex(*shown)));
    }
    return std::move(saved).error();
  }
  // The saved transaction has left the node whatever happens here: the acknowledgement
  // count, or why the outbox did not take it after all (it changed since the check, or
  // could not be written).
  Result<uint64_t> acknowledged = p2p::deliver_transaction_durably(config, sent.chain, sent.tx, origin);
  if (acknowledged.ok()) {
    sent.acknowledged = *acknowledged;
  } else {
    sent.outbox_failure = std::move(acknowledged).error();
  }
  std::fflush(stderr);
  return sent;
}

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
  std::fflush(stdout);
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
  ORV_ASSIGN_OR_RETURN(uint64_t spendable,
                       wallet::sum_wallet_utxo_balances(wallet.keys, *chain.blocks, *chain.utxos,
                                                        maturity, false));
  ORV_ASSIGN_OR_RETURN(uint64_t total,
                       wallet::sum_wallet_utxo_balances(wallet.keys, *chain.blocks, *chain.utxos,
                                                        maturity, true));
  const auto line = [](std::string_view label, uint64_t atoms) -> Status {
    if (atoms > chain::kMaxMoney) return Error("amount exceeds MAX_MONEY");
    print_line(fmt::format("{:<11}{} ORV", label, chain::format_orv_amount(atoms)));
    return {};
  };
  ORV_TRY(line("spendable:", spendable));
  ORV_TRY(line("immature:", total > spendable ? total - spendable : 0));
  ORV_TRY(line("total:", total));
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
  for (const chain::Transaction& tx : *chain.mempool)
    print_line(chain::hash32_to_hex(chain::compute_txid(tx)));
  return {};
}

}  // namespace orv::orvd
