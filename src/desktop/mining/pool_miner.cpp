/*
 * Mines blocks for a pool on the CPU and, if asked, on GPUs. The worker checks the pool ID once
 * and then repeats a pass: load configuration, chain and wallet, settle the payout, make sure this
 * miner has a share for the current parent, build the pool template, and hash until the cycle
 * ends. The share must come before the template, which is built from the chain state loaded after
 * it. The share cursor and the parent records live outside the pass, so a rebuild on the same
 * parent carries on where the last one ended.
 */
#include "desktop/mining/pool_miner.h"

#include <fmt/format.h>

#include <limits>

#include <thread>

#include "chain/transaction_rules.h"
#include "desktop/base/formatters.h"
#include "desktop/data/node_config.h"
#include "desktop/gpu/gpu_selection.h"
#include "desktop/mining/miner_cycle.h"
#include "desktop/mining/miner_plan.h"
#include "desktop/mining/pool_share_prep.h"
#include "mining/block_template.h"
#include "mining/mining_guards.h"
#include "mining/mining_job.h"
#include "protocols/pools/pplns.h"
#include "protocols/pools/pool_share.h"
#include "records/address.h"
#include "records/hashing.h"
#include "storage/load_chain.h"
#include "util/text.h"
#include "wallet/wallet_file.h"

namespace orv::desktop {

// Spaces the GPUs 100,000,000 extra-nonces apart from a base of 12,000,000,000: number 0 starts at
// 12,000,000,000 and number 3 at 12,300,000,000. Both the product and the sum are tested against
// the limit before they are computed, so a huge number gives the largest uint64_t instead of
// wrapping to a low start.
uint64_t pool_gpu_first_extra_nonce(uint64_t gpu_number) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t offset = gpu_number > kMax / 100'000'000 ? kMax : gpu_number * 100'000'000;
  return offset > kMax - 12'000'000'000 ? kMax : 12'000'000'000 + offset;
}

// Marked as permanent, so the controller ends the plan instead of trying the same ID again every 5
// s.
Error invalid_pool_id_error(const Error& cause) {
  return permanent_miner_plan_error(fmt::format("Invalid pool ID: {}", cause.full_text()));
}

// Permanent as well, since a retry with the same payout would look for the same key; the text
// tells the user how to go on.
Error pool_key_missing_error(const Error& cause) {
  return permanent_miner_plan_error(fmt::format(
      "Pool payout needs its local wallet key: {}. Select an owned address and press Start again.",
      cause.full_text()));
}

// The wording for the template status line. A mode other than 1 or 2 is shown as consensus PPLNS,
// the same default as in the short name below.
std::string_view pool_template_mode_label(uint8_t mode) {
  switch (mode) {
    case 1: return "HF128 markerless Melt compatibility";
    case 2: return "HF128 markerless share bootstrap";
    default: return "HF128 consensus PPLNS";
  }
}

// The short form is handed to the submit step, while the label above is for the status line; a new
// mode needs a case in both.
std::string_view pool_template_mode_name(uint8_t mode) {
  switch (mode) {
    case 1: return "pool_compat_melt";
    case 2: return "pool_compat_bootstrap";
    default: return "pool";
  }
}


