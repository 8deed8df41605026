// How long a worker's answer waits before the window shows it, in the real window (Xvfb with
// Mesa's software OpenGL) at the idle pace of ORV-Rure: each frame asks for the next redraw
// after the idle delay, and a worker thread answers through the program's own channel at
// random moments while the loop sleeps. The latency is from the send to the return of the
// frame that rendered and swapped the answer. The same run without the window's waker shows
// what the pace alone would give (the answer waits for the next timed redraw).
//
//     bench_window_wake [--answers N]
//
// Not a Google Benchmark: one figure per mode, with its median, 90th percentile and maximum.

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "desktop/app/periodic_services.h"
#include "desktop/base/channel.h"
#include "desktop/base/window_wake.h"
#include "desktop/gui/rure_app.h"
#include "desktop/gui/toolkit.h"
#include "driver/virtual_display.h"
#include "platform/thread.h"

namespace desk = orv::desktop;
namespace gui = orv::desktop::gui;
using Clock = std::chrono::steady_clock;

namespace {

struct Answer {
  int number = 0;
  Clock::time_point sent;
};

// What the GUI thread has shown, for the worker to pace itself by.
struct Shown {
  std::mutex mutex;
  std::condition_variable changed;
  int number = 0;
};

struct Figures {
  double median_ms = 0, p90_ms = 0, max_ms = 0;
  // From the send to the frame's logic taking the answer: the wake-up alone, without drawing.
  double taken_median_ms = 0, taken_max_ms = 0;
  uint64_t frames = 0, presented = 0;
  size_t over_100ms = 0;
};

double percentile(std::vector<double> samples, double p) {
  std::sort(samples.begin(), samples.end());
  const size_t at = std::min(samples.size() - 1, static_cast<size_t>(p * static_cast<double>(samples.size())));
  return samples[at];
}

// One mode: `answers` answers, each sent 0.3 to 1.5 s after the previous one was shown, so
// that the loop is in its idle wait when it arrives.
orv::Result<Figures> measure(gui::Window& window, int answers, bool waker) {
  auto channel = desk::make_channel<Answer>();
  desk::Receiver<Answer>& receiver = channel.second;
  Shown shown;
  std::vector<double> latencies;
  std::vector<double> taken;
  std::optional<Answer> latest;
  bool drawn_latest = false;

  std::thread worker([&shown, answers, tx = std::move(channel.first)]() mutable {
    orv::platform::set_current_thread_name("orv-bench-wake");
    std::mt19937 random(55);
    std::uniform_int_distribution<int> pause_ms(300, 1500);
    for (int n = 1; n <= answers; ++n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
      tx.send(Answer{n, Clock::now()});
      std::unique_lock lock(shown.mutex);
      shown.changed.wait(lock, [&] { return shown.number >= n; });
    }
  });

  const desk::WindowWaker previous = waker ? nullptr : desk::set_window_waker(nullptr);
  gui::FrameHooks hooks;
  hooks.logic = [&](gui::Toolkit& toolkit) {
    std::optional<Answer> got;
    while (receiver.try_recv(got) == desk::PollState::kValue) {
      latest = got;
      drawn_latest = false;
      taken.push_back(std::chrono::duration<double, std::milli>(Clock::now() - got->sent).count());
    }
    toolkit.request_repaint_after(desk::kIdleRedrawDelay);
  };
  hooks.draw = [&](gui::Toolkit&) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1220, 820));
    ImGui::Begin("wake", nullptr, ImGuiWindowFlags_NoDecoration);
    // A screenful of text, so that a redraw costs what a real screen costs.
    for (int row = 0; row < 40; ++row) {
      ImGui::Text("row %d: the last answer shown is number %d", row, latest ? latest->number : 0);
    }
    ImGui::End();
    drawn_latest = latest.has_value();
  };

  const uint64_t frames_before = window.toolkit().frame_number();
  const uint64_t presented_before = window.toolkit().frames_presented();
  int done = 0;
  while (done < answers) {
    const uint64_t presented = window.toolkit().frames_presented();
    if (!window.frame(hooks)) break;
    if (latest && drawn_latest && latest->number > done && window.toolkit().frames_presented() > presented) {
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - latest->sent).count());
      done = latest->number;
      std::lock_guard lock(shown.mutex);
      shown.number = done;
      shown.changed.notify_all();
    }
  }
  if (!waker) desk::set_window_waker(previous);
  {
    std::lock_guard lock(shown.mutex);
    shown.number = answers;
    shown.changed.notify_all();
  }
  worker.join();
  if (latencies.empty()) return orv::Error("the window closed before any answer was shown");
  Figures f;
  f.median_ms = percentile(latencies, 0.5);
  f.p90_ms = percentile(latencies, 0.9);
  f.max_ms = percentile(latencies, 1.0);
  f.taken_median_ms = percentile(taken, 0.5);
  f.taken_max_ms = percentile(taken, 1.0);
  f.over_100ms = static_cast<size_t>(std::count_if(latencies.begin(), latencies.end(), [](double ms) { return ms > 100; }));
  f.frames = window.toolkit().frame_number() - frames_before;
  f.presented = window.toolkit().frames_presented() - presented_before;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int answers = 40;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--answers") answers = std::max(1, std::atoi(argv[i + 1]));
  }
  auto display = desk::testing::VirtualDisplay::start();
  if (!display.ok()) {
    fmt::print(stderr, "error: {}\n", display.error().full_text());
    return 1;
  }
  gui::WindowOptions options = gui::rure_window_options();
  options.memory_path.clear();
  auto window = gui::Window::open(options);
  if (!window.ok()) {
    fmt::print(stderr, "error: {}\n", window.error().full_text());
    return 1;
  }
  for (const bool waker : {true, false}) {
    auto f = measure(**window, answers, waker);
    if (!f.ok()) {
      fmt::print(stderr, "error: {}\n", f.error().full_text());
      return 1;
    }
    fmt::print("wake-up latency, idle pace {} ms, {}: median {:.1f} ms, p90 {:.1f} ms, max {:.1f} ms "
               "over {} answers, {} above 100 ms; taken by the frame logic after median {:.1f} ms, max {:.1f} ms "
               "({} frames built, {} rendered)\n",
               desk::kIdleRedrawDelay.count(), waker ? "worker answer wakes the window" : "without the waker",
               f->median_ms, f->p90_ms, f->max_ms, answers, f->over_100ms, f->taken_median_ms, f->taken_max_ms, f->frames,
               f->presented);
    std::fflush(stdout);
  }
  return 0;
}
