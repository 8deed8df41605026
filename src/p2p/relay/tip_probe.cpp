/*
 * Asks peers for their Version in parallel and boils the answers down to what they say about the
 * tip. An address list is cut to its limit, fan_out_probes dials it under one deadline, and the
 * outcomes become either a sorted list with its summary or, one per node id, votes against a
 * reference height and hash. run_peer_tasks_scoped runs both forms and the official tip fetch at
 * once. Probe threads share the slot counter, raised before a thread starts and lowered when its
 * probe ends.
 */
#include "p2p/relay/tip_probe.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <thread>

#include "config/config.h"
#include "p2p/delivery/delivery.h"
#include "p2p/peers/peer_targets.h"
#include "p2p/session/local_version.h"
#include "p2p/transport/handshake.h"
#include "platform/thread.h"
#include "storage/readonly_load.h"
#include "util/environment.h"
#include "util/text.h"

namespace orv::p2p {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;

// One probe thread's outcome: the Version or the error, and how long it took. Nothing when
// no time was left to start it.
struct ProbeOutcome {
  std::string address;
  std::optional<Result<VersionMessage>> version;
  uint64_t elapsed_ms = 0;
};

// Starts one "orv-tip-probe" thread per address, in order, until the deadline passes or a
// token is set; an address finds no free slot or no thread and is skipped. Joins them all
// and gives the outcomes in start order.
std::vector<ProbeOutcome> fan_out_probes(const config::Config& config,
                                         const std::vector<std::string>& addresses,
                                         MonotonicInstant deadline, const VersionMessage& local) {
  const OperationContext parent = current_operation_context();
  // Each outcome has its own heap block because its thread writes through a raw pointer while this
  // vector still grows and may move its elements.
  std::vector<std::unique_ptr<ProbeOutcome>> slots;
  std::vector<std::thread> threads;
  for (const std::string& address : addresses) {
    if (!operation_time_remaining(deadline).ok()) break;
    // A full counter skips this address only; a probe that ends meanwhile may free a slot for the
    // next one.
    if (!take_probe_slot()) continue;
    auto outcome = std::make_unique<ProbeOutcome>();
    outcome->address = address;
    ProbeOutcome* out = outcome.get();
    Result<std::thread> thread = platform::spawn_named_thread(
        std::string(kTipProbeThreadName), [&config, &local, parent, deadline, out] {
          {
            OperationScope inherited(parent);
            OperationScope bounded(deadline_context(deadline));
            // The thread may start late, so the time left is read again. With none left `version`
            // stays empty, which callers drop, whereas a failed dial leaves an error in it.
            Result<nanoseconds> remaining = operation_time_remaining(deadline);
            if (remaining.ok()) {
              const auto started = steady_clock::now();
              // Listed as written, dialled in normal form.
              out->version =
                  probe_peer_version(config, strip_tcp_scheme(out->address), *remaining, local);
              out->elapsed_ms = static_cast<uint64_t>(
                  std::chrono::duration_cast<milliseconds>(steady_clock::now() - started).count());
            }
          }
          // Given back once the inner block has ended both scopes, and by the thread itself, so
          // that others can use the slot before the join below.
          give_probe_slot();
        });
    if (!thread.ok()) {
      // No thread runs to give the slot back, so it is returned here; otherwise the limit would
      // shrink by one for good.
      give_probe_slot();
      continue;
    }
    threads.push_back(std::move(thread).value());
    slots.push_back(std::move(outcome));
  }
  // The threads hold references to `config` and `local` and pointers into `slots`, so they are
  // joined before any outcome is read.
  for (std::thread& t : threads) t.join();
  std::vector<ProbeOutcome> outcomes;
  outcomes.reserve(slots.size());
  for (auto& slot : slots) outcomes.push_back(std::move(*slot));
  return outcomes;
}

// The successful answers, in order.
std::vector<PeerVersionProbe> answers_of(std::vector<ProbeOutcome> outcomes) {
  std::vector<PeerVersionProbe> answers;
  for (ProbeOutcome& o : outcomes)
    if (o.version && o.version->ok())
      answers.push_back({std::move(o.address), std::move(*o.version).value()});
  return answers;
}

// One answer per non-empty trimmed node id, the first kept.
std::vector<PeerVersionProbe> dedupe_by_node_id(std::vector<PeerVersionProbe> answers) {
  std::set<std::string, std::less<>> seen;
  std::vector<PeerVersionProbe> kept;
  for (PeerVersionProbe& a : answers) {
    // The view points into `a`; emplace copies it into the set before `a` is moved from. Ids " n1"
    // and "n1" count as one node.
    const std::string_view id = trim_white_space(a.version.node_id);
    if (id.empty() || !seen.emplace(id).second) continue;
    kept.push_back(std::move(a));
  }
  return kept;
}

}  // namespace

