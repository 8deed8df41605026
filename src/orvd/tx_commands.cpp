#include "orvd/tx_commands.h"

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <thread>

#include "builders/send_builders.h"
#include "config/config.h"
#include "mempool/admission.h"
#include "p2p/delivery.h"
#include "p2p/delivery_outbox.h"
#include "p2p/handshake.h"
#include "p2p/local_version.h"
#include "platform/thread.h"
#include "records/amount.h"
#include "records/ons_name.h"
#include "storage/commit.h"
#include "storage/load_chain.h"
#include "storage/readonly_load.h"
#include "storage/writer_lock.h"
#include "sync/catch_up_writer.h"
#include "util/text.h"
#include "util/warning.h"
#include "wallet/coin_selection.h"
#include "wallet/tx_guard.h"
#include "wallet/wallet_file.h"

namespace orv::orvd {
namespace {

using namespace std::chrono_literals;

constexpr size_t kTipProbeCandidates = 16;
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

// The host part of "host:port" or "[v6]:port".
std::string host_of(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    return std::string(address.substr(1, close == std::string_view::npos ? 0 : close - 1));
  }
  return std::string(address.substr(0, address.rfind(':')));
}

// Probes every address at once with the local Version; the answers that passed the
// handshake's checks, by the deadline.
std::vector<p2p::ProbeResult> probe_versions(const config::Config& config,
                                             const std::vector<std::string>& addresses,
                                             MonotonicInstant deadline) {
  std::vector<p2p::ProbeResult> answers;
  auto chain = storage::load_chain_snapshot(config);
  if (!chain.ok()) return answers;
  auto local = p2p::build_version_message(config, *chain, config.mining.enabled ? "miner" : "node");
  if (!local.ok()) return answers;
  auto setup = std::make_shared<const p2p::ProbeSetup>(
      p2p::ProbeSetup{std::make_shared<const config::Config>(config), *local});
  std::vector<std::optional<p2p::ProbeResult>> slots(addresses.size());
  std::vector<std::thread> threads;
  const OperationContext parent = current_operation_context();
  for (size_t i = 0; i < addresses.size(); ++i) {
    uint32_t running = p2p::probe_thread_allowance().load();
    bool taken = false;
    while (running < 32 && !taken)
      taken = p2p::probe_thread_allowance().compare_exchange_weak(running, running + 1);
    if (!taken) break;
    auto thread = platform::spawn_named_thread("orv-tip-probe", [&, i] {
      slots[i] = p2p::peer_probe_thread(parent, setup, addresses[i], deadline);
    });
    if (!thread.ok()) {
      p2p::probe_thread_allowance().fetch_sub(1);
      continue;
    }
    threads.push_back(std::move(thread).value());
  }
  for (std::thread& t : threads) t.join();
  for (auto& slot : slots)
    if (slot) answers.push_back(std::move(*slot));
  return answers;
}

// The guard's view of the network from this process: direct probes of the dial list and the
// process's catch-up writer. The official HTTP tip and the repair synchronisation run come
// with the synchronisation coordinator; until then they answer nothing and a repair fails.
class CommandGuardNetwork final : public wallet::TxGuardNetwork {
 public:
  Result<chain::ChainState> read_chain(const config::Config& config) override {
    return storage::load_chain_snapshot(config);
  }
  Result<wallet::PeerTipSample> probe_peer_tips(const config::Config& config,
                                                std::chrono::milliseconds budget) override {
    ORV_ASSIGN_OR_RETURN(std::vector<std::string> targets,
                         p2p::build_dial_list(config, kTipProbeCandidates));
    wallet::PeerTipSample sample;
    for (const p2p::ProbeResult& r :
         probe_versions(config, targets, std::chrono::steady_clock::now() + budget)) {
      ++sample.answered;
      if (sample.answered == 1 || r.version.height > sample.best_height) {
        sample.best_height = r.version.height;
        sample.best_hash = r.version.tip_hash;
      }
    }
    return sample;
  }
  Result<std::optional<wallet::OfficialTipSample>> fetch_official_tip(
      const config::Config&, std::chrono::milliseconds) override {
    return std::optional<wallet::OfficialTipSample>{};
  }
  std::vector<wallet::QuorumAnswer> probe_peer_target_set(const config::Config& config,
                                                          MonotonicInstant deadline) override {
    std::vector<wallet::QuorumAnswer> answers;
    auto targets = p2p::build_dial_list(config, kTipProbeCandidates);
    if (!targets.ok()) return answers;
    for (const p2p::ProbeResult& r : probe_versions(config, *targets, deadline))
      answers.push_back({r.version.node_id, host_of(r.address), r.version.height, r.version.tip_hash});
    return answers;
  }
  Result<bool> begin_sync_session(const config::Config& config, std::chrono::milliseconds wait,
                                  std::string_view mode) override {
    sync::SyncReport report;
    ORV_ASSIGN_OR_RETURN(sync::CatchupWriterGuard guard,
                         sync::begin_sync_session(config, report, static_cast<uint64_t>(wait.count()),
                                                  true, mode));
    if (guard.outcome() == sync::WriterOutcome::kBusy) return false;
    writer_ = std::move(guard);
    return true;
  }
  Result<wallet::GuardSyncReport> sync_within_budget(const config::Config&,
                                                     std::chrono::milliseconds) override {
    return Error("transaction repair synchronisation is not available in this build");
  }
  void leave_sync_scope() override {
    if (writer_) sync::release_catchup_writer(*writer_);
    writer_.reset();
  }
  void publish_network_tip(const config::Config&, const chain::ChainState&) override {}

