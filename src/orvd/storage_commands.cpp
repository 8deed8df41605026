#include "orvd/storage_commands.h"

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "chain/chain_state.h"
#include "config/config.h"
#include "platform/file_ops.h"
#include "records/records.h"
#include "storage/atomic_file.h"
#include "storage/data_dir.h"
#include "storage/legacy_export.h"
#include "storage/readonly_load.h"
#include "storage/storage_counters.h"
#include "storage/zad_reader.h"
#include "util/json_writer.h"

namespace orv::orvd {
namespace {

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
  print_document(doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

Status run_storage_stats(const config::Config& config) {
  const storage::DataDirPaths paths = storage::data_dir_paths(config.node.data_dir);
  ORV_ASSIGN_OR_RETURN(storage::CommittedZadState committed,
                       storage::load_zad_state_with_fallback(paths, config));
  const storage::FastStoragePointer& pointer = committed.pointer;
  ORV_ASSIGN_OR_RETURN(std::filesystem::path journal,
                       storage::zad_file_path(paths.engine_dir, pointer.blocks_file));
  std::error_code ec;
  const uint64_t journal_bytes = std::filesystem::file_size(journal, ec);
  if (ec) return Error(ec.message());
  uint64_t legacy_bytes = std::filesystem::file_size(paths.chain_json, ec);
  if (ec) legacy_bytes = 0;

  const storage::StorageCounters& counters = storage::storage_counters();
  std::string out;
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
  std::error_code ec;
  if (std::filesystem::exists(paths.current_json, ec) ||
      std::filesystem::exists(paths.previous_json, ec)) {
    ORV_ASSIGN_OR_RETURN(storage::ChainExportReport report,
                         storage::export_legacy_chain_json(config, paths, output));
    print_export_report(config, output, report);
    return {};
  }
  // A data directory from before the engine: copy its chain file as it is.
  ORV_ASSIGN_OR_RETURN(std::string bytes,
                       platform::file_ops().read_file(paths.chain_json).with_context([&] {
                         return "read " + paths.chain_json.string();
                       }));
  ORV_TRY(storage::write_storage_file_atomic(output, bytes));
  ORV_ASSIGN_OR_RETURN(chain::ChainState snapshot, storage::load_chain_snapshot(config));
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