std::atomic<uint32_t>& peer_probe_slots() { return probe_thread_allowance(); }

bool take_probe_slot() {
  std::atomic<uint32_t>& slots = peer_probe_slots();
  uint32_t value = slots.load();
  while (value < kProbeSlotLimit) {
    // A failed exchange reloads `value`, so the limit is tested against the current count each
    // time. With 31 in use and two callers, one makes it 32 and the other then reads 32 and gets
    // false.
    if (slots.compare_exchange_weak(value, value + 1)) return true;
  }
  return false;
}

// Call once for each take_probe_slot that returned true. The counter is unsigned: lowered from 0
// it would wrap to 4294967295, and further takes would be refused.
void give_probe_slot() { peer_probe_slots().fetch_sub(1); }

TipProbeSources tip_probe_sources() {
  const std::shared_ptr<const Environment> env = environment();
  TipProbeSources sources = env->tip_probe_sources ? *env->tip_probe_sources : TipProbeSources{};
  if (!sources.peer_targets) sources.peer_targets = collect_peer_targets;
  if (!sources.dial_candidates)
    sources.dial_candidates = [](const config::Config& config) {
      return build_dial_list(config, SIZE_MAX);
    };
  if (!sources.official_tip)
    sources.official_tip = [](std::string_view, uint64_t) -> Result<std::optional<ObservedTip>> {
      return std::optional<ObservedTip>{};
    };
  return sources;
}

Result<VersionMessage> build_local_version(const config::Config& config) {
  ORV_ASSIGN_OR_RETURN(chain::ChainState chain, storage::load_chain_snapshot(config));
  return build_version_message(config, chain, config.mining.enabled ? "miner" : "node");
}

void sort_peer_tip_probes(std::vector<PeerTipProbe>& probes) {
  std::stable_sort(probes.begin(), probes.end(), [](const PeerTipProbe& a, const PeerTipProbe& b) {
    if (a.height != b.height) return a.height > b.height;
    if (a.elapsed_ms != b.elapsed_ms) return a.elapsed_ms < b.elapsed_ms;
    return a.address < b.address;
  });
}

PeerTipSummary summarize_peer_tips(const std::vector<PeerTipProbe>& probes) {
  PeerTipSummary summary;
  bool found = false;
  for (const PeerTipProbe& p : probes) {
    const bool has_id = !trim_white_space(p.node_id).empty();
    // A peer with a height and an id counts as reachable even when its tip hash is blank, though
    // it cannot set the best tip.
    if (p.height != 0 && has_id) ++summary.reachable;
    if (p.height == 0 || !has_id || trim_white_space(p.tip_hash).empty()) continue;
    // Strictly greater, so among equal heights the first entry wins, which in a sorted list is the
    // one that answered fastest.
    if (!found || p.height > summary.best_height) {
      found = true;
      summary.best_height = p.height;
      summary.best_tip_hash = p.tip_hash;
    }
  }
  return summary;
}

std::vector<PeerTipProbe> probe_peers_in_parallel(const config::Config& config, uint64_t budget_ms) {
  OperationScope scope(deadline_context(steady_clock::now() + milliseconds(budget_ms)));
  const MonotonicInstant deadline = *current_operation_context().deadline;
  const TipProbeSources sources = tip_probe_sources();
  std::vector<std::string> targets;
  for (std::string& t : sources.peer_targets(config)) {
    // Counts accepted targets, so one skipped as self or quarantined does not use up a place.
    if (targets.size() == kTipProbeTargets) break;
    if (!is_self_or_quarantined_peer(config, t)) targets.push_back(std::move(t));
  }
  if (targets.empty()) return {};
  Result<VersionMessage> local = build_local_version(config);
  if (!local.ok()) return {};

  std::vector<PeerTipProbe> probes;
  // Filled in start order, before the sort, so a node is listed under its earliest target that
  // answered, not its fastest.
  std::map<std::string, std::string, std::less<>> first_address_of_id;
  for (ProbeOutcome& o : fan_out_probes(config, targets, deadline, *local)) {
    if (!o.version) continue;
    PeerTipProbe probe;
    probe.elapsed_ms = o.elapsed_ms;
    probe.address = o.address;
    // A failed probe keeps height 0 and no id, so it is listed but summarize_peer_tips does not
    // count it.
    if (o.version->ok()) {
      const VersionMessage& v = **o.version;
      const std::string id(trim_white_space(v.node_id));
      if (!id.empty()) {
        auto [it, fresh] = first_address_of_id.emplace(id, o.address);
        if (!fresh) {
          std::fprintf(stderr,
                       "HF128 seed identity dedupe: %s and %s report the same node_id %s; "
                       "counting one independent source\n",
                       it->second.c_str(), o.address.c_str(), id.c_str());
          continue;
        }
      }
      probe.tip_hash = v.tip_hash;
      probe.height = v.height;
      probe.node_id = id;
    }
    probes.push_back(std::move(probe));
  }
  sort_peer_tip_probes(probes);
  return probes;
}

