// Peer messages on a loopback connection.
//
// BM_ChainMessageAgainstSimdjson: a chain answer of 500 blocks (mainnet's
// max_blocks_per_message) written with serialize_wire_message and read back with read_frame
// (which decodes it with read_wire_message), each timed until the last byte has crossed the
// connection, against simdjson's DOM parse of the same bytes (a kept parser) as the floor.
// The three passes alternate inside every iteration so that machine drift hits all of them;
// rates come from each pass's median time. Figures to watch: serialize_vs_simdjson and
// read_vs_simdjson (a rate over simdjson's rate; the goal is 0.5 or more).
//
// BM_StreamChainAnswer100MB: send_chain_message of about 100 MB of blocks to a peer that
// discards what it receives. The chain is built first; the process's peak resident size is
// then reset (writing "5" to /proc/self/clear_refs) and read back from VmHWM after the send,
// so peak_rss_growth_MB is what streaming the answer cost in memory (the goal is under 16).

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "random_blocks.h"
#include "chain/records_json.h"
#include "p2p/transport/framing.h"
#include "p2p/session/local_version.h"
#include "p2p/wire/wire_message.h"
#include "platform/tcp.h"

namespace {

using namespace orv;
using Clock = std::chrono::steady_clock;

constexpr size_t kBlocksPerMessage = 500;
constexpr size_t kSpendsPerBlock = 40;
constexpr uint64_t kMaxMessageBytes = 33554432;

struct SocketPair {
  platform::TcpSocket a;
  platform::TcpSocket b;
};

SocketPair loopback_pair() {
  auto listener = platform::TcpListener::bind(*platform::SocketAddress::parse("127.0.0.1:0"));
  auto a = platform::TcpSocket::connect(*listener->local_address(), std::chrono::seconds(10));
  auto b = listener->accept();
  return SocketPair{std::move(a).value(), std::move(b).value()};
}

// Receives and drops `n` bytes; returns how many arrived before the connection ended.
size_t discard(platform::TcpSocket& s, size_t n) {
  std::vector<char> buf(1 << 16);
  size_t got = 0;
  while (got < n) {
    auto r = s.receive(buf.data(), buf.size());
    if (!r.ok() || *r == 0) break;
    got += *r;
  }
  return got;
}

bool send_all(platform::TcpSocket& s, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = s.send(bytes.data(), bytes.size());
    if (!n.ok()) return false;
    bytes.remove_prefix(*n);
  }
  return true;
}

std::vector<chain::Block> blocks_of(size_t count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<chain::Block> blocks;
  blocks.reserve(count);
  for (size_t i = 0; i < count; ++i) blocks.push_back(bench::random_block(rng, kSpendsPerBlock));
  return blocks;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

void BM_ChainMessageAgainstSimdjson(benchmark::State& state) {
  const p2p::WireMessage message = p2p::msg::Chain{0, blocks_of(kBlocksPerMessage, 17)};
  const std::string frame = p2p::encode_wire_message(message) + "\n";
  const simdjson::padded_string padded(frame);
  simdjson::dom::parser parser;

  SocketPair out = loopback_pair();  // serialize_wire_message writes out.a
  SocketPair in = loopback_pair();   // read_frame reads in.b
  p2p::FrameReader reader = p2p::new_frame_reader(std::move(in.b));

  std::vector<double> simd, write, read;  // seconds, one entry per pass
  auto pass = [&] {
    auto t0 = Clock::now();
    simdjson::dom::element root;
    if (parser.parse(padded).get(root) != simdjson::SUCCESS) state.SkipWithError("simdjson parse failed");
    benchmark::DoNotOptimize(root);
    auto t1 = Clock::now();
    simd.push_back(seconds(t1 - t0));

    size_t drained = 0;
    std::thread drainer([&] { drained = discard(out.b, frame.size()); });
    Status sent = p2p::serialize_wire_message(out.a, message);
    drainer.join();
    auto t2 = Clock::now();
    write.push_back(seconds(t2 - t1));
    if (!sent.ok() || drained != frame.size()) state.SkipWithError("serialize_wire_message failed");

    bool fed = false;
    std::thread feeder([&] { fed = send_all(in.a, frame); });
    auto got = p2p::read_frame(reader, kMaxMessageBytes);
    feeder.join();
    auto t3 = Clock::now();
    read.push_back(seconds(t3 - t2));
    if (!fed || !got.ok() || got->index() != message.index()) state.SkipWithError("read_frame failed");
  };
  // One untimed pass first, so that first-use allocations count against none of the three.
  pass();
  simd.clear();
  write.clear();
  read.clear();
  for (auto _ : state) pass();

  // Medians: on a shared machine a pass now and then stalls for far longer than it works, and
  // one such stall would otherwise decide a ratio of totals.
  const double bytes = static_cast<double>(frame.size());
  const double simd_s = median(simd), write_s = median(write), read_s = median(read);
  state.counters["message_MB"] = bytes / 1e6;
  state.counters["simdjson_MBps"] = bytes / simd_s / 1e6;
  state.counters["serialize_MBps"] = bytes / write_s / 1e6;
  state.counters["read_MBps"] = bytes / read_s / 1e6;
  state.counters["serialize_vs_simdjson"] = simd_s / write_s;
  state.counters["read_vs_simdjson"] = simd_s / read_s;
}
BENCHMARK(BM_ChainMessageAgainstSimdjson)->Unit(benchmark::kMillisecond)->Iterations(25)->UseRealTime();

// A value in kB from /proc/self/status ("VmRSS", "VmHWM"); 0 when it cannot be read.
long status_kb(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return 0;
}

bool reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear.flush());
}

void BM_StreamChainAnswer100MB(benchmark::State& state) {
  // Enough blocks for 100 MB of JSON.
  std::vector<chain::Block> blocks;
  std::mt19937_64 rng(23);
  size_t json_bytes = 0;
  while (json_bytes < 100'000'000) {
    blocks.push_back(bench::random_block(rng, kSpendsPerBlock));
    json_bytes += chain::to_json_string(blocks.back()).size();
  }
  size_t frame_bytes = 1;  // the line feed
  (void)p2p::encode_chain_message_to(0, blocks, [&](std::string_view piece) -> Status {
    frame_bytes += piece.size();
    return {};
  });

  SocketPair pair = loopback_pair();
  long peak_growth_kb = 0;
  Clock::duration elapsed{};
  for (auto _ : state) {
    size_t drained = 0;
    std::vector<char> warm(1);  // allocator and thread start outside the measured peak
    std::thread drainer([&] { drained = discard(pair.b, frame_bytes); });
    if (!reset_peak_rss()) state.SkipWithError("cannot reset the peak resident size");
    const long before = status_kb("VmRSS");
    auto t0 = Clock::now();
    Status sent = p2p::send_chain_message(pair.a, blocks.size(), blocks, 0);
    drainer.join();
    elapsed += Clock::now() - t0;
    peak_growth_kb = std::max(peak_growth_kb, status_kb("VmHWM") - before);
    if (!sent.ok() || drained != frame_bytes) state.SkipWithError("send_chain_message failed");
  }
  state.counters["blocks"] = static_cast<double>(blocks.size());
  state.counters["message_MB"] = static_cast<double>(frame_bytes) / 1e6;
  state.counters["peak_rss_growth_MB"] = static_cast<double>(peak_growth_kb) / 1024.0;
  state.counters["MBps"] = static_cast<double>(frame_bytes) * static_cast<double>(state.iterations()) /
                           std::chrono::duration<double>(elapsed).count() / 1e6;
}
BENCHMARK(BM_StreamChainAnswer100MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
