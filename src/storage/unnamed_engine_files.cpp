#include "storage/unnamed_engine_files.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "chain/records_json.h"
#include "platform/file_ops.h"
#include "records/hashing.h"
#include "storage/fast_storage_json.h"

namespace orv::storage {
namespace {

// Far above the state file of a genesis block alone; a larger file holds more.
constexpr uint64_t kGenesisStateMaxBytes = 64 * 1024;

bool is_state_file_name(const std::string& name) {
  return name.starts_with("state-") && name.ends_with(".json");
}

bool is_journal_file_name(const std::string& name) {
  return name.starts_with("blocks-") && name.ends_with(".jsonl");
}

// What an interrupted first commit of the block `first` alone leaves: its journal, byte for
// byte, or its state file, readable, of this network, with no coin and no transaction.
bool holds_only_block(const std::filesystem::path& path, bool journal, const std::string& network,
                      const chain::Block& first) {
  std::string line;
  chain::append_json(line, first);
  line.push_back('\n');
  const uint64_t cap = journal ? line.size() : kGenesisStateMaxBytes;
  Result<std::string> bytes = platform::file_ops().read_file(path, cap);
  if (!bytes.ok()) return false;
  if (journal) return *bytes == line;
  Result<FastStorageState> state = read_fast_storage_state(*bytes);
  if (!state.ok()) return false;
  const chain::Hash32 hash = chain::block_header_hash(first.header);
  return state->network == network && state->committed_height == 0 && state->tip_hash == hash &&
         chain::block_header_hash(state->tip_header) == hash && state->utxos.empty() &&
         state->mempool.empty();
}

}  // namespace

Status refuse_unnamed_engine_files(const DataDirPaths& paths, const std::string& network,
                                   const chain::ChainState& chain) {
  std::vector<std::string> found;
  bool only_first_block = chain.blocks && !chain.blocks->empty();
  // An engine directory that cannot be listed holds nothing a first generation could hide.
  auto entries = platform::file_ops().list_directory(paths.engine_dir);
  for (const auto& entry : entries.ok() ? *entries : std::vector<platform::DirectoryEntry>{}) {
    const std::string& name = entry.name;
    const bool journal = is_journal_file_name(name);
    if (!journal && !is_state_file_name(name)) continue;
    found.push_back(name);
    if (only_first_block)
      only_first_block = holds_only_block(paths.engine_dir / name, journal, network,
                                          chain.blocks->front());
  }
  if (found.empty() || only_first_block) return {};
  std::sort(found.begin(), found.end());
  std::string shown;
  for (size_t i = 0; i < found.size() && i < 3; ++i) shown += (i ? ", " : "") + found[i];
  if (found.size() > 3) shown += fmt::format(" and {} more", found.size() - 3);
  return Error(fmt::format(
      "{} holds {} state or journal file(s) that neither CURRENT.json nor PREVIOUS.json names "
      "({}); refusing to start a new chain over them. Restore CURRENT.json or PREVIOUS.json, or "
      "move {} aside to start a new chain",
      paths.engine_dir.string(), found.size(), shown, paths.engine_dir.string()));
}

}  // namespace orv::storage