PeerTipSummary probe_peer_tips(const config::Config& config, uint64_t budget_ms) {
  OperationScope scope(deadline_context(steady_clock::now() + milliseconds(budget_ms)));
  return summarize_peer_tips(probe_peers_in_parallel(config, budget_ms));
}

std::vector<std::string> extra_dial_candidates(const config::Config& config) {
  const TipProbeSources sources = tip_probe_sources();
  std::set<std::string> targets;
  // Peer targets past the first kTipProbeTargets are excluded too. Both sides are compared after
  // strip_tcp_scheme, so a different way of writing the same address does not let a target
  // through.
  for (const std::string& t : sources.peer_targets(config)) targets.insert(strip_tcp_scheme(t));
  std::vector<std::string> extra;
  Result<std::vector<std::string>> candidates = sources.dial_candidates(config);
  if (!candidates.ok()) return extra;
  for (std::string& c : *candidates) {
    if (extra.size() == kExtraDialCandidates) break;
    if (targets.count(strip_tcp_scheme(c)) != 0 || is_self_or_quarantined_peer(config, c)) continue;
    extra.push_back(std::move(c));
  }
  return extra;
}

std::vector<PeerVersionProbe> probe_extra_peer_versions(const config::Config& config,
                                                        MonotonicInstant deadline) {
  const std::vector<std::string> candidates = extra_dial_candidates(config);
  if (candidates.empty()) return {};
  Result<VersionMessage> local = build_local_version(config);
  if (!local.ok()) return {};
  const MonotonicInstant effective = earlier_of_context(deadline);
  return dedupe_by_node_id(answers_of(fan_out_probes(config, candidates, effective, *local)));
}

PeerTipVotes tally_peer_tip_votes(uint32_t local_height, std::string_view local_tip_hash,
                                  const std::vector<PeerVersionProbe>& answers) {
  PeerTipVotes votes;
  std::map<std::string, uint64_t> same_height;
  // Keyed by height and hash together: two answers at height 101 with different hashes do not
  // confirm each other.
  std::map<std::pair<uint32_t, std::string>, uint64_t> ahead;
  // probe_peer_agreement hands in answers that may repeat a node, so it is cut to a single vote
  // here; a list already deduplicated passes unchanged.
  for (const PeerVersionProbe& a : dedupe_by_node_id(answers)) {
    const VersionMessage& v = a.version;
    if (v.height == 0 || trim_white_space(v.tip_hash).empty()) continue;
    // Peers below the local height get no further than this: they responded but neither agree nor
    // conflict.
    ++votes.responding;
    if (v.height == local_height) {
      if (v.tip_hash == local_tip_hash)
        ++votes.agreeing;
      else
        ++same_height[v.tip_hash];
    } else if (v.height > local_height) {
      votes.max_ahead_height = std::max(votes.max_ahead_height, v.height);
      ++ahead[{v.height, v.tip_hash}];
    }
  }
  // With a local height of 100 and answers 101/A, 101/A and 102/B, max_ahead_height is 102 but
  // confirmed_ahead_height is 101, since 102/B has one vote.
  for (const auto& [pair, count] : ahead)
    if (count >= 2) votes.confirmed_ahead_height = std::max(votes.confirmed_ahead_height, pair.first);
  for (const auto& [hash, count] : same_height) {
    votes.conflicting_hashes.push_back(hash);
    if (count >= 2) votes.confirmed_conflicts.push_back(hash);
  }
  return votes;
}

