/*
 * Prepares and checks the chain in the data directory, and shows or extends the local wallet. Each
 * command loads what it needs first and prints plain lines only after the loads succeed, so a
 * failed load leaves no partial output. An empty wallet is not an error: the address and list
 * commands print a hint and succeed. Creating a key is the one change made here directly, and it
 * goes through the wallet's update cycle.
 */
#include "orvd/local_commands.h"

#include <fmt/format.h>

#include <cstdio>

#include "chain/chain_state.h"
#include "chain/validation.h"
#include "config/config.h"
#include "records/records.h"
#include "storage/load_chain.h"
#include "storage/replayed_chains.h"
#include "util/clock.h"
#include "wallet/wallet_file.h"

namespace orv::orvd {
namespace {

void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

// Null when no default is set or the index lies past the keys, such as index 2 with two keys. The
// pointer leads into wallet.keys and is valid only while that wallet lives and its keys are not
// added to or removed.
const wallet::WalletKey* default_key(const wallet::WalletFile& wallet) {
  if (!wallet.default_index || *wallet.default_index >= wallet.keys.size()) return nullptr;
  return &wallet.keys[*wallet.default_index];
}

constexpr const char* kWalletEmpty = "wallet empty; run wallet-new";

}  // namespace

Status run_init(const config::Config& config) {
  // Both loads come before the first line, so "initialized" is printed only when chain and wallet
  // could be read.
  ORV_ASSIGN_OR_RETURN(chain::ChainState chain, storage::load_chain(config));
  ORV_ASSIGN_OR_RETURN(wallet::WalletFile wallet, wallet::load_wallet_file(config));
  print_line(fmt::format("initialized {}", config.network.name));
  print_line(fmt::format("height: {}", chain::chain_tip_height(chain)));
  print_line(fmt::format("bestblockhash: {}", chain::hash32_to_hex(chain::chain_tip_hash(chain))));
  print_line(fmt::format("wallet_keys: {}", wallet.keys.size()));
  print_line(config::format_protocol_features_line(config));
  return {};
}

Status run_validate(const config::Config& config) {
  ORV_ASSIGN_OR_RETURN(chain::ChainState chain, storage::load_chain(config));
  // A chain the load replayed from genesis already holds that replay's answer, and the same
  // blocks pass again at a later time: only any other chain (a new one, one migrated, the
  // live chain of this process, one recovered from PREVIOUS.json) is replayed here.
  if (!storage::is_replayed_chain(config, chain)) {
    ORV_TRY(
        chain::validate_chain_from_genesis(*chain.blocks, *chain.utxos, config, unix_time_now()));
  }
  // Reached when the replay passed or was not needed; a failed replay returns its error and no OK
  // line appears.
  print_line(fmt::format("OK height={} bestblockhash={}", chain::chain_tip_height(chain),
                         chain::hash32_to_hex(chain::chain_tip_hash(chain))));
  return {};
}

Status run_wallet_address(const config::Config& config) {
  ORV_ASSIGN_OR_RETURN(wallet::WalletFile wallet, wallet::load_wallet_file(config));
  const wallet::WalletKey* key = default_key(wallet);
  print_line(key ? key->address : kWalletEmpty);
  return {};
}

Status run_wallet_new(const config::Config& config) {
  ORV_ASSIGN_OR_RETURN(chain::ChainState chain, storage::load_chain(config));
  // Stored with the new key as its created height, which wallet-list shows later.
  const uint32_t height = chain::chain_tip_height(chain);
  // Filled in by the callback but printed only after the update has succeeded, so the user is not
  // given an address that was not saved.
  wallet::WalletKey created;
  // One load-change-save cycle, so that a concurrent change in this process is never lost.
  ORV_TRY(wallet::update_wallet_file(config, [&](wallet::WalletFile& wallet) -> Status {
    ORV_ASSIGN_OR_RETURN(created, wallet::create_wallet_key(wallet, config, "default", height));
    return {};
  }));
  print_line(fmt::format("address: {}", created.address));
  print_line(fmt::format("public_key: {}", created.public_key_hex));
  return {};
}

Status run_wallet_list(const config::Config& config) {
  ORV_ASSIGN_OR_RETURN(wallet::WalletFile wallet, wallet::load_wallet_file(config));
  if (wallet.keys.empty()) {
    print_line(kWalletEmpty);
    return {};
  }
  const wallet::WalletKey* marked = default_key(wallet);
  for (const wallet::WalletKey& key : wallet.keys) {
    // The star is chosen by comparing addresses in memory, which works because both pointers lead
    // into the same vector; looping over copies would mark nothing. With no default key the
    // pointer is null and no row is marked.
    print_line(fmt::format("{} {} label={} created_height={}", &key == marked ? "*" : " ",
                           key.address, key.label, key.created_height));
  }
  return {};
}

}  // namespace orv::orvd
