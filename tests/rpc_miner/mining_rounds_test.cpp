/*
 * Checks how nonces are divided among workers and how the mining rounds talk to a node. The node
 * is a script whose call answers status, template and submit requests from fields a test sets, and
 * records what it was asked, so the conversation, the printed output and the warnings can be
 * compared with expected text. Jobs carry either a full target, which the first hash solves, or an
 * all-zero one, which leaves a round without a candidate. Where exact seconds matter, a clock that
 * stands still is installed first.
 */
#include "rpc_miner/mining_rounds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/clock.h"
#include "util/environment.h"
#include "util/text.h"

namespace orv::rpc_miner {
namespace {

TEST(NonceLanes, FiveWorkersOverTwoJobs) {
  // Worker w mines job w % 2 and starts at nonce w / 2. Job 0 gets workers 0, 2 and 4, hence a
  // step of 3; job 1 gets workers 1 and 3, hence a step of 2.
  const NonceLane expected[] = {{0, 0, 3}, {1, 0, 2}, {0, 1, 3}, {1, 1, 2}, {0, 2, 3}};
  for (uint64_t w = 0; w < 5; ++w) {
    const NonceLane got = plan_nonce_lane(w, 5, 2);
    EXPECT_EQ(got.template_index, expected[w].template_index) << w;
    EXPECT_EQ(got.first_nonce, expected[w].first_nonce) << w;
    EXPECT_EQ(got.nonce_step, expected[w].nonce_step) << w;
  }
}

TEST(NonceLanes, TheLanesOfEveryMinedJobAreDisjointAndCoverItsNonces) {
  // The pairs cover fewer workers than jobs, equal numbers and uneven splits. With 129 workers on
  // 128 jobs, one job has two lanes of step 2 and the others a single lane of step 1.
  for (uint64_t workers : {1u, 2u, 3u, 5u, 7u, 16u, 33u, 128u, 129u}) {
    for (size_t jobs : {1u, 2u, 3u, 4u, 7u, 32u, 128u}) {
      // Per job: the first nonces its workers start at, and their steps.
      std::map<size_t, std::vector<uint64_t>> firsts;
      // A set, so that workers of one job that disagree on the step show up as a second element.
      std::map<size_t, std::set<uint64_t>> steps;
      for (uint64_t w = 0; w < workers; ++w) {
        const NonceLane lane = plan_nonce_lane(w, workers, jobs);
        ASSERT_LT(lane.template_index, jobs);
        firsts[lane.template_index].push_back(lane.first_nonce);
        steps[lane.template_index].insert(lane.nonce_step);
      }
      // Lanes f, f + k, f + 2k, ... for f = 0..k-1 with one step k split the nonces exactly.
      EXPECT_EQ(firsts.size(), std::min<uint64_t>(workers, jobs)) << workers << "/" << jobs;
      // Only jobs that received a worker are in the map. With 3 workers and 7 jobs that is three
      // jobs, each with one lane that starts at 0 and steps by 1.
      for (auto& [job, starts] : firsts) {
        const uint64_t k = starts.size();
        EXPECT_EQ(steps[job], std::set<uint64_t>{k}) << workers << "/" << jobs << " job " << job;
        std::sort(starts.begin(), starts.end());
        for (uint64_t i = 0; i < k; ++i) EXPECT_EQ(starts[i], i) << workers << "/" << jobs;
      }
      // Nonces spot-checked: each one of job 0 belongs to exactly one lane.
      for (uint64_t nonce : {0ull, 1ull, 12345ull, 4294967295ull}) {
        int owners = 0;
        for (uint64_t w = 0; w < workers; ++w) {
          const NonceLane lane = plan_nonce_lane(w, workers, jobs);
          // The lower bound must be tested before the subtraction, because the unsigned difference
          // would wrap for a nonce below the lane's start.
          if (lane.template_index == 0 && nonce >= lane.first_nonce &&
              (nonce - lane.first_nonce) % lane.nonce_step == 0) {
            ++owners;
          }
        }
        EXPECT_EQ(owners, 1) << workers << "/" << jobs << " nonce " << nonce;
      }
    }
  }
  // No overflow at the top of the range.
  const NonceLane top = plan_nonce_lane(UINT64_MAX - 1, UINT64_MAX, 1);
  // A single job takes every worker, so the step equals the worker count, here the largest 64-bit
  // value.
  EXPECT_EQ(top.nonce_step, UINT64_MAX);
}

// A node scripted per route: the answers to status, template-batch and submit-block, and
// the requests it saw.
struct ScriptedNode {
  nlohmann::json status = {{"ok", true}, {"template_available", true}};
  // Full target: every first nonce solves at once.
  std::string target_hex = std::string(64, 'f');
  // Seconds from now; below zero the job has expired already.
  int64_t expires_in = 90;
  // Answers to submissions, used up from the front, one for each. Once the list is empty, further
  // submissions are accepted.
  std::vector<Result<nlohmann::json>> submits;
  // Method, a space, then the route with its query, in the order of the calls.
  std::vector<std::string> routes;
  // Bodies of submissions only; the status and template branches return before a body is stored.
  std::vector<nlohmann::json> bodies;

