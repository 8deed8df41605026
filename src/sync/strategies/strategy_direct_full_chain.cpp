#include "sync/strategies/strategy_direct_full_chain.h"

#include <algorithm>
#include <optional>

#include "p2p/session/intake.h"
#include "p2p/session/local_version.h"
#include "p2p/peers/peer_targets.h"
#include "records/hashing.h"
#include "storage/commit.h"
#include "sync/adoption/adoption.h"
#include "sync/strategies/strategy_suffix.h"
#include "sync/strategies/strategy_support.h"
#include "mining/mining_guards.h"

namespace orv::sync {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr uint64_t kProbeBudgetMs = 1500;
constexpr milliseconds kFloor{2000};
constexpr LinkCaps kCaps{milliseconds(7500), milliseconds(18000), milliseconds(5000)};
constexpr seconds kRepeatRequest{5};
constexpr seconds kSilenceLimit{24};
constexpr uint32_t kHeadersBack = 256;

// kEnd: the next peer is asked; kDone: a chain was adopted.
using Step = ReadStep;

struct FullChainSession {
  const config::Config& config;
  SyncReport& report;
  PeerLink& link;
  const p2p::PeerTipProbe& record;
  LocalTip start;  // S0, T0 of the run
  std::vector<chain::Block> blocks;
  uint32_t expected = 0;  // E
  uint32_t announced = 0;  // BA
  std::string announced_hash;  // B
  steady_clock::time_point last_request = steady_clock::now();
  steady_clock::time_point last_useful = steady_clock::now();
  // The local chain as this session has extended it, once it was needed.
  std::optional<chain::ChainState> local;
  bool extended = false;
  uint64_t stripped_to = 0;  // blocks below hold their headers alone

  void ask_from(uint32_t from) {
    (void)p2p::serialize_wire_message(link.writer, p2p::msg::GetChain{from});
    last_request = steady_clock::now();
  }

  // While the accumulation runs through the local tip, the blocks above it are connected to
  // the local chain and saved as each run arrives: a long chain is not held back until its
  // last run (nor lost with the budget or a stopped process), and the run is validated once,
  // on the chain it extends. False when the accumulation does not continue the local tip.
  Result<bool> extend_local_chain() {
    if (!local) {
      ORV_ASSIGN_OR_RETURN(chain::ChainState loaded, load_local_chain(config));
      local = std::move(loaded);
    }
    const uint32_t tip = chain::chain_tip_height(*local);
    if (blocks.size() <= tip || chain::block_header_hash(blocks[tip].header) != chain::chain_tip_hash(*local)) {
      return false;
    }
    if (blocks.size() == uint64_t{tip} + 1) return true;
    std::vector<chain::Block> run(blocks.begin() + tip + 1, blocks.end());
    chain::ChainState grown = *local;
    Result<bool> connected = adopt_chain_segment(grown, tip + 1, std::move(run), config, false);
    if (!connected.ok()) return with_full_chain_context(std::move(connected).error(), record.address);
    if (!*connected) return false;
    ORV_TRY(mining::check_checkpoints_over_blocks(config.network.name, grown));
    if (Status saved = storage::save_chain(config, grown); !saved.ok()) {
      if (is_storage_refusal(saved.error())) return false;
      return saved.error();
    }
    p2p::publish_network_tip(config.network.name, grown);
    const LocalTip now = local_tip_of(grown);
    if (!extended) add_saturating(report.chains_adopted, 1);
    extended = true;
    add_saturating(report.blocks_connected, now.height - tip);
    report.height = now.height;
    report.tip_hash = now.hash;
    local = std::move(grown);
    // The local chain holds these blocks now: the accumulation keeps their headers alone, so
    // that the chain is not held twice, and takes them back should it have to be replayed.
    for (size_t i = tip + 1; i < blocks.size(); ++i) {
      blocks[i].transactions.clear();
    }
    stripped_to = std::max<uint64_t>(stripped_to, blocks.size());
    return true;
  }

