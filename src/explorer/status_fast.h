#pragma once
// The status-fast report: a quick view of a data directory's committed chain built from the
// storage engine's status record alone, never by replaying the chain.

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "storage/chain_status_reader.h"
#include "util/result.h"

namespace orv::config {
struct Config;
}

namespace orv::explorer {

inline constexpr const char* kStatusFastVersion = "1.8.6";

// Where a report takes its status record from.
using ChainStatusReader =
    std::function<Result<storage::ChainStatusReading>(const config::Config&)>;

// The full report when the engine pointer or the legacy chain file is there, else the
// uninitialized one ("ok" false); the five path members only with `include_paths`. Fails with
// the status reader's error. Without a reader the status is read afresh (and
// "chain-status.json" brought up to date), as the command does.
Result<nlohmann::json> status_fast_report(const config::Config& config, bool include_paths);
Result<nlohmann::json> status_fast_report(const config::Config& config, bool include_paths,
                                          const ChainStatusReader& reader);

// The status records the explorer serves: one per engine commit (or per state of a legacy
// chain file), built by one request while the others of that commit wait for it, then shared.
// A status costs a pass over the state file, so a burst of health checks must not cost one
// each; and a server that only reads writes no "chain-status.json".
class ExplorerStatusCache {
 public:
  // `build` reads a status afresh: read_chain_status without writing in the server.
  explicit ExplorerStatusCache(ChainStatusReader build);
  ExplorerStatusCache(const ExplorerStatusCache&) = delete;
  ExplorerStatusCache& operator=(const ExplorerStatusCache&) = delete;

  Result<storage::ChainStatusReading> read(const config::Config& config);

 private:
  // What the status was built from: the engine commit, else the legacy chain file's facts.
  struct Key {
    std::string data_dir;
    std::optional<storage::ZadCommitSummary> commit;
    std::optional<storage::ChainFileFacts> legacy;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct Entry {
    Key key;
    storage::ChainStatusReading reading;
  };
  std::optional<storage::ChainStatusReading> kept(const Key& key);

  ChainStatusReader build_;
  // Held for a whole build, always before mutex_.
  std::mutex build_mutex_;
  std::mutex mutex_;
  std::optional<Entry> entry_;
};

// The process-wide cache over the storage engine, writing nothing.
ExplorerStatusCache& explorer_status_cache();

// The report the explorer's status and health routes serve (no paths), from that cache.
Result<nlohmann::json> explorer_status_fast_report(const config::Config& config);

}  // namespace orv::explorer
