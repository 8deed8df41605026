/*
 * Drives mining from one health check through repeated rounds of fetching jobs, hashing and
 * submitting. The worker threads of a round share a stop flag, a hash counter and a channel, all
 * local to mine_round, so they must be joined before it returns. A candidate goes from a worker
 * through the channel into RoundOutcome, and run_mining_rounds submits it after the workers have
 * ended. A failed request or a thread that cannot start ends the whole run with its error.
 */
#include "rpc_miner/mining_rounds.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/thread.h"
#include "rpc_miner/cpu_worker.h"
#include "rpc_miner/mining_template.h"
#include "util/clock.h"

namespace orv::rpc_miner {
namespace {

// Bounds one wait on the channel, so that the round's loop looks at the refresh deadline and the
// expiry about four times a second even when no candidate comes.
constexpr auto kWaitSlice = std::chrono::milliseconds(250);
// A job this close to its expiry is not worth a submission the server would refuse.
constexpr uint64_t kExpiryMarginSecs = 2;

// A clock set before 1970 reads as 0; cast unchecked, a negative time would become a huge number
// and make jobs look expired.
uint64_t unix_now() {
  const int64_t now = wall_clock()->now_unix_secs();
  return now < 0 ? 0 : static_cast<uint64_t>(now);
}

Status check_mining_status(const RpcCall& call) {
  ORV_ASSIGN_OR_RETURN(nlohmann::json status, call("GET", "/rpc/v1/mining/status", nullptr));
  // A missing key, a value that is no boolean and a plain false all count as not true, so an
  // answer that is no object fails at the first check.
  auto is_true = [&](const char* key) {
    if (!status.is_object()) return false;
    auto it = status.find(key);
    return it != status.end() && it->is_boolean() && it->get<bool>();
  };
  if (!is_true("ok")) {
    return Error(fmt::format("RPC mining status is not healthy: {}", compact_json(status)));
  }
  if (!is_true("template_available")) {
    return Error("RPC template endpoint is not available; run embedded `orvd node` mode");
  }
  return {};
}

// The payout is encoded because it stands inside the query: the pool "a b" with a count of 4 ends
// in "?pool_id=a%20b&count=4".
std::string template_batch_route(const MinerSettings& settings, uint64_t count) {
  const char* key = settings.payout_kind == PayoutKind::kAddress ? "address" : "pool_id";
  return fmt::format("/rpc/v1/mining/template-batch?{}={}&count={}", key,
                     encode_query_component(settings.payout), count);
}

// The round's workers, stopped and joined on every way out.
class RoundWorkers {
 public:
  explicit RoundWorkers(std::atomic<bool>& stop) : stop_(stop) {}
  ~RoundWorkers() { stop_and_join(); }
  RoundWorkers(const RoundWorkers&) = delete;
  RoundWorkers& operator=(const RoundWorkers&) = delete;

