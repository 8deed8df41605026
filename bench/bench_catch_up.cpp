// A fresh node catching up 2,000 blocks of 50 spends each from one loopback peer (the
// full-chain strategy: transport, decoding, each run validated onto the local chain and
// committed as it arrives), against the
// floor of replaying the same blocks from genesis in memory. The two are alternated in the
// same run so that drift hits both; the fastest round of each is compared.
//
// The peak heap in use during a catch-up is sampled as well and set against what the
// replayed chain itself occupies.
//
// Then the session catch-up an empty node makes (batches of 500 blocks, each validated and
// committed while the next is fetched and decoded) against one `orvd init` of the same chain:
// the load of its data directory. Alternated, seven rounds each (the disk syncs of a catch-up
// spread its rounds on a shared machine), medians compared, in wall time and in the process's
// processor time (the loopback peer's sending included), with the machine's load average.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "allocator/allocator.h"
#include "p2p/relay/tip_probe.h"
#include "p2p/session/dispatch.h"
#include "storage/data_dir.h"
#include "p2p/session/local_version.h"
#include "p2p/transport/framing.h"
#include "platform/tcp.h"
#include "seconds_of.h"
#include "spend_chain.h"
#include "storage/data_dir_fixture.h"
#include "storage/live_registry.h"
#include "storage/load_chain.h"
#include "storage/readonly_load.h"
#include "support/chain_builder.h"
#include "sync/adoption/adoption.h"
#include "sync/strategies/strategy_adaptive.h"
#include "sync/strategies/strategy_direct_full_chain.h"
#include "util/environment.h"
#include "util/process_mode.h"

namespace {

using orv::Result;
using orv::Status;
using orv::bench::Timing;
namespace chain = orv::chain;
namespace p2p = orv::p2p;

constexpr size_t kBlocks = 2000;
constexpr int kSpendsPerBlock = 50;
constexpr int kRounds = 3;
constexpr int kMedianRounds = 7;

// The full-chain strategy runs on the public networks only: the chain is a testnet one.
orv::config::Config testnet_config() {
  orv::config::Config c = orv::test::regtest_test_config();
  c.network.name = "testnet";
  return c;
}

const std::vector<chain::Block>& blocks() {
  static const std::vector<chain::Block> built =
      orv::bench::spend_chain(testnet_config(), kBlocks, kSpendsPerBlock).blocks();
  return built;
}

// The loopback peer: answers Version with its own and every request from its chain. It stands
// for a peer on another machine: each chain answer is encoded once and then only sent, so that
// its encoding does not take the cores the catching-up node checks signatures on.
class LoopbackPeer {
 public:
  LoopbackPeer() {
    config_ = testnet_config();
    config_.node.data_dir = (dir_.path() / "peer").string();
    chain_.network = config_.network.name;
    chain_.blocks = std::make_shared<std::vector<chain::Block>>(blocks());
    auto listener = orv::platform::TcpListener::bind(*orv::platform::SocketAddress::parse("127.0.0.1:0"));
    if (!listener.ok()) std::abort();
    listener_ = std::make_unique<orv::platform::TcpListener>(std::move(listener).value());
    address_ = listener_->local_address()->to_string();
    auto version = p2p::build_version_message(config_, chain_, "node");
    if (!version.ok()) std::abort();
    version_ = *version;
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~LoopbackPeer() {
    stop_ = true;
    (void)orv::platform::TcpSocket::connect(*orv::platform::SocketAddress::parse(address_), std::chrono::seconds(5));
    accept_thread_.join();
    for (std::thread& t : sessions_) t.join();
  }
  const std::string& address() const { return address_; }

 private:
  void accept_loop() {
    while (!stop_) {
      auto socket = listener_->accept();
      if (!socket.ok() || stop_) continue;
      sessions_.emplace_back([this, s = std::move(socket).value()]() mutable { serve(std::move(s)); });
    }
  }
  void serve(orv::platform::TcpSocket socket) {
    (void)socket.set_receive_timeout(std::chrono::seconds(60));
    auto read_half = socket.duplicate();
    if (!read_half.ok()) return;
    p2p::FrameReader reader(std::move(read_half).value());
    for (;;) {
      Result<p2p::WireMessage> message = p2p::read_frame(reader, 64u << 20);
      if (!message.ok()) break;
      if (std::holds_alternative<p2p::VersionMessage>(*message)) {
        // As a node answers one: its Version and its tip, on which a node behind asks.
        if (!p2p::serialize_wire_message(socket, version_).ok() ||
            !p2p::send_tip_inv(socket, *chain_.blocks).ok()) {
          break;
        }
      } else if (const auto* asked = std::get_if<p2p::msg::GetChain>(&*message);
                 asked != nullptr && asked->from_height < chain_.blocks->size()) {
        if (!send_all(socket, chain_answer(asked->from_height))) break;
      } else if (!p2p::answer_peer_request(socket, config_, *chain_.blocks, {}, *message).ok()) {
        break;
      }
    }
  }

  const std::string& chain_answer(uint32_t from) {
    std::lock_guard lock(answers_mutex_);
    std::string& answer = answers_[from];
    if (answer.empty()) {
      const std::vector<chain::Block>& all = *chain_.blocks;
      const size_t end = std::min<size_t>(all.size(), size_t{from} + config_.p2p.max_blocks_per_message);
      answer = p2p::encode_wire_message(
                   p2p::msg::Chain{from, std::vector<chain::Block>(all.begin() + from, all.begin() + end)}) +
               "\n";
    }
    return answer;
  }
  static bool send_all(orv::platform::TcpSocket& socket, const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      Result<size_t> n = socket.send(bytes.data() + sent, bytes.size() - sent);
      if (!n.ok() || *n == 0) return false;
      sent += *n;
    }
    return true;
  }

