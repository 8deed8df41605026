#pragma once
// A process-wide service with a built-in default that a test may replace (the sound output,
// the URL opener). Callers keep the handle they got while they use it, so a replacement
// never pulls a service from under a running worker.

#include <memory>
#include <mutex>
#include <utility>

namespace orv::desktop {

template <typename Service, typename Default>
class InstalledService {
 public:
  std::shared_ptr<Service> get() {
    std::lock_guard lock(mutex_);
    if (!service_) service_ = std::make_shared<Default>();
    return service_;
  }
  // nullptr puts the default back.
  void install(std::shared_ptr<Service> service) {
    std::lock_guard lock(mutex_);
    service_ = service ? std::move(service) : std::make_shared<Default>();
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<Service> service_;
};

}  // namespace orv::desktop
