/*
 * Takes a solved mining job from request body to stored and relayed block. The handler copies the
 * job out of the cache, rebuilds the block from it and the submitted nonce, checks the work, asks
 * the direct peers about the parent, connects the block under the node chain lock and then relays
 * it. The cache lock and the chain lock are held one at a time and neither during network calls,
 * so the tip may move in between and is checked again under the chain lock. Once the block is
 * connected, a relay failure is reported inside a successful answer.
 */
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "chain/difficulty.h"
#include "chain/epochs.h"
#include "mempool/committed_mempool.h"
#include "mining/mining_job.h"
#include "p2p/relay/block_relay.h"
#include "p2p/relay/relay_quorum.h"
#include "records/hashing.h"
#include "rpc/rpc_server.h"
#include "rpc/rpc_submit.h"
#include "storage/block_connect.h"
#include "storage/commit.h"
#include "storage/live_registry.h"
#include "util/clock.h"
#include "util/json_reader.h"
#include "util/warning.h"

namespace orv::rpc {
namespace {

constexpr auto kPeerQuorumBudget = std::chrono::milliseconds(1200);
constexpr const char* kInvalidSubmitBlock = "invalid submit-block JSON";

uint64_t now_unix_secs() {
  // A clock set before 1970 counts as 0; cast directly, a negative time would become a huge number
  // and every job would look expired.
  return static_cast<uint64_t>(std::max<int64_t>(wall_clock()->now_unix_secs(), 0));
}

Result<SubmitBlockRequest> read_submit_block(JsonReader& reader) {
  SubmitBlockRequest request;
  ORV_ASSIGN_OR_RETURN(JsonKind kind, reader.peek_kind());
  if (kind == JsonKind::kArray) {
    ORV_TRY(reader.begin_array());
    // Each call tells whether another element follows, so the array form must hold exactly two:
    // both ["a"] and ["a", 7, 0] are refused.
    ORV_ASSIGN_OR_RETURN(bool first, reader.next_element());
    if (!first) return Error(kInvalidSubmitBlock);
    ORV_ASSIGN_OR_RETURN(std::string_view job_id, reader.read_string());
    // The text is copied because the request outlives the reader it was read from.
    request.job_id = std::string(job_id);
    ORV_ASSIGN_OR_RETURN(bool second, reader.next_element());
    if (!second) return Error(kInvalidSubmitBlock);
    ORV_ASSIGN_OR_RETURN(request.nonce, reader.read_u32());
    ORV_ASSIGN_OR_RETURN(bool third, reader.next_element());
    if (third) return Error(kInvalidSubmitBlock);
  } else if (kind == JsonKind::kObject) {
    ORV_TRY(reader.begin_object());
    bool have_job = false, have_nonce = false;
    for (;;) {
      std::string_view key;
      ORV_ASSIGN_OR_RETURN(bool more, reader.next_member(key));
      if (!more) break;
      if (key == "job_id") {
        if (have_job) return Error(kInvalidSubmitBlock);
        have_job = true;
        ORV_ASSIGN_OR_RETURN(std::string_view job_id, reader.read_string());
        request.job_id = std::string(job_id);
      } else if (key == "nonce") {
        if (have_nonce) return Error(kInvalidSubmitBlock);
        have_nonce = true;
        ORV_ASSIGN_OR_RETURN(request.nonce, reader.read_u32());
      } else {
        ORV_TRY(reader.skip_value());
      }
    }
    // Presence is tracked by flags and not by values, since 0 is a valid nonce.
    if (!have_job || !have_nonce) return Error(kInvalidSubmitBlock);
  } else {
    return Error(kInvalidSubmitBlock);
  }
  ORV_TRY(reader.finish());
  return request;
}

nlohmann::json optional_text(const std::optional<std::string>& text) {
  // An absent text becomes null, so the answer has the same keys whether or not the value exists.
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

uint64_t saturating_sum(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  // A sum that would wrap stays at the largest value, so that huge counts cannot show up as a
  // small one.
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

// What the step under the node chain lock decided.
struct ConnectOutcome {
  // kAlreadyTip is a success for the client, only without a new connect; stale_detail is filled
  // for kStale alone.
  enum class Kind { kAccepted, kAlreadyTip, kStale } kind = Kind::kAccepted;
  std::string stale_detail;
};

// Under the node chain lock: the tip checks, the version check and the durable connect.
Result<ConnectOutcome> connect_under_chain_lock(RpcServerState& state, const mining::MiningJob& job,
                                               const chain::Block& block,
                                               const chain::Hash32& hash) {
  // The guard lives until the function returns, so no other holder of this lock can move the tip
  // between the checks and the save.
  auto guard = state.embedded_node->mutex.lock();
  if (!guard.ok()) return Error("chain mutex poisoned");
  chain::ChainState& live = state.embedded_node->chain;
  const chain::Hash32 tip_hash = chain::chain_tip_hash(live);
  const uint32_t tip_height = chain::chain_tip_height(live);
  // This test must come before the stale test: once the block is the tip, the tip is no longer the
  // job's parent, and a solution sent twice would be called stale instead of already accepted.
  if (hash == tip_hash) return ConnectOutcome{ConnectOutcome::Kind::kAlreadyTip, {}};
  // Holding the height at its maximum avoids a wrap to 0, which a job of height 0 would match.
  const uint32_t next = tip_height == std::numeric_limits<uint32_t>::max() ? tip_height
                                                                            : tip_height + 1;
  // Height and parent must both fit: with the tip at 41, a job for 42 passes only if it was cut on
  // that very tip hash, so a replaced tip of equal height is caught too.
  if (next != job.height || tip_hash != job.parent_hash) {
    return ConnectOutcome{ConnectOutcome::Kind::kStale,
                          fmt::format("stale_job: local tip moved to #{} {}", tip_height,
                                      chain::hash32_to_hex(tip_hash))};
  }
  // A job cut before a version change can never become a valid block: the miner must fetch
  // new work, as for a moved tip.
  if (block.header.version != chain::expected_block_version(state.config, job.height)) {
    return ConnectOutcome{ConnectOutcome::Kind::kStale, "job block version is no longer valid"};
  }
  // The block is connected to a chain that holds what was committed beside the node, so
  // that its mempool rebuild keeps (or the block's own transactions retire) every one of them.
  mempool::take_in_committed_mempool(state.config, live);
  // A refused block and a failed save both arrive as an error in `accepted`; this flag tells them
  // apart, so that the message can say that the block was not committed.
  bool commit_failed = false;
  Result<chain::Hash32> accepted = storage::accept_block_and_save(
      state.config, live, block,
      storage::noting_commit_failure(mempool::save_chain_keeping_committed_mempool, commit_failed));
  if (!accepted.ok()) {
    // The job stays cached: the same solution may be sent again once the node can store it.
    if (commit_failed)
      return Error(storage::uncommitted_block_reason(chain::hash32_to_hex(hash), accepted.error()));
    return std::move(accepted).error();
  }
  return ConnectOutcome{ConnectOutcome::Kind::kAccepted, {}};
}

}  // namespace

Result<SubmitBlockRequest> parse_submit_block_request(std::string_view body) {
  JsonReader reader(body);
  Result<SubmitBlockRequest> request = read_submit_block(reader);
  // The reader's error is replaced here, which lets the helper return whatever error it meets.
  if (!request.ok()) return Error(kInvalidSubmitBlock);
  return request;
}

Result<RpcAnswer> handle_submit_block_request(RpcServerState& state, std::string_view body) {
  Result<SubmitBlockRequest> request = parse_submit_block_request(body);
  if (!request.ok()) return rpc_error_answer(400, "bad_request", request.error().message());
  if (!state.embedded_node) return rpc_error_answer(409, "embedded_node_required");

  // The job is copied while the lock is held, because a pointer into the cache could dangle once
  // another request prunes or evicts it.
  std::optional<mining::MiningJob> found;
  {
    auto guard = state.jobs.cache_mutex.lock();
    if (!guard.ok()) return mining::job_cache_poisoned_error();
    mining::prune_mining_job_cache(state.jobs.cache, now_unix_secs(),
                                   state.config.rpc.max_cached_jobs);
    if (const mining::MiningJob* job = state.jobs.cache.find(request->job_id)) found = *job;
  }
  if (!found) return rpc_error_answer(404, "unknown_or_expired_job");
  const mining::MiningJob& job = *found;
  // The expiry second itself still counts: a job expiring at 1000 is taken at 1000 and refused at
  // 1001.
  if (now_unix_secs() > job.expires_at_unix) return rpc_error_answer(409, "expired_job");

  // The nonce is the only part of the block that comes from the request; everything else is taken
  // from the cached job.
  const chain::Block block = mining::block_from_mining_job(job, request->nonce);
  const chain::Hash32 hash = chain::block_header_hash(block.header);
  const std::string hash_hex = chain::hash32_to_hex(hash);
  // Work is checked before any peer is contacted or the chain locked, so a wrong nonce costs
  // neither. Too little work is answered 422, while a check that itself fails is passed up as an
  // error.
  ORV_ASSIGN_OR_RETURN(bool enough_work, chain::check_proof_of_work(block.header));
  if (!enough_work) {
    nlohmann::json body_json = nlohmann::json::object();
    body_json["error"] = "insufficient_pow";
    body_json["hash"] = hash_hex;
    return RpcAnswer(422, std::move(body_json));
  }

  // Talks to the direct peers: no lock is held.
  const RpcSubmitNetwork network = rpc_submit_network();
  // Height 0 has no parent height, and subtracting 1 would wrap to the largest 32-bit value.
  const uint32_t parent_height = job.height == 0 ? 0 : job.height - 1;
  if (Status quorum = network.peer_quorum(state.config, parent_height, job.parent_hash,
                                          kPeerQuorumBudget);
      !quorum.ok()) {
    return rpc_error_answer(409, "canonical_tip_guard", quorum.error().message());
  }

  // The peers' approval may be outdated by now, so the decision that counts is the one made under
  // the chain lock.
  ORV_ASSIGN_OR_RETURN(ConnectOutcome connected, connect_under_chain_lock(state, job, block, hash));
  if (connected.kind == ConnectOutcome::Kind::kStale) {
    return rpc_error_answer(409, "stale_job", connected.stale_detail);
  }
  const bool accepted = connected.kind == ConnectOutcome::Kind::kAccepted;

  // For a block that was already the tip nothing is relayed, and the report keeps its default
  // values.
  p2p::BlockRelayReport report;
  std::optional<std::string> relay_error;
  if (accepted) {
    // The block is already saved here, so a relay failure becomes a warning and the relay_error
    // text, not a failed request.
    auto [relayed, failure] =
        p2p::relay_result_or_block_hash(network.relay_block(state.config, block), hash, job.height);
    report = std::move(relayed);
    relay_error = std::move(failure);
    if (relay_error) {
      warn(fmt::format("block #{} {} is accepted locally, but relay failed; retry persistence is "
                       "unknown: {}",
                       job.height, hash_hex, *relay_error));
    }
  }

  // Jobs cut on the same parent compete for a height that is now taken. If the lock cannot be had,
  // the eviction is skipped, because the block stands either way.
  if (auto guard = state.jobs.cache_mutex.lock(); guard.ok()) {
    mining::evict_cached_jobs_for_parent(state.jobs.cache, job.parent_hash);
  }

  nlohmann::json answer = nlohmann::json::object();
  answer["accepted"] = accepted;
  answer["already_accepted"] = !accepted;
  answer["compatibility_reason"] = optional_text(job.compatibility_reason);
  answer["hash"] = hash_hex;
  answer["height"] = job.height;
  answer["mode"] = job.mode;
  answer["ok"] = true;
  answer["payout_label"] = job.payout_label;
  answer["pool_candidate_mode"] = optional_text(job.pool_candidate_mode);
  answer["relay_acknowledged"] = saturating_sum(report.accepted, report.already_known);
  answer["relay_error"] = optional_text(relay_error);
  answer["relay_pending_retry"] = report.pending_retry;
  answer["relay_report"] = p2p::block_relay_report_json(report);
  // A relay error outranks the report: without a usable report nobody can say whether a retry was
  // stored, hence "unknown" instead of "not-required".
  answer["relay_retry_persistence"] =
      relay_error ? "unknown" : (report.pending_retry ? "persisted" : "not-required");
  return RpcAnswer(200, std::move(answer));
}

}  // namespace orv::rpc