  orv::storage::testing::TempDir dir_;
  orv::config::Config config_;
  std::mutex answers_mutex_;
  std::map<uint32_t, std::string> answers_;
  chain::ChainState chain_;
  p2p::VersionMessage version_;
  std::unique_ptr<orv::platform::TcpListener> listener_;
  std::string address_;
  std::atomic<bool> stop_{false};
  std::thread accept_thread_;
  std::vector<std::thread> sessions_;
};

LoopbackPeer& peer() {
  static LoopbackPeer* p = new LoopbackPeer;  // lives until the process ends
  return *p;
}

size_t heap_in_use() { return orv::allocator::heap_bytes_in_use(); }

// A fresh node's catch-up: an empty data directory served by a live chain entry, as a
// running node has it.
struct CatchUpOutcome {
  double seconds = 0;
  size_t baseline_heap = 0;
  size_t peak_heap = 0;
};

CatchUpOutcome catch_up(bool sample_heap) {
  orv::storage::testing::TempDir dir;
  orv::config::Config config = testnet_config();
  config.node.data_dir = (dir.path() / "node").string();
  config.p2p.bootnodes = {peer().address()};
  config.p2p.bind = "127.0.0.1:1";
  auto genesis = orv::storage::load_chain_snapshot(config);
  if (!genesis.ok()) std::abort();
  auto live = std::make_shared<orv::storage::LiveChainEntry>(std::move(genesis).value());
  if (!orv::storage::LiveChainRegistry::instance().register_entry(config.node.data_dir, live).ok()) std::abort();

  CatchUpOutcome out;
  std::atomic<bool> sampling{sample_heap};
  std::atomic<size_t> peak{0};
  out.baseline_heap = heap_in_use();
  std::thread sampler;
  if (sample_heap) {
    sampler = std::thread([&] {
      while (sampling) {
        peak = std::max(peak.load(), heap_in_use());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  const auto start = std::chrono::steady_clock::now();
  Result<orv::sync::SyncReport> report = orv::sync::sync_official_direct_full_chain(config, 600000);
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sampling = false;
  if (sampler.joinable()) sampler.join();
  out.peak_heap = peak;
  if (!report.ok() || report->height != kBlocks - 1) {
    std::fprintf(stderr, "catch-up failed: %s\n",
                 report.ok() ? ("height " + std::to_string(report->height)).c_str() : report.error().full_text().c_str());
    std::abort();
  }
  return out;
}

// The empty node of a session catch-up, served by a live chain entry as a running node has it.
struct EmptyNode {
  orv::storage::testing::TempDir dir;
  orv::config::Config config = testnet_config();
  std::shared_ptr<orv::storage::LiveChainEntry> live;
  EmptyNode() {
    config.node.data_dir = (dir.path() / "node").string();
    config.p2p.bind = "127.0.0.1:1";
    auto genesis = orv::storage::load_chain_snapshot(config);
    if (!genesis.ok()) std::abort();
    live = std::make_shared<orv::storage::LiveChainEntry>(std::move(genesis).value());
    if (!orv::storage::LiveChainRegistry::instance().register_entry(config.node.data_dir, live).ok()) std::abort();
  }
};

Timing session_catch_up(EmptyNode& node) {
  orv::sync::SyncReport report;
  const double cpu_before = orv::bench::cpu_seconds(RUSAGE_SELF);
  const auto start = std::chrono::steady_clock::now();
  Status served = orv::sync::quick_sync_with_peer(node.config, peer().address(),
                                                  start + std::chrono::minutes(10), report);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = orv::bench::cpu_seconds(RUSAGE_SELF) - cpu_before;
  auto tip = orv::storage::load_chain_snapshot(node.config);
  if (!served.ok() || !tip.ok() || orv::chain::chain_tip_height(*tip) != kBlocks - 1) {
    std::fprintf(stderr, "session catch-up failed: %s\n",
                 served.ok() ? "short of the tip" : served.error().full_text().c_str());
    std::abort();
  }
  return {seconds, cpu};
}

// The chain one catch-up committed, no live entry: what `orvd init` loads.
const orv::config::Config& committed_node() {
  static EmptyNode* node = [] {
    auto* n = new EmptyNode;
    session_catch_up(*n);
    n->live.reset();
    return n;
  }();
  return node->config;
}

// A process remembers the chains it replayed: each load reads a fresh copy of the directory,
// as a new `orvd init` process replays it. The copy leaves out the directory's signature
// results, which `init` does not take either: the catch-up checks every signature, and so does
// the load it is measured against.
Timing init_load() {
  orv::storage::testing::TempDir dir;
  orv::config::Config config = committed_node();
  config.node.data_dir = (dir.path() / "node").string();
  std::filesystem::copy(committed_node().node.data_dir, config.node.data_dir,
                        std::filesystem::copy_options::recursive);
  const orv::storage::DataDirPaths paths = orv::storage::data_dir_paths(config.node.data_dir);
  std::filesystem::remove(paths.signature_cache);
  std::filesystem::remove(paths.signature_cache_salt);
  const double cpu_before = orv::bench::cpu_seconds(RUSAGE_SELF);
  const auto start = std::chrono::steady_clock::now();
  auto loaded = orv::storage::load_chain(config);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = orv::bench::cpu_seconds(RUSAGE_SELF) - cpu_before;
  if (!loaded.ok() || orv::chain::chain_tip_height(*loaded) != kBlocks - 1) std::abort();
  return {seconds, cpu};
}


struct Figures {
  double floor = 1e30;
  double catch_up = 1e30;
  size_t chain_bytes = 0;
  CatchUpOutcome sampled;
  std::vector<Timing> init_loads;
  std::vector<Timing> session_catch_ups;
};
Figures& figures() {
  static Figures f;
  return f;
}

// Replay of the chain from genesis in memory: what validation alone costs. The heap the
// replayed chain holds is its in-memory size.
void BM_ReplayFromGenesisFloor(benchmark::State& state) {
  for (auto _ : state) {
    const size_t before = heap_in_use();
    std::vector<chain::Block> copy = blocks();
    const auto start = std::chrono::steady_clock::now();
    auto replayed = orv::sync::build_candidate_chain(std::move(copy), testnet_config());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!replayed.ok()) std::abort();
    figures().chain_bytes = std::max(figures().chain_bytes, heap_in_use() - before);
    figures().floor = std::min(figures().floor, seconds);
    state.SetIterationTime(seconds);
  }
}

void BM_CatchUpFromLoopbackPeer(benchmark::State& state) {
  for (auto _ : state) {
    const CatchUpOutcome out = catch_up(false);
    figures().catch_up = std::min(figures().catch_up, out.seconds);
    state.SetIterationTime(out.seconds);
  }
}

void BM_InitLoadFloor(benchmark::State& state) {
  committed_node();  // committed before any timing
  for (auto _ : state) {
    const Timing timing = init_load();
    figures().init_loads.push_back(timing);
    state.SetIterationTime(timing.wall);
  }
}

void BM_SessionCatchUpOfEmptyNode(benchmark::State& state) {
  for (auto _ : state) {
    EmptyNode node;
    const Timing timing = session_catch_up(node);
    figures().session_catch_ups.push_back(timing);
    state.SetIterationTime(timing.wall);
  }
}

void register_rounds() {
  for (int round = 0; round < kRounds; ++round) {
    auto* floor = benchmark::RegisterBenchmark("BM_ReplayFromGenesisFloor/2000", BM_ReplayFromGenesisFloor);
    auto* measured = benchmark::RegisterBenchmark("BM_CatchUpFromLoopbackPeer/2000", BM_CatchUpFromLoopbackPeer);
    for (auto* b : {floor, measured}) b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  for (int round = 0; round < kMedianRounds; ++round) {
    // Alternated, the order swapped every round, so that drift hits both.
    for (int side = 0; side < 2; ++side) {
      auto* b = side == round % 2
                    ? benchmark::RegisterBenchmark("BM_InitLoadFloor/2000", BM_InitLoadFloor)
                    : benchmark::RegisterBenchmark("BM_SessionCatchUpOfEmptyNode/2000", BM_SessionCatchUpOfEmptyNode);
      b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  orv::set_cli_process_mode();  // commits finish their maintenance inline
  blocks();  // built before any timing
  p2p::TipProbeSources sources;
  sources.peer_targets = [](const orv::config::Config&) { return std::vector<std::string>{peer().address()}; };
  orv::Environment env;
  env.tip_probe_sources = std::make_shared<const p2p::TipProbeSources>(std::move(sources));
  orv::install_environment(std::move(env));
  committed_node();  // and the peer's answers encoded
  const std::string load_at_start = orv::bench::load_average();
  const orv::bench::MachineTicks rounds_start = orv::bench::machine_ticks();
  register_rounds();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  Figures& f = figures();
  if (f.floor < 1e30 && f.catch_up < 1e30) {
    std::printf("replay of %zu blocks of %d spends from genesis (floor): %.1f ms\n", kBlocks, kSpendsPerBlock,
                f.floor * 1e3);
    std::printf("catch-up of the same chain from a loopback peer: %.1f ms, %.3f x floor (at most 1.5)\n",
                f.catch_up * 1e3, f.catch_up / f.floor);
  }
  if (!f.init_loads.empty() && f.init_loads.size() == f.session_catch_ups.size()) {
    const Timing init = orv::bench::median_timing(f.init_loads);
    const Timing session = orv::bench::median_timing(f.session_catch_ups);
    std::printf("one init load of the %zu blocks (median of %zu): %.1f ms, processor %.1f ms\n", kBlocks,
                f.init_loads.size(), init.wall * 1e3, init.cpu * 1e3);
    std::printf("session catch-up of an empty node from a loopback peer (median of %zu): %.1f ms, %.3f x init "
                "(at most 1.2); processor %.1f ms, %.3f x init\n",
                f.session_catch_ups.size(), session.wall * 1e3, session.wall / init.wall, session.cpu * 1e3,
                session.cpu / init.cpu);
  }
  std::printf("load average %s at the start, %s at the end; processor time the host took back: %s\n",
              load_at_start.c_str(), orv::bench::load_average().c_str(),
              orv::bench::stolen_share(rounds_start, orv::bench::machine_ticks()).c_str());
  if (f.chain_bytes > 0) {
    f.sampled = catch_up(true);
    const size_t extra = f.sampled.peak_heap > f.sampled.baseline_heap ? f.sampled.peak_heap - f.sampled.baseline_heap : 0;
    std::printf("chain in memory: %.1f MiB; peak heap of a full-chain catch-up above its start: %.1f MiB, "
                "%.2f x the chain (at most 2.5)\n",
                static_cast<double>(f.chain_bytes) / (1 << 20), static_cast<double>(extra) / (1 << 20),
                static_cast<double>(extra) / static_cast<double>(f.chain_bytes));
  }
  return 0;
}
