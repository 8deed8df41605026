/*
 * Adapts the catch-up writer and the chain adoption functions to the interface that peer message
 * handling calls. It keeps no state beyond a reference to the writer, and adoption results and
 * errors pass through unchanged.
 */
#include "sync/session/chain_sync_service.h"

#include "sync/adoption/adoption.h"

namespace orv::sync {
namespace {

class CatchupChainSync final : public p2p::ChainSyncService {
 public:
  explicit CatchupChainSync(CatchupWriter& writer) : writer_(writer) {}

  Result<std::shared_ptr<void>> try_catchup_writer(std::chrono::milliseconds budget) override {
    ORV_ASSIGN_OR_RETURN(CatchupWriterGuard guard,
                         writer_.acquire(false, std::chrono::steady_clock::now() + budget));
    // Busy is a successful result holding a null pointer, so callers must test the pointer as well
    // as the error.
    if (guard.outcome() == WriterOutcome::kBusy) return std::shared_ptr<void>();
    // The pointer hides the guard's type but still destroys it properly once the last copy is
    // gone.
    return std::shared_ptr<void>(std::make_shared<CatchupWriterGuard>(std::move(guard)));
  }

  bool catch_up_runs_elsewhere() override { return writer_.held_elsewhere(); }

  Result<bool> adopt_chain_segment(chain::ChainState& chain, uint32_t start,
                                   std::vector<chain::Block> blocks, const config::Config& config,
                                   bool allow_equal_work) override {
    // The sync:: qualifier is needed: the bare name would find this member and recurse.
    return sync::adopt_chain_segment(chain, start, std::move(blocks), config, allow_equal_work);
  }

  Result<bool> switch_to_heavier_chain(chain::ChainState& chain, chain::ChainState candidate,
                                       const config::Config& config,
                                       bool allow_equal_work) override {
    return sync::switch_to_heavier_chain(chain, std::move(candidate), config, allow_equal_work);
  }

  bool is_storage_refusal(const Error& error) override { return sync::is_storage_refusal(error); }

 private:
  CatchupWriter& writer_;
};

}  // namespace

std::shared_ptr<p2p::ChainSyncService> make_chain_sync_service(CatchupWriter& writer) {
  return std::make_shared<CatchupChainSync>(writer);
}

}  // namespace orv::sync