  void add(std::thread thread) { threads_.push_back(std::move(thread)); }
  // The flag is raised before the first join, since a worker would otherwise hash on to the end of
  // its lane or job. Joined threads are skipped, so the destructor may repeat the call.
  void stop_and_join() {
    stop_.store(true);
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  std::atomic<bool>& stop_;
  std::vector<std::thread> threads_;
};

struct RoundOutcome {
  std::optional<FoundCandidate> candidate;
  // Set when the jobs were already within the expiry margin as they came: the server's clock
  // and ours disagree, or it hands out stale work. Asking again at once would only repeat it.
  std::optional<uint64_t> expired_on_arrival_at;
  uint64_t arrival_unix = 0;
};

Result<RoundOutcome> mine_round(const MinerSettings& settings, const RpcCall& call, uint64_t round,
                                std::ostream& out) {
  // Asks for no more jobs than there are workers and for at least one: a batch of 8 with 3 workers
  // asks for 3, a batch of 0 for 1.
  const uint64_t count = std::max<uint64_t>(std::min(settings.batch, settings.workers), 1);
  ORV_ASSIGN_OR_RETURN(nlohmann::json answer,
                       call("GET", template_batch_route(settings, count), nullptr));
  ORV_ASSIGN_OR_RETURN(std::vector<MiningTemplate> templates, templates_from_answer(answer));
  uint64_t earliest_expiry = templates.front().expires_at_unix;
  for (const MiningTemplate& t : templates) earliest_expiry = std::min(earliest_expiry, t.expires_at_unix);
  const uint64_t now = unix_now();
  RoundOutcome outcome;
  outcome.arrival_unix = now;
  // At time 100 a job that expires at 102 is already marked, as 100 + 2 >= 102. The workers still
  // start, but the same test in the wait loop ends the round.
  if (now + kExpiryMarginSecs >= earliest_expiry) outcome.expired_on_arrival_at = earliest_expiry;
  const MiningTemplate& first = templates.front();
  out << fmt::format("Round #{}: height #{}, mode={}, payout={}, jobs={}, expires_in={}s\n", round,
                     first.height, first.mode, first.payout_label, templates.size(),
                     earliest_expiry > now ? earliest_expiry - now : 0)
      << std::flush;

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> hashes{0};
  std::shared_ptr<CandidateChannel> channel;
  CandidateChannel::Sender sender = make_candidate_channel(channel);
  const auto start = std::chrono::steady_clock::now();
  // Declared after the flag and the counter that the threads use by reference, so that its
  // destructor joins the threads before either is destroyed.
  RoundWorkers workers(stop);
  for (uint64_t w = 0; w < settings.workers; ++w) {
    // Planned from the number of jobs received, not the number asked for, so the index fits
    // whatever the server sent.
    const NonceLane lane = plan_nonce_lane(w, settings.workers, templates.size());
    const MiningTemplate& job = templates[lane.template_index];
    LaneWork work{job.job_id,   job.height,      job.expires_at_unix, job.header_prefix,
                  job.target,   lane.first_nonce, lane.nonce_step};
    // The thread owns its copy of the job fields and its own sender; the channel can therefore
    // close by itself once the last worker returns.
    auto thread = platform::spawn_named_thread(
        fmt::format("orv-rpc-cpu-{}", w),
        [work = std::move(work), &stop, &hashes, sender] {
          cpu_worker_loop(work, stop, hashes, sender);
        });
    // The started workers step over the missing one's nonces, which nobody would try, so the round
    // is given up instead of run with fewer threads.
    if (!thread.ok()) {
      sender.reset();
      workers.stop_and_join();
      return Error(fmt::format(
          "{}; reduce --workers or inspect operating-system thread limits",
          fmt::format("could not start requested CPU worker {}: {}; refusing a partial "
                      "nonce-lane plan",
                      w, thread.error().full_text())));
    }
    workers.add(std::move(thread).value());
  }
  // The round's own sender has to go as well: while it lived, the channel would stay open and the
  // loop would wait for the deadline even after each lane was exhausted.
  sender.reset();

  const auto deadline = start + std::chrono::seconds(settings.refresh_secs);
  for (;;) {
    // The refresh interval runs on the steady clock, which clock changes do not move; the expiry
    // is a Unix time and needs the wall clock.
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (unix_now() + kExpiryMarginSecs >= earliest_expiry) break;
    FoundCandidate candidate;
    const auto got = channel->receive(kWaitSlice, candidate);
    if (got == CandidateChannel::Received::kCandidate) {
      outcome.candidate = std::move(candidate);
      break;
    }
    if (got == CandidateChannel::Received::kClosed) break;
  }
  // The join comes before the counter is read, because workers add their last partial count as
  // they end.
  workers.stop_and_join();

  // The floor of one millisecond keeps the rate's division away from zero.
  const double elapsed = std::max(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.001);
  const uint64_t done = hashes.load();
  out << fmt::format("Round #{}: {} hashes in {:.2f}s ({:.3f} MH/s)\n", round, done, elapsed,
                     static_cast<double>(done) / elapsed / 1'000'000.0)
      << std::flush;
  return outcome;
}

}  // namespace

// Requires worker < workers, or the subtraction could wrap. With 5 workers and 2 jobs, workers 0,
// 2 and 4 share job 0, starting at nonces 0, 1 and 2 in steps of 3; workers 1 and 3 share job 1,
// starting at 0 and 1 in steps of 2. No nonce of a job is tried twice.
NonceLane plan_nonce_lane(uint64_t worker, uint64_t workers, size_t templates) {
  const uint64_t jobs = std::max<uint64_t>(templates, 1);
  const uint64_t residue = worker % jobs;
  // The workers w' < workers with w' mod jobs == residue, counted without overflow.
  return NonceLane{static_cast<size_t>(residue), worker / jobs, (workers - 1 - residue) / jobs + 1};
}

// The returned function refers to the settings without copying them, so they must outlive it.
RpcCall rpc_call_of(const MinerSettings& settings) {
  return [&settings](std::string_view method, std::string_view route, const nlohmann::json* body) {
    return rpc_request(settings.endpoint, settings.token, method, route, body);
  };
}

Status run_mining_rounds(const MinerSettings& settings, const RpcCall& call, std::ostream& out,
                         std::ostream& err, const RoundPause& pause) {
  ORV_TRY(check_mining_status(call));
  for (uint64_t round = 1;;) {
    ORV_ASSIGN_OR_RETURN(RoundOutcome outcome, mine_round(settings, call, round, out));
    // Says why no work was done; `asking_again` when the next round waits for it.
    auto warn_expired = [&](bool asking_again) {
      if (!outcome.expired_on_arrival_at) return;
      err << fmt::format(
                 "warning: the RPC mining template expired on arrival (expires_at_unix={}, local "
                 "time {}, {}s needed to mine and submit); check that this machine's clock agrees "
                 "with the node's{}\n",
                 *outcome.expired_on_arrival_at, outcome.arrival_unix, kExpiryMarginSecs,
                 asking_again
                     ? fmt::format("; asking for new work in {}s", settings.refresh_secs)
                     : std::string())
          << std::flush;
    };
    if (outcome.candidate) {
      const FoundCandidate& found = *outcome.candidate;
      out << fmt::format("Found candidate: height #{} nonce={} hash={} worker_hashes={}\n",
                         found.height, found.nonce, found.hash, found.worker_hashes)
          << std::flush;
      const nlohmann::json body = {{"job_id", found.job_id}, {"nonce", found.nonce}};
      ORV_ASSIGN_OR_RETURN(nlohmann::json answer,
                           call("POST", "/rpc/v1/mining/submit-block", &body));
      out << "Submit response: " << compact_json(answer) << "\n";
      // Only a boolean true counts as accepted. Any other answer with a 2xx status is just printed
      // and is no error: the run goes on, or ends normally with the once flag.
      auto accepted = answer.is_object() ? answer.find("accepted") : answer.end();
      if (answer.is_object() && accepted != answer.end() && accepted->is_boolean() &&
          accepted->get<bool>()) {
        out << "Block accepted.\n";
      }
      out << std::flush;
      if (settings.once) return {};
    } else if (settings.once) {
      warn_expired(false);
      out << "No valid nonce found in this round.\n" << std::flush;
      return {};
    }
    if (round < UINT64_MAX) ++round;
    // The counter already names the next round: with a maximum of 3 it is 4 after the third round,
    // and the run ends. A maximum of 0 still lets the first round run.
    if (settings.max_rounds && round > *settings.max_rounds) {
      warn_expired(false);
      out << "Maximum rounds reached.\n" << std::flush;
      return {};
    }
    if (outcome.expired_on_arrival_at) {
      warn_expired(true);
      const std::chrono::seconds wait(settings.refresh_secs);
      if (pause) {
        pause(wait);
      } else {
        std::this_thread::sleep_for(wait);
      }
    }
  }
}

}  // namespace orv::rpc_miner