 private:
  std::optional<sync::CatchupWriterGuard> writer_;
};

// Frame step 1: only with P2P on.
Status guard(const config::Config& config) {
  if (!config.p2p.enabled) return {};
  CommandGuardNetwork network;
  Result<wallet::GuardSyncReport> report = wallet::guard_transaction_creation(config, network);
  if (!report.ok())
    return std::move(report).error().context("transaction parent/synchronization guard failed");
  return {};
}

// The frame's save. The outbox is asked first whether it takes the transaction: the saved
// mempool lets it out (a node relays it and miners take it), so a refusal afterwards would
// leave a payment the user was told failed.
Status save_admitted(const config::Config& config, const chain::ChainState& chain,
                     const chain::Transaction& tx) {
  ORV_TRY(p2p::check_outbox_accepts(config, chain, tx));
  return storage::save_chain(config, chain);
}

// The frame's delivery of a saved transaction, which has left the node whatever happens
// here: the acknowledgement count, or why the outbox did not take it after all (it changed
// since the check, or could not be written).
struct Delivery {
  uint64_t acknowledged = 0;
  std::optional<Error> outbox_failure;
};

Delivery deliver_saved(const config::Config& config, const chain::ChainState& chain,
                       const chain::Transaction& tx, std::string_view origin) {
  Result<uint64_t> acknowledged = p2p::deliver_transaction_durably(config, chain, tx, origin);
  if (!acknowledged.ok()) return {0, std::move(acknowledged).error()};
  return {*acknowledged, std::nullopt};
}

// The standard-error line after the report; the report itself was printed either way.
void warn_about_delivery(const Delivery& delivery, const chain::Hash32& txid) {
  if (delivery.outbox_failure) {
    warn(fmt::format("transaction {} is saved locally and will be relayed from the mempool; do "
                     "not create it again. It has no outbox record, so no delivery worker "
                     "retries it: {}",
                     chain::hash32_to_hex(txid), delivery.outbox_failure->full_text()));
  } else if (delivery.acknowledged == 0) {
    print_error_line(std::string(kNoAckWarning));
  }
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
                                         const std::vector<chain::Block>& blocks,
                                         std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (!is_name(trimmed)) return chain::parse_address_with_prefix(trimmed, config.network.address_prefix);
  ORV_ASSIGN_OR_RETURN(std::string name,
                       protocols::normalize_ons_name(trimmed, config.ons.max_label_chars));
  (void)name;
  (void)blocks;
  // No name index is kept while the name service is off, so no name has an owner.
  return Error(fmt::format("ONS name not found: {}", trimmed));
}

Status run_send(const config::Config& config, std::string_view recipient_text,
                std::string_view amount_text, std::string_view fee_text) {
  ORV_TRY(guard(config));
  chain::ChainState chain;
  chain::Transaction tx;
  chain::Hash32 txid{};
  // The chain with the new transaction is saved before anything leaves the node, and only
  // once the outbox has said it takes it: once the transaction is out, the command must
  // report it whatever happens next, or a user who runs it again pays twice. Until then
  // nothing is out, so a commit of a node running on this directory is waited for and the
  // transaction built again on what it committed.
  ORV_TRY(storage::retry_while_writer_busy([&]() -> Status {
    ORV_ASSIGN_OR_RETURN(chain, storage::load_chain(config));
    ORV_ASSIGN_OR_RETURN(wallet::WalletFile wallet, wallet::load_wallet_file(config));
    ORV_ASSIGN_OR_RETURN(chain::Address recipient,
                         resolve_recipient(config, *chain.blocks, recipient_text));
    ORV_ASSIGN_OR_RETURN(uint64_t amount, chain::parse_amount(amount_text));
    ORV_ASSIGN_OR_RETURN(uint64_t fee, chain::parse_amount(fee_text));
    ORV_ASSIGN_OR_RETURN(tx, builders::build_send_transaction(wallet, chain, config, recipient,
                                                              amount, fee));
    ORV_ASSIGN_OR_RETURN(txid, mempool::admit_transaction_to_mempool(chain, tx, config));
    return save_admitted(config, chain, tx);
  }));
  const Delivery delivery = deliver_saved(config, chain, tx, kSendOriginTag);
  std::fflush(stderr);
  print_line(fmt::format("txid: {}", chain::hash32_to_hex(txid)));
  print_line(fmt::format("local_mempooltx: {}", chain.mempool->size()));
  print_line(fmt::format("acknowledged_by_peers: {}", delivery.acknowledged));
  print_line(fmt::format("relayed_to_peers: {}", delivery.acknowledged));
  std::fflush(stdout);
  // The payment has left, so the command succeeds: a failure would invite paying again.
  warn_about_delivery(delivery, txid);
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
    // The second asset's ledger is replayed only while that protocol is on.
    if (config.vuk.enabled) return Error("VUK ledger is not available in this build");
    print_line(fmt::format("{:<11}{} VUK", "vuk:", "0"));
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