namespace {

using mining_cycle::send_status;

// These tables are filled by position, so the order of the texts must follow the fields of their
// struct. Each text must also keep its number of {} places, as the values are put in where the
// text is used.
constexpr mining_cycle::CpuTexts kPoolCpuTexts{
    "Pool header serialization warning: {}",
    "Pool PoW target decode warning: {}",
    "Pool PoW verification warning: {}",
    "Fast pool PoW hit failed consensus recheck and was ignored.",
};

constexpr mining_cycle::GpuTexts kPoolGpuTexts{
    "OpenCL GPU unavailable for pool mining selector {}. CPU pool mining continues. {}",
    "GPU pool candidate build failed; CPU pool mining continues. {}",
    "GPU pool target decode failed; CPU pool mining continues. {}",
    "OpenCL pool scan failed; CPU pool mining continues. {}",
    "GPU pool candidate CPU verification failed: {}",
    "GPU pool candidate failed CPU PoW verification and was ignored.",
};

constexpr mining_cycle::CycleTexts kPoolCycleTexts{
    "orv-pool-cpu-",
    "Pool mining is waiting for canonical tip coordination before hashing: {}. Retrying...",
    "Pool mining safety OK: peers={} adopted={} connected={} height=#{}",
    "Pool miner is refreshing the latest candidate from the official tip: {}. Retrying...",
    "Pool template guard OK: peers={} height=#{}",
    "Pool mining latest chain tip...",
    "Pool candidate paused immediately by HF117 canonical watcher: {}. Rebuilding after catch-up.",
    "Pool block discarded before submit by the HF117 fast canonical submit guard: {}",
    "Tip changed while pool mining; candidate discarded before submit.",
    "Pool block delivery warning: {}; automatic retry remains active",
    "Pool block delivery acknowledged: {}",
    "Pool block is valid and durable but awaits peer acknowledgement; automatic retry active: {}",
};

// The pool coinbase of one extra-nonce under the shared template.
mining_cycle::CandidateBuilder pool_candidates(PoolCandidates in) {
  // The returned function owns its inputs and can be called again and again. Only the coinbase
  // depends on the extra-nonce; the rest of the block comes from the shared template.
  return [in = std::move(in)](uint64_t extra_nonce) -> Result<chain::Block> {
    chain::Transaction coinbase = mining::build_pool_coinbase_transaction(
        in.pool_template->block_template.height, *in.payout_outputs, in.pool_id, extra_nonce, in.mode);
    return mining::build_candidate_block(in.pool_template->block_template, std::move(coinbase));
  };
}

// How a pass ended without an error: kNext asks for another pass on freshly loaded state, kStopped
// ends the worker with success.
enum class PassEnd { kNext, kStopped };

size_t count_pool_shares(const std::vector<chain::Transaction>& txs) {
  size_t n = 0;
  for (const chain::Transaction& tx : txs) n += chain::is_pool_share_transaction(tx) ? 1 : 0;
  return n;
}

}  // namespace

void run_pool_cpu_worker(mining_cycle::CpuLane lane, PoolCandidates candidates) {
  mining_cycle::run_cpu_lanes(std::move(lane), pool_candidates(std::move(candidates)), kPoolCpuTexts);
}

void run_pool_gpu_worker(mining_cycle::GpuLane lane, PoolCandidates candidates) {
  mining_cycle::run_gpu_lanes(std::move(lane), pool_candidates(std::move(candidates)), kPoolGpuTexts);
}

