#include "sync/official/official_tip.h"

namespace orv::sync {

std::optional<OfficialTip> fetch_official_tip_scoped(const OperationContext& parent,
                                                     MonotonicInstant step_deadline,
                                                     std::string_view network, uint64_t budget_ms,
                                                     const OfficialTipFetcher& fetch) {
  // A new thread starts with an empty context: take the spawner's first, so that its
  // deadline and cancel tokens bound this one too.
  OperationScope inherited(parent);
  OperationContext step;
  step.deadline = step_deadline;
  OperationScope bounded(step);
  Result<std::optional<OfficialTip>> tip = fetch(network, budget_ms);
  if (!tip.ok()) return std::nullopt;
  return std::move(tip).value();
}

}  // namespace orv::sync
