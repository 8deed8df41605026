#include "storage/open_engine.h"

#include <atomic>
#include <cerrno>
#include <exception>
#include <functional>
#include <future>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "chain/kept_protocol_states.h"
#include "chain/signature_check_queue.h"
#include "chain/validation.h"
#include "platform/file_ops.h"
#include "platform/thread.h"
#include "storage/block_journal.h"
#include "storage/replayed_chains.h"
#include "storage/signature_cache_file.h"
#include "storage/storage_counters.h"
#include "storage/zad_reader.h"
#include "util/clock.h"
#include "util/operation_context.h"
#include "util/process_mode.h"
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

// One job run on a named thread of its own beside the caller, and joined on every path. When
// no thread can start the job runs at once on the caller's thread: it only costs the overlap.
class JobBeside {
 public:
  JobBeside(std::string name, std::function<void()> job) : job_(std::move(job)) {
    // The caller's deadline and tokens hold for the job as for the caller.
    const OperationContext context = current_operation_context();
    Result<std::thread> started = platform::spawn_named_thread(std::move(name), [this, context] {
      OperationScope scope(context);
      run();
    });
    if (started.ok()) {
      thread_ = std::move(started).value();
    } else {
      run();
    }
  }
  ~JobBeside() {
    if (thread_.joinable()) thread_.join();
  }
  JobBeside(const JobBeside&) = delete;
  JobBeside& operator=(const JobBeside&) = delete;

  // Waits for the job; what it threw is thrown here, once.
  void join() {
    if (thread_.joinable()) thread_.join();
    if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
  }

 private:
  void run() noexcept {
    try {
      job_();
    } catch (...) {
      thrown_ = std::current_exception();
    }
  }

  std::function<void()> job_;
  std::exception_ptr thrown_;
  std::thread thread_;
};

// Below this a long-running process frees a replay's leftovers where they stand: a thread
// costs more than its frees.
constexpr size_t kFreedBesidePieces = size_t{1} << 16;

// A replay's leftovers once the chain keeps the stored coins its own equal: on a long chain,
// hundreds of thousands of allocations, each free a wait for memory. A long-running process
// frees them on a thread of their own while the caller answers. A command's process keeps
// the last replay's until it ends, as it keeps the chain: the system takes the memory back
// at once then, and freeing it piece by piece would only hold the answer back. Only the last:
// a command that replays again frees those before, so its memory stays bounded.
void free_beside(chain::ChainReplay::Leftovers leftovers) {
  if (cli_process_mode()) {
    static std::mutex kept_mutex;
    // Never destroyed, like the remembered chains.
    static auto* kept = new chain::ChainReplay::Leftovers();
    chain::ChainReplay::Leftovers before;
    std::lock_guard lock(kept_mutex);
    before = std::exchange(*kept, std::move(leftovers));
    return;
  }
  if (leftovers.pieces() < kFreedBesidePieces) return;
  auto held = std::make_shared<chain::ChainReplay::Leftovers>(std::move(leftovers));
  // Whoever drops the last copy of the job, the thread has emptied them.
  (void)platform::spawn_background_thread("orv-coins-free", [held] {
    chain::ChainReplay::Leftovers gone = std::move(*held);
  });
}

