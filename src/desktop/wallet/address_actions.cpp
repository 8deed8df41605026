/*
 * Creates or imports a wallet key for the desktop program and hands back its address. Both paths
 * load the node configuration, take the local chain's height, then add the key inside a wallet
 * file update. The worker at the end runs the create path and turns its result into a single
 * message on the channel.
 */
#include "desktop/wallet/address_actions.h"

#include "config/config.h"
#include "desktop/data/node_config.h"
#include "storage/load_chain.h"
#include "util/text.h"
#include "wallet/signing.h"
#include "wallet/wallet_file.h"

namespace orv::desktop {
namespace {

// The local chain's height: blocks minus one, 0 for an empty chain.
Result<uint32_t> local_height(const config::Config& config) {
  ORV_ASSIGN_OR_RETURN(const chain::ChainState chain, storage::load_chain(config));
  const size_t blocks = chain.blocks ? chain.blocks->size() : 0;
  // Height counts from zero: 1 block gives height 0 and 250 blocks give 249. The empty case is
  // handled apart because 0 - 1 would wrap in size_t.
  return static_cast<uint32_t>(blocks == 0 ? 0 : blocks - 1);
}

}  // namespace

Result<std::string> create_gui_address(const NodeConfigSource& source, bool confirmed) {
  ORV_ASSIGN_OR_RETURN(const config::Config config,
                       load_gui_node_config(source.config_path, source.installed_daemon_data_dir));
  // Either the user's tick or the configuration's permission is enough. The test comes before the
  // chain load and the wallet update, so a refusal leaves the wallet file untouched.
  if (!confirmed && !config.wallet.plaintext_keys_allowed)
    return Error("keeping keys in the local wallet is not confirmed; tick the confirmation under ORV Chain first");
  ORV_ASSIGN_OR_RETURN(const uint32_t height, local_height(config));
  std::string address;
  ORV_TRY(wallet::update_wallet_file(config, [&](wallet::WalletFile& w) -> Status {
    ORV_ASSIGN_OR_RETURN(const wallet::WalletKey key, wallet::create_wallet_key(w, config, kCreatedKeyLabel, height));
    // The address leaves the callback through the captured variable, but it is returned only once
    // the whole update has succeeded; a failed update gives the error instead.
    address = key.address;
    return {};
  }));
  return address;
}

Result<std::string> import_gui_key(const NodeConfigSource& source, std::string_view label,
                                   std::string_view secret_hex) {
  ORV_ASSIGN_OR_RETURN(const config::Config config,
                       load_gui_node_config(source.config_path, source.installed_daemon_data_dir));
  ORV_ASSIGN_OR_RETURN(const uint32_t height, local_height(config));
  // The secret is parsed before the wallet update begins, so a mistyped key fails without entering
  // it.
  ORV_ASSIGN_OR_RETURN(const wallet::SecretKey secret, wallet::parse_secret_key_hex(trim_white_space(secret_hex)));
  const std::string_view trimmed_label = trim_white_space(label);
  std::string address;
  ORV_TRY(wallet::update_wallet_file(config, [&](wallet::WalletFile& w) -> Status {
    ORV_ASSIGN_OR_RETURN(const wallet::WalletKey key,
                         wallet::import_wallet_key(w, config, secret.bytes(),
                                                   trimmed_label.empty() ? kImportedKeyLabel : trimmed_label, height));
    address = key.address;
    return {};
  }));
  return address;
}

void run_create_address_worker(Sender<WorkerOutcome<std::string>> out, NodeConfigSource source, bool confirmed) {
  Result<std::string> address = create_gui_address(source, confirmed);
  if (address.ok()) {
    out.send(std::move(address).value());
  } else {
    out.send(WorkerFailure{address.error().full_text()});
  }
}

}  // namespace orv::desktop