// The caller owns hash_total and payout_pin, and both outlive this run, so a later run continues
// the count and keeps the pinned payout. An error returned here goes to the controller, which
// decides between a retry and the end of the plan.
Status run_pool_miner_worker(const std::string& config_path, const std::string& pool_id_text,
                             const std::string& payout, uint8_t cpu_percent, uint8_t gpu_percent,
                             uint64_t cpu_worker_override, uint64_t gpu_work_items_override,
                             const std::string& gpu_selector, Sender<MinerEvent> events,
                             uint64_t& hash_total, std::shared_ptr<GpuDeviceTotals> gpu_totals,
                             std::optional<std::string>& payout_pin, StopFlag stop) {
  // The id is taken as written: white space around it is refused, not trimmed.
  if (trim_white_space(pool_id_text).size() != pool_id_text.size()) {
    // The text is refused either way; decoding only picks the message. If the decoder rejects it,
    // its own error is reported, otherwise the general one about the expected length.
    Result<std::vector<uint8_t>> decoded = hex_decode(pool_id_text);
    return invalid_pool_id_error(decoded.ok() ? Error("expected 32-byte hash") : decoded.error());
  }
  Result<chain::Hash32> parsed_pool_id = chain::parse_hash32_hex(pool_id_text);
  if (!parsed_pool_id.ok()) return invalid_pool_id_error(parsed_pool_id.error());
  const chain::Hash32 pool_id = *parsed_pool_id;
  const CpuWorkerPlan plan =
      plan_cpu_workers(cpu_percent, std::thread::hardware_concurrency(), cpu_worker_override);
  if (stop->load()) return {};
  // A null pointer gets fresh totals, because every GPU lane is handed this object.
  if (!gpu_totals) gpu_totals = std::make_shared<GpuDeviceTotals>();
  mining_cycle::GuardServices services;
  // Kept across passes: one share per parent, its nonces never tried twice.
  uint64_t cursor = 0;
  // The first is the parent that the cursor belongs to. The second is the parent for which a share
  // of this miner was seen or submitted; it starts empty in each worker run.
  std::optional<ShareParent> last_share_parent;
  std::optional<ShareParent> submitted_parent;

  // One full round from loading to submitting. Everything is loaded anew, so a changed
  // configuration, wallet or tip takes effect in the next round.
  auto pass = [&]() -> Result<PassEnd> {
    ORV_ASSIGN_OR_RETURN(config::Config config, load_gui_node_config(config_path));
    // Once a payout is pinned, the pinned address is checked in place of the text the user gave.
    ORV_TRY(validate_mining_payout(config, payout_pin ? *payout_pin : payout));
    config.mining.enabled = true;
    // This holds the payout as given until it is resolved; further down it is replaced by the text
    // of the resolved address.
    config.mining.miner_address = payout;
    if (config.p2p.enabled && !mining_cycle::pass_safety_guard(config, services, events, *stop, kPoolCycleTexts))
      return PassEnd::kNext;
    ORV_ASSIGN_OR_RETURN(chain::ChainState chain, storage::load_chain(config));
    ORV_ASSIGN_OR_RETURN(const wallet::WalletFile wallet, wallet::load_wallet_file(config));
    ORV_ASSIGN_OR_RETURN(const chain::Address address,
                         resolve_mining_payout(config, chain, payout, payout_pin, events));
    const std::string address_text = chain::address_to_string(address);
    // The share is prepared with the wallet key of the payout address, so pool mining needs that
    // key in the local wallet. Without it the plan ends before any hashing.
    Result<wallet::WalletKey> found_key =
        find_pool_share_key(config.network.address_prefix, wallet, address_text);
    if (!found_key.ok()) return pool_key_missing_error(found_key.error());
    const wallet::WalletKey key = *found_key;
    config.mining.miner_address = address_text;
    const ShareParent parent = share_parent_of(chain);
    if (config.p2p.enabled &&
        !mining_cycle::pass_parent_guard(config, parent.height, parent.hash, services, events, *stop, kPoolCycleTexts))
      return PassEnd::kNext;
    // A nonce search belongs to one parent. A new parent starts again at 0, while another pass on
    // the same parent goes on from the last cursor.
    if (last_share_parent != parent) {
      cursor = 0;
      last_share_parent = parent;
    }

    // The share step: one share of this miner per parent.
    bool have_share = false;
    // A share counts as ours only if pool, miner address, parent height and parent hash all match.
    // Looking in the mempool also finds a share made by an earlier run, which the local record
    // does not know.
    for (const chain::Transaction& tx : *chain.mempool) {
      const std::optional<protocols::PoolShare> share = protocols::decode_pool_share_marker(tx);
      if (share && share->pool_id == pool_id && share->miner_address == key.address &&
          share->parent_height == parent.height && share->parent_hash == parent.hash) {
        submitted_parent = parent;
        have_share = true;
        break;
      }
    }
    // The share is on record for this parent but is not in the mempool. It still counts as present
    // while the PPLNS window of the next block holds at least one share of this pool, summed over
    // all its miners. With an empty window the record is cleared and a new share is searched for.
    if (!have_share && submitted_parent == parent) {
      // The payout height is the block after the parent; at the largest height it stays there
      // instead of wrapping to 0.
      const uint32_t payout_height = parent.height == UINT32_MAX ? UINT32_MAX : parent.height + 1;
      u128 window = 0;
      // The sum stops at the largest u128, since a wrapped total could come out as 0 and look like
      // an empty window.
      for (const auto& [miner, count] : protocols::count_pplns_window_shares(
               config.pools.share_window_blocks, *chain.blocks, payout_height, pool_id))
        window = count > ~u128{0} - window ? ~u128{0} : window + count;
      if (window > 0)
        have_share = true;
      else
        submitted_parent.reset();
    }
    if (!have_share) {
      send_status(events, fmt::format("Preparing pool share for parent #{}; Stop remains available.",
                                      parent.height));
      auto progress_clock = std::chrono::steady_clock::now();
      // The search runs in slices of up to one second, so that control comes back here for
      // progress messages. Only an elapsed slice repeats the loop; the other outcomes leave it or
      // the whole pass.
      for (;;) {
        ShareSearchOutcome outcome = search_pool_share_nonce(
            config, pool_id, key.address, parent, cursor, *stop,
            std::chrono::steady_clock::now() + std::chrono::seconds(1));
        if (auto* failed = std::get_if<share_search::Failed>(&outcome)) return failed->error;
        if (std::holds_alternative<share_search::Stopped>(outcome)) return PassEnd::kStopped;
        if (std::holds_alternative<share_search::SliceElapsed>(outcome)) {
          // Slices end about every second, but the progress text goes out only once 5 s have
          // passed since the last one.
          if (std::chrono::steady_clock::now() - progress_clock >= std::chrono::seconds(5)) {
            send_status(events, fmt::format("Preparing pool share for parent #{} (nonce cursor "
                                            "{}); checking Stop and canonical parent.",
                                            parent.height, cursor));
            progress_clock = std::chrono::steady_clock::now();
          }
          continue;
        }
        // A share is bound to its parent, so going on with the old one would be useless. The next
        // pass reads the chain again and picks the parent anew.
        if (std::holds_alternative<share_search::ParentChanged>(outcome)) {
          send_status(events,
                      "Pool share parent changed or writer busy; rebuilding from canonical state.");
          return PassEnd::kNext;
        }
        const uint64_t nonce = std::get<share_search::Found>(outcome).nonce;
        // Stop may have been set while the nonce was being found; checking here keeps a stopped
        // plan from submitting one more share.
        if (stop->load()) return PassEnd::kStopped;
        Result<PreparedPoolShare> prepared =
            prepare_pool_share(config, chain, pool_id, key, parent, nonce, *stop);
        // A failure here is shown as a warning and leads to another pass, not to an error, so the
        // controller's 5 s pause does not apply.
        if (!prepared.ok()) {
          send_status(events, fmt::format("Pool share warning: {}", prepared.error().full_text()));
          return stop->load() ? PassEnd::kStopped : PassEnd::kNext;
        }
        send_status(events, fmt::format("Pool share submitted once for parent #{}: {} nonce={}",
                                        parent.height,
                                        shorten_middle(chain::hash32_to_hex(prepared->txid)), nonce));
        submitted_parent = parent;
        // The chain is read again after the share has been prepared, so the template below is
        // built from the newer state and not from the one loaded at the start of the pass.
        ORV_ASSIGN_OR_RETURN(chain, storage::load_chain(config));
        break;
      }
    }

    if (stop->load()) return PassEnd::kStopped;
    ORV_ASSIGN_OR_RETURN(mining::PoolTemplate built,
                         mining::installed_template_protocols()->build_pool_template(chain, config, pool_id));
    // The outputs are optional and are dereferenced just below, so a template without them must
    // end the pass here.
    if (!built.payout_outputs) return Error("pool template has no payout outputs");
    // The template and its outputs are constant and shared, so the threads can all read them
    // without a lock and they live as long as the last builder that holds them.
    const auto pool_template = std::make_shared<const mining::PoolTemplate>(std::move(built));
    const auto payout_outputs =
        std::make_shared<const std::vector<chain::TxOut>>(*pool_template->payout_outputs);
    const mining::BlockTemplate& block_template = pool_template->block_template;
    const uint32_t height = block_template.height;
    // The first count is the pool shares chosen for the template, the second those in the mempool.
    // The parent is shown as height - 1, with 0 kept at 0 because the unsigned value would
    // otherwise wrap to 4,294,967,295.
    send_status(events,
                fmt::format("{} template: {}/{} pool share(s), {} candidate transaction(s) from {} "
                            "mempool transaction(s), parent #{} {}.",
                            pool_template_mode_label(pool_template->mode),
                            count_pool_shares(block_template.transactions),
                            count_pool_shares(*chain.mempool), block_template.transactions.size(),
                            chain.mempool->size(), height == 0 ? 0 : height - 1,
                            shorten_middle(chain::hash32_to_hex(block_template.prev_block_hash))));

    mining_cycle::MiningCycle run(events, stop);
    const PoolCandidates candidates{pool_template, payout_outputs, pool_id, pool_template->mode};
    // Each CPU thread gets its number k and the total count, along with the duty cycle from the
    // plan. The lane is moved out when the thread body runs, so each body is good for one call;
    // the candidates are copied.
    ORV_TRY(run.start_cpu_threads(kPoolCycleTexts.cpu_thread_prefix, plan.workers, [&](uint64_t k) {
      mining_cycle::CpuLane lane{run.hit_sender(), events, run.hash_counter(), stop,
                                 run.cycle_stop(), k, plan.workers, plan.duty_percent};
      return std::function<void()>([lane = std::move(lane), candidates]() mutable {
        run_pool_cpu_worker(std::move(lane), candidates);
      });
    }));
    // At 0 % no GPU thread is started and the selector is not even expanded.
    if (gpu_percent != 0) {
      run.start_gpu_threads("orv-pool-gpu-", expand_gpu_selector(gpu_selector),
                            [&](uint64_t g, const std::string& selector) {
                              // Each GPU starts at its own extra-nonce, 100,000,000 above the one
                              // before it. The GPU percentage is passed on as it is; the CPU plan
                              // has no part in it.
                              mining_cycle::GpuLane lane{run.hit_sender(), events, selector, gpu_totals,
                                                         stop, run.cycle_stop(), gpu_work_items_override,
                                                         pool_gpu_first_extra_nonce(g), height, gpu_percent};
                              return std::function<void()>([lane = std::move(lane), candidates]() mutable {
                                run_pool_gpu_worker(std::move(lane), candidates);
                              });
                            });
    }
    // The parent taken at the start of the pass is handed on together with the template height and
    // the mode name. An end other than kStopped leads to a new pass with a new template.
    ORV_ASSIGN_OR_RETURN(const mining_cycle::SubmitEnd end,
                         run.hash_and_submit(config, parent.height, parent.hash, services, kPoolCycleTexts,
                                             hash_total, plan, height, pool_template_mode_name(pool_template->mode)));
    return end == mining_cycle::SubmitEnd::kStopped ? PassEnd::kStopped : PassEnd::kNext;
  };

  // Passes follow one another without a pause of their own here. An error leaves the worker at
  // once, while a stop breaks the loop and is reported as success.
  while (!stop->load()) {
    ORV_ASSIGN_OR_RETURN(const PassEnd end, pass());
    if (end == PassEnd::kStopped) break;
  }
  return {};
}

}  // namespace orv::desktop
