/*
 * Looks one transaction id up in the local chain and then in the mempool, and reports the result
 * through a channel. run_confirmation_check loads the configuration, then the chain view, then
 * searches; a failure at either load ends the work with that error's text as the message.
 */
#include "desktop/data/confirmation_check.h"

#include "desktop/data/node_config.h"
#include "desktop/data/snapshot_reader.h"
#include "records/hashing.h"

namespace orv::desktop {

RefreshResult find_transaction(const chain::ChainState& chain, const std::string& txid) {
  RefreshResult out{txid, RefreshNotVisible{}};
  const std::vector<chain::Block>& blocks = *chain.blocks;
  const auto tip = static_cast<uint32_t>(blocks.empty() ? 0 : blocks.size() - 1);
  // The genesis coinbase is no spendable transaction anyone submitted.
  for (size_t h = 1; h < blocks.size(); ++h) {
    for (const chain::Transaction& tx : blocks[h].transactions) {
      if (chain::hash32_to_hex(chain::compute_txid(tx)) != txid) continue;
      const auto height = static_cast<uint32_t>(h);
      // The containing block counts as one: with the tip at 100, a find at height 98 gives 3
      // confirmations.
      out.status = RefreshConfirmed{height, std::max<uint32_t>(tip - height + 1, 1)};
      return out;
    }
  }
  // Searched after the blocks, so an id present in both is reported as confirmed.
  for (const chain::Transaction& tx : *chain.mempool) {
    if (chain::hash32_to_hex(chain::compute_txid(tx)) == txid) {
      out.status = RefreshInMempool{};
      return out;
    }
  }
  return out;
}

void run_confirmation_check(Sender<RefreshMessage> sender, std::string txid, std::string config_path,
                            std::string installed_daemon_data_dir) {
  // Starts out as a failure and is replaced on the way, so the single send at the end has an
  // answer to give.
  RefreshMessage message = WorkerFailure{"confirmation check failed"};
  try {
    auto config = load_gui_node_config(config_path, installed_daemon_data_dir);
    if (!config.ok()) {
      message = WorkerFailure{config.error().full_text()};
    } else if (auto chain = load_reader_chain(*config); !chain.ok()) {
      message = WorkerFailure{chain.error().full_text()};
    } else {
      message = find_transaction(*chain, txid);
    }
  } catch (const std::exception& e) {
    message = WorkerFailure{std::string("confirmation check failed: ") + e.what()};
  }
  (void)sender.send(std::move(message));
}

}  // namespace orv::desktop