// The journal's blocks, replayed from genesis as they are read when `replay` is set, while
// the state file is read and proved beside them. What a bad commit answers is what reading
// the state file, then the whole journal, then building the coins, then replaying would
// answer first, in that order.
Result<chain::ChainState> read_and_replay(const config::Config& config,
                                          const std::filesystem::path& engine_dir,
                                          const FastStoragePointer& pointer,
                                          platform::FileHandle journal, bool replay,
                                          FastStorageState* head_out,
                                          std::optional<FileStamp>* state_stamp_out) {
  // The signature checkers are readied (libcrypto's configuration, the verification context)
  // while the first pieces of the journal are read: the blocks before the first spend need
  // none of it. Their threads start only once a check is to run.
  std::optional<JobBeside> checkers_start;
  if (replay) checkers_start.emplace("orv-sigq-start", [] { (void)chain::signature_check_queue(); });
  std::optional<Result<LoadedZadCoins>> loaded;
  JobBeside state_load("orv-state-load", [&] {
    loaded.emplace(load_zad_state_coins(engine_dir, config.network.name, pointer));
  });
  // The replay consults the directory's signature results from its first signed block on;
  // the cache it takes at its start must already be the one of the directory's files.
  // The decoders look the inputs up in it too, as soon as it is there; it stays alive here
  // for as long as they read.
  std::promise<std::shared_ptr<chain::SignatureCache>> cache_loaded;
  const std::shared_future<std::shared_ptr<chain::SignatureCache>> cache =
      cache_loaded.get_future().share();
  // The cache the entries go into, as soon as its salt is known: the decoders make the
  // inputs' entries with it while the entries load, and leave only their lookups to the
  // checks. The blocks prepared meanwhile otherwise had the protocol lane hash every entry
  // itself, which put it a couple of thousand blocks behind the coin checks, each of those
  // blocks holding its coins and records from being reused. Held here for as long as the
  // blocks prepared with it are read.
  std::shared_ptr<chain::SignatureCache> salted_cache;
  std::atomic<const chain::SignatureCache*> salted{nullptr};
  std::optional<JobBeside> cache_load;
  if (replay) {
    cache_load.emplace("orv-sigcache-load", [&] {
      std::shared_ptr<chain::SignatureCache> loaded_cache;
      try {
        load_signature_cache(data_dir_paths(config.node.data_dir),
                             [&](const std::shared_ptr<chain::SignatureCache>& made) {
                               salted_cache = made;
                               salted.store(made.get(), std::memory_order_release);
                             });
        loaded_cache = chain::signature_cache_for(config.node.data_dir);
      } catch (...) {
        // The decoders waiting for it go on without one.
        cache_loaded.set_value(nullptr);
        throw;
      }
      cache_loaded.set_value(std::move(loaded_cache));
    });
  }
  // The blocks read, declared before the replay that reads them so that on every way out,
  // a thrown exception included, the replay has ended (its lane and signature checks with
  // it) before they are freed.
  std::vector<chain::Block> blocks;
  std::optional<chain::ChainReplay> replaying;
  // Whether the signature results are there, asked without waiting by the decoders and the
  // replay alike.
  const auto cache_ready = [cache] {
    return cache.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  // The replay checks the blocks' coins while the signature results load: only its
  // signature checks wait for them.
  auto start_replay = [&] {
    if (replaying) return;
    replaying.emplace(config, unix_time_now(), 0, true, [cache] { cache.wait(); }, cache_ready);
  };
  JournalBlockSink sink;
  if (replay) {
    sink.prepared_block = [&](std::span<const chain::Block> so_far,
                              chain::PreparedBlock& last) {
      start_replay();
      replaying->add(so_far, &last);
    };
    sink.dropping = [&] {
      if (replaying) replaying->stop();
    };
    sink.prepared_cache = [&]() -> const chain::SignatureCache* { return cache.get().get(); };
    // Blocks prepared before the cache is there leave its lookups to their signature checks.
    sink.prepared_cache_ready = cache_ready;
    sink.prepared_keys = [&salted] { return salted.load(std::memory_order_acquire); };
  }
  // A state file that proves the pointer holds the pointer's tip: the journal's tip is held
  // against the pointer alone, and the state's own answer comes first below.
  FastStorageState pointer_tip;
  pointer_tip.tip_hash = pointer.tip_hash;
  Result<std::vector<chain::Block>> read = deserialize_block_journal(
      config, pointer, pointer_tip, std::move(journal), sink);
  // Moved whole, the buffer the replay points into stays where it is.
  if (read.ok()) blocks = std::move(read).value();
  state_load.join();
  if (!loaded->ok()) {
    if (replaying) replaying->stop();
    return std::move(*loaded).error();
  }
  LoadedZadCoins coins = std::move(*loaded).value();
  if (!read.ok()) return std::move(read).error();
  if (coins.duplicate_coin) {
    if (replaying) replaying->stop();
    return duplicate_coin_error();
  }
  // What loading the signature results threw reaches the caller as it did before the replay.
  if (cache_load) cache_load->join();
  if (replay) {
    start_replay();
    // Counted as a replay of a commit whose files passed, as when it ran after the reading.
    storage_counters().process_replays.fetch_add(1);
    ORV_TRY(replaying->finish(blocks, *coins.utxos));
  }
  // The chain takes the coins and the mempool; the rest of the state is kept for the memory
  // of replayed chains.
  FastStorageState taken;
  taken.network = coins.head.network;
  taken.tip_hash = coins.head.tip_hash;
  taken.mempool = std::exchange(coins.head.mempool, {});
  *state_stamp_out = coins.state_stamp;
  *head_out = std::move(coins.head);
  chain::ChainState chain = chain_of(std::move(blocks), std::move(coins.utxos), std::move(taken));
  // The replay ended with the tip's protocol state: the chain keeps it instead of deriving it
  // again on first use.
  if (replaying) {
    chain::keep_protocol_state(chain, replaying->protocol_rules(),
                               replaying->take_protocol_state());
    free_beside(replaying->take_leftovers());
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
  ZadCommitSummary summary = zad_commit_summary(pointer);
  FastStorageState head;
  std::optional<FileStamp> state_stamp;
  ORV_ASSIGN_OR_RETURN(chain::ChainState chain,
                       read_and_replay(config, engine_dir, pointer, std::move(journal), replay,
                                       &head, &state_stamp));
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
