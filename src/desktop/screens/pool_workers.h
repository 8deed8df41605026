#pragma once
// The pool windows' background work: create, rename, commission decrease, capacity top-up
// and the join share. Each builds with the same builders as the console's pool commands and
// goes the same road (guard, build, admission, outbox, save, durable delivery), then reports
// once on the pool action channel.

#include <cstdint>
#include <string>
#include <variant>

#include "desktop/base/channel.h"
#include "desktop/screens/protocol_types.h"
#include "desktop/wallet/send_worker.h"
#include "util/result.h"

namespace orv::desktop {

inline constexpr std::string_view kGuiPoolShareOrigin = "gui-pool-share";

struct PoolCreateRequest {
  std::string name;            // trimmed
  std::string commission;      // trimmed decimal basis points
  std::string manager_address; // empty: the wallet's selected key
  std::string fee;             // trimmed ORV amount
  uint32_t capacity_slots = 0;
};
struct PoolRenameRequest {
  std::string pool_id, name, fee;
};
struct PoolCommissionRequest {
  std::string pool_id, commission, fee;
};
struct PoolTopUpRequest {
  std::string pool_id;
  uint32_t slots = 0;
  std::string fee;
};
struct PoolJoinRequest {
  std::string pool_id, miner_address;
};
using PoolAction =
    std::variant<PoolCreateRequest, PoolRenameRequest, PoolCommissionRequest, PoolTopUpRequest, PoolJoinRequest>;

struct PoolActionRequest {
  NodeConfigSource source;
  PoolAction action;
};

// The action word each request reports under.
std::string_view pool_action_word(const PoolAction& action);

// The action sent; its error is the failing step's text with its causes.
Result<GuiPoolActionDone> run_pool_action(const PoolActionRequest& request);
// Thread body: sends exactly one message (a lost receiver is not an error).
void run_pool_action_worker(Sender<WorkerOutcome<GuiPoolActionDone>> out, PoolActionRequest request);

}  // namespace orv::desktop
