/*
 * Routes each warning to one process-wide sink, or to standard error when none is installed.
 * Installing a sink swaps it in under a mutex and returns the old one, which a scoped recorder
 * puts back when it ends, so nested recorders must end in reverse order.
 */
#include "util/warning.h"

#include <cstdio>

namespace orv {
namespace {

struct Installed {
  std::mutex mutex;
  std::shared_ptr<WarningSink> sink;
};

Installed& installed() {
  static Installed state;
  return state;
}

// The returned copy shares ownership, so the sink stays alive and is called outside this lock even
// if another thread replaces it meanwhile.
std::shared_ptr<WarningSink> current_sink() {
  Installed& state = installed();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.sink;
}

std::shared_ptr<WarningSink> exchange_sink(std::shared_ptr<WarningSink> sink) {
  Installed& state = installed();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.sink.swap(sink);
  return sink;
}

}  // namespace

void warn(std::string_view text) {
  if (std::shared_ptr<WarningSink> sink = current_sink()) {
    sink->warning(text);
    return;
  }
  // One write per line, so that warnings of concurrent threads do not interleave.
  std::string line = "warning: ";
  line.append(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void set_warning_sink_for_tests(std::shared_ptr<WarningSink> sink) {
  exchange_sink(std::move(sink));
}

void WarningRecorder::warning(std::string_view text) {
  std::lock_guard<std::mutex> lock(mutex_);
  warnings_.emplace_back(text);
}

std::vector<std::string> WarningRecorder::warnings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return warnings_;
}

std::string WarningRecorder::text() const {
  std::string out;
  // The loop runs over a copy taken under the lock, so warnings arriving meanwhile do not disturb
  // it.
  for (const std::string& w : warnings()) out += "warning: " + w + "\n";
  return out;
}

ScopedWarningRecorder::ScopedWarningRecorder()
    : recorder_(std::make_shared<WarningRecorder>()), previous_(exchange_sink(recorder_)) {}

ScopedWarningRecorder::~ScopedWarningRecorder() { exchange_sink(std::move(previous_)); }

}  // namespace orv
