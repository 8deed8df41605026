#pragma once
// The one place warnings go: "warning: <text>" lines on stderr, unless a test installed a
// recorder. Warnings are for the operator; nothing reads them back to decide anything.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

class WarningSink {
 public:
  virtual ~WarningSink() = default;
  // `text` is the warning without the "warning: " prefix and without a newline.
  virtual void warning(std::string_view text) = 0;
};

// Sends one warning to the installed sink. Safe from any thread.
void warn(std::string_view text);

// Installs `sink` for the whole process; nullptr restores stderr. Tests only: the recorder
// below keeps what it receives until the test reads it.
void set_warning_sink_for_tests(std::shared_ptr<WarningSink> sink);

// Keeps every warning it receives, in order.
class WarningRecorder : public WarningSink {
 public:
  void warning(std::string_view text) override;
  // The warnings received so far, each without the "warning: " prefix.
  std::vector<std::string> warnings() const;
  // All of them as stderr would have shown them ("warning: …\n" each).
  std::string text() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> warnings_;
};

// Installs a recorder for as long as it lives and puts the previous sink back afterwards. A
// warning sent while it is being removed still lands in a live recorder.
class ScopedWarningRecorder {
 public:
  ScopedWarningRecorder();
  ~ScopedWarningRecorder();
  ScopedWarningRecorder(const ScopedWarningRecorder&) = delete;
  ScopedWarningRecorder& operator=(const ScopedWarningRecorder&) = delete;

  std::vector<std::string> warnings() const { return recorder_->warnings(); }
  std::string text() const { return recorder_->text(); }

 private:
  std::shared_ptr<WarningRecorder> recorder_;
  std::shared_ptr<WarningSink> previous_;
};

}  // namespace orv