  // The expiry is worked out when the job is asked for, from whatever wall clock is installed at
  // that moment. The 152 digits of the prefix make 76 bytes.
  nlohmann::json job(int i) const {
    return {{"job_id", "job-" + std::to_string(i)},
            {"mode", "solo"},
            {"payout_label", "rorv1owner"},
            {"height", 4},
            {"expires_at_unix", wall_clock()->now_unix_secs() + expires_in},
            {"header_prefix_hex", std::string(152, '0')},
            {"target_hex", target_hex}};
  }

  // The returned function holds a pointer to this node, so the node must stay in place and outlive
  // it. Tests may still change the node's fields between calls, and the next answer follows them.
  RpcCall call() {
    return [this](std::string_view method, std::string_view route,
                  const nlohmann::json* body) -> Result<nlohmann::json> {
      routes.push_back(std::string(method) + " " + std::string(route));
      if (route == "/rpc/v1/mining/status") return status;
      if (route.starts_with("/rpc/v1/mining/template-batch")) {
        // The same two jobs come back whatever count the route asks for.
        return nlohmann::json{{"ok", true}, {"count", 2}, {"templates", {job(0), job(1)}}};
      }
      // Any route not matched above is taken for a submission, so it must come with a body: the
      // pointer is dereferenced without a test.
      bodies.push_back(*body);
      if (submits.empty()) return nlohmann::json{{"accepted", true}, {"height", 4}};
      // The answer is moved out before the erase, which destroys the element it came from.
      Result<nlohmann::json> next = std::move(submits.front());
      submits.erase(submits.begin());
      return next;
    };
  }
};

// The batch of 8 exceeds the worker counts used here, so the requested count follows the workers.
// The space in the payout id is there to make escaping visible in the route.
MinerSettings settings(uint64_t workers = 3) {
  MinerSettings s;
  s.token = std::string(32, 't');
  s.payout_kind = PayoutKind::kPoolId;
  s.payout = "ab cd";
  s.workers = workers;
  s.batch = 8;
  s.refresh_secs = 300;
  return s;
}

// getline drops the line breaks and yields no empty entry after the final one, so the size of the
// result is the number of lines printed.
std::vector<std::string> lines(const std::ostringstream& out) {
  std::vector<std::string> got;
  std::istringstream in(out.str());
  for (std::string line; std::getline(in, line);) got.push_back(line);
  return got;
}

TEST(MiningRounds, OnceMinesOneRoundAndSubmitsItsFirstSolution) {
  ScriptedNode node;
  MinerSettings s = settings();
  s.once = true;
  std::ostringstream out, err;
  ASSERT_TRUE(run_mining_rounds(s, node.call(), out, err).ok());
  const std::vector<std::string> got = lines(out);
  ASSERT_EQ(got.size(), 5u) << out.str();
  // The comparison stops short of the seconds left, because this test installs no fixed clock and
  // a second may pass between building the job and printing it.
  EXPECT_TRUE(got[0].starts_with("Round #1: height #4, mode=solo, payout=rorv1owner, jobs=2, expires_in=")) << got[0];
  EXPECT_TRUE(got[1].starts_with("Round #1: ")) << got[1];
  EXPECT_NE(got[1].find(" MH/s)"), std::string::npos) << got[1];
  EXPECT_TRUE(got[2].starts_with("Found candidate: height #4 nonce=")) << got[2];
  EXPECT_EQ(got[3], "Submit response: {\"accepted\":true,\"height\":4}");
  EXPECT_EQ(got[4], "Block accepted.");
  // Count is the smaller of batch and workers; the pool id is escaped.
  EXPECT_EQ(node.routes, (std::vector<std::string>{
                             "GET /rpc/v1/mining/status",
                             "GET /rpc/v1/mining/template-batch?pool_id=ab%20cd&count=3",
                             "POST /rpc/v1/mining/submit-block"}));
  ASSERT_EQ(node.bodies.size(), 1u);
  // Every worker starts on a solving nonce; the first one received is sent.
  EXPECT_TRUE(node.bodies[0]["job_id"] == "job-0" || node.bodies[0]["job_id"] == "job-1");
  // Three workers over two jobs give lanes starting at 0 and 1 on job-0 and at 0 on job-1. Which
  // of them reports first depends on thread timing, so each of these values is allowed.
  EXPECT_TRUE(node.bodies[0]["nonce"] == 0 || node.bodies[0]["nonce"] == 1);
  // The job id and the nonce are all that is sent; the hash and height of the candidate stay out
  // of the body.
  EXPECT_EQ(node.bodies[0].size(), 2u);
  EXPECT_EQ(err.str(), "");
}

TEST(MiningRounds, ARefusedBlockGoesOnUntilTheLastRound) {
  ScriptedNode node;
  // A refusal, even though already_accepted is true: only the accepted field decides.
  node.submits.push_back(nlohmann::json{{"accepted", false}, {"already_accepted", true}});
  // The text "true" is not the boolean, so this does not count as accepted either. The third
  // submission finds the list empty and gets the node's default acceptance, which is the one
  // counted below.
  node.submits.push_back(nlohmann::json{{"accepted", "true"}});
  MinerSettings s = settings(1);
  s.max_rounds = 3;
  std::ostringstream out, err;
  ASSERT_TRUE(run_mining_rounds(s, node.call(), out, err).ok());
  const std::string text = out.str();
  EXPECT_EQ(node.bodies.size(), 3u);
  size_t accepted = 0;
  for (size_t at = text.find("Block accepted."); at != std::string::npos; at = text.find("Block accepted.", at + 1)) ++accepted;
  EXPECT_EQ(accepted, 1u) << text;
  // The next round's first line follows the response directly, so a refusal prints no verdict of
  // its own.
  EXPECT_NE(text.find("Submit response: {\"accepted\":false,\"already_accepted\":true}\nRound #2: "),
            std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("Block accepted.\nMaximum rounds reached.\n")) << text;
  // Entries 0 to 2 are the status, the first template request and the first submission. Entry 3
  // being a template request shows that the status is not asked for again in the second round.
  EXPECT_EQ(node.routes[3], "GET /rpc/v1/mining/template-batch?pool_id=ab%20cd&count=1");
}

TEST(MiningRounds, AJobAboutToExpireEndsTheRoundWithoutACandidate) {
  // A clock that stands still, so that the job's two seconds stay two seconds.
  ScopedEnvironment scope([](Environment& env) {
    env.wall_clock = std::make_shared<ManualClock>(1'800'000'000 * ManualClock::kNanosPerSec);
  });
  ScriptedNode node;
  // No hash can be expected to meet an all-zero target, so a candidate cannot slip in and change
  // the output.
  node.target_hex = std::string(64, '0');
  node.expires_in = 2;
  MinerSettings s = settings(2);
  s.once = true;
  std::ostringstream out, err;
  ASSERT_TRUE(run_mining_rounds(s, node.call(), out, err).ok());
  const std::vector<std::string> got = lines(out);
  ASSERT_EQ(got.size(), 3u) << out.str();
  EXPECT_NE(got[0].find("expires_in=2s"), std::string::npos) << got[0];
  EXPECT_EQ(got[2], "No valid nonce found in this round.");
  // One status and one template request; nothing was submitted.
  EXPECT_EQ(node.routes.size(), 2u);
  // The last round: why it found nothing, with no promise of another.
  EXPECT_EQ(err.str(),
            "warning: the RPC mining template expired on arrival (expires_at_unix=1800000002, "
            "local time 1800000000, 2s needed to mine and submit); check that this machine's "
            "clock agrees with the node's\n");
}

TEST(MiningRounds, WorkExpiredOnArrivalIsAskedForAgainOnlyAfterTheRefreshInterval) {
  ScopedEnvironment scope([](Environment& env) {
    env.wall_clock = std::make_shared<ManualClock>(1'800'000'000 * ManualClock::kNanosPerSec);
  });
  struct Case {
    int64_t expires_in;
    uint64_t refresh_secs;
  };
  // The jobs expired ten minutes ago, expire right now, or have one second left. The intervals
  // differ from case to case to show that the pause follows the setting and not the time left on
  // the job.
  for (const Case c : {Case{-600, 7}, Case{0, 2}, Case{1, 300}}) {
    ScriptedNode node;
    node.expires_in = c.expires_in;
    MinerSettings s = settings(2);
    s.refresh_secs = c.refresh_secs;
    s.max_rounds = 3;
    std::ostringstream out, err;
    // Each pause is seen with the template requests made before it.
    std::vector<std::pair<std::chrono::seconds, size_t>> pauses;
    // Counts anew on each call, since the routes are captured by reference and grow while the
    // rounds run.
    auto template_requests = [&] {
      return std::count_if(node.routes.begin(), node.routes.end(), [](const std::string& r) {
        return r.starts_with("GET /rpc/v1/mining/template-batch");
      });
    };
    // The last argument takes the place of the real wait, so the 300 s case costs no time. It
    // notes how many template requests had been made when the pause began.
    ASSERT_TRUE(run_mining_rounds(s, node.call(), out, err, [&](std::chrono::seconds wait) {
                  pauses.emplace_back(wait, template_requests());
                }).ok());
    const std::chrono::seconds refresh(c.refresh_secs);
    // Three rounds have two gaps: one pause after the first request, one after the second, and
    // none after the third because no round follows it.
    EXPECT_EQ(pauses, (std::vector<std::pair<std::chrono::seconds, size_t>>{{refresh, 1}, {refresh, 2}}))
        << c.expires_in;
    EXPECT_EQ(template_requests(), 3) << c.expires_in;
    EXPECT_TRUE(out.str().ends_with("Maximum rounds reached.\n")) << out.str();
    const std::string why = fmt::format(
        "warning: the RPC mining template expired on arrival (expires_at_unix={}, local time "
        "1800000000, 2s needed to mine and submit); check that this machine's clock agrees with "
        "the node's",
        1'800'000'000 + c.expires_in);
    const std::string again = fmt::format("; asking for new work in {}s\n", c.refresh_secs);
    // The first two warnings name the coming pause; the last ends without it, as no new request
    // will be made.
    EXPECT_EQ(err.str(), why + again + why + again + why + "\n") << c.expires_in;
  }
  // Work with time to spare that finds nothing is asked for again at once: the round has
  // waited its interval already. (The second, last job has expired, which ends it quickly.)
  ScriptedNode node;
  // One second more than the 2 s needed, so this job does not count as expired on arrival. The
  // standing clock from the top of the test still applies here.
  node.expires_in = 3;
  node.target_hex = std::string(64, '0');
  // The inner call runs first, so the first batch is built with 3 s left; only then is the node
  // switched to expired jobs for the second request. The wrapper keeps its own copy of the call
  // but refers to the node itself.
  RpcCall first_fresh = [&node, call = node.call()](std::string_view method, std::string_view route,
                                                    const nlohmann::json* body) {
    auto answer = call(method, route, body);
    if (route.starts_with("/rpc/v1/mining/template-batch")) node.expires_in = -600;
    return answer;
  };
  MinerSettings s = settings(1);
  // Kept short because the first round really lasts this long: the clock stands still, the target
  // cannot be met, and the pause function covers only the wait between rounds.
  s.refresh_secs = 2;
  s.max_rounds = 2;
  std::ostringstream out, err;
  bool paused = false;
  ASSERT_TRUE(run_mining_rounds(s, first_fresh, out, err, [&](std::chrono::seconds) { paused = true; }).ok());
  // The first round ended with work that was not expired, and the second is the last, so neither
  // asks for a pause.
  EXPECT_FALSE(paused);
  EXPECT_EQ(node.routes.size(), 3u);
  // 1800000000 - 600 = 1799999400 is the expiry of the second job. That the error text begins with
  // it shows the first round wrote no warning.
  EXPECT_TRUE(err.str().starts_with("warning: the RPC mining template expired on arrival (expires_at_unix=1799999400,"))
      << err.str();
}

TEST(MiningRounds, AnUnhealthyNodeOrARefusedSubmissionEndsTheProgram) {
  {
    ScriptedNode node;
    // The status must hold the boolean true; the text "true" is refused, and the error quotes the
    // whole status so the difference can be seen.
    node.status = {{"ok", "true"}, {"template_available", true}};
    std::ostringstream out, err;
    auto got = run_mining_rounds(settings(), node.call(), out, err);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().full_text(),
              "RPC mining status is not healthy: {\"ok\":\"true\",\"template_available\":true}");
  }
  {
    ScriptedNode node;
    node.status = {{"ok", true}, {"template_available", false}};
    std::ostringstream out, err;
    auto got = run_mining_rounds(settings(), node.call(), out, err);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().full_text(),
              "RPC template endpoint is not available; run embedded `orvd node` mode");
    // The run gives up after the status alone, without asking for work.
    EXPECT_EQ(node.routes.size(), 1u);
  }
  {
    ScriptedNode node;
    // A failed call differs from an answer with accepted set to false: the latter leads to the
    // next round, while this error ends the run and is returned with its text unchanged.
    node.submits.push_back(Error("RPC HTTP 409: {\"error\":\"stale_job\"}"));
    std::ostringstream out, err;
    auto got = run_mining_rounds(settings(), node.call(), out, err);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().full_text(), "RPC HTTP 409: {\"error\":\"stale_job\"}");
    // The submission is not tried a second time.
    EXPECT_EQ(node.bodies.size(), 1u);
  }
}

}  // namespace
}  // namespace orv::rpc_miner
