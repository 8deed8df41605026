#include "storage/open_engine.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "chain/kept_protocol_states.h"
#include "chain/validation.h"
#include "platform/file_ops.h"
#include "storage/block_journal.h"
#include "storage/replayed_chains.h"
#include "storage/signature_cache_file.h"
#include "storage/storage_counters.h"
#include "storage/zad_reader.h"
#include "util/clock.h"
#include "util/operation_context.h"
#include "util/text.h"
#include "util/warning.h"

namespace orv::storage {
namespace {

constexpr int kOpenAttempts = 4;
// A "not found" CURRENT load is a writer replacing files: repeated at once this often.
constexpr int kNotFoundRetries = 3;

Result<OpenedChain> load_current_with_retries(const config::Config& config,
                                              const DataDirPaths& paths, bool replay) {
  Result<OpenedChain> loaded =
      load_zad_generation(config, paths.engine_dir, paths.current_json, replay);
  for (int retry = 0; retry < kNotFoundRetries && !loaded.ok() &&
                      error_chain_has_not_found(loaded.error());
       ++retry) {
    ORV_TRY(check_operation_cancelled());
    loaded = load_zad_generation(config, paths.engine_dir, paths.current_json, replay);
  }
  return loaded;
}

bool is_regular_path(const std::filesystem::path& path) {
  return platform::is_regular_file(platform::file_ops(), path);
}

}  // namespace

bool error_chain_has_not_found(const Error& error) {
  const std::string not_found = platform::system_error(ENOENT).message();
  for (const std::string& message : error.chain()) {
    if (message == not_found) return true;
  }
  return false;
}

namespace {

Error duplicate_coin_error() { return Error("duplicate Zori Rorev Avuroz persisted UTXO"); }

chain::ChainState chain_of(std::vector<chain::Block> blocks, std::shared_ptr<chain::UtxoSet> utxos,
                           FastStorageState state) {
  chain::ChainState chain;
  chain.network = std::move(state.network);
  chain.blocks = std::make_shared<std::vector<chain::Block>>(std::move(blocks));
  chain.utxos = std::move(utxos);
  chain.mempool = std::make_shared<std::vector<chain::Transaction>>(std::move(state.mempool));
  return chain;
}

// The journal's blocks, replayed from genesis as they are read when `replay` is set. What a
// bad commit answers is what reading the whole journal, then building the coins, then
// replaying would answer first, in that order.
Result<chain::ChainState> read_and_replay(const config::Config& config,
                                          const FastStoragePointer& pointer, FastStorageState state,
                                          LoadedZadCoins coins, platform::FileHandle journal,
                                          bool replay) {
  std::optional<chain::ChainReplay> replaying;
  JournalBlockSink sink;
  if (replay) {
    load_signature_cache(data_dir_paths(config.node.data_dir));
    replaying.emplace(config, unix_time_now(), coins.utxos->size(), true);
    // Coins that cannot be built refuse the commit whatever the blocks say.
    if (!coins.duplicate_coin) {
      sink.block = [&](std::span<const chain::Block> blocks) { replaying->add(blocks); };
      sink.dropping = [&] { replaying->stop(); };
    }
  }
  ORV_ASSIGN_OR_RETURN(std::vector<chain::Block> blocks,
                       deserialize_block_journal(config, pointer, state, std::move(journal), sink));
  if (coins.duplicate_coin) return duplicate_coin_error();
  if (replaying) {
    // Counted as a replay of a commit whose files passed, as when it ran after the reading.
    storage_counters().process_replays.fetch_add(1);
    ORV_TRY(replaying->finish(blocks, *coins.utxos));
  }
  chain::ChainState chain = chain_of(std::move(blocks), std::move(coins.utxos), std::move(state));
  // The replay ended with the tip's protocol state: the chain keeps it instead of deriving it
  // again on first use.
  if (replaying) {
    chain::keep_protocol_state(chain, replaying->protocol_rules(),
                               replaying->take_protocol_state());
  }
  return chain;
}

}  // namespace

Result<chain::ChainState> chain_from_zad_state(std::vector<chain::Block> blocks, FastStorageState state,
                                        const config::Config& config, bool replay) {
  auto utxos = std::make_shared<chain::UtxoSet>();
  utxos->reserve(state.utxos.size());
  for (chain::PersistedUtxo& entry : state.utxos) {
    if (!utxos->emplace(entry.outpoint, std::move(entry.coin)).second) return duplicate_coin_error();
  }
  chain::ChainState chain = chain_of(std::move(blocks), std::move(utxos), std::move(state));
  if (replay) {
    storage_counters().process_replays.fetch_add(1);
    ORV_TRY(chain::validate_chain_from_genesis(*chain.blocks, *chain.utxos, config,
                                               unix_time_now()));
  }
  return chain;
}

Result<OpenedChain> load_zad_generation(const config::Config& config,
                                        const std::filesystem::path& engine_dir,
                                        const std::filesystem::path& pointer_path, bool replay) {
  ORV_ASSIGN_OR_RETURN(FastStoragePointer pointer, read_zad_pointer(engine_dir, config, pointer_path));
  ORV_ASSIGN_OR_RETURN(std::filesystem::path journal_path,
                       zad_file_path(engine_dir, pointer.blocks_file));
  platform::FileOps& ops = platform::file_ops();
  ORV_ASSIGN_OR_RETURN(int fd, ops.open_read(journal_path, kMaxJournalFileBytes).with_context([&] {
    return fmt::format("open {}", journal_path.string());
  }));
  platform::FileHandle journal(ops, fd);
  ORV_ASSIGN_OR_RETURN(LoadedZadCoins loaded,
                       load_zad_state_coins(engine_dir, config.network.name, pointer));
  ZadCommitSummary summary = zad_commit_summary(pointer);
  const std::optional<FileStamp> state_stamp = loaded.state_stamp;
  // The chain takes the coins and the mempool; the rest of the state is kept for the memory
  // of replayed chains.
  FastStorageState head = std::move(loaded.head);
  FastStorageState taken;
  taken.network = head.network;
  taken.tip_hash = head.tip_hash;
  taken.mempool = std::exchange(head.mempool, {});
  ORV_ASSIGN_OR_RETURN(chain::ChainState chain,
                       read_and_replay(config, pointer, std::move(taken), std::move(loaded),
                                       std::move(journal), replay));
  if (replay)
    remember_replayed_chain(config, pointer_path, chain, pointer, std::move(head), state_stamp);
  return OpenedChain{std::move(chain), std::move(summary)};
}

Result<OpenedChain> open_fast_chain_engine(const config::Config& config, const DataDirPaths& paths,
                                           bool replay) {
  const auto start = std::chrono::steady_clock::now();
  ORV_TRY(check_operation_cancelled());
  // A commit this process replayed already is taken as it stands: whether the caller asked for
  // a replay or not, that chain is the one the files give.
  std::optional<OpenedChain> opened = replayed_chain_of_current(config, paths);
  for (int attempt = 0; attempt < kOpenAttempts && !opened; ++attempt) {
    Result<OpenedChain> current = load_current_with_retries(config, paths, replay);
    if (current.ok()) {
      opened = std::move(current).value();
      break;
    }
    const Error& current_error = current.error();
    if (current_error.message() == kOperationCancelled) return current_error;
    Error attempt_error;
    if (is_regular_path(paths.previous_json)) {
      Result<OpenedChain> previous =
          load_zad_generation(config, paths.engine_dir, paths.previous_json, replay);
      if (previous.ok()) {
        warn(fmt::format(
            "Zori Rorev Avuroz CURRENT.json was unusable; recovered from PREVIOUS.json at #{} ({})",
            previous->summary.committed_height, chain::hash32_to_hex(previous->summary.tip_hash)));
        opened = std::move(previous).value();
        break;
      }
      attempt_error = Error(fmt::format(
                                "CURRENT Zori Rorev Avuroz commit is unusable ({}); PREVIOUS "
                                "commit is also unusable",
                                current_error.full_text()))
                          .caused_by(previous.error());
    } else {
      attempt_error =
          Error("CURRENT Zori Rorev Avuroz commit is unusable and PREVIOUS.json is unavailable")
              .caused_by(current_error);
    }
    if (attempt == kOpenAttempts - 1) return attempt_error;
    std::this_thread::sleep_for(std::chrono::milliseconds(15 + 25 * attempt));
    ORV_TRY(check_operation_cancelled());
  }
  storage_counters().process_loads.fetch_add(1);
  record_load_duration_ms(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                            start)
          .count()));
  return std::move(*opened);
}

}  // namespace orv::storage