  // Gives the accumulation back the transactions of the blocks the local chain took.
  void refill_from_local() {
    if (!local) return;
    const std::vector<chain::Block>& held = *local->blocks;
    const uint64_t end = std::min<uint64_t>({stripped_to, blocks.size(), held.size()});
    for (size_t i = 0; i < end; ++i) {
      if (blocks[i].transactions.empty() && blocks[i].header == held[i].header) blocks[i] = held[i];
    }
    stripped_to = 0;
  }

  // Replays the collected chain and adopts it when it is better; kNextPeer when it is not.
  Result<Step> complete() {
    if (extended && local && blocks.size() == uint64_t{chain::chain_tip_height(*local)} + 1) {
      // Every run is saved already: the whole chain came as an extension of the local one.
      const LocalTip tip = local_tip_of(*local);
      blocks.clear();
      expected = 0;
      report_note_candidate_tip(report, tip.height, tip.hash);
      report_note_candidate_tip(report, announced, announced_hash);
      return Step::kDone;
    }
    refill_from_local();
    Result<chain::ChainState> replayed = build_candidate_chain(std::move(blocks), config);
    blocks.clear();
    expected = 0;
    if (!replayed.ok()) return with_full_chain_context(std::move(replayed).error(), record.address);
    chain::ChainState candidate = std::move(replayed).value();
    ORV_TRY(mining::check_checkpoints_over_blocks(config.network.name, candidate));
    const LocalTip tip = local_tip_of(candidate);
    report_note_candidate_tip(report, tip.height, tip.hash);
    report_note_candidate_tip(report, announced, announced_hash);
    const bool ahead = tip.height > start.height || (tip.height == start.height && tip.hash != start.hash);
    const bool agrees = announced_hash.empty() || announced <= tip.height || tip.hash == announced_hash;
    if (!ahead || !agrees) return Step::kEnd;

    ORV_ASSIGN_OR_RETURN(chain::ChainState local, load_local_chain(config));
    // The chain selection decides, as for every other fetched chain: a longer chain with less
    // work is not adopted and the next peer is asked.
    ORV_ASSIGN_OR_RETURN(bool switched, switch_to_heavier_chain(local, std::move(candidate), config, true));
    if (!switched) return Step::kEnd;
    if (Status saved = storage::save_chain(config, local); !saved.ok()) {
      if (is_storage_refusal(saved.error())) return Step::kEnd;
      return saved.error();
    }
    p2p::publish_network_tip(config.network.name, local);
    add_saturating(report.chains_adopted, 1);
    add_saturating(report.blocks_connected, tip.height > start.height ? tip.height - start.height : 0);
    report.height = tip.height;
    report.tip_hash = tip.hash;
    return Step::kDone;
  }

  // The run lies within the accumulation (which starts at genesis) and has its headers.
  bool repeats_accumulation(uint32_t from, const std::vector<chain::Block>& run) const {
    if (uint64_t{from} + run.size() > blocks.size()) return false;
    for (size_t i = 0; i < run.size(); ++i) {
      if (!(blocks[from + i].header == run[i].header)) return false;
    }
    return true;
  }

  Result<Step> on_chain(p2p::msg::Chain& m) {
    last_useful = steady_clock::now();
    const size_t n = m.blocks.size();
    if (n == 0) return Step::kRead;
    if (n > config.p2p.max_blocks_per_message) return Error("too many blocks in full official chain message");
    const uint32_t a = m.start_height;
    // A second answer to a request already served (one repeated after a quiet spell, or sent
    // again after a jump while the first was on its way) repeats what is held: taken as a jump
    // or a restart it would send yet another request, and with two answers always in flight
    // the accumulation would never complete.
    if (repeats_accumulation(a, m.blocks)) return Step::kRead;
    if (a != 0 && a != expected) {
      blocks.clear();
      expected = 0;
      ask_from(0);
      return Step::kRead;
    }
    if (a == 0) blocks.clear();
    blocks.insert(blocks.end(), std::make_move_iterator(m.blocks.begin()), std::make_move_iterator(m.blocks.end()));
    const uint64_t end = uint64_t{a} + n;
    expected = end > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(end);
    ORV_TRY(extend_local_chain());
    const uint64_t top = blocks.size() - 1;
    if (n == config.p2p.max_blocks_per_message && (record.height == 0 || top < record.height)) {
      ask_from(expected);
      return Step::kRead;
    }
    return complete();
  }