TipEvidence run_peer_tasks_scoped(const config::Config& config, uint32_t local_height,
                                  std::string_view local_tip_hash, uint64_t budget_ms) {
  const MonotonicInstant common = earlier_of_context(steady_clock::now() + milliseconds(budget_ms));
  const OperationContext parent = current_operation_context();
  const TipProbeSources sources = tip_probe_sources();
  TipEvidence evidence;
  std::optional<PeerTipSummary> direct;
  std::optional<ObservedTip> official;
  const auto scoped = [&](auto body) {
    // `body` is captured by value because the parameter is gone by the time the thread runs; the
    // rest refers to locals that outlive the joins.
    return [&, body] {
      OperationScope inherited(parent);
      OperationScope bounded(deadline_context(common));
      body();
    };
  };
  std::optional<std::thread> a, b;
  try {
    // When the thread cannot be started, `direct` stays empty: no value means the probe did not
    // run, while a run that reached nobody gives a summary with reachable 0.
    a.emplace(scoped([&] { direct = probe_peer_tips(config, budget_ms); }));
  } catch (const std::system_error&) {
  }
  try {
    b.emplace(scoped([&] {
      Result<std::optional<ObservedTip>> tip = sources.official_tip(config.network.name, budget_ms);
      if (tip.ok()) official = std::move(tip).value();
    }));
  } catch (const std::system_error&) {
  }
  std::vector<PeerVersionProbe> answers = probe_extra_peer_versions(config, common);
  if (a) a->join();
  if (b) b->join();
  evidence.direct_tips = std::move(direct);
  evidence.official_tip = std::move(official);
  evidence.votes = tally_peer_tip_votes(local_height, local_tip_hash, answers);
  return evidence;
}

QuorumEvidence gather_quorum_evidence(const config::Config& config, uint32_t parent_height,
                                      const std::string& parent_hex, uint64_t budget_ms) {
  TipEvidence tips = run_peer_tasks_scoped(config, parent_height, parent_hex, budget_ms);
  QuorumEvidence evidence;
  if (tips.official_tip)
    evidence.official_tip = QuorumEvidence::OfficialTip{tips.official_tip->height,
                                                        std::move(tips.official_tip->tip_hash)};
  if (tips.direct_tips)
    evidence.direct_tips = QuorumEvidence::DirectTips{
        tips.direct_tips->reachable, tips.direct_tips->best_height,
        std::move(tips.direct_tips->best_tip_hash)};
  // Conflicts and heights backed by one node stay behind in `tips`; `agreeing` goes on as a plain
  // count, even when it is 1.
  evidence.confirmed_conflicts = std::move(tips.votes.confirmed_conflicts);
  evidence.agreeing = tips.votes.agreeing;
  evidence.confirmed_ahead_height = tips.votes.confirmed_ahead_height;
  return evidence;
}

PeerAgreement agreement_from_votes(std::string_view network, const PeerTipVotes& votes) {
  // One answer at 103 against a reference of 100 gives height 0 on mainnet and 103 elsewhere; a
  // second node with the same height and hash makes it 103 on both.
  const bool mainnet = network == "mainnet";
  PeerAgreement agreement;
  agreement.responded = votes.responding;
  agreement.height = mainnet ? votes.confirmed_ahead_height : votes.max_ahead_height;
  agreement.disagreeing_hashes = mainnet ? votes.confirmed_conflicts : votes.conflicting_hashes;
  return agreement;
}

Result<PeerAgreement> probe_peer_agreement(const config::Config& config, uint32_t reference_height,
                                           std::string_view reference_hash, uint64_t peer_count,
                                           uint32_t budget_ms) {
  const MonotonicInstant deadline =
      earlier_of_context(steady_clock::now() + milliseconds(budget_ms));
  ORV_ASSIGN_OR_RETURN(std::vector<std::string> candidates,
                       tip_probe_sources().dial_candidates(config));
  // With the list size among the three, the resize below can only shorten: 50 asked for gives 16
  // out of 20 candidates and 5 out of 5.
  const size_t kept = static_cast<size_t>(
      std::min<uint64_t>({peer_count, kAgreementProbePeers, candidates.size()}));
  candidates.resize(kept);
  // Having nobody to ask is an ordinary empty agreement, not an error, and skips loading the
  // chain.
  if (candidates.empty()) return PeerAgreement{};
  ORV_ASSIGN_OR_RETURN(VersionMessage local, build_local_version(config));
  const std::vector<PeerVersionProbe> answers =
      answers_of(fan_out_probes(config, candidates, deadline, local));
  return agreement_from_votes(config.network.name,
                              tally_peer_tip_votes(reference_height, reference_hash, answers));
}

}  // namespace orv::p2p
