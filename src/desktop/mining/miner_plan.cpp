/*
 * Decides whether a mining payout is usable, turns it into one address that stays fixed for the
 * plan, and marks failures that must end the plan instead of being retried. Validation checks only
 * the form of the payout, while resolution reads the chain for names and stores its result in the
 * caller's `pinned`, which later calls use in place of the payout text. Both wrap their failures
 * with a marker in the error text, which is searched for later to tell a permanent error from a
 * transient one. The remaining functions choose the events that still count during a stop and pick
 * up a solved block left over from a cycle.
 */
#include "desktop/mining/miner_plan.h"

#include <fmt/format.h>

#include <cctype>

#include "builders/ons_builders.h"
#include "records/ons_name.h"
#include "util/text.h"

namespace orv::desktop {
namespace {

// The cast to unsigned char matters: std::tolower is undefined for a negative char other than EOF,
// which a non-ASCII byte can be.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A bare ".orv" (4 characters) also counts as a name, so it is judged by the name rules and not by
// the address parser.
bool looks_like_ons_name(std::string_view trimmed) {
  return trimmed.size() > 3 && ascii_lower(trimmed).ends_with(".orv");
}

// The parsed address when it carries the network's prefix; "address prefix mismatch" or the
// parser's error otherwise.
Result<chain::Address> parse_network_address(std::string_view text, std::string_view prefix) {
  ORV_ASSIGN_OR_RETURN(chain::Address address, chain::parse_address(text));
  if (address.hrp != prefix) return Error("address prefix mismatch");
  return address;
}

}  // namespace

// Rates, statuses and start or stop notices yield false, as does an alternative added to
// MinerEvent until it is listed here.
bool miner_event_kept_while_stopping(const MinerEvent& event) {
  return std::holds_alternative<miner_event::PayoutResolved>(event) ||
         std::holds_alternative<miner_event::BlockMined>(event) ||
         std::holds_alternative<miner_event::StaleCandidate>(event) ||
         std::holds_alternative<miner_event::PlanEnded>(event) ||
         std::holds_alternative<miner_event::Finished>(event);
}

Error permanent_miner_plan_error(std::string_view message) {
  return Error(fmt::format("{}{}", kPermanentMinerPlanMarker, message));
}

std::optional<std::string> permanent_miner_plan_reason(const Error& error) {
  const std::string text = error.full_text();
  // The first marker wins and everything after it is the reason. In "cycle:
  // PERMANENT_MINER_PLAN:no GPU" it is found at 7, the marker is 21 long, and the text from 28 on,
  // "no GPU", is returned. A marker with nothing behind it gives an empty reason, not nullopt.
  const size_t at = text.find(kPermanentMinerPlanMarker);
  if (at == std::string::npos) return std::nullopt;
  return std::string(trim_white_space(std::string_view(text).substr(at + kPermanentMinerPlanMarker.size())));
}

Error no_mining_worker_error() {
  return permanent_miner_plan_error(
      "No CPU/GPU mining worker could be started. Reduce manual worker/work-item overrides or "
      "inspect system, driver, memory, and thread limits.");
}

Status validate_mining_payout(const config::Config& config, std::string_view payout) {
  const std::string_view trimmed = trim_white_space(payout);
  if (looks_like_ons_name(trimmed)) {
    if (auto name = protocols::normalize_ons_name(trimmed, config.ons.max_label_chars); !name.ok())
      return permanent_miner_plan_error(
          fmt::format("Invalid mining ONS name: {}", name.error().full_text()));
    // Only the form was checked; whether the name exists is found out in resolve_mining_payout.
    return {};
  }
  if (auto address = parse_network_address(trimmed, config.network.address_prefix); !address.ok())
    return permanent_miner_plan_error(
        fmt::format("Invalid mining payout: {}. Correct the payout and press Start again.",
                    address.error().full_text()));
  return {};
}

Result<chain::Address> resolve_mining_payout(const config::Config& config,
                                             const chain::ChainState& chain,
                                             std::string_view payout,
                                             std::optional<std::string>& pinned,
                                             Sender<MinerEvent>& events) {
  const std::string& prefix = config.network.address_prefix;
  // Once pinned, `payout` is ignored and no event is sent, so a name that changes owner mid-plan
  // does not redirect the rewards.
  if (pinned) {
    auto address = parse_network_address(*pinned, prefix);
    if (!address.ok())
      return permanent_miner_plan_error(
          fmt::format("Pinned mining payout does not match the active network: {}",
                      address.error().full_text()));
    return address;
  }
  const std::string_view trimmed = trim_white_space(payout);
  std::string address_text(trimmed);
  if (looks_like_ons_name(trimmed)) {
    auto record = builders::resolve_ons_name(config, chain, trimmed);
    if (!record.ok())
      return permanent_miner_plan_error(fmt::format("Could not resolve mining ONS name {}: {}",
                                                    trimmed, record.error().full_text()));
    // A failed lookup and a name without a record are separate outcomes, hence the two checks.
    if (!record->has_value())
      return permanent_miner_plan_error(fmt::format(
          "Mining ONS name not found in the validated chain: {}. Check the name and press Start "
          "again.",
          trimmed));
    // The owner passes through the same parser and prefix check as a typed address.
    address_text = (*record)->owner;
  }
  auto address = parse_network_address(address_text, prefix);
  if (!address.ok())
    return permanent_miner_plan_error(
        fmt::format("Invalid mining payout for {}: {}. Correct the payout and press Start again.",
                    prefix, address.error().full_text()));
  // Pinned only after every check passed, so a failed call leaves `pinned` empty and the next one
  // resolves afresh.
  pinned = chain::address_to_string(*address);
  events.send(miner_event::PayoutResolved{std::string(payout), *pinned});
  return address;
}

std::optional<chain::Block> take_pending_candidate(std::optional<chain::Block>& cache,
                                                   HitReceiver& receiver, bool drop) {
  // A drop clears the cache but does not read the channel.
  if (drop) {
    cache.reset();
    return std::nullopt;
  }
  if (cache) {
    std::optional<chain::Block> taken = std::move(cache);
    // A moved-from optional still holds a value; without the reset the next call would return an
    // emptied block.
    cache.reset();
    return taken;
  }
  std::optional<chain::Block> waiting;
  receiver.try_recv(waiting);
  return waiting;
}

}  // namespace orv::desktop
