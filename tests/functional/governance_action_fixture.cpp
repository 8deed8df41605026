// Casts verified-governance actions for the end-to-end tests, which no orvd command does: a
// moderator application or a vote of the default key of the data directory's wallet, one
// VGOV1 marker funded from that key's own coins (the rule wants an input from the actor),
// change back to it, signed. Nothing is admitted or sent: prints one line of JSON,
// {"actor":"<address>","transaction":{...}}, for the RPC submission route.
//
// usage: orv-governance-fixture <config.toml> mod_apply <statement-hash> <bond-units> <lock-until>
//        orv-governance-fixture <config.toml> vote <candidate> <yes|no> <lock-units> <conviction>
//                                            <lock-until>

#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "chain/records_json.h"
#include "config/load_config.h"
#include "rpc/full_node.h"
#include "protocols/governance/governance_markers.h"
#include "records/address.h"
#include "records/amount.h"
#include "records/vuk_units.h"
#include "storage/load_chain.h"
#include "util/process_mode.h"
#include "util/text.h"
#include "wallet/coin_selection.h"
#include "wallet/signing.h"
#include "wallet/wallet_file.h"

namespace {

using namespace orv;

// The miner's share: above the regtest relay floor for a one-marker transaction.
constexpr uint64_t kFeeAtoms = 10'000;

int fail(const std::string& text) {
  std::fprintf(stderr, "error: %s\n", text.c_str());
  return 1;
}

Result<uint32_t> parse_u32(std::string_view text) {
  ORV_ASSIGN_OR_RETURN(const u128 value, parse_u128(text));
  if (value > 0xFFFFFFFFu) return Error(fmt::format("number out of range: {}", text));
  return static_cast<uint32_t>(value);
}

// The marker text of the action the arguments name, with `actor` as candidate or voter.
Result<std::string> marker_text(std::span<char*> words, const std::string& actor) {
  const std::string_view kind = words.empty() ? "" : words[0];
  if (kind == "mod_apply" && words.size() == 4) {
    ORV_ASSIGN_OR_RETURN(const std::string statement,
                         protocols::parse_governance_hash(words[1], "statement"));
    ORV_ASSIGN_OR_RETURN(const u128 bond, protocols::parse_vuk_units(words[2]));
    ORV_ASSIGN_OR_RETURN(const uint32_t until, parse_u32(words[3]));
    return fmt::format("VGOV1|mod_apply|{}|{}|-|{}|{}", actor, statement, u128_to_string(bond),
                       until);
  }
  if (kind == "vote" && words.size() == 6) {
    const std::string_view choice = words[2];
    if (choice != "yes" && choice != "no") return Error("vote choice must be yes or no");
    ORV_ASSIGN_OR_RETURN(const u128 lock, protocols::parse_vuk_units(words[3]));
    ORV_ASSIGN_OR_RETURN(const uint32_t conviction, parse_u32(words[4]));
    ORV_ASSIGN_OR_RETURN(const uint32_t until, parse_u32(words[5]));
    return fmt::format("VGOV1|vote|{}|moderator|{}|{}|{}|{}|{}", actor, words[1], choice,
                       u128_to_string(lock), conviction, until);
  }
  return Error("usage: orv-governance-fixture <config.toml> mod_apply <statement-hash> "
               "<bond-units> <lock-until> | vote <candidate> <yes|no> <lock-units> <conviction> "
               "<lock-until>");
}

Result<std::string> cast(const config::Config& config, std::span<char*> words) {
  ORV_ASSIGN_OR_RETURN(const wallet::WalletFile wallet, wallet::load_wallet_file(config));
  if (!wallet.default_index || *wallet.default_index >= wallet.keys.size()) {
    return Error("wallet empty");
  }
  const std::span<const wallet::WalletKey> key(&wallet.keys[*wallet.default_index], 1);
  ORV_ASSIGN_OR_RETURN(const chain::Address address, chain::parse_address(key[0].address));
  const std::string actor = chain::address_to_string(address);
  ORV_ASSIGN_OR_RETURN(const std::string text, marker_text(words, actor));
  // The builder's own check: an action the decoder does not read would be a fee for nothing.
  const chain::Bytes script(text.begin(), text.end());
  if (!protocols::decode_governance_marker(script, config)) {
    return Error(fmt::format("not a governance action: {}", text));
  }

  ORV_ASSIGN_OR_RETURN(const chain::ChainState chain, storage::load_chain(config));
  const uint64_t marker_atoms = config.verified_governance.marker_output_atoms;
  if (marker_atoms > chain::kMaxMoney) return Error("amount exceeds MAX_MONEY");
  const uint64_t target = marker_atoms + kFeeAtoms;
  ORV_ASSIGN_OR_RETURN(const wallet::CoinSelection selection,
                       wallet::select_spendable_coins(key, chain, config.consensus.coinbase_maturity,
                                                      target, std::nullopt));
  chain::Transaction tx;
  tx.version = 1;
  tx.locktime = 0;
  tx.outputs.push_back(chain::TxOut{marker_atoms, script});
  ORV_TRY(wallet::append_default_key_change_output(tx.outputs, wallet, config,
                                                   selection.total - target));
  tx.inputs = wallet::txins_from_selected_coins(selection.coins);
  ORV_ASSIGN_OR_RETURN(const chain::Transaction signed_tx,
                       wallet::sign_transaction_inputs(std::move(tx), selection.coins, key));
  std::string line = fmt::format("{{\"actor\":\"{}\",\"transaction\":", actor);
  chain::append_json(line, signed_tx);
  line += "}";
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orv;
  if (argc < 3) return fail("usage: orv-governance-fixture <config.toml> <mod_apply|vote> ...");
  set_cli_process_mode();
  install_environment(rpc::full_node_environment());
  auto config = config::load_config(argv[1]);
  if (!config.ok()) return fail(config.error().full_text());
  auto line = cast(*config, std::span<char*>(argv + 2, static_cast<size_t>(argc - 2)));
  if (!line.ok()) return fail(line.error().full_text());
  std::printf("%s\n", line->c_str());
  return 0;
}
