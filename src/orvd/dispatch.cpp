/*
 * Maps the first command-line word to a handler through one table and runs it with the loaded
 * configuration. Each row describes its arguments by their position on the command line, where 0
 * is the command word, and dispatch_command turns them into a value list before the handler runs.
 * A missing required argument ends with the row's usage text; a missing optional one takes its
 * default or stays empty. Handlers therefore index the list by row order and may dereference
 * required and defaulted entries without a check. Help is answered before the table is searched.
 */
#include "orvd/dispatch.h"

#include <fmt/format.h>

#include <cstdio>

#include "config/config.h"
#include "explorer/explorer_server.h"
#include "orvd/explorer_command.h"
#include "orvd/info_command.h"
#include "orvd/library_commands.h"
#include "orvd/local_commands.h"
#include "orvd/mine_command.h"
#include "orvd/pool_mine_commands.h"
#include "orvd/node_command.h"
#include "orvd/ons_commands.h"
#include "orvd/pool_commands.h"
#include "orvd/peers_command.h"
#include "orvd/relay_commands.h"
#include "orvd/rpc_api_command.h"
#include "orvd/preflight_command.h"
#include "orvd/status_fast_command.h"
#include "orvd/storage_commands.h"
#include "orvd/sync_command.h"
#include "orvd/tx_commands.h"
#include "orvd/vuk_commands.h"
#include "orvd/zoviz_commands.h"
#include "util/process_mode.h"
#include "util/text.h"

