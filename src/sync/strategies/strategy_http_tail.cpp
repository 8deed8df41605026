/*
 * Orders the tail URLs by how far the local chain is behind, then downloads them one by one and
 * turns each into a candidate chain. A candidate either extends the local tip or replays from
 * genesis through a fork below it. The local chain is loaded once, and each tail is measured
 * against that same state. A tail that cannot be fetched, joined or adopted leads to the next URL,
 * while an error from adoption itself ends the run.
 */
#include "sync/strategies/strategy_http_tail.h"

#include <fmt/format.h>

#include <algorithm>

#include "mining/mining_guards.h"
#include "records/hashing.h"
#include "storage/block_connect.h"
#include "sync/adoption/adoption.h"
#include "sync/official/official_adoption.h"
#include "sync/official/official_fetch.h"
#include "sync/strategies/strategy_support.h"
#include "util/operation_context.h"

namespace orv::sync {
namespace {

// Kept short because the official tip only improves the order of the URLs. The run goes on without
// it.
constexpr uint64_t kOrderingTipBudgetMs = 700;
constexpr uint64_t kTailFetchCapMs = 8000;
constexpr milliseconds kWorkingFloor{1500};

// Tests before adding, since the sum itself would wrap: UINT32_MAX plus 1 stays at UINT32_MAX
// instead of becoming 0.
uint32_t saturating_add(uint32_t a, uint32_t b) {
  return a > UINT32_MAX - b ? UINT32_MAX : a + b;
}

std::string hash_hex(const chain::Block& block) {
  return chain::hash32_to_hex(chain::block_header_hash(block.header));
}

// The tail's metadata is only a claim, so it is compared with the height and hash of the chain
// built from its blocks. Checkpoints come last, over a chain already known to be the one
// announced.
Status check_candidate(const config::Config& config, const chain::ChainState& candidate,
                       const OfficialTailSnapshot& tail) {
  const uint32_t height = chain::chain_tip_height(candidate);
  if (height != tail.tip_height)
    return Error(fmt::format("tail metadata height #{} does not match repaired height #{}",
                             tail.tip_height, height));
  const std::string tip = chain_tip_hex(candidate);
  if (tip != tail.tip_hash)
    return Error(fmt::format("tail metadata hash {} does not match repaired tip {}", tail.tip_hash, tip));
  return mining::check_checkpoints_over_blocks(config.network.name, candidate);
}

Error height_gap(uint32_t got, size_t expected) {
  return Error(fmt::format("tail has a height gap: got #{}, expected #{}", got, expected));
}

}  // namespace

// With a gap of 300, sizes 128, 512 and 2048 are tried as 512, 2048, 128: the smallest download
// that can close the gap comes first. Equal sizes keep their given order because the sort is
// stable.
std::vector<std::string> order_tail_urls(std::vector<std::string> urls, uint32_t gap) {
  std::stable_sort(urls.begin(), urls.end(), [gap](const std::string& a, const std::string& b) {
    const uint32_t sa = tail_size_from_url(a);
    const uint32_t sb = tail_size_from_url(b);
    const bool a_covers = sa >= gap;
    const bool b_covers = sb >= gap;
    if (a_covers != b_covers) return a_covers;
    return sa < sb;
  });
  return urls;
}

Result<TailCandidate> candidate_from_tail(const config::Config& config,
                                          const chain::ChainState& local,
                                          OfficialTailSnapshot tail) {
  if (tail.network != config.network.name) return Error("tail network mismatch");
  if (tail.blocks.empty()) return Error("empty tail snapshot");
  const std::vector<chain::Block>& local_blocks = *local.blocks;
  const uint32_t local_height = chain::chain_tip_height(local);
  // A lower tail is dropped here even if it is on another branch. At equal height only a different
  // tip hash goes further.
  if (tail.tip_height < local_height ||
      (tail.tip_height == local_height && tail.tip_hash == chain_tip_hex(local))) {
    return TailCandidate{local, 0};
  }
  const uint32_t next = saturating_add(local_height, 1);
  // With the local tip at 100, a tail may start at 101 or below. One starting at 102 leaves block
  // 101 unknown, so nothing could be joined.
  if (tail.start_height > next)
    return Error(fmt::format("tail starts at #{} but local next height is #{}", tail.start_height, next));

  // Blocks are placed by their position in the tail. Both steps clamp, so an oversized index or
  // start height cannot wrap round to a low height.
  auto height_of = [&](size_t i) {
    return saturating_add(tail.start_height, static_cast<uint32_t>(std::min<size_t>(i, UINT32_MAX)));
  };
  // Later matches overwrite earlier ones, which leaves the highest shared block. With the local
  // tip at 100, a tail from 90 to 120 and equal headers from 90 to 97, the ancestor is 97.
  std::optional<uint32_t> ancestor;
  for (size_t i = 0; i < tail.blocks.size() && height_of(i) <= local_height; ++i) {
    const uint32_t h = height_of(i);
    if (h < local_blocks.size() &&
        chain::block_header_hash(local_blocks[h].header) == chain::block_header_hash(tail.blocks[i].header))
      ancestor = h;
  }
  // A tail starting right above the tip has no overlap to compare, so it is let through and its
  // first block has to connect to the local tip. In other cases a missing ancestor means the
  // branches split before the tail begins.
  if (!ancestor && tail.start_height != next)
    return Error("official tail has no common ancestor with local chain");
  const uint32_t fork = ancestor.value_or(local_height);

  TailCandidate out;
  if (fork == local_height) {
    // On the local tip: the new blocks are connected to a copy sharing the local lists.
    out.chain = local;
    // Replaces the shared mempool pointer, so the candidate does not work on the local chain's
    // list. The index belonged to that list and is dropped with it.
    out.chain.mempool = std::make_shared<std::vector<chain::Transaction>>();
    out.chain.mempool_index.reset();
    for (size_t i = 0; i < tail.blocks.size(); ++i) {
      const uint32_t h = height_of(i);
      // Blocks the local chain already has are skipped. Each remaining one must have a height
      // equal to the length of the list, so that index and height stay the same.
      if (h <= local_height) continue;
      if (h != out.chain.blocks->size()) return height_gap(h, out.chain.blocks->size());
      ORV_TRY(check_operation_cancelled());
      ORV_TRY(storage::connect_block_to_chain(out.chain, std::move(tail.blocks[i]), config));
      ++out.blocks_added;
    }
  } else {
    // Below the local tip: the local blocks up to the fork and the tail above it, replayed.
    std::vector<chain::Block> list(local_blocks.begin(),
                                   local_blocks.begin() + std::min<size_t>(fork + size_t{1}, local_blocks.size()));
    // The local blocks are copied up to and including the fork, as the local chain must stay
    // intact. In the example with ancestor 97, blocks 0 to 97 are local, 98 to 120 come from the
    // tail, and blocks_added is 23.
    for (size_t i = 0; i < tail.blocks.size(); ++i) {
      const uint32_t h = height_of(i);
      if (h <= fork) continue;
      if (h != list.size()) return height_gap(h, list.size());
      list.push_back(std::move(tail.blocks[i]));
      ++out.blocks_added;
    }
    ORV_ASSIGN_OR_RETURN(out.chain, build_candidate_chain(std::move(list), config));
  }
  ORV_TRY(check_candidate(config, out.chain, tail));
  return out;
}

Result<SyncReport> sync_official_http_tail(const config::Config& config, uint64_t budget_ms) {
  StrategyRun run(config, budget_ms);
  std::vector<std::string> urls = official_tail_urls(config.network.name);
  if (urls.empty()) return run.finish();
  ORV_ASSIGN_OR_RETURN(bool opened, run.open("official-http-tail"));
  if (!opened) return run.finish();
  SyncReport& report = run.report;

  ORV_ASSIGN_OR_RETURN(const chain::ChainState local, official_local_chain(config));
  const uint32_t local_height = chain::chain_tip_height(local);
  const std::string local_tip = chain_tip_hex(local);

  Result<std::optional<OfficialTip>> official = fetch_official_tip(config.network.name, kOrderingTipBudgetMs);
  if (official.ok() && official->has_value()) {
    // A local chain at or beyond the official tip gives 0, raised to 1 for the ordering. A gap of
    // 0 would make every size count as covering.
    const uint32_t ahead = (*official)->height > local_height ? (*official)->height - local_height : 0;
    urls = order_tail_urls(std::move(urls), std::max<uint32_t>(ahead, 1));
  }

  run.start_working(kWorkingFloor);
  for (const std::string& url : urls) {
    if (context_remaining_ms() == 0) break;
    add_saturating(report.peers_contacted, 1);
    // The cap keeps one slow download from using the whole remaining budget, which leaves time for
    // the other URLs.
    Result<OfficialTailSnapshot> tail =
        fetch_bound_tail(config.network.name, url, std::min(context_remaining_ms(), kTailFetchCapMs),
                         config.node.data_dir);
    if (!tail.ok()) {
      add_saturating(report.peer_errors, 1);
      continue;
    }
    report_note_candidate_tip(report, tail->tip_height, tail->tip_hash);
    Result<TailCandidate> candidate = candidate_from_tail(config, local, std::move(*tail));
    // Unlike a failed adoption, a tail that does not fit the local chain is counted against its
    // source, and the next size may still reach the common ancestor.
    if (!candidate.ok()) {
      add_saturating(report.peer_errors, 1);
      continue;
    }
    const uint64_t added = candidate->blocks_added;
    ORV_ASSIGN_OR_RETURN(std::optional<chain::ChainState> adopted,
                         adopt_official_candidate(config, local, std::move(candidate->chain)));
    if (!adopted) {
      // The local tip is put back in the report, since this candidate did not become the chain.
      report.height = local_height;
      report.tip_hash = local_tip;
      continue;
    }
    const uint32_t new_height = chain::chain_tip_height(*adopted);
    add_saturating(report.chains_adopted, 1);
    // After a fork the added blocks exceed the height gain. Going from 100 to 120 through ancestor
    // 97 gains 20 but connects 23, so 23 is reported.
    add_saturating(report.blocks_connected,
                   std::max<uint64_t>(added, new_height > local_height ? new_height - local_height : 0));
    report.height = new_height;
    report.tip_hash = chain_tip_hex(*adopted);
    break;
  }
  return run.finish();
}

}  // namespace orv::sync
