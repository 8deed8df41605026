#include "util/environment.h"

#include <atomic>
#include <utility>

namespace orv {
namespace {

// Never destroyed: a worker still finishing while the process exits reads it after static
// destruction has begun.
std::shared_ptr<const Environment>& current() {
  static auto* env = new std::shared_ptr<const Environment>(std::make_shared<const Environment>());
  return *env;
}

}  // namespace

std::shared_ptr<const Environment> environment() { return std::atomic_load(&current()); }

void install_environment(Environment env) {
  std::atomic_store(&current(), std::make_shared<const Environment>(std::move(env)));
}

ScopedEnvironment::ScopedEnvironment(Environment env)
    : installed_(std::make_shared<const Environment>(std::move(env))) {
  previous_ = std::atomic_exchange(&current(), installed_);
}

ScopedEnvironment::ScopedEnvironment(const std::function<void(Environment&)>& change) {
  Environment env = *environment();
  change(env);
  installed_ = std::make_shared<const Environment>(std::move(env));
  previous_ = std::atomic_exchange(&current(), installed_);
}

ScopedEnvironment::~ScopedEnvironment() { std::atomic_store(&current(), std::move(previous_)); }

}  // namespace orv