namespace orv::orvd {
namespace {

// This list is kept by hand, apart from command_table, and serves only the help text. Adding a row
// to the table does not show it here, and a word listed here does not run without a row.
constexpr std::string_view kHelpCommands[] = {
    "init", "info", "status-fast", "storage-stats", "export-chain-json [path]", "validate", "node",
    "sync", "peers", "peers-raw", "preflight", "wallet-new", "wallet-address", "wallet-list",
    "balance", "mempool", "relay-mempool", "block-relay-status", "relay-pending-block",
    "tx-delivery-status [txid]", "relay-pending-txs", "send <address> <amount> [fee]",
    "send-vuk <address> <amount_vuk> [fee] [VUK|ORV]",
    "send-multi <ORV|VUK> <addr:amount,...> [fee] [VUK|ORV]",
    "blast-create <total_orv> <per_claim_orv> <max_claims> [private_code] [fee]",
    "blast-claim <VOZEDAVA1|txid|vout|code> [claimant-address]",
    "convert-vuk-token <matrix-address> <amount_vuk> [fee] [VUK|ORV]", "vuk-balance [address]",
    "vuk-sale-list", "buy-vuk <listing-id> <amount_vuk> [fee]", "orv-vuk-infusion",
    "infuse-vuk-orv <amount_vuk> [fee]", "melt-orv-vuk <amount_orv> [fee] [min_vuk]",
    "mine [blocks] [address]", "pool-list", "pool-info <pool-id>",
    "pool-create <name> [commission_bps] [capacity_slots] [manager-address] [fee]",
    "pool-top-up <pool-id> <extra_capacity_slots> [fee]",
    "pool-set-commission <pool-id> <new_commission_bps> [fee]",
    "pool-rename <pool-id> <new-name> [fee]", "pool-join <pool-id> [miner-address]",
    "pool-mine <pool-id> [blocks] [miner-address]", "ons-resolve <name.orv>",
    "ons-price <name.orv>", "ons-list [address]",
    "ons-register <name.orv> [target-address] [fee]", "explorer-api [bind]", "rpc-api [bind]",
};

// A row for a command that takes no arguments.
CommandSpec plain(std::string_view word, Status (*run)(const config::Config&)) {
  // The lambda captures the function pointer by value, so the row stays valid in the static table
  // after this call returns. The usage text can be empty because it is read only for a missing
  // required argument.
  return CommandSpec{word, {}, "",
                     [run](const config::Config& config, const CommandArgs&,
                           const DispatchContext&) { return run(config); }};
}

// Words not named here run in CLI process mode, including mine, pool-mine and sync. A new command
// that serves until it is stopped has to be added here as well as to the table.
bool is_long_running(std::string_view word) {
  return word == "node" || word == "rpc-api" || word == "explorer-api";
}

}  // namespace

// The table is built on the first call and lives until the process ends, so the returned reference
// stays valid. The search takes the first row with a matching word, which means a second row with
// the same word would never run.
const std::vector<CommandSpec>& command_table() {
  // Rows are added as their handlers arrive; until then a word is unknown like any other.
  static const std::vector<CommandSpec> table = {
      plain("init", run_init),
      plain("info", run_info),
      plain("status-fast", run_status_fast),
      plain("storage-stats", run_storage_stats),
      {"export-chain-json",
       {{1, false, std::nullopt}},
       "",
       [](const config::Config& config, const CommandArgs& args, const DispatchContext&) {
         // Without a path the value stays empty and is passed on as such, so the choice for that
         // case lies with run_export_chain_json.
         return run_export_chain_json(config, args[0]);
       }},
      plain("validate", run_validate),
      plain("node", run_node_command),
      plain("sync", run_sync),
      plain("peers", run_peers),
      plain("peers-raw", run_peers_raw),
      plain("preflight", run_preflight_command),
      {"rpc-api",
       {{1, false, std::nullopt}},
       "",
       [](const config::Config& config, const CommandArgs& args, const DispatchContext&) {
         // The fallback address comes from the loaded configuration, which a static table cannot
         // hold, so the row has no default and the handler fills it in.
         return run_rpc_api(config, args[0].value_or(config.rpc.bind));
       }},
      {"explorer-api",
       {{1, false, std::string(explorer::kDefaultExplorerBind)}},
       "",
       [](const config::Config& config, const CommandArgs& args, const DispatchContext&) {
         // Here the default is a constant set in the row, so the value is present even when the
         // user gives no address.
         return run_explorer_api_command(config, *args[0]);
       }},
      plain("wallet-new", run_wallet_new),
      plain("wallet-address", run_wallet_address),
      plain("wallet-list", run_wallet_list),
      plain("balance", run_balance),
      plain("mempool", run_mempool),
      {"send",
       {{1, true, std::nullopt}, {2, true, std::nullopt}, {3, false, std::string(kDefaultSendFee)}},
       kSendUsage,
       [](const config::Config& config, const CommandArgs& args, const DispatchContext&) {
         // For "send A 5" the list is A, 5 and kDefaultSendFee. Amount and fee travel as text;
         // this layer does not check them.
         return run_send(config, *args[0], *args[1], *args[2]);
       }},
      {"blast-create",
       {{1, true, std::nullopt},
        {2, true, std::nullopt},
        {3, true, std::nullopt},
        {4, false, std::nullopt},
        {5, false, std::string(kDefaultBlastFee)}},
       kBlastCreateUsage,
       [](const config::Config& config, const CommandArgs& args, const DispatchContext&) {
         // Arguments are matched by position alone, so a fee can be given only after a private
         // code. In "blast-create 100 1 50 0.1" the 0.1 is taken as the code and the fee stays at
         // its default.
         return run_blast_create(config, *args[0], *args[1], *args[2], args[3], *args[4]);
       }},
      {"blast-claim",
       {{1, true, std::nullopt}, {2, false, std::nullopt}},
       kBlastClaimUsage,
       [](const config::Config& config, const CommandArgs& args, const DispatchContext&) {
         return run_blast_claim(config, *args[0], args[1]);
       }},
      {"send-vuk",
       {{1, true, std::nullopt},
        {2, true, std::nullopt},
        {3, false, std::string(kDefaultVukFee)},
        {4, false, std::string(kDefaultVukFeeAsset)}},
       kSendVukUsage,
       [](const config::Config& config, const CommandArgs& args, const DispatchContext&) {
         // The fee asset is the fourth argument, so choosing it means writing the fee too. With
         // two arguments given, both come from the VUK defaults.
         return run_send_vuk(config, *args[0], *args[1], *args[2], *args[3]);
       }},
      {"send-multi",
       {{1, true, std::nullopt},
        {2, true, std::nullopt},
        {3, false, std::string(kDefaultOrvFee)},
        {4, false, std::string(kDefaultMultiSendFeeAsset)}},
       kSendMultiUsage,
       [](const config::Config& config, const CommandArgs& args, const DispatchContext&) {
         // The recipient list has to arrive as a single element. A space after one of its commas
         // would put the rest of the list in the fee's place.
         return run_send_multi(config, *args[0], *args[1], *args[2], *args[3]);
       }},
      {"convert-vuk-token",
       {{1, true, std::nullopt},
        {2, true, std::nullopt},
        {3, false, std::string(kDefaultVukFee)},
        {4, false, std::string(kDefaultVukFeeAsset)}},
       kConvertVukTokenUsage,
       [](const config::Config& config, const CommandArgs& args, const DispatchContext&) {
         return run_convert_vuk_token(config, *args[0], *args[1], *args[2], *args[3]);
       }},
      {"vuk-balance",
       {{1, false, std::nullopt}},
       "",
       [](const config::Config& config, const CommandArgs& args, const DispatchContext&) {
         // An omitted address is passed on as an empty optional and not as an empty string, so the
         // handler can tell the two apart.
         return run_vuk_balance(config, args[0]);
       }},
      plain("vuk-sale-list", run_vuk_sale_list),
      {"buy-vuk",
       {{1, true, std::nullopt}, {2, true, std::nullopt}, {3, false, std::string(kDefaultOrvFee)}},
       kBuyVukUsage,
       [](const config::Config& config, const CommandArgs& args, const DispatchContext&) {
         return run_buy_vuk(config, *args[0], *args[1], *args[2]);
       }},
      plain("orv-vuk-infusion", run_orv_vuk_infusion),
      {"infuse-vuk-orv",
       {{1, true, std::nullopt}, {2, false, std::string(kDefaultOrvFee)}},
       kInfuseVukOrvUsage,
       [](const config::Config& config, const CommandArgs& args, const DispatchContext&) {
         return run_infuse_vuk_orv(config, *args[0], *args[1]);
       }},
      {"melt-orv-vuk",
       {{1, true, std::nullopt}, {2, false, std::string(kDefaultOrvFee)}, {3, false, std::nullopt}},
       kMeltOrvVukUsage,
       [](const config::Config& config, const CommandArgs& args, const DispatchContext&) {
         // The minimum has no default, so an omitted one reaches the handler as empty and differs
         // from a written 0. It comes after the fee, which must then be written as well.
         return run_melt_orv_vuk(config, *args[0], *args[1], args[2]);
       }},
      plain("relay-mempool", run_relay_mempool),
      plain("relay-pending-txs", run_relay_pending_txs),
      {"tx-delivery-status",
       {{1, false, std::nullopt}},
       "",
       [](const config::Config& config, const CommandArgs& args, const DispatchContext&) {
         return run_tx_delivery_status(config, args[0]);
       }},
      plain("block-relay-status", run_block_relay_status),
      plain("relay-pending-block", run_relay_pending_block),
      {"mine",
       {{1, false, "1"}, {2, false, std::nullopt}},
       "",
       [](const config::Config& config, const CommandArgs& args, const DispatchContext&) -> Status {
         // The count is parsed before anything is mined, so text that is not a valid 32-bit number
         // ends the command with the parse error. Left out, the count is the row's "1".
         ORV_ASSIGN_OR_RETURN(uint32_t count, parse_u32(*args[0]));
         return run_mine(config, count, args[1]);
       }},
      plain("pool-list", run_pool_list),
      {"pool-info",
       {{1, true, std::nullopt}},
       kPoolInfoUsage,
       [](const config::Config& config, const CommandArgs& args, const DispatchContext&) {
         return run_pool_info(config, *args[0]);
       }},
      {"pool-create",
       {{1, true, std::nullopt},
        {2, false, std::string(kDefaultPoolCommission)},
        {3, false, std::string(kDefaultPoolCapacity)},
        {4, false, std::nullopt},
        {5, false, std::string(kDefaultPoolFee)}},
       kPoolCreateUsage,
       [](const config::Config& config, const CommandArgs& args, const DispatchContext&) {
         // For "pool-create P 200 10" the list is P, 200, 10, an empty manager address and the
         // default fee. Giving a fee requires the address before it.
         return run_pool_create(config, *args[0], *args[1], *args[2], args[3], *args[4]);
       }},
      {"pool-rename",
       {{1, true, std::nullopt}, {2, true, std::nullopt}, {3, false, std::string(kDefaultPoolFee)}},
       kPoolRenameUsage,
       [](const config::Config& config, const CommandArgs& args, const DispatchContext&) {
         return run_pool_rename(config, *args[0], *args[1], *args[2]);
       }},
      {"pool-top-up",
       {{1, true, std::nullopt}, {2, true, std::nullopt}, {3, false, std::string(kDefaultPoolFee)}},
       kPoolTopUpUsage,
       [](const config::Config& config, const CommandArgs& args, const DispatchContext&) {
         // Renaming, topping up and setting the commission share one shape: pool id, new value,
         // then a fee that falls back to kDefaultPoolFee.
         return run_pool_top_up(config, *args[0], *args[1], *args[2]);
       }},
      {"pool-set-commission",
       {{1, true, std::nullopt}, {2, true, std::nullopt}, {3, false, std::string(kDefaultPoolFee)}},
       kPoolSetCommissionUsage,
       [](const config::Config& config, const CommandArgs& args, const DispatchContext&) {
         return run_pool_set_commission(config, *args[0], *args[1], *args[2]);
       }},
      {"pool-join",
       {{1, true, std::nullopt}, {2, false, std::nullopt}},
       kPoolJoinUsage,
       [](const config::Config& config, const CommandArgs& args, const DispatchContext&) {
         return run_pool_join(config, *args[0], args[1]);
       }},
      {"pool-mine",
       {{1, true, std::nullopt}, {2, false, "1"}, {3, false, std::nullopt}},
       kPoolMineUsage,
       [](const config::Config& config, const CommandArgs& args, const DispatchContext&) -> Status {
         // The pool id takes the first place, so the count is value 1 here, while mine reads it
         // from value 0. The written return type covers both the macro's early return and the
         // final call.
         ORV_ASSIGN_OR_RETURN(uint32_t count, parse_u32(*args[1]));
         return run_pool_mine(config, *args[0], count, args[2]);
       }},
      {"ons-list",
       {{1, false, std::nullopt}},
       "",
       [](const config::Config& config, const CommandArgs& args, const DispatchContext&) {
         return run_ons_list(config, args[0]);
       }},
      {"ons-resolve",
       {{1, true, std::nullopt}},
       kOnsResolveUsage,
       [](const config::Config& config, const CommandArgs& args, const DispatchContext&) {
         return run_ons_resolve(config, *args[0]);
       }},
      {"ons-price",
       {{1, true, std::nullopt}},
       kOnsPriceUsage,
       [](const config::Config& config, const CommandArgs& args, const DispatchContext&) {
         return run_ons_price(config, *args[0]);
       }},
      {"ons-register",
       {{1, true, std::nullopt},
        {2, false, std::nullopt},
        {3, false, std::string(kDefaultOnsRegisterFee)}},
       kOnsRegisterUsage,
       [](const config::Config& config, const CommandArgs& args, const DispatchContext&) {
         // The target address may be empty while the fee has a default, hence the plain args[1]
         // beside the dereferenced args[2].
         return run_ons_register(config, *args[0], args[1], *args[2]);
       }},
      plain("library-list", run_library_list),
      {"library-read",
       {{1, true, std::nullopt}},
       kLibraryReadUsage,
       [](const config::Config& config, const CommandArgs& args, const DispatchContext&) {
         return run_library_read(config, *args[0]);
       }},
      {"library-edit",
       {{1, true, std::nullopt},
        {2, true, std::nullopt},
        {3, true, std::nullopt},
        {4, true, std::nullopt},
        {5, true, std::nullopt},
        {6, false, std::string(kDefaultLibraryFee)}},
       kLibraryEditUsage,
       [](const config::Config& config, const CommandArgs& args, const DispatchContext&) {
         // Five arguments are required, and the first one missing returns the usage text. Text
         // with spaces must be quoted into one element, or its second word would be taken as the
         // next argument.
         return run_library_edit(config, *args[0], *args[1], *args[2], *args[3], *args[4],
                                 *args[5]);
       }},
      {"library-vote",
       {{1, true, std::nullopt},
        {2, true, std::nullopt},
        {3, true, std::nullopt},
        {4, false, std::string(kDefaultLibraryFee)}},
       kLibraryVoteUsage,
       [](const config::Config& config, const CommandArgs& args, const DispatchContext&) {
         // Vote and create have the same layout of three required values and a fee, but each has
         // its own usage text, so a change to one row does not carry over to the other.
         return run_library_vote(config, *args[0], *args[1], *args[2], *args[3]);
       }},
      {"library-create",
       {{1, true, std::nullopt},
        {2, true, std::nullopt},
        {3, true, std::nullopt},
        {4, false, std::string(kDefaultLibraryFee)}},
       kLibraryCreateUsage,
       [](const config::Config& config, const CommandArgs& args, const DispatchContext&) {
         return run_library_create(config, *args[0], *args[1], *args[2], *args[3]);
       }},
      {"library-delete",
       {{1, true, std::nullopt}, {2, true, std::nullopt}, {3, false, std::string(kDefaultLibraryFee)}},
       kLibraryDeleteUsage,
       [](const config::Config& config, const CommandArgs& args, const DispatchContext&) {
         return run_library_delete(config, *args[0], *args[1], *args[2]);
       }},
      {"library-comment",
       {{1, true, std::nullopt},
        {2, true, std::nullopt},
        {3, false, std::nullopt},
        {4, false, std::string(kDefaultLibraryFee)}},
       kLibraryCommentUsage,
       [](const config::Config& config, const CommandArgs& args, const DispatchContext&) {
         // Value 2 is optional and has no default, so it is passed on without a dereference; a fee
         // can be given only when it is written too.
         return run_library_comment(config, *args[0], *args[1], args[2], *args[3]);
       }},
  };
  return table;
}

Result<std::string> required_arg(const std::optional<std::string>& element, std::string_view usage) {
  // Only an absent element fails. An empty string given on the command line counts as present and
  // is returned, so handlers can still receive empty text.
  if (!element) return Error(std::string(usage));
  return *element;
}

std::string help_text(std::string_view config_path) {
  std::string out = "ORV Rure v1.8.6\n";
  // The path in use is printed back, so the usage line shows the configuration this run was
  // started with.
  out += fmt::format("Usage: orvd --config {} <command>\n", config_path);
  out += "Commands: ";
  for (size_t i = 0; i < std::size(kHelpCommands); ++i) {
    // The separator goes before each entry but the first, which gives "init, info, status-fast"
    // without a trailing comma.
    if (i) out += ", ";
    out += kHelpCommands[i];
  }
  out += '\n';
  return out;
}

Status dispatch_command(const std::vector<std::string>& args, const config::Config& config,
                        const std::string& config_path) {
  // Passes the built-in table to the overload below, which does the work and can also be called
  // with another table.
  return dispatch_command(args, config, config_path, command_table());
}

Status dispatch_command(const std::vector<std::string>& args, const config::Config& config,
                        const std::string& config_path, const std::vector<CommandSpec>& table) {
  // Only the first word is compared, so "send help" treats help as the address. An empty argument
  // list gives the help text and success, not an error.
  if (args.empty() || args[0] == "help" || args[0] == "--help") {
    std::string text = help_text(config_path);
    std::fwrite(text.data(), 1, text.size(), stdout);
    // The results of writing and flushing are not looked at here. run_daemon_process checks
    // standard output after the command and turns a failed write into exit code 1.
    std::fflush(stdout);
    return {};
  }
  const std::string& word = args[0];
  // The mode is set before the handler runs, so the whole command works under it. It is also set
  // for a word that turns out to be unknown.
  if (!is_long_running(word)) set_cli_process_mode();
  for (const CommandSpec& row : table) {
    if (row.word != word) continue;
    CommandArgs values;
    values.reserve(row.args.size());
    // One value is added for each described argument, present or not, which keeps the list as long
    // as the row and its indexes fixed. Elements beyond those the row describes are not read.
    for (const ArgSpec& arg : row.args) {
      std::optional<std::string> element;
      // The bound check comes before the access: for "mine 3" args has size 2, so element 1 gives
      // 3 and element 2 stays empty.
      if (arg.element < args.size()) element = args[arg.element];
      if (arg.required) {
        // The first missing required argument returns from here, so the handler never starts with
        // an incomplete list.
        ORV_ASSIGN_OR_RETURN(std::string value, required_arg(element, row.usage));
        values.emplace_back(std::move(value));
      } else {
        // A given element replaces the default even when it is an empty string. With neither
        // element nor default, an empty optional keeps the place.
        values.push_back(element ? element : arg.default_text);
      }
    }
    return row.handler(config, values, DispatchContext{config_path});
  }
  // Reached only when no row matched, since a matching row returns from inside the loop whether
  // its handler succeeds or fails.
  return Error(fmt::format("unknown command {}", word));
}

}  // namespace orv::orvd
