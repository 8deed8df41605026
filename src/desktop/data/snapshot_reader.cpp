/*
 * Builds the data one refresh of the wallet window shows, and keeps each directory's last chain in
 * memory so that a later refresh reads just what a new commit added. load_reader_chain prefers a
 * live chain of this process, then the held one, brought up to date where the commit summaries
 * allow it, and otherwise loads afresh. load_wallet_snapshot derives wallet, protocol, activity
 * and network figures from that chain, then reads the chain a second time so that the tip view is
 * current. run_wallet_snapshot_reader wraps this for a worker and turns the outcome into one
 * message. snapshot_chain_lock is taken before held_mutex, and that order must stay.
 */
#include "desktop/data/snapshot_reader.h"

#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "desktop/data/node_config.h"
#include "desktop/data/snapshot_parts.h"
#include "platform/file_ops.h"
#include "protocols/protocol_rules_provider.h"
#include "protocols/vuk/infusion.h"
#include "protocols/vuk/vuk_amounts.h"
#include "records/hashing.h"
#include "storage/block_journal.h"
#include "storage/commit.h"
#include "storage/data_dir.h"
#include "storage/live_registry.h"
#include "storage/load_chain.h"
#include "storage/open_engine.h"
#include "storage/readonly_load.h"
#include "storage/replayed_chains.h"
#include "storage/zad_files.h"
#include "storage/zad_reader.h"
#include "util/clock.h"
#include "util/mutex.h"
#include "util/text.h"
#include "util/warning.h"

