/*
 * Sends a block to several peers at once and decides from their answers whether it counts as
 * delivered. A relay runs under the relay mutex: it finds the block's height, records the block as
 * pending if asked to, picks targets and starts a thread for each. The threads answer through a
 * channel, and the calling thread alone tallies the answers into the report, so the report needs
 * no lock. Delivery clears the pending record; otherwise a persisted relay updates it and leaves
 * it for a retry.
 */
#include "p2p/relay/block_relay.h"

#include <algorithm>
#include <map>
#include <thread>

#include "config/config.h"
#include "p2p/peers/peer_targets.h"
#include "p2p/relay/block_submit.h"
#include "p2p/relay/pending_block_relay.h"
#include "p2p/session/local_version.h"
#include "platform/thread.h"
#include "records/hashing.h"
#include "storage/load_chain.h"
#include "storage/readonly_load.h"
#include "util/clock.h"
#include "util/text.h"

namespace orv::p2p {
namespace {

// Counters stop at the maximum instead of wrapping, as a wrapped count would read as few or none.
uint64_t add_saturating(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

void bump(uint64_t& counter) { counter = add_saturating(counter, 1); }

// A clock set before 1970 gives 0; cast directly, a negative time would become a huge stamp.
uint64_t now_unix() { return static_cast<uint64_t>(std::max<int64_t>(wall_clock()->now_unix_secs(), 0)); }

// The transports whose acknowledgements count_distinct_block_acks accepts; an answer that came
// another way adds nothing to its count.
bool is_submit_ack_transport(std::string_view t) {
  return t == "ack" || t == "ack_after_suffix" || t == "ack_after_overlap";
}

std::string hex_of(const chain::Hash32& hash) { return hex_encode(hash.data(), hash.size()); }

// The live chain of the data directory, else the loaded one, else the read-only snapshot
// (whose error is the one reported).
Result<chain::ChainState> relay_chain_view(const config::Config& config) {
  if (std::optional<chain::ChainState> live = storage::snapshot_live_chain(config.node.data_dir))
    return std::move(*live);
  if (Result<chain::ChainState> loaded = storage::load_chain(config); loaded.ok()) return loaded;
  return storage::load_chain_snapshot(config);
}

// The block's position in the view, else one above the view's tip.
uint32_t relay_height(const chain::ChainState& view, const chain::Hash32& hash) {
  const std::vector<chain::Block>& blocks = *view.blocks;
  // Hashes are unique in a chain, so the search may start where a new block is: the tip.
  for (size_t i = blocks.size(); i-- > 0;)
    if (chain::block_header_hash(blocks[i].header) == hash) return static_cast<uint32_t>(i);
  // With a tip at height 100, a block not in the view gets 101. At the maximum the height stays
  // put rather than wrapping to 0.
  const uint32_t tip = chain::chain_tip_height(view);
  return tip == UINT32_MAX ? tip : tip + 1;
}

// Takes the relay mutex, polling every 20 ms within the context's time.
Result<PoisonMutex::Guard> take_relay_mutex(MonotonicInstant deadline) {
  for (;;) {
    // Checked before each try, so the wait ends with this error once the time is used up, even if
    // the mutex has just become free.
    ORV_ASSIGN_OR_RETURN(std::chrono::nanoseconds remaining, operation_time_remaining(deadline));
    PoisonMutex::TryState state = PoisonMutex::TryState::kBusy;
    std::optional<PoisonMutex::Guard> guard = block_relay_mutex().try_lock(&state);
    if (guard) return std::move(*guard);
    // Polling on would not help with a poisoned mutex, so its error is returned at once.
    if (state == PoisonMutex::TryState::kPoisoned) return block_relay_mutex().poisoned_error();
    // The sleep is cut to the time left: with 5 ms remaining it lasts 5 ms, not the full poll
    // interval.
    std::this_thread::sleep_for(
        std::min<std::chrono::nanoseconds>(remaining, kBlockRelayMutexPoll));
  }
}

// Sets what identifies the block and when it was first recorded. The attempt fields keep their
// defaults until note_undelivered_attempt fills them in.
PendingBlockRelay fresh_pending_record(const config::Config& config, const chain::Block& block,
                                       const std::string& hash, uint32_t height) {
  PendingBlockRelay record;
  record.network = config.network.name;
  record.block_hash = hash;
  record.height = height;
  record.block = block;
  record.created_unix = now_unix();
  return record;
}

// Refreshes the record of an undelivered relay of the same block; anything else is left.
void note_undelivered_attempt(const config::Config& config, const BlockRelayReport& report) {
  (void)update_pending_block_relay(
      config, [&](Result<std::optional<PendingBlockRelay>> current) -> std::optional<PendingBlockRelay> {
        // An unreadable record, none at all or one for another block must not receive this
        // report's figures. The outcome of the update is ignored by the caller, so a failure here
        // does not turn the finished relay into an error.
        if (!current.ok() || !*current || (*current)->block_hash != report.block_hash)
          return std::nullopt;
        PendingBlockRelay record = std::move(**current);
        record.last_attempt_unix = now_unix();
        // Attempts add up over the relays of a block, so two relays to 8 targets each make 16,
        // while the acknowledgements and the error text describe the latest relay alone.
        record.attempts = add_saturating(record.attempts, report.attempts);
        record.last_acknowledgements = add_saturating(report.accepted, report.already_known);
        record.last_error = summarize_relay_errors(report.results);
        // Without a stale-parent answer in this relay, the values of an earlier one stay in the
        // record.
        if (std::optional<StaleParentReport> stale = pick_stale_parent_report(report.results)) {
          record.last_stale_parent_height = stale->height;
          record.last_stale_parent_tip = stale->tip_hash;
          record.last_stale_parent_reports = stale->reports;
          record.last_official_stale_parent_reports = stale->official_reports;
        }
        return record;
      });
}

// Runs the sessions and gathers their results into `report`.
void relay_to_targets(const config::Config& config, const chain::Block& block,
                      const chain::ChainState& view, const std::vector<std::string>& targets,
                      MonotonicInstant deadline, BlockRelayReport& report) {
  const OperationContext& caller = current_operation_context();
  // The stop signal is always the sessions' second token, so that a relay that is done can
  // end them at once whoever started it; the caller's second token still ends the gathering
  // below, which then sets the stop signal.
  const CancelToken stop;
  const OperationContext session_context{deadline, caller.first_cancel_token, stop};
  auto shared_config = std::make_shared<const config::Config>(config);
  // Made for one result per target. The spawn failures below are sent by this same thread before
  // it starts to receive.
  auto [sender, receiver] = PeerResultChannel::make(targets.size());
  std::vector<std::thread> threads;
  for (const std::string& target : targets) {
    BlockSubmitTask task{shared_config, target, block, view, session_context};
    PeerResultChannel::Sender thread_sender = sender;
    Result<std::thread> thread = platform::spawn_named_thread(
        "orv-block-submit",
        [task = std::move(task), thread_sender = std::move(thread_sender)]() mutable {
          submit_block_to_peer(std::move(task), std::move(thread_sender));
        });
    if (thread.ok()) {
      threads.push_back(std::move(thread).value());
      continue;
    }
    // A failed spawn is reported as that target's result, so the gathering loop still reaches its
    // count. The status "transport_error" keeps it out of the connected tally.
    sender.send(BlockRelayPeerResult{target, is_official_destination(config, target),
                                     "spawn_error", "transport_error", 0, "",
                                     "could not allocate block-submit worker: " +
                                         thread.error().message()});
  }
  // Gives up this thread's own sender. While it was held, the receiver could not see the channel
  // as disconnected after the workers had finished.
  sender.reset();

  uint64_t counted = 0;
  while (counted < targets.size()) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    Result<std::chrono::nanoseconds> remaining = operation_time_remaining(deadline);
    if (!remaining.ok()) break;
    // Waits in slices of at most 200 ms, so that the deadline and the caller's cancellation are
    // looked at again even when no peer answers.
    std::optional<BlockRelayPeerResult> result = receiver.receive_for(
        std::min<std::chrono::nanoseconds>(*remaining, std::chrono::milliseconds(200)));
    if (!result) {
      // An empty result is either a slice that ran out, which is simply repeated, or the end of
      // the senders, after which nothing more can come.
      if (receiver.disconnected()) break;
      continue;
    }
    ++counted;
    tally_block_relay_result(report, *result);
    // Enough acknowledgements end the gathering early; the sessions still running are stopped
    // below.
    if (is_block_relay_delivered(report)) break;
  }
  // Must precede the joins, which would otherwise wait for sessions that nobody has told to end.
  stop.set();
  for (std::thread& thread : threads) thread.join();
  // With the workers joined, no new result can arrive, so this takes in the rest. An
  // acknowledgement found here still counts, because run_block_submit_relay judges delivery after
  // this function returns.
  while (std::optional<BlockRelayPeerResult> late = receiver.try_receive())
    tally_block_relay_result(report, *late);
}

}  // namespace

// Adds one result to the counters and keeps it in the list. A status other than "timeout" and
// "transport_error" means the peer was reached, and an unfamiliar one raises just the connected
// count. For example, "already_known" from an official peer raises connected, acknowledgements,
// official_acknowledgements and already_known by one each.
void tally_block_relay_result(BlockRelayReport& report, const BlockRelayPeerResult& result) {
  const std::string& s = result.status;
  if (s == "timeout") {
    bump(report.timed_out);
  } else if (s != "transport_error") {
    bump(report.connected);
    if (s == "accepted" || s == "already_known") {
      bump(report.acknowledgements);
      if (result.official) bump(report.official_acknowledgements);
      bump(s == "accepted" ? report.accepted : report.already_known);
    } else if (s == "rejected") {
      bump(report.rejected);
    } else if (s == "legacy_sent") {
      bump(report.legacy_sent);
    } else if (s == "stale_parent") {
      bump(report.stale_parent);
    }
  }
  report.results.push_back(result);
}

uint64_t count_distinct_block_acks(const std::vector<BlockRelayPeerResult>& results, AckClass cls) {
  std::vector<std::string> seen;
  for (const BlockRelayPeerResult& r : results) {
    if (!is_submit_ack_transport(r.transport)) continue;
    if (r.status != "accepted" && r.status != "already_known") continue;
    if (cls == AckClass::kDirectPeers && r.official) continue;
    if (cls == AckClass::kOfficial && !r.official) continue;
    std::string peer = strip_tcp_scheme(r.peer);
    if (std::find(seen.begin(), seen.end(), peer) == seen.end()) seen.push_back(std::move(peer));
  }
  return seen.size();
}

// One official acknowledgement is enough, and so are two from distinct direct peers. A single
// direct one suffices only if no official peer was among the targets: with one official target
// silent, the first direct answer leaves the block undelivered and the second delivers it.
bool is_block_relay_delivered(const BlockRelayReport& report) {
  if (report.official_acknowledgements > 0) return true;
  if (count_distinct_block_acks(report.results, AckClass::kDirectPeers) >= 2) return true;
  return report.official_attempts == 0 &&
         count_distinct_block_acks(report.results, AckClass::kAll) >= 1;
}

// Gives text such as "a:1: refused | b:2: busy", in the order of the results; those with a blank
// reason are left out.
std::string summarize_relay_errors(const std::vector<BlockRelayPeerResult>& results) {
  std::string out;
  for (const BlockRelayPeerResult& r : results) {
    if (trim_white_space(r.reason).empty()) continue;
    if (!out.empty()) out += " | ";
    out += r.peer + ": " + r.reason;
  }
  return out;
}

// Groups the stale-parent answers by height and tip hash and returns the group with the highest
// score, or nothing if no answer was usable.
std::optional<StaleParentReport> pick_stale_parent_report(
    const std::vector<BlockRelayPeerResult>& results) {
  std::map<std::pair<uint32_t, std::string>, StaleParentReport> groups;
  for (const BlockRelayPeerResult& r : results) {
    // An answer without a height or a tip hash names no tip to group by.
    if (r.status != "stale_parent" || r.height == 0 || trim_white_space(r.tip_hash).empty())
      continue;
    StaleParentReport& group = groups[{r.height, r.tip_hash}];
    group.height = r.height;
    group.tip_hash = r.tip_hash;
    bump(group.reports);
    if (r.official) bump(group.official_reports);
  }
  // An official report weighs 100 on top of its place in the total: one official report scores 101
  // and beats 100 direct ones, which score 100. A product too large for the type counts as the
  // maximum.
  const auto score = [](const StaleParentReport& g) {
    uint64_t weighted = 0;
    if (__builtin_mul_overflow(g.official_reports, uint64_t{100}, &weighted)) return UINT64_MAX;
    return add_saturating(weighted, g.reports);
  };
  std::optional<StaleParentReport> best;
  // The strict comparison keeps the first of equal groups. The map is ordered by height and then
  // hash, so a tie goes to the lower height and the result does not depend on which peer answered
  // first.
  for (auto& [key, group] : groups)
    if (!best || score(group) > score(*best)) best = group;
  return best;
}

// A configured limit outside the two bounds is moved to the nearer one, so a setting of 0 still
// gives the minimum.
size_t block_relay_dial_limit(const config::Config& config) {
  return static_cast<size_t>(std::clamp<uint64_t>(config.p2p.max_outbound_peers,
                                                  kBlockRelayMinDialLimit, kBlockRelayMaxDialLimit));
}

Result<std::vector<std::string>> block_relay_targets(const config::Config& config,
                                                     const BlockRelayOptions& options,
                                                     const std::optional<std::string>& excluded) {
  // The conditional yields a temporary, and binding it to a const reference keeps it alive until
  // the function returns.
  const RelayDialList& dial = options.dial_list ? options.dial_list : RelayDialList(build_dial_list);
  ORV_ASSIGN_OR_RETURN(std::vector<std::string> targets, dial(config, block_relay_dial_limit(config)));
  if (excluded) {
    const std::string skip = strip_tcp_scheme(*excluded);
    // A blank exclusion removes nothing.
    if (!skip.empty())
      std::erase_if(targets, [&](const std::string& t) { return strip_tcp_scheme(t) == skip; });
  }
  // Cut after the exclusion, so that the excluded peer does not use up a place. The front of the
  // dial list is what remains.
  if (targets.size() > kBlockRelayMaxTargets) targets.resize(kBlockRelayMaxTargets);
  return targets;
}

Result<BlockRelayReport> run_block_submit_relay(const config::Config& config,
                                                const chain::Block& block,
                                                std::optional<std::string> excluded, bool persist,
                                                const BlockRelayOptions& options) {
  // The relay may run for its own budget or until the surrounding operation's deadline, whichever
  // ends first. It is fixed before the mutex is taken, so time spent waiting for another relay
  // counts against it.
  MonotonicInstant deadline = std::chrono::steady_clock::now() + kBlockRelayBudget;
  if (const auto& outer = current_operation_context().deadline; outer && *outer < deadline)
    deadline = *outer;
  OperationScope scope(OperationContext{deadline, std::nullopt, std::nullopt});

  // Held until the function returns, so relays in this process run one after another and do not
  // mix their changes to the pending record.
  ORV_ASSIGN_OR_RETURN(PoisonMutex::Guard relay_guard, take_relay_mutex(deadline));
  // A failure half-way (an exception out of the library) leaves the pending file unknown.
  struct PoisonOnUnwind {
    // Declared after the guard and so destroyed before it: the mutex is poisoned while still held.
    // Comparing with the count at the start, not with 0, keeps a relay begun during another
    // exception's unwinding from poisoning it without cause. An error returned as a Result does
    // not poison.
    PoisonMutex::Guard& guard;
    int exceptions = std::uncaught_exceptions();
    ~PoisonOnUnwind() {
      if (std::uncaught_exceptions() > exceptions) guard.poison();
    }
  } poison_on_unwind{relay_guard};

  const chain::Hash32 hash = chain::block_header_hash(block.header);
  BlockRelayReport report;
  report.block_hash = hex_of(hash);
  // A chain that cannot be read ends the relay here, before the pending record is touched.
  ORV_ASSIGN_OR_RETURN(chain::ChainState view, relay_chain_view(config));
  report.height = relay_height(view, hash);

  if (persist) {
    // Recorded before any peer hears of it: a crash from here on leaves the block to retry.
    ORV_TRY(update_pending_block_relay(
        config, [&](Result<std::optional<PendingBlockRelay>> current) -> std::optional<PendingBlockRelay> {
          // A retry of the same block keeps the record's creation time and attempt count and
          // renews the block and height. In the other cases, an unreadable record included, a
          // fresh one takes its place.
          if (current.ok() && *current && (*current)->block_hash == report.block_hash) {
            PendingBlockRelay record = std::move(**current);
            record.block = block;
            record.height = report.height;
            return record;
          }
          return fresh_pending_record(config, block, report.block_hash, report.height);
        }));
  }

  // If the dial list fails here, the error is returned but the record written above stays.
  ORV_ASSIGN_OR_RETURN(std::vector<std::string> targets, block_relay_targets(config, options, excluded));
  report.attempts = targets.size();
  // Must be set before the sessions start, because is_block_relay_delivered is asked after each
  // result. Left at 0, it would let a single direct acknowledgement end the gathering although
  // official peers were dialed.
  report.official_attempts = static_cast<uint64_t>(std::count_if(
      targets.begin(), targets.end(),
      [&](const std::string& t) { return is_official_destination(config, t); }));
  // Nobody to send to is not an error: the report shows 0 attempts, and a persisted block remains
  // to be retried.
  if (targets.empty()) {
    report.pending_retry = persist;
    return report;
  }

  relay_to_targets(config, block, view, targets, deadline, report);

  if (is_block_relay_delivered(report)) {
    clear_pending_block_relay(config.node.data_dir);
    report.pending_retry = false;
    return report;
  }
  // Targets that gave no result are counted as timed out: 8 attempts with 5 results add 3. This is
  // done before the report goes to the caller, and no entry is added to its results.
  if (report.attempts > report.results.size())
    report.timed_out = add_saturating(report.timed_out, report.attempts - report.results.size());
  report.pending_retry = persist;
  if (persist) note_undelivered_attempt(config, report);
  return report;
}

Result<BlockRelayReport> relay_mined_block(const config::Config& config, const chain::Block& block,
                                           const BlockRelayOptions& options) {
  // With peer networking off, the report carries the block's hash and default values; no mutex is
  // taken and no pending record written.
  if (!config.p2p.enabled) {
    BlockRelayReport report;
    report.block_hash = hex_of(chain::block_header_hash(block.header));
    return report;
  }
  // A mined block has no peer it came from to exclude, and it is persisted so that an undelivered
  // one can be retried.
  return run_block_submit_relay(config, block, std::nullopt, true, options);
}

std::pair<BlockRelayReport, std::optional<std::string>> relay_result_or_block_hash(
    Result<BlockRelayReport> outcome, const chain::Hash32& block_hash, uint32_t height) {
  // The second value is empty exactly when the relay returned a report. On an error the caller
  // still gets a report with the given hash and height, marked for retry, and the error text
  // beside it.
  if (outcome.ok()) return {std::move(outcome).value(), std::nullopt};
  BlockRelayReport report;
  report.block_hash = hex_of(block_hash);
  report.height = height;
  report.pending_retry = true;
  return {std::move(report), outcome.error().full_text()};
}

}  // namespace orv::p2p
