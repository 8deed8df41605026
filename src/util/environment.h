#pragma once
// Everything the node takes from the process rather than from its arguments: the file
// services, the wall clock, the protocol rules block validation, admission and template
// assembly consult, the mempool re-admission block connection runs, where the tip probes find
// the official tip, where chain diffusion waits for the catch-up writer, where the wallet
// seal key lives and which block hash the main network's fork-safety checkpoint holds. Every
// service a higher layer provides to a lower one is a member here, so that one object says
// what a process runs with. The daemon installs its environment once at start-up; tests
// replace it for one scope. Each member left empty means the built-in default, so an empty
// Environment is a plain process without protocols, a mempool subsystem or synchronisation.
//
// The members name types of higher layers only by declaration: this header includes nothing
// from above util, and only the layer that owns a member reads it.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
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
namespace protocols {
class TransactionProtocolRules;
}
namespace mining {
class TemplateProtocols;
}
namespace p2p {
struct TipProbeSources;
}

// Empties `chain`'s mempool and re-admits `transactions` against its tip, dropping those that
// fail admission. Must not throw.
using MempoolRebuildFn = std::function<Status(chain::ChainState& chain,
                                              std::vector<chain::Transaction> transactions,
                                              const config::Config& config)>;

// Takes a chain-diffusion job while the calling thread holds the catch-up writer, to run once
// the writer is released: true when it took the job, false when the job is to run now.
using ChainDiffusionParker = std::function<bool(std::function<void()> job)>;

struct Environment {
  // Empty: the POSIX operations.
  std::shared_ptr<platform::FileOps> file_ops;
  // Empty: the system clock.
  std::shared_ptr<const WallClock> wall_clock;
  // Empty: the inactive-protocols provider.
  std::shared_ptr<const chain::ProtocolRules> protocol_rules;
  // Empty: the consensus-only rebuild.
  MempoolRebuildFn mempool_rebuild;
  // Empty: the default transaction rules, which refuse a protocol's markers while it is active.
  std::shared_ptr<const protocols::TransactionProtocolRules> transaction_rules;
  // Empty: the inactive template protocols.
  std::shared_ptr<const mining::TemplateProtocols> template_protocols;
  // Empty: the configured peer targets, the whole dial list and no official tip; a member of
  // the sources left empty keeps its default.
  std::shared_ptr<const p2p::TipProbeSources> tip_probe_sources;
  // Empty: chain diffusion starts at once, even while the catch-up writer is held.
  ChainDiffusionParker chain_diffusion_parker;
  // Empty: the per-user default location.
  std::filesystem::path wallet_seal_key_path;
  // Empty: the main network's shipped fork-safety checkpoint hash (64 lowercase hexadecimal
  // digits); a synthetic main-network chain names its own block instead.
  std::string fork_safety_checkpoint_hash;
};

// One member of an Environment and whether it holds its built-in default.
struct EnvironmentSeam {
  std::string_view name;
  bool at_default;
};
// Every member of `env`, in declaration order.
std::vector<EnvironmentSeam> environment_seams(const Environment& env);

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
