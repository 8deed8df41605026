/*
 * Long poll over the tip query: it asks, compares, and sleeps until the answer differs or the time
 * is up.
 */
#include "rpc/rpc_tip_wait.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>

#include "rpc/rpc_queries.h"

namespace orv::rpc {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(250);

}  // namespace

Result<nlohmann::json> wait_for_tip_change(RpcServerState& state, std::string_view after,
                                           uint64_t wait_ms) {
  // The steady clock keeps a change of the system time from stretching or cutting the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    ORV_ASSIGN_OR_RETURN(nlohmann::json status, handle_chain_tip_request(state));
    const nlohmann::json& tip = status["tip_hash"];
    // The type test must come before get_ref, which throws on a non-string; a null tip counts as
    // changed.
    const bool changed = after.empty() || !tip.is_string() || tip.get_ref<const std::string&>() != after;
    // Checked after a poll, so wait_ms 0 still polls once, and 300 polls near 0, 250 and 500 ms.
    if (changed || std::chrono::steady_clock::now() >= deadline) {
      nlohmann::json doc = nlohmann::json::object();
      doc["changed"] = changed;
      doc["ok"] = true;
      doc["status"] = std::move(status);
      return doc;
    }
    // Nothing is held while waiting: each poll takes its own snapshot.
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace orv::rpc
