/*
 * Keeps one process-wide shared pointer to a constant Environment and swaps it atomically. Readers
 * copy the pointer, so a swap changes what later calls see while earlier holders keep the old
 * object. A change builds a new Environment instead of editing the installed one.
 */
#include "util/environment.h"

#include <atomic>
#include <utility>

namespace orv {
namespace {

// Never destroyed: a worker still finishing while the process exits reads it after static
// destruction has begun.
std::shared_ptr<const Environment>& current() {
  // Starts with an all-default Environment, so a load before any install is not null.
  static auto* env = new std::shared_ptr<const Environment>(std::make_shared<const Environment>());
  return *env;
}

}  // namespace

std::vector<EnvironmentSeam> environment_seams(const Environment& env) {
  return {
      {"file_ops", env.file_ops == nullptr},
      {"wall_clock", env.wall_clock == nullptr},
      {"protocol_rules", env.protocol_rules == nullptr},
      {"mempool_rebuild", !env.mempool_rebuild},
      {"transaction_rules", env.transaction_rules == nullptr},
      {"template_protocols", env.template_protocols == nullptr},
      {"tip_probe_sources", env.tip_probe_sources == nullptr},
      {"chain_diffusion_parker", !env.chain_diffusion_parker},
      {"wallet_seal_key_path", env.wallet_seal_key_path.empty()},
      {"fork_safety_checkpoint_hash", env.fork_safety_checkpoint_hash.empty()},
  };
}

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
  // Runs on a private copy before the swap, so a change that throws leaves the current environment
  // in place.
  change(env);
  installed_ = std::make_shared<const Environment>(std::move(env));
  previous_ = std::atomic_exchange(&current(), installed_);
}

// Does not check that installed_ is still current, which is why scopes must end in reverse order.
ScopedEnvironment::~ScopedEnvironment() { std::atomic_store(&current(), std::move(previous_)); }

}  // namespace orv
