/*
 * Each job loads the node configuration afresh, then either replays the stored chain's blocks into
 * a Library index or hands one action to the shared transaction road. An action travels as a
 * variant: the road calls back with chain and wallet, the callback parses the fee, and
 * build_action picks the builder by the variant's type. Both thread bodies send the Result as one
 * outcome message, so an error reaches the window by the same channel as a success.
 */
#include "desktop/screens/library_workers.h"

#include "builders/library_builders.h"
#include "config/config.h"
#include "desktop/data/node_config.h"
#include "records/amount.h"
#include "storage/load_chain.h"
#include "sync/tx/transaction_frame.h"
#include "util/text.h"

namespace orv::desktop {
namespace {

// Each alternative of LibraryWorkerAction needs its own branch: the if constexpr chain has no
// final else, so a new alternative without a branch would run off the end of the lambda with no
// value returned.
Result<chain::Transaction> build_action(const config::Config& config, const chain::ChainState& chain,
                                        const wallet::WalletFile& wallet, const LibraryWorkerAction& action,
                                        uint64_t fee) {
  return std::visit(
      [&](const auto& a) -> Result<chain::Transaction> {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, LibraryPostAction>)
          return builders::build_library_post_transaction(wallet, chain, config, a.title, a.category, a.body, fee);
        if constexpr (std::is_same_v<T, LibraryCommentAction>) {
          // The parent stays absent for a comment made directly on the post. Otherwise the view
          // points into the action's own string, which the request keeps alive during the build.
          std::optional<std::string_view> parent;
          if (a.parent_comment_id) parent = *a.parent_comment_id;
          return builders::build_library_comment_transaction(wallet, chain, config, a.post_id, parent, a.body, fee);
        }
        if constexpr (std::is_same_v<T, LibraryVoteAction>)
          return builders::build_library_vote_transaction(wallet, chain, config, a.target_kind, a.target_id, a.up,
                                                          fee);
        if constexpr (std::is_same_v<T, LibraryEditAction>)
          return builders::build_library_edit_transaction(wallet, chain, config, a.target_kind, a.target_id,
                                                          a.title, a.category, a.body, fee);
        if constexpr (std::is_same_v<T, LibraryDeleteAction>)
          return builders::build_library_delete_transaction(wallet, chain, config, a.target_kind, a.target_id,
                                                            fee);
      },
      action);
}

}  // namespace

Result<LibraryIndex> load_library_index(const NodeConfigSource& source) {
  ORV_ASSIGN_OR_RETURN(const config::Config config,
                       load_gui_node_config(source.config_path, source.installed_daemon_data_dir));
  ORV_ASSIGN_OR_RETURN(const chain::ChainState chain, storage::load_chain(config));
  // Only the blocks: a post still in the mempool shows once it is mined.
  return protocols::build_library_state(config, *chain.blocks);
}

void run_library_index_loader(Sender<WorkerOutcome<LibraryIndex>> out, NodeConfigSource source) {
  out.send(worker_outcome(load_library_index(source)));
}

Result<GuiTxSubmitted> run_library_action(const LibraryWorkerRequest& request) {
  ORV_ASSIGN_OR_RETURN(const config::Config config,
                       load_gui_node_config(request.config_path, request.installed_daemon_data_dir));
  return run_gui_transaction_road(
      config,
      [&](const chain::ChainState& chain, const wallet::WalletFile& wallet) -> Result<chain::Transaction> {
        // Trimmed here, so the caller need not do it, unlike the ONS request, whose texts arrive
        // trimmed. An unreadable fee ends the build with an error before any builder runs.
        ORV_ASSIGN_OR_RETURN(const uint64_t fee, chain::parse_amount(trim_white_space(request.fee_text)));
        return build_action(config, chain, wallet, request.action, fee);
      },
      {}, true);
}

void run_library_action_worker(Sender<WorkerOutcome<GuiTxSubmitted>> out, LibraryWorkerRequest request) {
  out.send(worker_outcome(run_library_action(request)));
}

}  // namespace orv::desktop