namespace orv::desktop {
namespace {

// The chain this reader held after its last load of a directory, with where its blocks end in
// the engine's journal (kept open there, so that the next commit's blocks are read from there).
struct HeldChain {
  // The commit that `chain` stands for. It must change together with the chain, since later loads
  // trust it to decide whether the chain can be returned as it is.
  storage::ZadCommitSummary identity;
  chain::ChainState chain;
  std::string blocks_file;
  // Where the blocks already in `chain` end, and so where the next commit's blocks begin.
  uint64_t journal_bytes = 0;
  std::shared_ptr<platform::FileHandle> journal;
  // How far `journal` has been read. A value above journal_bytes, such as UINT64_MAX, makes
  // extend_held open the file again and start from 0.
  uint64_t journal_position = 0;
};

// Guards held_chains() and every HeldChain in it. load_reader_chain keeps it through its disk
// reads, so readers of other directories wait too.
std::mutex& held_mutex() {
  static std::mutex m;
  return m;
}
std::unordered_map<std::string, HeldChain>& held_chains() {
  static std::unordered_map<std::string, HeldChain> chains;
  return chains;
}

// Leaves the mempool digest out, so two commits that are equal here have the same blocks but may
// differ in their mempool.
bool same_committed_chain(const storage::ZadCommitSummary& a, const storage::ZadCommitSummary& b) {
  return a.schema_version == b.schema_version && a.magic == b.magic && a.network == b.network &&
         a.generation == b.generation && a.committed_height == b.committed_height &&
         a.tip_hash == b.tip_hash && a.total_work_hex == b.total_work_hex;
}

// A later commit of the same generation appends its blocks to the same journal.
bool continues_in_journal(const storage::ZadCommitSummary& held, const storage::ZadCommitSummary& now) {
  // The height must grow strictly: held at 100, a commit at 103 continues, while one at 100 with
  // another tip does not and leads to a whole load.
  return held.schema_version == now.schema_version && held.magic == now.magic &&
         held.network == now.network && held.generation == now.generation &&
         now.committed_height > held.committed_height;
}

void keep_protocol_state(chain::ChainState& chain, const config::Config& config) {
  // A state that cannot be derived is derived again (and fails again) by the figures' step.
  (void)protocols::keep_tip_protocol_state(chain, config);
}

// A commit usually keeps the mempool it had less what its new blocks confirmed, or holds
// nothing: its digest of the mempool tells which, so the state file, which grows with the
// coins, is read only for a mempool that took in something new.
std::optional<std::vector<chain::Transaction>> known_mempool(const std::vector<chain::Transaction>& held,
                                                             const std::vector<chain::Block>& added,
                                                             const chain::Hash32& digest) {
  // The digest of an empty list settles the case before any transaction is hashed.
  if (digest == storage::compute_mempool_digest({})) return std::vector<chain::Transaction>();
  std::unordered_set<chain::Hash32, chain::Hash32Hasher> confirmed;
  for (const chain::Block& block : added) {
    for (const chain::Transaction& tx : block.transactions) confirmed.insert(chain::compute_txid(tx));
  }
  std::vector<chain::Transaction> kept;
  kept.reserve(held.size());
  // With A, B and C held and B in a new block, the candidate is A, C in their old order. It is
  // returned only if its digest is the commit's; otherwise nullopt sends the caller to the state
  // file.
  for (const chain::Transaction& tx : held) {
    if (!confirmed.count(chain::compute_txid(tx))) kept.push_back(tx);
  }
  if (storage::compute_mempool_digest(kept) == digest) return kept;
  return std::nullopt;
}

// The held chain brought to the commit `pointer` names, which appended blocks to its journal.
Result<bool> extend_held(HeldChain& held, const config::Config& config, const storage::DataDirPaths& paths,
                         const storage::FastStoragePointer& pointer) {
  // Appending works only on the same journal, grown past the held end, and on a full block list:
  // heights start at 0, so committed height 100 needs 101 blocks. False is no error; it makes the
  // caller load the chain whole.
  if (pointer.blocks_file != held.blocks_file || pointer.journal_bytes <= held.journal_bytes ||
      held.chain.blocks->size() != uint64_t{held.identity.committed_height} + 1) {
    return false;
  }
  ORV_ASSIGN_OR_RETURN(std::filesystem::path path, storage::zad_file_path(paths.engine_dir, pointer.blocks_file));
  platform::FileOps& ops = platform::file_ops();
  // The tail reader is given the handle's position along with the held end, so a handle that is
  // already past that end is replaced by a new one at 0.
  if (!held.journal || held.journal_position > held.journal_bytes) {
    ORV_ASSIGN_OR_RETURN(int fd, ops.open_read(path, storage::kMaxJournalFileBytes));
    held.journal = std::make_shared<platform::FileHandle>(ops, fd);
    held.journal_position = 0;
  }
  const uint64_t position = held.journal_position;
  held.journal_position = UINT64_MAX;  // unknown until the read succeeds
  ORV_ASSIGN_OR_RETURN(std::vector<chain::Block> added,
                       storage::deserialize_block_journal_tail(config, pointer, *held.journal, position,
                                                               held.journal_bytes, held.identity.committed_height,
                                                               held.identity.tip_hash));
  held.journal_position = pointer.journal_bytes;
  // The mempool the commit names, without reading its state file where the digest allows it.
  std::optional<std::vector<chain::Transaction>> mempool =
      known_mempool(*held.chain.mempool, added, pointer.mempool_digest);
  if (!mempool) {
    ORV_ASSIGN_OR_RETURN(storage::CommittedZadState head, storage::load_zad_state_head_with_fallback(paths, config));
    // The state head may belong to another commit than `pointer`, through the fallback or a commit
    // made meanwhile. Without this comparison the mempool of one commit could be joined to the
    // blocks of another.
    if (!(storage::zad_commit_summary(head.pointer) == storage::zad_commit_summary(pointer))) return false;
    mempool = std::move(head.state.mempool);
  }
  // The held lists are referred to by nothing else now, so they change in place.
  chain::UtxoSet& coins = held.chain.mutable_utxos();
  std::vector<chain::Block>& blocks = held.chain.mutable_blocks();
  // The list's size is the next block's height: 101 blocks held means the first added one is 101.
  // Index 0 marks the coinbase. A failure here leaves coins and blocks partly advanced, so after a
  // false or an error `held` must be dropped, as load_reader_chain does.
  for (chain::Block& block : added) {
    const auto height = static_cast<uint32_t>(blocks.size());
    for (size_t i = 0; i < block.transactions.size(); ++i) {
      if (!chain::connect_transaction_utxos(block.transactions[i], coins, height, i == 0).ok()) return false;
    }
    blocks.push_back(std::move(block));
  }
  held.chain.mempool = std::make_shared<std::vector<chain::Transaction>>(std::move(*mempool));
  // Both were made for the earlier lists. A change of the mempool alone, in load_reader_chain,
  // resets just the index and keeps `lookup`, as the blocks stay the same.
  held.chain.mempool_index.reset();
  held.chain.lookup.reset();
  // Set last, once blocks, coins and mempool all stand at this commit.
  held.identity = storage::zad_commit_summary(pointer);
  held.journal_bytes = pointer.journal_bytes;
  return true;
}

Result<HeldChain> load_held_whole(const config::Config& config, const storage::DataDirPaths& paths) {
  HeldChain held;
  if (std::optional<storage::OpenedChain> replayed = storage::replayed_chain_of_current(config, paths)) {
    held.chain = std::move(replayed->chain);
    held.identity = replayed->summary;
  } else {
    ORV_ASSIGN_OR_RETURN(storage::OpenedChain opened, storage::open_fast_chain_engine(config, paths, false));
    held.chain = std::move(opened.chain);
    held.identity = opened.summary;
  }
  // Where the commit ends in its journal, from whichever pointer still names it.
  for (const std::filesystem::path* p : {&paths.current_json, &paths.previous_json}) {
    // If neither pointer names the loaded commit, blocks_file stays empty and journal_bytes 0. The
    // chain is still usable, but extend_held finds a different file name at the next commit and
    // the chain is loaded whole again.
    auto pointer = storage::read_zad_pointer(paths.engine_dir, config, *p);
    if (pointer.ok() && storage::zad_commit_summary(*pointer) == held.identity) {
      held.blocks_file = pointer->blocks_file;
      held.journal_bytes = pointer->journal_bytes;
      break;
    }
  }
  keep_protocol_state(held.chain, config);
  return held;
}

}  // namespace

// Tries the cheapest source first: the live chain, the held chain unchanged, the held chain with a
// new mempool, the held chain with appended blocks, then a whole load. A directory without a
// pointer or identity goes to load_chain_snapshot and is not held.
Result<chain::ChainState> load_reader_chain(const config::Config& config) {
  ORV_ASSIGN_OR_RETURN(std::optional<chain::ChainState> live, storage::try_snapshot_live_chain(config.node.data_dir));
  if (live) return std::move(*live);
  const storage::DataDirPaths paths = storage::data_dir_paths(config.node.data_dir);
  if (!storage::zad_pointer_exists(paths)) return storage::load_chain_snapshot(config);
  ORV_ASSIGN_OR_RETURN(std::optional<storage::ZadCommitSummary> identity, storage::read_zad_identity(config));
  if (!identity) return storage::load_chain_snapshot(config);

  std::lock_guard lock(held_mutex());
  auto& chains = held_chains();
  const std::string key = config.node.data_dir;
  auto it = chains.find(key);
  // The map is keyed by directory alone, so a chain held for another network in the same directory
  // is refused here and replaced below.
  if (it != chains.end() && it->second.chain.network == config.network.name) {
    HeldChain& held = it->second;
    if (held.identity == *identity) return held.chain;
    if (same_committed_chain(held.identity, *identity)) {
      // With no added blocks, this succeeds only if the mempool is unchanged or now empty.
      if (auto mempool = known_mempool(*held.chain.mempool, {}, identity->mempool_digest)) {
        held.chain.mempool = std::make_shared<std::vector<chain::Transaction>>(std::move(*mempool));
        held.chain.mempool_index.reset();
        held.identity = *identity;
        return held.chain;
      }
      auto head = storage::load_zad_state_head_with_fallback(paths, config);
      // A new commit may have landed since `identity` was read, so the chain is compared again,
      // and the identity recorded is the head's, not the earlier one.
      if (head.ok() && same_committed_chain(held.identity, storage::zad_commit_summary(head->pointer))) {
        held.chain.mempool = std::make_shared<std::vector<chain::Transaction>>(std::move(head->state.mempool));
        held.chain.mempool_index.reset();
        held.identity = storage::zad_commit_summary(head->pointer);
        return held.chain;
      }
    } else if (continues_in_journal(held.identity, *identity)) {
      auto pointer = storage::read_zad_pointer(paths.engine_dir, config, paths.current_json);
      if (pointer.ok()) {
        // Taken out of the map before it is changed, so a failed extension cannot leave a
        // half-advanced chain behind. `held` and `it` must not be used after the erase.
        HeldChain taken = std::move(held);
        chains.erase(it);
        auto extended = extend_held(taken, config, paths, *pointer);
        if (extended.ok() && *extended) {
          // Done before the copy, so that the returned chain and the held one both carry the
          // state.
          keep_protocol_state(taken.chain, config);
          chain::ChainState out = taken.chain;
          chains.emplace(key, std::move(taken));
          return out;
        }
      }
    }
  }
  // Erased first because emplace would not replace an existing entry, and so that a failed load
  // leaves nothing stale under this key.
  chains.erase(key);
  ORV_ASSIGN_OR_RETURN(HeldChain held, load_held_whole(config, paths));
  chain::ChainState out = held.chain;
  chains.emplace(key, std::move(held));
  return out;
}

void forget_reader_chains() {
  std::lock_guard lock(held_mutex());
  held_chains().clear();
}

std::atomic<bool>& snapshot_reader_active() {
  static std::atomic<bool> active{false};
  return active;
}

namespace {

// Lets one snapshot load at a time read the chain, including the live and pointerless paths that
// held_mutex does not cover.
std::mutex& snapshot_chain_lock() {
  static std::mutex m;
  return m;
}

// Numbers start at 1 and grow with each call, stopping at UINT64_MAX instead of wrapping to 0. A
// failed exchange reloads `current`, so the loop retries with the newer value.
uint64_t next_revision() {
  static std::atomic<uint64_t> counter{0};
  uint64_t current = counter.load();
  while (true) {
    uint64_t next = current == UINT64_MAX ? current : current + 1;
    if (counter.compare_exchange_weak(current, next)) return next;
  }
}

Result<chain::ChainState> locked_chain_load(const config::Config& config) {
  std::lock_guard lock(snapshot_chain_lock());
  return load_reader_chain(config);
}

}  // namespace

// An error in the first pass fails the whole snapshot. In the second pass a failed chain load is
// ignored and the first figures stand, but an error while formatting its figures still fails.
Result<WalletSnapshot> load_wallet_snapshot(const SnapshotLoadOptions& options) {
  NodeDataDirChoice choice;
  ORV_ASSIGN_OR_RETURN(config::Config config,
                       load_gui_node_config(options.config_path, options.installed_daemon_data_dir, &choice));
  ORV_ASSIGN_OR_RETURN(chain::ChainState chain, locked_chain_load(config));
  WalletSnapshot s;
  s.load_revision = next_revision();
  const storage::DataDirPaths paths = storage::data_dir_paths(config.node.data_dir);
  ORV_TRY(platform::file_ops().create_directories(paths.data_dir));
  ORV_ASSIGN_OR_RETURN(WalletView wallet, read_wallet_view(config, options.payout_address));
  for (const auto& notice : wallet.notices) warn(notice);
  std::shared_ptr<const DerivedProtocolState> derived = derived_protocol_state(config, chain);
  const uint32_t maturity = config.consensus.coinbase_maturity;
  OrvBalances balances = held_wallet_balances(config, chain, wallet.scripts, maturity);
  fill_tip_view(s, config, chain, wallet.scripts, *derived);
  if (auto it = derived->vuk_ledger.find(wallet.selected_address); it != derived->vuk_ledger.end()) {
    s.selected_vuk = protocols::format_vuk_amount(it->second);
  }
  if (auto it = derived->names_by_owner.find(wallet.selected_address); it != derived->names_by_owner.end()) {
    s.selected_names = it->second;
  }
  s.default_address = wallet.default_address;
  s.wallet_key_count = wallet.key_count;
  s.pool_rows = build_pool_rows(config, chain, *derived, wallet.selected_address, wallet.address_set);

  ActivityScanContext activity;
  activity.config = &config;
  activity.watched_addresses = wallet.address_set;
  // A blank payout address adds nothing to the watched set.
  if (auto payout = trim_white_space(options.payout_address); !payout.empty()) {
    activity.watched_addresses.insert(std::string(payout));
  }
  activity.watched_scripts = wallet.scripts;
  activity.tip_height = chain::chain_tip_height(chain);
  // Read once, so that activity and peer ages are measured against the same moment.
  const uint32_t now = options.now_unix ? options.now_unix() : unix_time_now();
  s.activity = address_activity_pass(activity, chain, now);

  // Without a report the empty one is still passed on, so fill_network_view runs on a first load
  // too.
  NetworkReachabilityReport report;
  if (options.include_network_report) {
    report = options.report ? options.report(config) : network_reachability_report(config);
  }
  fill_network_view(s, report, *derived, now);
  s.network = config.network.name;
  s.address_prefix = config.network.address_prefix;
  ORV_TRY(fill_balance_texts(s, balances));
  ORV_TRY(fill_protocol_figures(s, config, chain, *derived));
  // Both revisions are equal until a second pass succeeds; then tip_revision alone moves on, for
  // example from 5 to 6.
  s.tip_revision = s.load_revision;
  if (choice.picked_installed_daemon_dir) s.picked_daemon_data_dir = *choice.picked_installed_daemon_dir;

  // Second pass: the chain may have moved while the rest was built; the tip view follows it.
  const uint32_t first_tip = s.tip_height;
  // Kept because fill_tip_view below overwrites the tip fields, and the network tip is compared
  // with the first ones.
  const std::string first_hash = s.tip_hash;
  if (auto fresh = locked_chain_load(config); fresh.ok()) {
    const chain::ChainState& view = *fresh;
    s.tip_revision = next_revision();
    // An unchanged tip hash reuses the derived state. Pool rows, names and activity are not
    // rebuilt in this pass and stay at the first chain.
    std::shared_ptr<const DerivedProtocolState> fresh_derived =
        chain::chain_tip_hash(view) == chain::chain_tip_hash(chain) ? derived : derived_protocol_state(config, view);
    fill_tip_view(s, config, view, wallet.scripts, *fresh_derived);
    ORV_TRY(fill_balance_texts(s, held_wallet_balances(config, view, wallet.scripts, maturity)));
    ORV_ASSIGN_OR_RETURN(s.next_reward, next_reward_text(view.blocks->size(), config.consensus.subsidy_halving_interval,
                                                         config.consensus.initial_subsidy_atoms));
    // Asks for the height of the next block: 101 blocks, heights 0 to 100, give 101. An empty list
    // gives 1, not 0.
    s.infusion_active = protocols::is_vuk_infusion_active(
        config, static_cast<uint32_t>(std::max<size_t>(view.blocks->size(), 1)));
    // The network tip follows the new own tip if it is lower, has no hash, or was just the first
    // own tip. With 100 first and 101 now, a network tip of 100 becomes 101, while a peer's 105
    // stays. The last condition also covers a tip replaced at the same height, where only the hash
    // differs.
    if (s.network_height < s.tip_height || trim_white_space(s.network_tip_hash).empty() ||
        (first_tip == s.network_height && s.network_tip_hash == first_hash)) {
      s.network_height = s.tip_height;
      s.network_tip_hash = s.tip_hash;
    }
  }
  return s;
}

void run_wallet_snapshot_reader(SnapshotLoadOptions options, bool first_load, Sender<SnapshotMessage> sender) {
  // Overrides whatever the caller put in the options: the first load skips the network report so
  // that it need not wait for it.
  options.include_network_report = !first_load;
  SnapshotMessage message = WorkerFailure{"snapshot reader failed"};
  // A std::exception becomes a WorkerFailure like an ordinary error, so the receiver still gets a
  // message.
  try {
    Result<WalletSnapshot> loaded = load_wallet_snapshot(options);
    if (loaded.ok()) {
      message = std::move(loaded).value();
    } else {
      message = WorkerFailure{loaded.error().full_text()};
    }
  } catch (const std::exception& e) {
    message = WorkerFailure{std::string("snapshot reader failed: ") + e.what()};
  }
  // Cleared before the send, so that whoever handles the message does not find this run still
  // marked active.
  snapshot_reader_active().store(false);
  (void)sender.send(std::move(message));
}

}  // namespace orv::desktop
