#pragma once
// What the miner worker tests read from a plan's event channel.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/base/channel.h"
#include "desktop/mining/miner_events.h"
#include "desktop/mining/mining_header.h"
#include "util/result.h"

namespace orv::desktop::testing {

struct MinerRunEvents {
  std::vector<miner_event::BlockMined> mined;
  std::vector<miner_event::HashingStarted> started;
  std::vector<std::string> statuses;
  std::string last_status() const { return statuses.empty() ? "" : statuses.back(); }
};

// Events until `wanted` blocks were mined, or 3 minutes passed.
inline MinerRunEvents collect_until_mined(Receiver<MinerEvent>& events, size_t wanted) {
  MinerRunEvents seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (seen.mined.size() < wanted && std::chrono::steady_clock::now() < deadline) {
    std::optional<MinerEvent> event;
    if (events.recv_for(std::chrono::milliseconds(200), event) != PollState::kValue) continue;
    if (auto* m = std::get_if<miner_event::BlockMined>(&*event)) seen.mined.push_back(*m);
    if (auto* h = std::get_if<miner_event::HashingStarted>(&*event)) seen.started.push_back(*h);
    if (auto* s = std::get_if<miner_event::Status>(&*event)) seen.statuses.push_back(s->text);
  }
  return seen;
}

// Whether every sender is gone once the waiting events are taken: no thread of the run
// still holds one.
inline bool every_sender_gone(Receiver<MinerEvent>& events) {
  std::optional<MinerEvent> rest;
  while (events.try_recv(rest) == PollState::kValue) {
  }
  return events.disconnected();
}

// A miner worker run on its own thread until `wanted` blocks were mined (or the time limit),
// then stopped and joined: what it returned, what it sent, its payout pin, and whether every
// sender was gone afterwards.
struct StoppedMinerRun {
  Status result;
  MinerRunEvents seen;
  std::optional<std::string> pin;
  bool senders_gone = false;
};
using MinerWorkerCall = std::function<Status(Sender<MinerEvent> events, uint64_t& hash_total,
                                             std::optional<std::string>& pin, StopFlag stop)>;
inline StoppedMinerRun run_until_mined(const MinerWorkerCall& call, size_t wanted) {
  StoppedMinerRun run;
  auto [sender, events] = make_channel<MinerEvent>();
  StopFlag stop = make_stop_flag();
  uint64_t hash_total = 0;
  std::optional<Sender<MinerEvent>> own(std::move(sender));
  std::thread worker([&, run_events = *own] { run.result = call(run_events, hash_total, run.pin, stop); });
  own.reset();
  run.seen = collect_until_mined(events, wanted);
  stop->store(true);
  worker.join();
  run.senders_gone = every_sender_gone(events);
  return run;
}

}  // namespace orv::desktop::testing
