// Frame steps 8, 9 and 10: the answers of the Ethereum balance, send and vault workers.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "desktop/app/ethereum_actions.h"
#include "desktop/app/frame_logic.h"
#include "desktop/external/ethereum_wallet_book.h"
#include "util/text.h"

namespace orv::desktop {

namespace {

// The one answer of a worker channel: the message, or nullopt with `gone` set when the worker
// ended without one; the channel is dropped either way.
std::optional<EthWorkerMsg> take_answer(WorkerChannel<EthWorkerMsg>& rx, bool& gone) {
  gone = false;
  if (!rx) return std::nullopt;
  std::optional<EthWorkerMsg> msg;
  const PollState state = rx->try_recv(msg);
  if (state == PollState::kEmpty) return std::nullopt;
  if (state == PollState::kDisconnected) gone = true;
  return msg;
}

void refresh_failed(DesktopApp& a, Instant now, std::string status) {
  a.eth_balance_status = std::move(status);
  a.eth_balance_refreshing = false;
  ++a.eth_refresh_failures;
  a.eth_refresh_retry_at = now + ethereum_refresh_retry_delay(a.eth_refresh_failures);
}

// Applies a broadcast of the send or vault worker; true when it was one.
bool apply_broadcast(FrameEnv& env, const EthTxBroadcast& sent, TxProgress& state, std::string& hashes,
                     std::string& status, std::string notice) {
  state = kTxPending;
  hashes = fmt::format("{}", fmt::join(sent.tx_hashes, ", "));
  status = sent.message;
  env.app.success_notice = std::move(notice);
  // What went out is never contradicted; what did not is said beside it.
  if (!sent.error.empty()) env.app.error_notice = sent.message;
  env.services.start_ethereum_balance_refresh(env.app);
  return true;
}

// After a run that stopped part way, the rows that went out leave the form: a second
// "Sign & broadcast" must send only what is still unpaid. Rows go out in form order, and
// blank rows were never sent.
void drop_sent_multi_rows(DesktopApp& a, size_t sent) {
  auto& rows = a.eth_send_rows;
  for (auto it = rows.begin(); it != rows.end() && sent > 0;) {
    const bool blank = trim_white_space((*it)[0]).empty() && trim_white_space((*it)[1]).empty();
    if (blank) {
      ++it;
      continue;
    }
    it = rows.erase(it);
    --sent;
  }
  if (rows.empty()) rows.emplace_back();
}

}  // namespace

void apply_ethereum_balance_result(FrameEnv& env) {
  DesktopApp& a = env.app;
  bool gone = false;
  std::optional<EthWorkerMsg> msg = take_answer(a.eth_balance_rx, gone);
  if (!msg && !gone) return;
  if (msg) {
    if (auto* balances = std::get_if<EthereumBalances>(&*msg)) {
      const EthereumWalletEntry* selected = selected_ethereum_wallet(a.eth_book);
      if (!selected || selected->address != a.eth_refresh_address) {
        // Another wallet was chosen while this ran: its figures are not shown under that one,
        // and the chosen wallet's refresh follows at once.
        a.eth_balance_refreshing = false;
        a.eth_balances_refreshed_at.reset();
        a.eth_balance_rx.reset();
        return;
      }
      a.eth_balances = *balances;
      a.eth_balance_status = balances->status;
      a.eth_balances_refreshed_at = env.now;
      a.eth_balance_refreshing = false;
      a.eth_refresh_failures = 0;
      a.eth_refresh_retry_at.reset();
    } else if (auto* failure = std::get_if<WorkerFailure>(&*msg)) {
      refresh_failed(a, env.now, "Ethereum RPC refresh failed: " + failure->text);
    } else {
      return;  // another worker's kind of answer: not this channel's, keep waiting
    }
  } else {
    refresh_failed(a, env.now, "Ethereum balance worker disconnected.");
  }
  a.eth_balance_rx.reset();
}

void apply_ethereum_send_result(FrameEnv& env) {
  DesktopApp& a = env.app;
  bool gone = false;
  std::optional<EthWorkerMsg> msg = take_answer(a.eth_send_rx, gone);
  if (!msg && !gone) return;
  if (msg && !std::holds_alternative<EthSendBroadcast>(*msg) && !std::holds_alternative<WorkerFailure>(*msg)) return;
  a.eth_send_rx.reset();
  if (!msg) {
    a.eth_send_state = kTxFailed;
    a.eth_send_status = "Ethereum send worker disconnected.";
  } else if (auto* sent = std::get_if<EthSendBroadcast>(&*msg)) {
    apply_broadcast(env, *sent, a.eth_send_state, a.eth_send_tx_hashes, a.eth_send_status,
                    "Ethereum transaction broadcast.");
    if (!sent->error.empty() && a.eth_send_multi) drop_sent_multi_rows(a, sent->tx_hashes.size());
  } else if (auto* failure = std::get_if<WorkerFailure>(&*msg)) {
    a.eth_send_state = kTxFailed;
    a.eth_send_status = failure->text;
  }
}

void apply_vault_result(FrameEnv& env) {
  DesktopApp& a = env.app;
  bool gone = false;
  std::optional<EthWorkerMsg> msg = take_answer(a.eth_vault_rx, gone);
  if (!msg && !gone) return;
  if (msg && !std::holds_alternative<EthVaultBroadcast>(*msg) && !std::holds_alternative<WorkerFailure>(*msg)) return;
  a.eth_vault_rx.reset();
  const std::string own = vault_own_ticker(a);
  if (!msg) {
    a.vault_state = kTxFailed;
    a.vault_status = fmt::format("{} vault worker disconnected.", own);
  } else if (auto* done = std::get_if<EthVaultBroadcast>(&*msg)) {
    apply_broadcast(env, *done, a.vault_state, a.vault_tx_hashes, a.vault_status,
                    fmt::format("{} vault transaction broadcast.", own));
  } else if (auto* failure = std::get_if<WorkerFailure>(&*msg)) {
    a.vault_state = kTxFailed;
    a.vault_status = failure->text;
  }
}

}  // namespace orv::desktop
