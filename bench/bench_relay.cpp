// The block relay and the diffusion workers under load, on loopback peers.
//
// RelayEndsAfterSecondAck: 24 targets, of which 2 direct peers acknowledge and 22 official
// ones stay silent; the figure is the time from the second acknowledgement leaving its peer
// to the relay's return (the silent sessions must be stopped, not waited out).
//
// DiffusionFlood: 10,000 distinct transactions handed to the diffusion at once, each a
// delivery pass to 2 acknowledging seeds; the figures are the peak number of the node's own
// threads ("orv-…") seen while the flood drains, and the jobs the bounded queue dropped.

#include <benchmark/benchmark.h>
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "p2p/block_peer.h"
#include "p2p/relay/block_relay.h"
#include "p2p/relay/diffusion.h"
#include "storage/live_registry.h"
#include "support/chain_builder.h"

namespace {

using namespace orv;
using Clock = std::chrono::steady_clock;

// The least a relay needs to run: a configuration, a ten-block chain held in memory and registered
// as live, and a block to send. The constructor's order matters, because the data directory must
// be set before the chain is registered under it.
struct Node {
  Node() {
    // The process id keeps two runs at the same time apart. Nodes within one process would share
    // the folder, so only one may exist at a time, as in the benchmarks below.
    dir = std::filesystem::temp_directory_path() /
          ("orv-bench-relay-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    config = test::regtest_test_config();
    config.node.data_dir = (dir / "data").string();
    config.p2p.max_message_bytes = 1 << 22;
    config.p2p.max_blocks_per_message = 10;
    test::ChainBuilder builder(config);
    (void)builder.mine_empty_blocks(10, test::fixed_key(1));
    live = std::make_shared<storage::LiveChainEntry>(test::in_memory_chain(builder));
    (void)storage::LiveChainRegistry::instance().register_entry(config.node.data_dir, live);
    // Assembled after the live chain was taken from the builder and kept aside as the block to
    // relay.
    block = builder.assemble().value();
  }
  ~Node() {
    // This reference to the chain is dropped before its folder goes. The error_code overload keeps
    // a failed removal from throwing out of the destructor.
    live.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
  config::Config config;
  std::shared_ptr<storage::LiveChainEntry> live;
  chain::Block block;
};

void RelayEndsAfterSecondAck(benchmark::State& state) {
  Node node;
  std::mutex mutex;
  std::vector<Clock::time_point> acks;
  auto acking = [&](const p2p::WireMessage& m, int) {
    const auto* s = std::get_if<p2p::msg::SubmitBlock>(&m);
    if (s == nullptr) return test::PeerReply{};
    // The clock is read under the lock, so acks is in time order and acks[1] is the second
    // acknowledgement. It is read just before the reply is handed back, so the figure also
    // includes sending that reply.
    std::lock_guard lock(mutex);
    acks.push_back(Clock::now());
    return test::PeerReply{{test::BlockPeer::ack_of(*s, "accepted")}};
  };
  test::BlockPeer a(acking), b(acking);
  std::vector<std::unique_ptr<test::BlockPeer>> silent;
  for (int i = 0; i < 22; ++i) silent.push_back(std::make_unique<test::BlockPeer>(test::BlockPeer::silent()));
  for (auto& p : silent) p->set_recording(false);
  config::Config config = node.config;
  std::vector<std::string> targets;
  for (auto& p : silent) {
    // Only the silent peers become bootnodes, which makes them the official targets; the two
    // acknowledging peers appear in the dial list alone.
    config.p2p.bootnodes.push_back(p->address());
    targets.push_back(p->address());
  }
  // The acknowledging peers stand last, behind all 22 silent ones, so their place in the list
  // gives them no head start.
  targets.push_back(a.address());
  targets.push_back(b.address());
  p2p::BlockRelayOptions options;
  // Replaces the choice of peers with the fixed list and ignores the count asked for. targets is
  // captured by reference and must outlive the relay runs.
  options.dial_list = [&](const config::Config&, size_t) { return Result<std::vector<std::string>>(targets); };

  double worst = 0, total = 0;
  uint64_t runs = 0, undelivered = 0;
  for (auto _ : state) {
    {
      // The inner braces release the mutex before the relay starts. The peers' handler takes the
      // same mutex, so holding it through the relay would block the acknowledgements being
      // measured.
      std::lock_guard lock(mutex);
      acks.clear();
    }
    auto report = p2p::run_block_submit_relay(config, node.block, std::nullopt, false, options);
    // Taken before the report is checked and the mutex locked, so neither adds to the figure.
    const auto end = Clock::now();
    if (!report.ok() || !p2p::is_block_relay_delivered(*report)) ++undelivered;
    std::lock_guard lock(mutex);
    // Without a second acknowledgement there is no starting point, so the run is left out of the
    // maximum and the mean: if one of 20 runs falls short, the mean is over 19.
    if (acks.size() < 2) continue;
    const double after = std::chrono::duration<double, std::milli>(end - acks[1]).count();
    worst = std::max(worst, after);
    total += after;
    ++runs;
  }
  state.counters["after_2nd_ack_ms_max"] = worst;
  state.counters["after_2nd_ack_ms_mean"] = runs ? total / static_cast<double>(runs) : 0;
  state.counters["undelivered"] = static_cast<double>(undelivered);
}
// Real time is used because the relay mostly waits on peers, which processor time would not show.
BENCHMARK(RelayEndsAfterSecondAck)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// Threads of this process whose name starts with "orv-".
int own_threads() {
  int count = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (dirent* e = ::readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    // A thread may end between the listing and this open. The read then leaves the name empty and
    // the thread is not counted.
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("orv-", 0) == 0) ++count;
  }
  ::closedir(tasks);
  return count;
}

void DiffusionFlood(benchmark::State& state) {
  Node node;
  auto tx_acking = [](const p2p::WireMessage& m, int) {
    const auto* s = std::get_if<p2p::msg::SubmitTx>(&m);
    if (s == nullptr) return test::PeerReply{};
    // The txid is computed from the transaction received and the request id is echoed, so each
    // acknowledgement answers its own submission.
    const chain::Hash32 txid = chain::compute_txid(s->tx);
    return test::PeerReply{{p2p::msg::TxAck{s->request_id, hex_encode(txid.data(), txid.size()),
                                            "accepted", 10, std::string(64, 'c'), ""}}};
  };
  test::BlockPeer seed_a(tx_acking), seed_b(tx_acking);
  seed_a.set_recording(false);
  seed_b.set_recording(false);
  config::Config config = node.config;
  config.p2p.bootnodes = {seed_a.address(), seed_b.address()};
  // Written only by the sampler thread and read after its join, so it needs no atomic.
  int peak = 0;
  uint64_t dropped = 0;
  for (auto _ : state) {
    p2p::RelayDiffusion diffusion;
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak, own_threads());
        // Sampling once a millisecond can miss a shorter peak, so the figure is a lower bound.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    for (uint32_t n = 0; n < 10000; ++n) {
      chain::Transaction tx;
      tx.version = 1;
      // The locktime alone makes each transaction, and so its txid, distinct. They have no inputs
      // and serve only as load for the diffusion.
      tx.locktime = n;
      tx.outputs.push_back({1000 + n, {0x51}});
      diffusion.diffuse_transaction(config, tx, "");
    }
    // The order matters: the sampler must run until the queue has drained, and must be joined
    // before its thread object and the diffusion it overlaps go out of scope.
    diffusion.tx_pool().wait_idle(std::chrono::minutes(10));
    done = true;
    sampler.join();
    dropped += diffusion.tx_pool().dropped();
  }
  state.counters["peak_orv_threads"] = peak;
  state.counters["dropped_jobs"] = static_cast<double>(dropped);
}
// One flood is one iteration, and its time covers creating the transactions as well as draining
// them.
BENCHMARK(DiffusionFlood)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