  Result<Step> on_message(p2p::WireMessage& message) {
    if (auto seen = announcement_of(message)) {
      if (seen->height >= announced && !trimmed(seen->tip_hash).empty()) announced_hash = seen->tip_hash;
      announced = std::max(announced, seen->height);
      report_note_candidate_tip(report, seen->height, "");
      last_useful = steady_clock::now();
      return Step::kRead;
    }
    if (auto* headers = std::get_if<p2p::msg::Headers>(&message)) {
      if (!headers->headers.empty()) {
        const chain::IndexedHeader& last = headers->headers.back();
        if (last.height >= announced) {
          announced_hash = last.hash;
          announced = last.height;
        }
        report_note_candidate_tip(report, last.height, last.hash);
      }
      last_useful = steady_clock::now();
      return Step::kRead;
    }
    if (auto* chain_message = std::get_if<p2p::msg::Chain>(&message)) return on_chain(*chain_message);
    return Step::kRead;
  }

  Step on_idle() {
    const auto now = steady_clock::now();
    if (now - last_request >= kRepeatRequest) ask_from(blocks.empty() ? 0 : expected);
    return now - last_useful >= kSilenceLimit ? Step::kEnd : Step::kRead;
  }
};

}  // namespace

std::vector<p2p::PeerTipProbe> blank_probe_records(const std::vector<std::string>& addresses) {
  std::vector<p2p::PeerTipProbe> records;
  records.reserve(addresses.size());
  for (const std::string& address : addresses) {
    p2p::PeerTipProbe record;
    record.address = address;
    records.push_back(std::move(record));
  }
  return records;
}

Error with_full_chain_context(Error replay_error, std::string_view address) {
  return std::move(replay_error)
      .context("official direct full chain from " + std::string(address) + " failed consensus replay");
}

Result<SyncReport> sync_official_direct_full_chain(const config::Config& config, uint64_t budget_ms) {
  StrategyRun run(config, budget_ms);
  if (!config.p2p.enabled || (config.network.name != "mainnet" && config.network.name != "testnet")) {
    return run.finish();
  }
  ORV_ASSIGN_OR_RETURN(bool opened, run.open("official-direct-full-chain"));
  if (!opened) return run.finish();
  SyncReport& report = run.report;
  ORV_ASSIGN_OR_RETURN(chain::ChainState at_start, load_local_chain(config));
  const LocalTip start = local_tip_of(at_start);
  at_start = chain::ChainState{};
  const MonotonicInstant working = run.start_working(kFloor);

  std::vector<p2p::PeerTipProbe> records = p2p::probe_peers_in_parallel(config, kProbeBudgetMs);
  if (records.empty()) records = blank_probe_records(p2p::collect_peer_targets(config));
  for (size_t i = 0; i < records.size() && i < kFullChainRecords && !has_passed(working); ++i) {
    const p2p::PeerTipProbe& record = records[i];
    ORV_ASSIGN_OR_RETURN(std::optional<PeerLink> opened, open_probe_link(config, record, working, kCaps, report));
    if (!opened) continue;
    PeerLink& link = *opened;
    {
      ORV_ASSIGN_OR_RETURN(chain::ChainState local, load_local_chain(config));
      const uint32_t h0 = chain::chain_tip_height(local);
      (void)p2p::send_local_version(link.writer, config, local);
      (void)p2p::serialize_wire_message(link.writer, p2p::msg::GetChain{0});
      (void)p2p::serialize_wire_message(link.writer, p2p::msg::GetHeaders{h0 > kHeadersBack ? h0 - kHeadersBack : 0});
    }
    FullChainSession session{config, report, link, record, start};
    session.announced = record.height;
    session.announced_hash = record.tip_hash;
    session.last_request = session.last_useful = steady_clock::now();
    ORV_ASSIGN_OR_RETURN(ReadStep ended, read_session(config, report, link, working, session));
    if (ended == Step::kDone) break;
  }
  return run.finish();
}

}  // namespace orv::sync
