/*
 * Answers the transaction guard's questions about the network by calling the storage, p2p and sync
 * layers and repacking their results in the wallet's own types. For the quorum, the peer targets
 * and the peer book are merged into one list, each address is probed on its own thread, and the
 * answers are gathered once the threads have ended. The catch-up writer is the one state kept
 * between calls: begin_sync_session stores it and leave_sync_scope releases it.
 */
#include "sync/tx/tx_guard_network.h"

#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "p2p/peers/peer_book.h"
#include "p2p/peers/peer_targets.h"
#include "p2p/relay/tip_probe.h"
#include "p2p/session/intake.h"
#include "p2p/session/local_version.h"
#include "p2p/transport/handshake.h"
#include "platform/thread.h"
#include "storage/readonly_load.h"
#include "sync/coordinator/sync_coordinator.h"
#include "sync/official/official_fetch.h"
#include "sync/run/catch_up_writer.h"

namespace orv::sync {
namespace {

// The host part of "host:port" or "[v6]:port".
std::string host_of(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    // "[::1]:9000" has its bracket at 4, so three characters from 1 give "::1"; without a closing
    // bracket the host is empty.
    return std::string(address.substr(1, close == std::string_view::npos ? 0 : close - 1));
  }
  return std::string(address.substr(0, address.rfind(':')));
}

// The official seeds and bootnodes, then the peer book: each once, never this node.
std::vector<std::string> merged_peer_targets(const config::Config& config) {
  std::vector<std::string> merged;
  // The set only tells what was already taken; the vector keeps the order of offering, so
  // collected targets stay ahead of the peer book's.
  std::set<std::string> seen;
  const auto offer = [&](const std::string& address) {
    // Duplicates are compared after the scheme is stripped, so one address written with and
    // without it counts once.
    const std::string normal = p2p::strip_tcp_scheme(address);
    if (normal.empty() || seen.count(normal) != 0) return;
    if (p2p::is_self_or_quarantined_peer(config, normal)) return;
    seen.insert(normal);
    merged.push_back(normal);
  };
  for (const std::string& target : p2p::collect_peer_targets(config)) offer(target);
  // An unreadable peer book only leaves its peers out of the quorum.
  if (Result<std::set<std::string>> book = p2p::load_peer_book(config); book.ok())
    for (const std::string& address : *book) offer(address);
  return merged;
}

// Probes every address at once with the local Version; the answers that passed the
// handshake's checks, by the deadline.
std::vector<p2p::ProbeResult> probe_versions(const config::Config& config,
                                             const std::vector<std::string>& addresses,
                                             MonotonicInstant deadline) {
  std::vector<p2p::ProbeResult> answers;
  Result<p2p::VersionMessage> local = p2p::build_local_version(config);
  // Without a local Version nothing is probed, and the caller sees the same empty list as when
  // nobody answers.
  if (!local.ok()) return answers;
  auto setup = std::make_shared<const p2p::ProbeSetup>(
      p2p::ProbeSetup{std::make_shared<const config::Config>(config), *local});
  // Sized before the threads start and never resized: each thread writes only its own element, so
  // no lock is needed.
  std::vector<std::optional<p2p::ProbeResult>> slots(addresses.size());
  std::vector<std::thread> threads;
  const OperationContext parent = current_operation_context();
  for (size_t i = 0; i < addresses.size(); ++i) {
    // When the probe slots run out, the remaining addresses are not probed, so those late in the
    // list are the ones left out.
    if (!p2p::take_probe_slot()) break;
    auto thread = platform::spawn_named_thread(std::string(p2p::kTipProbeThreadName), [&, i] {
      slots[i] = p2p::peer_probe_thread(parent, setup, addresses[i], deadline);
    });
    if (!thread.ok()) {
      // No thread runs to use this slot, so it is given back here; otherwise each failed start
      // would leave one fewer for later probes.
      p2p::give_probe_slot();
      continue;
    }
    threads.push_back(std::move(thread).value());
  }
  // The threads hold references to this function's locals and arguments, so all must end before
  // the slots are read or the function returns.
  for (std::thread& t : threads) t.join();
  for (auto& slot : slots)
    if (slot) answers.push_back(std::move(*slot));
  return answers;
}

wallet::GuardSyncReport guard_report_of(const sync::SyncReport& r) {
  wallet::GuardSyncReport g;
  g.mode = r.sync_reason;
  g.peers_contacted = r.peers_contacted;
  g.best_peer_height = r.best_peer_height;
  g.best_peer_tip_hash = r.best_peer_tip_hash;
  g.height = r.height;
  g.tip_hash = r.tip_hash;
  return g;
}

class CommandTxGuardNetwork final : public wallet::TxGuardNetwork {
 public:
  // A node of this process holds its live chain for a moment while it connects or publishes
  // a block: the guard waits that out, as a catch-up's snapshot does, instead of failing the
  // user's payment for it.
  Result<chain::ChainState> read_chain(const config::Config& config) override {
    return storage::load_chain_snapshot_within(config, kBusyChainPatience);
  }
  // The peer targets, not the dial list: a peer that answers without a tip or without a node
  // id is no witness of the tip.
  Result<wallet::PeerTipSample> probe_peer_tips(const config::Config& config,
                                                std::chrono::milliseconds budget) override {
    // The budget must not be negative: the unsigned cast would turn -1 ms into 2^64 - 1.
    const p2p::PeerTipSummary s = p2p::probe_peer_tips(config, static_cast<uint64_t>(budget.count()));
    return wallet::PeerTipSample{s.reachable, s.best_height, s.best_tip_hash};
  }
  Result<std::optional<wallet::OfficialTipSample>> fetch_official_tip(
      const config::Config& config, std::chrono::milliseconds budget) override {
    ORV_ASSIGN_OR_RETURN(std::optional<sync::OfficialTip> tip,
                         sync::fetch_official_tip(config.network.name,
                                                  static_cast<uint64_t>(budget.count())));
    // No official tip is a successful, empty answer, distinct from a failed fetch, which is
    // returned as an error above.
    if (!tip) return std::optional<wallet::OfficialTipSample>{};
    return std::optional<wallet::OfficialTipSample>(
        wallet::OfficialTipSample{tip->height, std::move(tip->tip_hash)});
  }
  std::vector<wallet::QuorumAnswer> probe_peer_target_set(const config::Config& config,
                                                          MonotonicInstant deadline) override {
    std::vector<wallet::QuorumAnswer> answers;
    for (const p2p::ProbeResult& r : probe_versions(config, merged_peer_targets(config), deadline))
      answers.push_back({r.version.node_id, host_of(r.address), r.version.height, r.version.tip_hash});
    return answers;
  }
  Result<bool> begin_sync_session(const config::Config& config, std::chrono::milliseconds wait,
                                  std::string_view mode) override {
    sync::SyncReport report;
    ORV_ASSIGN_OR_RETURN(sync::CatchupWriterGuard guard,
                         sync::begin_sync_session(config, report, static_cast<uint64_t>(wait.count()),
                                                  true, mode));
    // A busy writer is reported as false, not as an error, and leaves the stored guard untouched.
    if (guard.outcome() == sync::WriterOutcome::kBusy) return false;
    // Moved into the member so that the hold outlasts this call.
    writer_ = std::move(guard);
    return true;
  }
  Result<wallet::GuardSyncReport> sync_within_budget(const config::Config& config,
                                                     std::chrono::milliseconds budget) override {
    // The sync:: qualifier is needed: the bare name would find this member function instead.
    ORV_ASSIGN_OR_RETURN(sync::SyncReport r,
                         sync::sync_within_budget(config, static_cast<uint64_t>(budget.count())));
    return guard_report_of(r);
  }
  void leave_sync_scope() override {
    if (writer_) sync::release_catchup_writer(*writer_);
    // Emptied after the release, so a second call, or one without a session, does nothing.
    writer_.reset();
  }
  void publish_network_tip(const config::Config& config, const chain::ChainState& chain) override {
    p2p::publish_network_tip(config.network.name, chain);
  }

 private:
  std::optional<sync::CatchupWriterGuard> writer_;
};

}  // namespace

std::unique_ptr<wallet::TxGuardNetwork> make_tx_guard_network() {
  return std::make_unique<CommandTxGuardNetwork>();
}

}  // namespace orv::sync
