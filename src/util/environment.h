#pragma once
// Everything the node takes from the process rather than from its arguments: the file
// services, the wall clock, the protocol rules block validation consults, the mempool
// re-admission block connection runs and where the wallet seal key lives. The daemon installs
// its environment once at start-up; tests replace it for one scope. Each member left empty
// means the built-in default, so an empty Environment is a plain process without protocols
// or a mempool subsystem.
//
// The members name types of higher layers only by declaration: this header includes nothing
// from above util, and only the layer that owns a member reads it.

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "util/result.h"

namespace orv {
class WallClock;
namespace platform {
class FileOps;
}
namespace config {
struct Config;
}
namespace chain {
class ProtocolRules;
struct ChainState;
struct Transaction;
}  // namespace chain

// Empties `chain`'s mempool and re-admits `transactions` against its tip, dropping those that
// fail admission. Must not throw.
using MempoolRebuildFn = std::function<Status(chain::ChainState& chain,
                                              std::vector<chain::Transaction> transactions,
                                              const config::Config& config)>;

struct Environment {
  // Empty: the POSIX operations.
  std::shared_ptr<platform::FileOps> file_ops;
  // Empty: the system clock.
  std::shared_ptr<const WallClock> wall_clock;
  // Empty: the inactive-protocols provider.
  std::shared_ptr<const chain::ProtocolRules> protocol_rules;
  // Empty: the consensus-only rebuild.
  MempoolRebuildFn mempool_rebuild;
  // Empty: the per-user default location.
  std::filesystem::path wallet_seal_key_path;
};

// The environment of the process, never null. Callers that use a member for a while keep
// this pointer, so a test ending its scope meanwhile cannot free what they use.
std::shared_ptr<const Environment> environment();

// Replaces the environment for the whole process. The daemon calls it once, before it starts
// any thread; tests use ScopedEnvironment.
void install_environment(Environment env);

// Installs an environment for as long as it lives and puts the one it replaced back
// afterwards. Scopes end in the reverse order of their start.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(Environment env);
  // The current environment with `change` applied, so that a scope replaces only what it
  // names and keeps what an enclosing scope installed.
  explicit ScopedEnvironment(const std::function<void(Environment&)>& change);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::shared_ptr<const Environment> installed_;
  std::shared_ptr<const Environment> previous_;
};

}  // namespace orv
