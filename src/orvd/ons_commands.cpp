/*
 * Answers the name commands from the stored chain or, for a price quote, from the configuration
 * alone. Every command prints its JSON document only after its fallible steps, so an error returns
 * without a partial document. Registration hands two callbacks to the transaction frame: the first
 * checks the input and builds the transaction, the second names it. The first also fills local
 * variables by reference, and the final report reads them once the frame has succeeded.
 */
#include "orvd/ons_commands.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

#include "builders/ons_builders.h"
#include "chain/chain_state.h"
#include "config/config.h"
#include "orvd/json_output.h"
#include "orvd/tx_commands.h"
#include "protocols/ons/ons.h"
#include "records/address.h"
#include "records/amount.h"
#include "records/hashing.h"
#include "records/ons_name.h"
#include "storage/load_chain.h"
#include "wallet/wallet_file.h"

namespace orv::orvd {
namespace {

using nlohmann::json;

// The caller supplies the price text because the two users format it differently: the list takes
// listed_orv_text as it comes, while a lookup uses report_orv_text and can fail on it.
json record_members(const protocols::OnsRecord& record, std::string price_orv) {
  return {{"address", record.owner},
          {"height", record.height},
          {"name", record.name},
          {"price_orv", std::move(price_orv)},
          {"txid", chain::hash32_to_hex(record.txid)}};
}

// Owners are kept as the marker wrote them; two spellings of one address are one owner.
bool owned_by(const protocols::OnsRecord& record, const chain::Address& owner) {
  // An owner text that does not parse matches nobody. Its record is left out of a filtered list
  // instead of failing the command, and still appears in the unfiltered one.
  const Result<chain::Address> parsed = chain::parse_address(record.owner);
  return parsed.ok() && *parsed == owner;
}

// The register target: the given address, or the wallet's default key.
Result<chain::Address> register_target(const config::Config& config,
                                       const wallet::WalletFile& wallet,
                                       const std::optional<std::string>& target) {
  const std::string& prefix = config.network.address_prefix;
  // A given target is settled before the wallet is looked at, so a wallet without keys does not
  // matter here.
  if (target) return chain::parse_address_with_prefix(*target, prefix);
  // The index may be absent or point past the keys. With two keys, index 1 passes and index 2 is
  // refused; with no keys, even index 0 is refused, so the access below stays in range.
  if (!wallet.default_index || *wallet.default_index >= wallet.keys.size()) {
    return Error("wallet empty; pass target-address or create a wallet key");
  }
  // The wallet's own address must carry the network's prefix too, so a key from another network is
  // refused.
  return chain::parse_address_with_prefix(wallet.keys[*wallet.default_index].address, prefix);
}

}  // namespace

Status run_ons_list(const config::Config& config, const std::optional<std::string>& owner) {
  ORV_ASSIGN_OR_RETURN(const chain::ChainState chain, storage::load_chain(config));
  ORV_ASSIGN_OR_RETURN(const protocols::OnsIndex index, builders::tip_ons_index(config, chain));
  std::optional<chain::Address> wanted;
  if (owner) {
    ORV_ASSIGN_OR_RETURN(wanted,
                         chain::parse_address_with_prefix(*owner, config.network.address_prefix));
  }
  // These pointers refer into `index`, which must stay alive and unchanged until the last record
  // is printed.
  std::vector<const protocols::OnsRecord*> records;
  for (const auto& [name, record] : index) {
    if (!wanted || owned_by(record, *wanted)) records.push_back(&record);
  }
  // The output order comes from this sort, not from the order in which the index is walked.
  std::sort(records.begin(), records.end(),
            [](const auto* a, const auto* b) { return a->name < b->name; });
  json names = json::array();
  for (const protocols::OnsRecord* record : records) {
    names.push_back(record_members(*record, listed_orv_text(record->price_atoms)));
  }
  // The count covers the listed records only: with five names registered and two of them owned by
  // the wanted address, it is 2.
  print_json_document({{"count", records.size()},
                  {"height", chain::chain_tip_height(chain)},
                  {"names", std::move(names)},
                  {"network", config.network.name}});
  return {};
}

// No chain is loaded, so the quote says nothing about whether the name is already taken.
Status run_ons_price(const config::Config& config, std::string_view name) {
  ORV_ASSIGN_OR_RETURN(const std::string normalized,
                       protocols::normalize_ons_name(name, config.ons.max_label_chars));
  // Registration normalises and prices in the same way, so both give one price for the same name
  // and configuration.
  ORV_ASSIGN_OR_RETURN(const uint64_t price, protocols::ons_registration_price(config, normalized));
  ORV_ASSIGN_OR_RETURN(std::string price_orv, report_orv_text(price));
  print_json_document({{"activation_height", config.ons.activation_height},
                  {"marker_atoms", config.ons.marker_output_atoms},
                  {"name", normalized},
                  {"price_atoms", price},
                  {"price_orv", std::move(price_orv)},
                  {"protocol_address", config.ons.protocol_address},
                  {"protocol_name", config.ons.protocol_name}});
  return {};
}

Status run_ons_resolve(const config::Config& config, std::string_view name) {
  ORV_ASSIGN_OR_RETURN(const chain::ChainState chain, storage::load_chain(config));
  ORV_ASSIGN_OR_RETURN(const std::optional<protocols::OnsRecord> record,
                       builders::resolve_ons_name(config, chain, name));
  // An unregistered name is an answer, not an error. The lookup took the name as typed, so it is
  // normalised here for the report.
  if (!record) {
    ORV_ASSIGN_OR_RETURN(const std::string normalized,
                         protocols::normalize_ons_name(name, config.ons.max_label_chars));
    print_json_document({{"found", false}, {"name", normalized}});
    return {};
  }
  ORV_ASSIGN_OR_RETURN(std::string price_orv, report_orv_text(record->price_atoms));
  json doc = record_members(*record, std::move(price_orv));
  // The library keeps object keys sorted, so this member lands between "address" and "height"
  // although it is added last.
  doc["found"] = true;
  print_json_document(doc);
  return {};
}

Status run_ons_register(const config::Config& config, std::string_view name,
                        const std::optional<std::string>& target, std::string_view fee_text) {
  // Declared outside the frame because the builder callback assigns them and the report needs them
  // later.
  std::string normalized;
  std::string price_orv;
  chain::Address owner;
  ORV_ASSIGN_OR_RETURN(
      const SentTransaction sent,
      run_transaction_frame(
          config, kOnsRegisterOriginTag,
          [&](const chain::ChainState& chain,
              const wallet::WalletFile& wallet) -> Result<chain::Transaction> {
            // The order of these steps decides which error the user sees first: target, name,
            // price, then fee.
            ORV_ASSIGN_OR_RETURN(owner, register_target(config, wallet, target));
            ORV_ASSIGN_OR_RETURN(normalized,
                                 protocols::normalize_ons_name(name, config.ons.max_label_chars));
            ORV_ASSIGN_OR_RETURN(const uint64_t price,
                                 protocols::ons_registration_price(config, normalized));
            // Refused before anything is built: once the transaction has left, the report
            // must not fail.
            ORV_ASSIGN_OR_RETURN(price_orv, report_orv_text(price));
            ORV_ASSIGN_OR_RETURN(const uint64_t fee, chain::parse_amount(fee_text));
            return builders::build_ons_registration_transaction(wallet, chain, config,
                                                                normalized, owner, fee);
          },
          [&](const chain::Hash32&) {
            // The txid is not needed, but this line relies on the builder having already set the
            // normalised name.
            return std::vector<std::string>{"name: " + normalized};
          }));
  print_json_document({{"acknowledged_by_peers", sent.acknowledged},
                  {"local_mempooltx", sent.chain.mempool->size()},
                  {"name", normalized},
                  {"price_orv", price_orv},
                  {"relayed_to_peers", sent.acknowledged},
                  {"target_address", chain::address_to_string(owner)},
                  {"txid", chain::hash32_to_hex(sent.txid)}});
  // The warning comes after the report and does not change the result: the command still succeeds.
  warn_about_delivery(sent, false);
  return {};
}

}  // namespace orv::orvd
