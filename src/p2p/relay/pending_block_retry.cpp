#include "p2p/relay/pending_block_retry.h"

#include <cstdio>
#include <map>
#include <mutex>

#include "config/config.h"
#include "p2p/relay/pending_block_relay.h"
#include "records/hashing.h"
#include "util/clock.h"
#include "util/text.h"

namespace orv::p2p {
namespace {

// Clears the flag however the worker ends.
struct ClearOnExit {
  ~ClearOnExit() { block_retry_running().store(false, std::memory_order_release); }
};

// What the chain says of the recorded block.
enum class TipPlace { kTip, kBuried, kNotInChain, kUnknown };

TipPlace place_in_chain(storage::LiveChainEntry& live, const PendingBlockRelay& record) {
  Result<PoisonMutex::Guard> guard = live.mutex.lock();
  if (!guard.ok()) return TipPlace::kUnknown;
  const std::vector<chain::Block>& blocks = *live.chain.blocks;
  const size_t n = blocks.size();
  if (record.height >= n) return TipPlace::kNotInChain;
  const chain::Hash32 hash = chain::block_header_hash(blocks[record.height].header);
  if (hex_encode(hash.data(), hash.size()) != record.block_hash) return TipPlace::kNotInChain;
  const size_t tip = n == 0 ? 0 : n - 1;
  return record.height < tip ? TipPlace::kBuried : TipPlace::kTip;
}

// The file keeps the end of the last attempt in whole seconds, which alone lets two relays
// start less than 6 s apart; this process also remembers when it last started one, per data
// directory. True when a relay of `hash` may start at `now_nanos` (and it is noted).
bool claim_retry_start(const std::string& data_dir, const std::string& hash, int64_t now_nanos) {
  struct LastStart {
    std::string hash;
    int64_t nanos = 0;
  };
  struct Starts {
    std::mutex mutex;
    std::map<std::string, LastStart> by_data_dir;
  };
  // Never destroyed: a worker may still ask while the process ends.
  static Starts* starts = new Starts;
  constexpr int64_t kMinInterval =
      static_cast<int64_t>(kPendingRetryMinIntervalSecs) * 1'000'000'000;
  std::lock_guard lock(starts->mutex);
  LastStart& entry = starts->by_data_dir[data_dir];
  if (entry.hash == hash && now_nanos >= entry.nanos && now_nanos - entry.nanos < kMinInterval)
    return false;
  entry = {hash, now_nanos};
  return true;
}

}  // namespace

std::atomic<bool>& block_retry_running() {
  static std::atomic<bool> running{false};
  return running;
}

std::string block_retry_summary(const BlockRelayReport& r) {
  const auto n = [](uint64_t v) { return std::to_string(v); };
  const uint64_t acknowledged =
      r.accepted > UINT64_MAX - r.already_known ? UINT64_MAX : r.accepted + r.already_known;
  return "acknowledged=" + n(acknowledged) + " official_acknowledged=" + n(r.official_acknowledgements) +
         " direct_ack_peers=" + n(count_distinct_block_acks(r.results, AckClass::kDirectPeers)) +
         " accepted=" + n(r.accepted) + " already_known=" + n(r.already_known) +
         " stale_parent=" + n(r.stale_parent) + " rejected=" + n(r.rejected) +
         " legacy_sent=" + n(r.legacy_sent) + " timed_out=" + n(r.timed_out) +
         " attempts=" + n(r.attempts) + " official_attempts=" + n(r.official_attempts);
}

std::optional<std::string> run_pending_block_retry_pass(const config::Config& config,
                                                        storage::LiveChainEntry& live_chain,
                                                        const PendingRetryOptions& options) {
  Result<std::optional<PendingBlockRelay>> loaded = load_pending_block_relay(config);
  if (!loaded.ok() || !*loaded) return std::nullopt;
  const PendingBlockRelay record = std::move(**loaded);

  const TipPlace place = place_in_chain(live_chain, record);
  if (options.after_load) options.after_load();
  if (place == TipPlace::kUnknown) return std::nullopt;
  if (place == TipPlace::kNotInChain || place == TipPlace::kBuried) {
    // Only while the file still names this block: a relay may have recorded a newer one.
    (void)clear_pending_block_relay_if_names(config, record.block_hash);
    return std::nullopt;
  }
  const int64_t now = std::max<int64_t>(wall_clock()->now_unix_secs(), 0);
  if (record.last_attempt_unix != 0 &&
      (static_cast<uint64_t>(now) < record.last_attempt_unix ||
       static_cast<uint64_t>(now) - record.last_attempt_unix < kPendingRetryMinIntervalSecs))
    return std::nullopt;

  // With nobody to relay to the block waits for a target to appear; a relay to nobody would
  // only report the same empty attempt on every start.
  Result<std::vector<std::string>> targets =
      block_relay_targets(config, options.relay, std::nullopt);
  if (!targets.ok() || targets->empty()) return std::nullopt;
  if (!claim_retry_start(config.node.data_dir, record.block_hash, wall_clock()->now_unix_nanos()))
    return std::nullopt;

  BlockRelayOptions relay = options.relay;
  relay.dial_list = [list = std::move(targets).value()](const config::Config&, size_t) {
    return Result<std::vector<std::string>>(list);
  };
  Result<BlockRelayReport> report =
      run_block_submit_relay(config, record.block, std::nullopt, true, relay);
  if (!report.ok()) return std::nullopt;
  if (is_block_relay_delivered(*report))
    return "HF125 pending block delivery acknowledged: " + block_retry_summary(*report);
  if (report->pending_retry) return "HF125 pending block delivery retry: " + block_retry_summary(*report);
  return std::nullopt;
}

void run_pending_block_retry(const config::Config& config, storage::LiveChainEntry& live_chain) {
  ClearOnExit clear;
  try {
    if (std::optional<std::string> line = run_pending_block_retry_pass(config, live_chain))
      std::fprintf(stderr, "%s\n", line->c_str());
  } catch (const std::exception&) {
    // Nothing may leave the thread; the next start tries again.
  }
}

}  // namespace orv::p2p
