/*
 * Reports on the node's chain storage and exports the chain to a single JSON file. The statistics
 * load the committed state and read the rest from its pointer, the file sizes and the storage
 * counters. An export first has its target checked against the paths the node uses, then either
 * goes through the storage engine or, where no engine pointer file is found, copies the old chain
 * file. Both export routes end in the same printed report, and nothing is written before the
 * target check has passed.
 */
#include "orvd/storage_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "chain/chain_state.h"
#include "config/config.h"
#include "platform/file_ops.h"
#include "platform/user_file_lock.h"
#include "records/records.h"
#include "storage/atomic_file.h"
#include "storage/chain_update_lock.h"
#include "storage/data_dir.h"
#include "storage/legacy_export.h"
#include "storage/readonly_load.h"
#include "storage/storage_counters.h"
#include "storage/zad_reader.h"
#include "util/json_writer.h"
#include "util/text.h"

namespace orv::orvd {
namespace {

// Writes by length, so the text needs no terminator, and flushes so that the document is handed
// over before the command returns.
void print_document(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void print_export_report(const config::Config& config, const std::filesystem::path& output,
                         const storage::ChainExportReport& report) {
  // A value tree keeps its members in ascending key order, as this report is printed.
  nlohmann::json doc = {
      {"ok", true},
      {"network", config.network.name},
      {"height", report.height},
      {"tip_hash", chain::hash32_to_hex(report.tip_hash)},
      {"bytes", report.bytes},
      {"output", output.string()},
      {"source", report.source},
      {"storage_engine", report.storage_engine},
      {"generation", report.generation},
      {"state_revision", report.state_revision},
      {"committed_at_unix", report.committed_at_unix},
      {"recovered_from_previous", report.recovered_from_previous},
  };
  // The output path may hold bytes that are not valid UTF-8. With the replace handler they become
  // replacement characters; the default handler would throw after the export had already been
  // written.
  print_document(doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The files the node keeps in its data directory; an export onto one of them would destroy it.
std::vector<std::filesystem::path> node_owned_files(const config::Config& config,
                                                    const storage::DataDirPaths& paths) {
  // A blank setting falls back to the default name. An absolute setting works too, because joining
  // it to the data directory with the path operator yields the absolute path itself.
  std::string peer_file(trim_white_space(config.p2p.peer_file));
  if (peer_file.empty()) peer_file = "peers.json";
  std::vector<std::filesystem::path> files = {
      paths.wallet_json,       paths.pending_txs_json,  paths.chain_json,
      paths.chain_status_json, paths.data_dir / peer_file,
      paths.data_dir / "node-identity.json", paths.data_dir / "blast-codes.json",
      storage::chain_update_lock_path(paths.data_dir)};
  // The lock files beside the shared wallet files count as well: replacing one would put a
  // different file under the name that processes lock.
  for (const auto& shared : {paths.wallet_json, paths.pending_txs_json})
    files.push_back(platform::user_file_lock_path(shared));
  return files;
}

bool is_within(const std::filesystem::path& path, const std::filesystem::path& dir) {
  // Compares whole path components, not characters. For the directory /d/chain-v2 the path
  // /d/chain-v2/x uses up all its components and is within, while /d/chain-v2-old differs at the
  // last one and is not. The directory itself counts as within. Both paths must already be in
  // canonical form.
  auto [dir_end, path_at] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
  return dir_end == dir.end();
}

// An existing target must be a regular file, and never one of the node's own files: the
// export replaces whatever is at the path.
Status check_export_target(const config::Config& config, const storage::DataDirPaths& paths,
                           const std::filesystem::path& output) {
  auto refuse = [&](std::string_view why) {
    return Error(fmt::format("refusing to export the chain to {}: {}", output.string(), why));
  };
  // A failed stat does not refuse the target, since a new file name has nothing to stat yet.
  if (auto info = platform::file_ops().stat(output);
      info.ok() && info->kind != platform::FileKind::kRegular)
    return refuse("it exists and is not a regular file; choose a new file name");
  platform::FileOps& ops = platform::file_ops();
  auto resolved_path = platform::weakly_canonical(ops, output);
  if (!resolved_path.ok()) return refuse(resolved_path.error().full_text());
  const std::filesystem::path resolved = std::move(resolved_path).value();
  // Node paths get the same treatment as the target, so that different spellings of one place
  // compare equal. If that fails, the absolute, lexically cleaned path is used, so an unresolvable
  // node file still takes part in the comparison.
  auto canonical = [&](const std::filesystem::path& p) {
    auto c = platform::weakly_canonical(ops, p);
    return c.ok() ? *c : std::filesystem::absolute(p).lexically_normal();
  };
  // The whole storage directory is off limits, whereas the files listed below are matched one by
  // one, which leaves other names in the data directory free, such as the default
  // chain-export.json.
  if (is_within(resolved, canonical(paths.engine_dir)))
    return refuse("the node keeps its chain storage there; choose a path outside chain-v2");
  for (const auto& owned : node_owned_files(config, paths)) {
    if (resolved == canonical(owned))
      return refuse(fmt::format("the node keeps its {} file there; choose another path",
                                owned.filename().string()));
  }
  return {};
}

}  // namespace

Status run_storage_stats(const config::Config& config) {
  const storage::DataDirPaths paths = storage::data_dir_paths(config.node.data_dir);
  ORV_ASSIGN_OR_RETURN(storage::CommittedZadState committed,
                       storage::load_zad_state_with_fallback(paths, config));
  // The pointer comes with the loaded state, so generation, height and tip belong to the state
  // that was actually loaded, even if the fallback was taken.
  const storage::FastStoragePointer& pointer = committed.pointer;
  ORV_ASSIGN_OR_RETURN(std::filesystem::path journal,
                       storage::zad_file_path(paths.engine_dir, pointer.blocks_file));
  platform::FileOps& ops = platform::file_ops();
  // The journal must exist, so a failed stat ends the command. The old chain file below is
  // optional and counts as 0 bytes when it cannot be examined.
  ORV_ASSIGN_OR_RETURN(const platform::FileInfo journal_info, ops.stat(journal));
  const uint64_t journal_bytes = journal_info.size;
  auto legacy_info = ops.stat(paths.chain_json);
  const uint64_t legacy_bytes = legacy_info.ok() ? legacy_info->size : 0;

  const storage::StorageCounters& counters = storage::storage_counters();
  std::string out;
  // Members appear in the order of the calls below, unlike the export report, whose value tree
  // sorts its keys. Moving a call changes the printed order.
  JsonWriter w(out, JsonLayout::kPretty);
  w.begin_object();
  auto uint_member = [&](std::string_view key, uint64_t value) {
    w.key(key);
    w.value_uint(value);
  };
  auto text_member = [&](std::string_view key, std::string_view value) {
    w.key(key);
    w.value_string(value);
  };
  w.key("ok");
  w.value_bool(true);
  text_member("storage_engine", "ORV-ZAD-1");
  text_member("network", config.network.name);
  text_member("data_dir", paths.data_dir.string());
  text_member("fast_storage_dir", paths.engine_dir.string());
  uint_member("generation", pointer.generation);
  uint_member("state_revision", pointer.state_revision);
  uint_member("height", pointer.committed_height);
  text_member("tip_hash", chain::hash32_to_hex(pointer.tip_hash));
  uint_member("tip_block_version", pointer.tip_header.version);
  uint_member("journal_bytes", journal_bytes);
  uint_member("state_bytes", committed.state_bytes);
  uint_member("legacy_chain_bytes", legacy_bytes);
  uint_member("mempool_tx_count", committed.state.mempool.size());
  text_member("mempool_digest", chain::hash32_to_hex(pointer.mempool_digest));
  uint_member("process_loads", counters.process_loads.load());
  uint_member("process_commits", counters.process_commits.load());
  uint_member("process_bytes_read", counters.process_bytes_read.load());
  uint_member("process_bytes_written", counters.process_bytes_written.load());
  uint_member("process_legacy_exports", counters.process_legacy_exports.load());
  uint_member("process_legacy_export_failures", counters.process_legacy_export_failures.load());
  w.key("legacy_export_running");
  w.value_bool(storage::legacy_export_running(paths));
  uint_member("last_load_millis", counters.last_load_ms.load());
  uint_member("max_load_millis", counters.max_load_ms.load());
  uint_member("last_commit_millis", counters.last_commit_ms.load());
  uint_member("max_commit_millis", counters.max_commit_ms.load());
  w.end_object();
  print_document(out);
  return {};
}

Status run_export_chain_json(const config::Config& config, const std::optional<std::string>& path) {
  const std::filesystem::path output =
      path ? std::filesystem::path(*path)
           : std::filesystem::path(config.node.data_dir) / "chain-export.json";
  const storage::DataDirPaths paths = storage::data_dir_paths(config.node.data_dir);
  // Must stay ahead of both branches, because each of them replaces whatever is at the output
  // path.
  ORV_TRY(check_export_target(config, paths, output));
  platform::FileOps& ops = platform::file_ops();
  // Either pointer file is enough to choose the engine: if only the previous one is left, the
  // export still goes through the engine instead of falling back to the old chain file.
  if (ops.stat(paths.current_json).ok() || ops.stat(paths.previous_json).ok()) {
    ORV_ASSIGN_OR_RETURN(storage::ChainExportReport report,
                         storage::export_legacy_chain_json(config, paths, output));
    print_export_report(config, output, report);
    return {};
  }
  // A data directory from before the engine: copy its chain file as it is.
  ORV_ASSIGN_OR_RETURN(std::string bytes,
                       platform::file_ops().read_file(paths.chain_json, storage::kMaxChainJsonBytes).with_context([&] {
                         return "read " + paths.chain_json.string();
                       }));
  // The bytes are already in memory and within the size limit of the read, so a file that is
  // unreadable or too large leaves the target untouched.
  ORV_TRY(storage::write_storage_file_atomic(output, bytes));
  // The copy is made without parsing it, so height and tip come from loading the chain separately.
  // An error here is returned after the copy has been written.
  ORV_ASSIGN_OR_RETURN(chain::ChainState snapshot, storage::load_chain_snapshot(config));
  // Generation, revision, commit time and the recovery flag are not set here, so they print with
  // the report's initial values.
  storage::ChainExportReport report;
  report.source = "legacy";
  report.storage_engine = "legacy-chain-json";
  report.height = chain::chain_tip_height(snapshot);
  report.tip_hash = chain::chain_tip_hash(snapshot);
  report.bytes = bytes.size();
  print_export_report(config, output, report);
  return {};
}

}  // namespace orv::orvd
