#pragma once
// Wall time of one call, for the benches that alternate a measured case with its floor; the
// processor time beside it, which a loaded machine distorts far less; the machine's load,
// and the processor time its host took back.

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "alternated_medians.h"

namespace orv::bench {

// The load averages over one, five and fifteen minutes: other work on the machine moves
// every timing.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one.empty() ? "unknown" : one + " " + five + " " + fifteen;
}

// The machine's processor time so far, all cores, in clock ticks: the whole, and the part a
// hypervisor gave to other guests ("steal"), from the first line of /proc/stat.
struct MachineTicks {
  uint64_t total = 0;
  uint64_t stolen = 0;
};

inline MachineTicks machine_ticks() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  in >> cpu;
  MachineTicks ticks;
  if (cpu != "cpu") return ticks;
  // user nice system idle iowait irq softirq steal; guest time is counted in user already.
  for (int field = 0; field < 8; ++field) {
    uint64_t value = 0;
    if (!(in >> value)) return MachineTicks{};
    ticks.total += value;
    if (field == 7) ticks.stolen = value;
  }
  return ticks;
}

// The share of the machine's processor time between `from` and `to` that its host took back
// for other guests: a virtual machine slowed that way shows no load of its own, and every
// timing in between stretches with it.
inline std::string stolen_share(const MachineTicks& from, const MachineTicks& to) {
  if (to.total <= from.total || to.stolen < from.stolen) return "unknown";
  char text[32];
  std::snprintf(text, sizeof text, "%.0f %%",
                100.0 * static_cast<double>(to.stolen - from.stolen) /
                    static_cast<double>(to.total - from.total));
  return text;
}

// User and system seconds of this process (RUSAGE_SELF) or of its waited-for children
// (RUSAGE_CHILDREN) so far.
inline double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Seconds `fn` took, on the steady clock.
inline double seconds_of(const std::function<void()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Wall and processor seconds of one measured call.
struct Timing {
  double wall = 0;
  double cpu = 0;
};

// The median of each member over the rounds.
inline Timing median_timing(const std::vector<Timing>& timings) {
  std::vector<double> wall;
  std::vector<double> cpu;
  for (const Timing& t : timings) {
    wall.push_back(t.wall);
    cpu.push_back(t.cpu);
  }
  return {median_of(std::move(wall)), median_of(std::move(cpu))};
}

}  // namespace orv::bench
