/*
 * Registers one name: the node configuration is loaded first, then the transaction road gets a
 * callback that checks the request's texts and calls the ONS builder with the chain and wallet it
 * is handed. The first step to fail ends the run, and its error goes out in the single outcome
 * message.
 */
#include "desktop/screens/ons_worker.h"

#include "builders/ons_builders.h"
#include "config/config.h"
#include "desktop/data/node_config.h"
#include "records/ons_name.h"
#include "records/address.h"
#include "records/amount.h"
#include "sync/tx/transaction_frame.h"

namespace orv::desktop {

Result<GuiTxSubmitted> run_ons_registration(const OnsRegistrationRequest& r) {
  ORV_ASSIGN_OR_RETURN(const config::Config config,
                       load_gui_node_config(r.source.config_path, r.source.installed_daemon_data_dir));
  return run_gui_transaction_road(
      config,
      [&](const chain::ChainState& chain, const wallet::WalletFile& wallet) -> Result<chain::Transaction> {
        ORV_ASSIGN_OR_RETURN(const chain::Address target, chain::parse_address(r.target_address));
        // A well-formed address may still carry another network's prefix, so it is compared before
        // the name is tied to it.
        if (target.hrp != config.network.address_prefix) return Error("address prefix mismatch");
        ORV_ASSIGN_OR_RETURN(const uint64_t fee, chain::parse_amount(r.fee));
        // The builder gets the normalized name, not the typed one.
        ORV_ASSIGN_OR_RETURN(const std::string name, protocols::normalize_ons_name(r.name, config.ons.max_label_chars));
        return builders::build_ons_registration_transaction(wallet, chain, config, name, target, fee);
      },
      {}, true);
}

void run_ons_registration_worker(Sender<WorkerOutcome<GuiTxSubmitted>> out, OnsRegistrationRequest request) {
  out.send(worker_outcome(run_ons_registration(request)));
}

}  // namespace orv::desktop
