/*
 * Carries out the Send window's slow work: it turns a request into a transaction and sends it, and
 * it looks up recipient names. A send goes from run_gui_send, which loads the config, runs the
 * guard and the outbox pass, into run_gui_transaction_road, whose callback picks one of the build
 * functions by the request's kind once the frame hands over a chain and a wallet. Amounts, fees
 * and recipients stay text until that build, so typing errors surface there. The worker functions
 * at the end turn each Result into one channel message. No state is kept here between calls.
 */
#include "desktop/wallet/send_worker.h"

#include <fmt/format.h>

#include <filesystem>

#include "builders/ons_builders.h"
#include "builders/send_builders.h"
#include "builders/vuk_builders.h"
#include "builders/zoviz_builders.h"
#include "config/config.h"
#include "desktop/data/node_config.h"
#include "desktop/wallet/blast_codes.h"
#include "protocols/vuk/vuk_amounts.h"
#include "protocols/zoviz/zoviz.h"
#include "records/amount.h"
#include "records/hashing.h"
#include "storage/load_chain.h"
#include "sync/tx/transaction_frame.h"
#include "util/clock.h"
#include "util/text.h"
#include "wallet/coin_selection.h"

namespace orv::desktop {
namespace {

// Read anew for each lookup and each send, so one call never relies on settings loaded by another.
Result<config::Config> load_config(const NodeConfigSource& source) {
  return load_gui_node_config(source.config_path, source.installed_daemon_data_dir);
}

// Cleaning comes before resolving, so a name pasted with quotes or spaces around it reaches the
// resolver bare. A name is resolved against the chain passed in, so the address holds for that
// chain state only.
Result<chain::Address> recipient_of(const config::Config& config, const chain::ChainState& chain,
                                    std::string_view text) {
  return builders::resolve_recipient_address(config, chain, normalize_recipient_text(text));
}

// The asset is matched in any letter case, so "vuk" takes the VUK branch. The other branch reads
// the fee as an ORV amount and does not look at fee_asset.
Result<chain::Transaction> build_single(const config::Config& config, const chain::ChainState& chain,
                                        const wallet::WalletFile& wallet, const SingleSendRequest& r) {
  ORV_ASSIGN_OR_RETURN(const chain::Address recipient, recipient_of(config, chain, r.recipient));
  if (asset_is_vuk(r.asset)) {
    // The fee comes back as an ORV part and a VUK part, and both go to the builder. VUK amounts
    // are 128 bits wide and ORV amounts 64, hence the separate parsers.
    ORV_ASSIGN_OR_RETURN(const builders::FeeInAsset fee, builders::parse_fee_in_asset(r.fee_asset, r.fee));
    ORV_ASSIGN_OR_RETURN(const u128 amount, protocols::parse_vuk_amount(r.amount));
    return builders::build_vuk_transfer_transaction(wallet, chain, config, recipient, amount, fee.orv, fee.vuk,
                                                    r.fee_asset);
  }
  ORV_ASSIGN_OR_RETURN(const uint64_t amount, chain::parse_amount(r.amount));
  ORV_ASSIGN_OR_RETURN(const uint64_t fee, chain::parse_amount(r.fee));
  return builders::build_send_transaction(wallet, chain, config, recipient, amount, fee);
}

// All or nothing: the first line that fails to resolve or parse ends the build with its error.
// Recipients are resolved before the asset and the amounts are looked at, so a bad recipient is
// reported first. recipients[i] belongs to lines[i]; keep both in the same order.
Result<chain::Transaction> build_multi(const config::Config& config, const chain::ChainState& chain,
                                       const wallet::WalletFile& wallet, const MultiSendRequest& r) {
  ORV_ASSIGN_OR_RETURN(const std::vector<MultiSendLine> lines, split_multi_send_lines(r.lines));
  std::vector<chain::Address> recipients;
  for (const MultiSendLine& line : lines) {
    ORV_ASSIGN_OR_RETURN(chain::Address address, recipient_of(config, chain, line.recipient));
    recipients.push_back(std::move(address));
  }
  // This match is exact, unlike the one in build_single: "vuk" is refused here. Past this check,
  // whatever is not ORV must be VUK, which the code after the ORV branch relies on.
  if (r.asset != "ORV" && r.asset != "VUK") return Error("asset must be ORV or VUK");
  if (r.asset == "ORV") {
    std::vector<std::pair<chain::Address, uint64_t>> pays;
    for (size_t i = 0; i < lines.size(); ++i) {
      ORV_ASSIGN_OR_RETURN(const uint64_t amount, chain::parse_amount(lines[i].amount));
      pays.emplace_back(recipients[i], amount);
    }
    ORV_ASSIGN_OR_RETURN(const uint64_t fee, chain::parse_amount(r.fee));
    return wallet::build_multi_send_transaction(wallet, chain, config, pays, fee);
  }
  std::vector<std::pair<chain::Address, u128>> pays;
  for (size_t i = 0; i < lines.size(); ++i) {
    ORV_ASSIGN_OR_RETURN(const u128 amount, protocols::parse_vuk_amount(lines[i].amount));
    pays.emplace_back(recipients[i], amount);
  }
  ORV_ASSIGN_OR_RETURN(const builders::FeeInAsset fee, builders::parse_fee_in_asset(r.fee_asset, r.fee));
  return builders::build_vuk_multi_send_transaction(wallet, chain, config, pays, fee.orv, fee.vuk, r.fee_asset);
}

// The private code goes to the builder exactly as it stands in the request, the same string the
// hook in run_gui_send writes into the saved claim code. Changing it in one place only would save
// a code that does not belong to the vault.
Result<chain::Transaction> build_vault(const config::Config& config, const chain::ChainState& chain,
                                       const wallet::WalletFile& wallet, const BlastCreateRequest& r) {
  ORV_ASSIGN_OR_RETURN(const uint64_t total, chain::parse_amount(r.total));
  ORV_ASSIGN_OR_RETURN(const uint64_t per_claim, chain::parse_amount(r.per_claim));
  ORV_ASSIGN_OR_RETURN(const uint64_t fee, chain::parse_amount(r.fee));
  ORV_ASSIGN_OR_RETURN(const uint32_t claims, parse_u32(r.claim_count));
  return builders::build_blast_vault_transaction(wallet, chain, config, total, per_claim, claims, r.private_code,
                                                 fee);
}

// An empty claim_to leaves the claimant unset, and the builder is given no address. A name goes
// through the resolver; any other text must parse as an address with this network's prefix. The
// text is used as given, without the cleaning that recipient_of does.
Result<chain::Transaction> build_claim(const config::Config& config, const chain::ChainState& chain,
                                       const wallet::WalletFile& wallet, const BlastClaimRequest& r) {
  std::optional<chain::Address> claimant;
  if (!r.claim_to.empty()) {
    if (is_recipient_name(r.claim_to)) {
      ORV_ASSIGN_OR_RETURN(claimant, builders::resolve_recipient_address(config, chain, r.claim_to));
    } else {
      ORV_ASSIGN_OR_RETURN(claimant, chain::parse_address_with_prefix(r.claim_to, config.network.address_prefix));
    }
  }
  return builders::build_blast_claim_transaction(wallet, chain, config, r.claim_code, claimant);
}

// A clock set before 1970 gives 0. A plain cast would wrap: -1 would become 18446744073709551615.
uint64_t unix_now() {
  const int64_t secs = wall_clock()->now_unix_secs();
  return secs < 0 ? 0 : uint64_t(secs);
}

}  // namespace

std::string blast_codes_file_of(const config::Config& config) {
  return (std::filesystem::path(config.node.data_dir) / kBlastCodesFileName).string();
}

// Loads config and chain from storage on every call, so it belongs on a worker thread. Only those
// two loading errors get a prefix; a resolver error passes through unchanged. The send does not
// reuse this answer but resolves its recipient again.
Result<std::string> resolve_gui_recipient(const NodeConfigSource& source, std::string_view text) {
  Result<config::Config> config = load_config(source);
  if (!config.ok()) return Error(fmt::format("could not load config: {}", config.error().full_text()));
  Result<chain::ChainState> chain = storage::load_chain(*config);
  if (!chain.ok()) return Error(fmt::format("could not load chain: {}", chain.error().full_text()));
  ORV_ASSIGN_OR_RETURN(const chain::Address address, recipient_of(*config, *chain, text));
  return chain::address_to_string(address);
}

Result<GuiTxSubmitted> run_gui_send(const GuiSendRequest& request, const NodeConfigSource& source) {
  ORV_ASSIGN_OR_RETURN(const config::Config config, load_config(source));
  ORV_TRY(sync::guard_before_transaction(config));
  // Transactions of earlier sends that fell out of the mempool go back in before coins are
  // chosen, so that this send never spends what they spend. Nothing of it stops the send.
  (void)sync::reconcile_outbox_into_saved_chain(config);

  sync::TransactionFrameHooks hooks;
  // Null for every kind but a vault, which leaves the hook unset. The pointer and the hook's
  // captures refer to request and config, so the hook must not outlive this call.
  const auto* vault = std::get_if<BlastCreateRequest>(&request.kind);
  if (vault) {
    // The claim code contains the txid, which exists only once the transaction is built, so the
    // record cannot be written any earlier than this hook.
    hooks.built = [&](const chain::Transaction&, const chain::Hash32& txid) -> Status {
      const std::string txid_hex = chain::hash32_to_hex(txid);
      ORV_ASSIGN_OR_RETURN(const std::string payload,
                           protocols::format_blast_claim_code(txid, vault->private_code));
      // The record is marked pending because the transaction has not been admitted yet. If a later
      // step fails, this function does not take the record back.
      Result<std::optional<std::string>> saved = save_blast_code_record(
          blast_codes_file_of(config),
          {txid_hex, vault->private_code, payload, unix_now(), std::string(kBlastCodePending)});
      if (!saved.ok())
        return std::move(saved).error().context("Zoviz code could not be saved, so the vault was not created");
      return {};
    };
  }
  return run_gui_transaction_road(
      config,
      [&](const chain::ChainState& chain, const wallet::WalletFile& wallet) -> Result<chain::Transaction> {
        return std::visit(
            [&](const auto& r) -> Result<chain::Transaction> {
              using T = std::decay_t<decltype(r)>;
              // Each request type needs its own branch: a type added to GuiSendKind without one
              // would reach the end of the lambda with no value to return.
              if constexpr (std::is_same_v<T, SingleSendRequest>) return build_single(config, chain, wallet, r);
              if constexpr (std::is_same_v<T, MultiSendRequest>) return build_multi(config, chain, wallet, r);
              if constexpr (std::is_same_v<T, BlastCreateRequest>) return build_vault(config, chain, wallet, r);
              if constexpr (std::is_same_v<T, BlastClaimRequest>) return build_claim(config, chain, wallet, r);
            },
            request.kind);
      },
      hooks, true);
}

// The key check sits inside the callback because the wallet is first available there, when the
// frame passes it in. It runs before the caller's build, so a wallet without keys gets this plain
// message and not some error of a builder.
Result<GuiTxSubmitted> run_gui_transaction_road(const config::Config& config, const sync::TransactionBuild& build,
                                                const sync::TransactionFrameHooks& hooks, bool require_key) {
  ORV_ASSIGN_OR_RETURN(
      const sync::SentTransaction sent,
      sync::run_transaction_frame(
          config, kGuiTransactionOrigin,
          [&](const chain::ChainState& chain, const wallet::WalletFile& wallet) -> Result<chain::Transaction> {
            if (require_key && wallet.keys.empty()) return Error("wallet has no local private key");
            return build(chain, wallet);
          },
          hooks));
  return gui_tx_submitted(sent);
}

// An empty delivery_warning means the outbox reported no failure. The mempool size is taken from
// the chain the frame returned, not from a fresh load.
GuiTxSubmitted gui_tx_submitted(const sync::SentTransaction& sent) {
  GuiTxSubmitted done;
  done.txid = chain::hash32_to_hex(sent.txid);
  done.relayed_to_peers = sent.acknowledged;
  done.local_mempool = sent.chain.mempool->size();
  if (sent.outbox_failure) done.delivery_warning = sent.outbox_failure->full_text();
  return done;
}

// The arguments are taken by value so that the thread owns them, whatever the window does with its
// own copies meanwhile.
void run_gui_transaction_worker(Sender<WorkerOutcome<GuiTxSubmitted>> out, GuiSendRequest request,
                                NodeConfigSource source) {
  Result<GuiTxSubmitted> sent = run_gui_send(request, source);
  if (sent.ok()) {
    out.send(std::move(sent).value());
  } else {
    out.send(WorkerFailure{sent.error().full_text()});
  }
}

// The lookup only borrows the name, so it is moved into the answer after the lookup has returned.
void run_single_resolve_worker(Sender<WorkerOutcome<OnsResolved>> out, NodeConfigSource source,
                               std::string name) {
  Result<std::string> address = resolve_gui_recipient(source, name);
  if (address.ok()) {
    out.send(OnsResolved{std::move(name), std::move(address).value()});
  } else {
    out.send(WorkerFailure{address.error().full_text()});
  }
}

// The row number travels with success and failure alike, so the receiver can tell which row an
// answer is for. The name looked up goes back with a success only.
void run_row_resolve_worker(Sender<RowResolveMsg> out, NodeConfigSource source, std::string name, uint64_t row) {
  Result<std::string> address = resolve_gui_recipient(source, name);
  if (address.ok()) {
    out.send(RowResolved{row, std::move(name), std::move(address).value()});
  } else {
    out.send(RowResolveFailed{row, address.error().full_text()});
  }
}

}  // namespace orv::desktop
