#include "p2p/session/dispatch.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <thread>

#include "chain/difficulty.h"
#include "mempool/admission.h"
#include "mempool/rebuild.h"
#include "mempool/relayed_accept.h"
#include "p2p/peers/peer_targets.h"
#include "p2p/session/local_version.h"
#include "p2p/transport/frame_prefetch.h"
#include "p2p/transport/framing.h"
#include "p2p/transport/handshake.h"
#include "platform/tcp.h"
#include "platform/thread.h"
#include "records/hashing.h"
#include "storage/legacy_export.h"
#include "storage/zad_files.h"
#include "util/clock.h"

namespace orv::p2p {
namespace {

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();
// How long a run sent in answer to a get_chain stands for a push of the same run: the window
// in which the peer does not ask for the same run again either.
constexpr std::chrono::seconds kAnsweredRunIsOnItsWay{29};
constexpr size_t kMaxAddressText = 255;
constexpr size_t kMaxUserAgent = 256;
constexpr size_t kMaxRole = 32;
constexpr size_t kMaxMinerAddress = 128;
constexpr size_t kMaxNodeId = 128;

std::string tip_hex(const chain::ChainState& chain) {
  return chain::hash32_to_hex(chain::chain_tip_hash(chain));
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

bool is_hex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Whether an IP literal may be a peer on a public network.
bool is_public_ip(const platform::SocketAddress& address) {
  const sockaddr* native = address.native();
  if (native->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(native);
    const uint32_t ip = ntohl(v4->sin_addr.s_addr);
    const uint8_t a = ip >> 24, b = (ip >> 16) & 0xff;
    return !(a == 0 || a == 10 || a == 127 || a >= 224 || (a == 169 && b == 254) ||
             (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
             (a == 100 && b >= 64 && b <= 127));
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(native);
  const uint8_t* bytes = v6->sin6_addr.s6_addr;
  if (IN6_IS_ADDR_UNSPECIFIED(&v6->sin6_addr) || IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr) ||
      IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr) || IN6_IS_ADDR_MULTICAST(&v6->sin6_addr) ||
      IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) || (bytes[0] & 0xfe) == 0xfc) {
    return false;
  }
  return true;
}

bool valid_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-';
  });
}

Status send(platform::TcpSocket& socket, const WireMessage& message) {
  return serialize_wire_message(socket, message);
}

// Keeps a peer-supplied text within bounds before it is stored.
std::string capped(std::string_view text, size_t cap) {
  return std::string(text.substr(0, cap));
}

chain::TxidSet txids_of(const std::vector<chain::Transaction>& txs) {
  chain::TxidSet set;
  for (const auto& tx : txs) set.insert(chain::compute_txid(tx));
  return set;
}

// The caller holds the peer set's lock.
void drop_unverified(PeerSet& peers, const std::string& address) {
  auto it = peers.unverified.find(address);
  if (it == peers.unverified.end()) return;
  auto source = peers.unverified_per_source.find(it->second.source);
  if (source != peers.unverified_per_source.end()) {
    if (source->second > 1) --source->second;
    else peers.unverified_per_source.erase(source);
  }
  peers.unverified.erase(it);
}

void expire_unverified(PeerSet& peers, uint64_t now) {
  for (auto it = peers.unverified.begin(); it != peers.unverified.end();) {
    const std::string address = it->first;
    const uint64_t heard = it->second.heard_unix;
    ++it;
    if (heard > now || now - heard > kUnverifiedMaxAgeSecs) drop_unverified(peers, address);
  }
}

// The entry of the group holding the most entries that is first in `before` order.
template <typename Map, typename SourceOf, typename Before>
typename Map::const_iterator crowded_oldest(const Map& entries, SourceOf source_of, Before before) {
  std::map<std::string, size_t> per_source;
  for (const auto& entry : entries) ++per_source[source_of(entry)];
  const auto largest = std::max_element(per_source.begin(), per_source.end(),
                                        [](const auto& a, const auto& b) { return a.second < b.second; });
  auto chosen = entries.end();
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (source_of(*it) != largest->first) continue;
    if (chosen == entries.end() || before(*it, *chosen)) chosen = it;
  }
  return chosen;
}

// The caller holds the peer set's lock.
void forget_known(PeerSet& peers, const std::string& address) {
  peers.addresses.erase(address);
  peers.known.erase(address);
  // Bounded: the book save that follows every insertion takes the list.
  if (peers.forgotten.size() < kPeerSetCap) peers.forgotten.push_back(address);
}

// Makes room in a full peer set, never for the cost of a seed or bootnode: the oldest entry
// of the source holding the most goes. False when only seeds are left. The caller holds the
// peer set's lock.
bool evict_known(const config::Config& config, PeerSet& peers) {
  const std::vector<std::string> seeds = official_seed_addresses(config);
  std::map<std::string, KnownAddress> evictable;
  for (const std::string& a : peers.addresses) {
    if (std::find(seeds.begin(), seeds.end(), a) != seeds.end()) continue;
    auto known = peers.known.find(a);
    evictable.emplace(a, known == peers.known.end() ? KnownAddress{} : known->second);
  }
  if (evictable.empty()) return false;
  auto victim = crowded_oldest(
      evictable, [](const auto& e) { return e.second.source; },
      [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
  forget_known(peers, victim->first);
  return true;
}

// ---- adoption of chain runs ----

// Before the save: on a live tip still at `base`, the live mempool joins `adopted`; when
// the live chain moved meanwhile, `adopted` must beat it as it stands, and then the live
// chain's pending transactions and abandoned blocks are re-admitted as in any switch.
// False: it does not.
Result<bool> take_in_live_mempool(const config::Config& config, const PeerHandles& h,
                                  const chain::ChainState& base, chain::ChainState& adopted) {
  chain::ChainState live;
  {
    ORV_ASSIGN_OR_RETURN(auto guard, h.live_chain->mutex.lock());
    live = h.live_chain->chain;
  }
  if (chain::chain_tip_hash(live) == chain::chain_tip_hash(base)) {
    if (live.mempool != base.mempool) mempool::merge_live_mempool(adopted, live, config);
    return true;
  }
  ORV_ASSIGN_OR_RETURN(bool switched, h.sync->switch_to_heavier_chain(live, adopted, config, false));
  if (switched) adopted = std::move(live);
  return switched;
}

// Puts a saved adopted chain in place of the live one, unless the save has published it
// already (the live mempool then holds what it took in since). Transactions the live
// mempool took in meanwhile are merged in first, and the dirty flag then says whether the
// mempool in memory is still the one that was saved.
Result<bool> publish_adopted(const config::Config& config, const PeerHandles& h,
                             const chain::ChainState& base, chain::ChainState adopted) {
  const chain::TxidSet saved_txids = txids_of(*adopted.mempool);
  ORV_ASSIGN_OR_RETURN(auto guard, h.live_chain->mutex.lock());
  chain::ChainState& live = h.live_chain->chain;
  if (chain::chain_tip_hash(live) == chain::chain_tip_hash(adopted)) {
    // Published by the save.
  } else if (chain::chain_tip_hash(live) == chain::chain_tip_hash(base)) {
    if (live.mempool != base.mempool) mempool::merge_live_mempool(adopted, live, config);
    live = std::move(adopted);
  } else {
    ORV_ASSIGN_OR_RETURN(bool switched,
                         h.sync->switch_to_heavier_chain(live, adopted, config, false));
    if (!switched) return false;
  }
  h.mempool_dirty->store(txids_of(*live.mempool) != saved_txids);
  return true;
}

// What the save of an adopted run came to.
struct RunSaved {
  Status error;          // a failure other than a refusal
  bool refused = false;  // the storage engine refused it: it does not beat the committed chain
  bool published = false;
};

// Saves the run adopted onto `base`, puts it in place of the live chain and diffuses it.
RunSaved save_and_publish(const config::Config& config, const PeerHandles& h,
                          std::string_view address, const chain::ChainState& base,
                          chain::ChainState adopted) {
  RunSaved out;
  auto fail = [&out](Error error) {
    out.error = std::move(error);
    return std::move(out);
  };
  {
    // The save publishes the adopted chain in place of the live one, so what the live
    // chain took in since the snapshot joins it first. Acceptances of submitted
    // transactions commit what they admit and answer "accepted": they are held off until
    // this save, so that none is dropped by it. The catch-up writer comes before this mutex.
    Result<PoisonMutex::Guard> acceptance = mempool::transaction_acceptance_mutex().lock();
    if (!acceptance.ok()) return fail(std::move(acceptance).error());
    Result<bool> still_wins = take_in_live_mempool(config, h, base, adopted);
    if (!still_wins.ok()) return fail(std::move(still_wins).error());
    if (!*still_wins) return out;
    Status saved = h.save(config, adopted);
    if (!saved.ok()) {
      if (!h.sync->is_storage_refusal(saved.error())) return fail(std::move(saved).error());
      out.refused = true;
      return out;
    }
  }
  Result<bool> published = publish_adopted(config, h, base, std::move(adopted));
  if (!published.ok()) return fail(std::move(published).error());
  if (!*published) return out;
  h.diffusion->queue_chain_diffusion(config, address);
  out.published = true;
  return out;
}

}  // namespace

// A validated run saved and published on its own thread, under the session's deadline and
// cancel tokens. The session thread keeps the catch-up writer for it: the writer is let go on
// the thread that took it.
class ChainRunSave {
 public:
  ChainRunSave(const config::Config& config, const PeerHandles& handles, std::string_view address,
               chain::ChainState base, chain::ChainState adopted, uint32_t start, uint32_t end,
               std::shared_ptr<void> writer)
      : start(start),
        end(end),
        writer(std::move(writer)),
        config_(config),
        handles_(handles),
        address_(address),
        base_(std::move(base)),
        adopted_(std::move(adopted)) {}
  ChainRunSave(const ChainRunSave&) = delete;
  ChainRunSave& operator=(const ChainRunSave&) = delete;
  ~ChainRunSave() {
    if (thread_.joinable()) thread_.join();
  }

  // False when no thread could be started.
  bool start_save() {
    Result<std::thread> thread =
        platform::spawn_named_thread("orv-sync-save", [this, context = current_operation_context()] {
          OperationScope scope(context);
          // The validation of the next run, beside this save, is what the catch-up waits for.
          const storage::JournalEncodeHelpersCap cap(storage::kJournalEncodeHelpersBesideValidation);
          outcome_ = save_and_publish(config_, handles_, address_, base_, adopted_);
          {
            std::lock_guard lock(done_mutex_);
            done_ = true;
            published_ = outcome_.published;
          }
          done_changed_.notify_all();
        });
    if (!thread.ok()) return false;
    thread_ = std::move(thread).value();
    return true;
  }
  RunSaved finish() {
    if (thread_.joinable()) thread_.join();
    return std::move(outcome_);
  }
  // Waits for the save's end, on any thread, the one that finish()es it too; whether the run
  // was published. Only after start_save() started the thread.
  bool wait_published() {
    std::unique_lock lock(done_mutex_);
    done_changed_.wait(lock, [this] { return done_; });
    return published_;
  }

  // The chain the run was adopted onto, and the chain it made, as validated.
  const chain::ChainState& base() const { return base_; }
  const chain::ChainState& chain() const { return adopted_; }

  const uint32_t start;
  const uint32_t end;
  const std::shared_ptr<void> writer;

 private:
  const config::Config& config_;
  const PeerHandles handles_;
  const std::string address_;
  const chain::ChainState base_;
  const chain::ChainState adopted_;
  RunSaved outcome_;
  std::mutex done_mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;       // guarded by done_mutex_
  bool published_ = false;  // guarded by done_mutex_
  std::thread thread_;
};

namespace {

// The journal lines of a run that is saved once it is checked, written beside its checks (on
// "orv-journal-ahead"), after the save of the run below it when there is one: the session
// waits for the save of the catch-up's last run before it publishes the tip, and writing its
// lines was most of that save. The save then finds them there (storage::write_journal_ahead).
class JournalAhead {
 public:
  JournalAhead(const config::Config& config, const storage::JournalAheadWriter& write,
               std::shared_ptr<ChainRunSave> below, chain::ChainState base,
               std::vector<chain::Block> run)
      : config_(config) {
    Result<std::thread> thread = platform::spawn_named_thread(
        "orv-journal-ahead",
        [&config, write, below = std::move(below), base = std::move(base), run = std::move(run),
         context = current_operation_context()] {
          OperationScope scope(context);
          if (below && !below->wait_published()) return;
          const storage::JournalEncodeHelpersCap cap(
              storage::kJournalEncodeHelpersBesideValidation);
          write(config, base, run);
        });
    // Without the thread the save writes the lines itself, as it always did.
    if (!thread.ok()) return;
    thread_ = std::move(thread).value();
    write_ = write;
  }
  JournalAhead(const JournalAhead&) = delete;
  JournalAhead& operator=(const JournalAhead&) = delete;
  // The run is saved by now, or never will be: what was kept to match its save goes.
  ~JournalAhead() {
    finish();
    if (write_) write_(config_, {}, {});
  }

  // Once the lines are written, or not.
  void finish() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  const config::Config& config_;
  storage::JournalAheadWriter write_;  // set once the thread is started
  std::thread thread_;
};

// Runs shorter than this are saved as they were: a thread for their lines costs more than
// it takes out of their save.
constexpr uint64_t kJournalAheadBlocks = 16;

// Waits for the run being saved. Saved and published: true. Refused: the catch-up from below
// the run is asked for, as for a run refused at once. The run asked for ahead of it is dropped
// when it arrives unless the save went through.
Result<bool> settle_run(platform::TcpSocket& socket, PeerSessionState& state) {
  if (!state.saving) return true;
  const std::shared_ptr<ChainRunSave> run = std::move(state.saving);
  state.saving.reset();
  RunSaved saved = run->finish();
  if (saved.published) {
    ++state.block_deliveries;
    if (state.run_asked_ahead_from) state.awaited_writer = run->writer;
    return true;
  }
  state.unwanted_chain_from = run->end;
  ORV_TRY(std::move(saved.error));
  if (saved.refused) ORV_TRY(catch_up_request_range(socket, run->base(), state, run->start));
  return false;
}

Status settled_status(platform::TcpSocket& socket, PeerSessionState& state) {
  Result<bool> kept = settle_run(socket, state);
  if (!kept.ok()) return std::move(kept).error();
  return {};
}

// ---- the handling of each kind ----

struct Dispatch {
  const config::Config& config;
  std::string_view address;
  platform::TcpSocket& socket;
  const PeerHandles& h;
  PeerSessionState& state;
  bool dialled;

  Result<chain::ChainState> snapshot() const { return snapshot_chain(*h.live_chain); }

  // A catch-up on another thread (another session with this or another peer, the
  // coordinator) holds the writer: the run asked for now would be read and dropped as busy,
  // so it is asked for when the peer next announces its tip.
  // Nor while another session with the same node asked it from the same local tip: its
  // answer is on the way there.
  Status request_chain_unless_caught_up_elsewhere(const chain::ChainState& chain, uint32_t height,
                                                  std::string_view tip_hash) {
    if (h.sync->catch_up_runs_elsewhere()) return {};
    const std::string local_tip = tip_hex(chain);
    const MonotonicInstant now = std::chrono::steady_clock::now();
    if (auto asked = h.runs->asked_elsewhere(state);
        asked && asked->tip == local_tip && now - asked->at <= kAnsweredRunIsOnItsWay) {
      return {};
    }
    ORV_ASSIGN_OR_RETURN(const bool asked,
                         request_chain_from_peer(socket, chain, height, tip_hash, state, now));
    if (asked) h.runs->note_asked(state, {state.requested_from_height, local_tip, now});
    return {};
  }

  // The frames up to the next run are read and decoded on a thread of its own while this one
  // is handled, when the session lends its reader.
  void read_ahead() {
    if (state.reader == nullptr || state.ahead) return;
    auto ahead = std::make_shared<FramePrefetch>(*state.reader, config.p2p.max_message_bytes, nullptr,
                                                 FramePrefetch::Reach::kThroughToRun, state.run_asked_ahead_from);
    if (ahead->start()) state.ahead = std::move(ahead);
  }

  Status on(VersionMessage& v) {
    if (v.protocol != kProtocolVersion) return Error(fmt::format("unsupported protocol {}", v.protocol));
    ORV_TRY(check_chain_identity(config, v.network, v.magic, v.genesis_hash));
    state.identified = true;
    state.height = v.height;
    state.tip_hash = capped(v.tip_hash, 64);
    state.user_agent = capped(v.user_agent, kMaxUserAgent);
    state.node_id = capped(v.node_id, kMaxNodeId);
    state.listen_addr = capped(v.listen_addr, kMaxAddressText);
    state.role = capped(v.role, kMaxRole);
    state.miner_address = capped(v.miner_address, kMaxMinerAddress);
    state.ledger_key = is_blank(state.node_id) ? std::string()
                                               : peer_source_host(address) + " " + state.node_id;
    if (!is_submit_role(v.role)) {
      ORV_TRY(note_peer_version(config, *h.records, address, state.node_id, state.listen_addr,
                                state.height, state.tip_hash, state.user_agent, state.role,
                                state.miner_address));
      if (dialled) ORV_TRY(record_peer_contact(config, *h.peer_set, *h.records, address));
      if (!is_blank(state.listen_addr)) {
        ORV_TRY(record_peer_contact(config, *h.peer_set, *h.records, state.listen_addr, address));
      }
    }
    ORV_ASSIGN_OR_RETURN(chain::ChainState chain, snapshot());
    const uint32_t local = chain::chain_tip_height(chain);
    // A peer ahead is asked on the tip Inv it sends once it handled this session's Version:
    // a peer that sees this node behind on its chain pushes the run it lacks just before that
    // Inv, and a request made here would have it send the same run again.
    if (v.height == local && v.tip_hash != tip_hex(chain)) {
      ORV_TRY(request_chain_unless_caught_up_elsewhere(chain, v.height, v.tip_hash));
    } else if (v.height < local) {
      ORV_TRY(push_blocks_to_peer(socket, config.p2p.max_blocks_per_message, *chain.blocks, state,
                                  h.runs.get()));
    }
    return send_tip_inv(socket, *chain.blocks);
  }

  Status on(msg::Inv& inv) {
    state.height = inv.height;
    state.tip_hash = capped(inv.tip_hash, 64);
    // While a run is saved, the tip it makes is the local one this session asks from.
    ORV_ASSIGN_OR_RETURN(chain::ChainState chain, state.saving ? state.saving->chain() : snapshot());
    const uint32_t local = chain::chain_tip_height(chain);
    if (inv.height > local || (inv.height == local && inv.tip_hash != tip_hex(chain))) {
      ORV_TRY(request_chain_unless_caught_up_elsewhere(chain, inv.height, inv.tip_hash));
    }
    return {};
  }

  Status on(msg::GetHeaders& m) {
    ORV_ASSIGN_OR_RETURN(chain::ChainState chain, snapshot());
    return send_headers_message(socket, config.p2p.max_blocks_per_message, *chain.blocks, m.from_height);
  }

  Status on(msg::Headers& m) {
    if (m.headers.empty()) return {};
    const chain::IndexedHeader& last = m.headers.back();
    ORV_ASSIGN_OR_RETURN(chain::ChainState chain, snapshot());
    if (last.height > chain::chain_tip_height(chain)) {
      ORV_TRY(request_chain_unless_caught_up_elsewhere(chain, last.height, last.hash));
    }
    return {};
  }

  Status on(msg::GetChain& m) {
    ORV_ASSIGN_OR_RETURN(chain::ChainState chain, snapshot());
    ORV_TRY(send_chain_message(socket, config.p2p.max_blocks_per_message, *chain.blocks, m.from_height));
    state.answered_chain_from = m.from_height;
    state.answered_chain_tip = tip_hex(chain);
    state.answered_chain_at = std::chrono::steady_clock::now();
    h.runs->note_answered(state,
                          {state.answered_chain_from, state.answered_chain_tip, *state.answered_chain_at});
    return {};
  }

  // The run that takes the tip on from the run being saved, validated while that save goes
  // on, or one the unsaved chain holds already (the peer pushes what it sees this node lack);
  // and the messages that touch neither the chain nor its mempool: a peer answers every
  // announcement of the new tip with its own, which would otherwise hold up the run behind it.
  // So does an empty mempool, the answer of a peer with none to a new session's request,
  // which comes between the run the peer pushed and the one asked for next.
  bool goes_with_saving(const WireMessage& message) const {
    if (!state.saving) return false;
    if (std::holds_alternative<msg::Inv>(message) || std::holds_alternative<msg::Addr>(message) ||
        std::holds_alternative<msg::PeerList>(message) || std::holds_alternative<msg::Ping>(message) ||
        std::holds_alternative<msg::Pong>(message)) {
      return true;
    }
    if (const auto* mempool = std::get_if<msg::Mempool>(&message); mempool != nullptr && mempool->txs.empty()) {
      return true;
    }
    const auto* run = std::get_if<msg::Chain>(&message);
    return run != nullptr && !run->blocks.empty() &&
           run->blocks.size() <= config.p2p.max_blocks_per_message &&
           (run->start_height == state.saving->end ||
            chain_entries_match(state.saving->chain(), run->start_height, run->blocks));
  }

  Status on(msg::Chain& m) {
    const uint64_t n = m.blocks.size();
    if (n > config.p2p.max_blocks_per_message) {
      return Error("too many blocks in chain message");
    }
    if (n > 0 && state.run_asked_ahead_from == m.start_height) state.run_asked_ahead_from.reset();
    if (n > 0 && state.unwanted_chain_from == m.start_height) {
      state.unwanted_chain_from.reset();
      return {};
    }
    // The run being saved, or the one saved before this one was asked for, holds the writer
    // for this thread.
    const std::shared_ptr<ChainRunSave> saving = state.saving;
    std::shared_ptr<void> writer = std::move(state.awaited_writer);
    state.awaited_writer.reset();
    if (saving) {
      writer = saving->writer;
    } else if (!writer) {
      ORV_ASSIGN_OR_RETURN(writer, h.sync->try_catchup_writer(std::chrono::milliseconds(50)));
      if (!writer) return {};  // busy: the peer's next announcement asks again
    }
    const uint32_t start = m.start_height;
    if (m.blocks.empty()) {
      ORV_ASSIGN_OR_RETURN(chain::ChainState chain, snapshot());
      ORV_TRY(catch_up_request_range(socket, chain, state, start));
      return {};
    }
    const uint64_t end64 = uint64_t{start} + n;
    const uint32_t end = end64 > kU32Max ? kU32Max : static_cast<uint32_t>(end64);
    chain::ChainState chain;
    if (saving) {
      chain = saving->chain();
    } else {
      ORV_ASSIGN_OR_RETURN(chain, snapshot());
    }
    const uint32_t local = chain::chain_tip_height(chain);
    if (chain_entries_match(chain, start, m.blocks)) {
      ORV_TRY(request_chain_from_peer(socket, chain, state.height, state.tip_hash, state));
      return {};
    }
    if (uint64_t{start} > uint64_t{local} + 1) {
      return send_chain_request(socket, chain, state.height, state.tip_hash, local + 1, state);
    }
    // A full run short of the peer's tip: the run after it is asked for before this one is
    // validated, so that the peer sends it and the session reads it meanwhile. Dropped when it
    // arrives unless this run takes the tip to where it follows.
    const bool full = n == config.p2p.max_blocks_per_message && state.height >= end;
    bool asked = false;
    if (full) {
      ORV_TRY(send_chain_request(socket, chain, state.height, state.tip_hash, end, state));
      asked = true;
      state.run_asked_ahead_from = end;
      read_ahead();
    }
    auto unwanted_ahead = [&] {
      if (!asked) return;
      state.unwanted_chain_from = end;
      state.run_asked_ahead_from.reset();
    };
    // A run that is not saved beside the next one is saved before the session reads on.
    std::optional<JournalAhead> ahead;
    if (!full && n >= kJournalAheadBlocks && h.write_ahead) {
      ahead.emplace(config, h.write_ahead, saving, chain, m.blocks);
    }
    chain::ChainState adopted = chain;
    auto changed = h.sync->adopt_chain_segment(adopted, start, std::move(m.blocks), config,
                                               is_regtest_bootnode_peer(config, address));
    if (saving) {
      // Nothing of this run is taken unless the run below it was saved.
      Result<bool> kept = settle_run(socket, state);
      if (!kept.ok() || !*kept) {
        state.unwanted_chain_from.reset();
        unwanted_ahead();
        if (!kept.ok()) return std::move(kept).error();
        return {};
      }
    }
    if (!changed.ok() || !*changed) {
      unwanted_ahead();
      ORV_TRY(catch_up_request_range(socket, chain, state, start));
      return {};
    }
    const bool reached_end = uint64_t{chain::chain_tip_height(adopted)} + 1 == end64;
    if (asked && !reached_end) {
      unwanted_ahead();
      asked = false;
    }
    if (full && reached_end) {
      // The request that was due, from the tip the run made.
      note_chain_request(state, adopted, state.height, state.tip_hash, end);
      if (!state.export_hold) state.export_hold = storage::hold_legacy_export(config);
      auto run = std::make_shared<ChainRunSave>(config, h, address, chain, adopted, start, end, writer);
      if (run->start_save()) {
        state.saving = std::move(run);
        return {};
      }
    }
    // The catch-up's last run: the export is decided once it is saved.
    const std::shared_ptr<void> export_hold = std::move(state.export_hold);
    state.export_hold.reset();
    if (ahead) ahead->finish();
    RunSaved saved = save_and_publish(config, h, address, chain, std::move(adopted));
    if (!saved.published) unwanted_ahead();
    ORV_TRY(std::move(saved.error));
    if (saved.refused) {
      ORV_TRY(catch_up_request_range(socket, chain, state, start));
      return {};
    }
    if (!saved.published) return {};
    ++state.block_deliveries;
    if (asked) return {};
    if (state.height >= end) {
      ORV_ASSIGN_OR_RETURN(chain::ChainState now, snapshot());
      return send_chain_request(socket, now, state.height, state.tip_hash, end, state);
    }
    return {};
  }

  Status on(msg::Block& m) {
    chain::Block copy = m.block;
    AckOutcome out = ack_submitted_block(config, *h.live_chain, *h.mempool_dirty, std::move(m.block), h.save);
    if (out.status == "stale_parent") {
      ORV_ASSIGN_OR_RETURN(chain::ChainState chain, snapshot());
      const uint32_t local = chain::chain_tip_height(chain);
      return request_headers_and_chain_back(socket, local, local == kU32Max ? local : local + 1);
    }
    if (!out.changed) return {};
    ++state.block_deliveries;
    h.diffusion->diffuse_block(config, copy, address);
    return {};
  }

  Status on(msg::SubmitBlock& m) {
    chain::Block copy = m.block;
    AckOutcome out = ack_submitted_block(config, *h.live_chain, *h.mempool_dirty, std::move(m.block), h.save);
    if (out.changed) {
      ++state.block_deliveries;
      h.diffusion->diffuse_block(config, copy, address);
    }
    return send_block_ack(socket, m.request_id, out);
  }

  Status on(msg::Tx& m) {
    bool admitted = false;
    {
      ORV_ASSIGN_OR_RETURN(auto guard, h.live_chain->mutex.lock());
      chain::ChainState& live = h.live_chain->chain;
      const size_t before = live.mempool->size();
      admitted = mempool::admit_transaction_to_mempool(live, m.tx, config).ok();
      if (!admitted && live.mempool->size() != before) h.mempool_dirty->store(true);
    }
    if (!admitted) return {};
    ++state.tx_deliveries;
    h.mempool_dirty->store(true);
    if (!chain::is_pool_share_transaction(m.tx)) h.diffusion->diffuse_transaction(config, m.tx, address);
    return {};
  }

  Status on(msg::SubmitTx& m) {
    AckOutcome out = submit_transaction(m.tx);
    if (out.changed) {
      ++state.tx_deliveries;
      h.diffusion->diffuse_transaction(config, m.tx, address);
    }
    return send_tx_ack(socket, m.request_id, out);
  }

  AckOutcome submit_transaction(const chain::Transaction& tx) {
    const mempool::TxAcceptOutcome accepted =
        mempool::accept_relayed_transaction(config, *h.live_chain, tx, h.save,
                                            mempool::transaction_acceptance_mutex());
    AckOutcome out;
    out.status = accepted.status;
    out.hash = accepted.txid;
    out.tip_hash = accepted.tip_hash;
    out.reason = accepted.reason;
    out.height = accepted.height;
    out.changed = accepted.admitted;
    return out;
  }

  Status on(msg::GetMempool&) {
    const uint64_t limit =
        std::min<uint64_t>(std::max<uint64_t>(config.mempool.max_transactions, 1), kMempoolAnswerLimit);
    std::vector<chain::Transaction> txs;
    {
      ORV_ASSIGN_OR_RETURN(auto guard, h.live_chain->mutex.lock());
      txs = select_relay_transactions(config, *h.live_chain->chain.mempool, limit);
    }
    return send(socket, msg::Mempool{fit_mempool_answer(std::move(txs), config.p2p.max_message_bytes)});
  }

  Status on(msg::Mempool& m) {
    if (m.txs.empty()) return {};  // nothing to admit
    const size_t limit = batch_intake_limit(config);
    std::vector<chain::Transaction> admitted;
    {
      ORV_ASSIGN_OR_RETURN(auto guard, h.live_chain->mutex.lock());
      chain::ChainState& live = h.live_chain->chain;
      const size_t before = live.mempool->size();
      ORV_ASSIGN_OR_RETURN(admitted, accept_received_transactions(live, m.txs, limit, config));
      if (admitted.empty()) {
        if (live.mempool->size() != before) h.mempool_dirty->store(true);
        return {};
      }
    }
    ++state.tx_deliveries;
    h.mempool_dirty->store(true);
    std::vector<chain::Transaction> relay =
        select_relay_transactions(config, admitted, kRelayLimitAfterBatch);
    const uint64_t fan_out = std::min<uint64_t>(std::max<uint64_t>(config.p2p.max_outbound_peers, 4), 8);
    h.diffusion->relay_transactions(config, std::move(relay), address, fan_out);
    return {};
  }

  Status on(msg::GetAddr&) {
    std::vector<std::string> out;
    {
      ORV_ASSIGN_OR_RETURN(auto guard, h.peer_set->mutex.lock());
      for (const std::string& a : h.peer_set->addresses) {
        if (out.size() >= kGetAddrFromPeerSet) break;
        out.push_back(a);
      }
    }
    auto registry = h.records->registry(config);
    if (registry.ok()) {
      for (const P2PObservedPeer& peer : *registry) {
        for (std::string_view a : {std::string_view(peer.listen_addr), std::string_view(peer.observed_addr)}) {
          std::string stripped = strip_tcp_scheme(a);
          if (!stripped.empty()) out.push_back(std::move(stripped));
        }
      }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    std::erase_if(out, [&](const std::string& a) { return h.records->is_own_peer_address(config, a); });
    if (out.size() > kGetAddrAnswerCap) out.resize(kGetAddrAnswerCap);
    return send(socket, msg::Addr{std::move(out)});
  }

  Status on(msg::Addr& m) {
    ORV_TRY(require_identified());
    const size_t count = std::min(m.addrs.size(), kAddrEntriesPerMessage);
    for (size_t i = 0; i < count; ++i) {
      ORV_TRY(record_heard_address(config, *h.peer_set, *h.records, address, m.addrs[i]));
    }
    return {};
  }

  Status on(msg::GetPeerList&) {
    ORV_ASSIGN_OR_RETURN(std::vector<P2PObservedPeer> peers, h.records->registry(config));
    return send(socket, msg::PeerList{std::move(peers)});
  }

  Status on(msg::PeerList& m) {
    ORV_TRY(require_identified());
    return update_peer_registry(config, *h.records, std::move(m.peers), address);
  }

  Status require_identified() const {
    if (!state.identified) return Error(std::string(kAddressesBeforeVersion));
    return {};
  }

  Status on(msg::Ping& m) { return send(socket, msg::Pong{m.nonce}); }

  Status on(msg::Reject& m) {
    // The reason is the peer's text: printed escaped and capped.
    std::string shown;
    for (char c : std::string_view(m.reason).substr(0, 512)) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        shown += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
      } else {
        shown += c;
      }
    }
    std::fprintf(stderr, "peer %s reject: %s\n", std::string(address).c_str(), shown.c_str());
    return {};
  }

  Status on(msg::BlockAck&) { return {}; }
  Status on(msg::TxAck&) { return {}; }
  Status on(msg::Pong&) { return {}; }
};

}  // namespace

Result<chain::ChainState> snapshot_chain(const storage::LiveChainEntry& live) {
  auto& entry = const_cast<storage::LiveChainEntry&>(live);
  ORV_ASSIGN_OR_RETURN(auto guard, entry.mutex.lock());
  return entry.chain;
}

void PeerRunLedger::note(Entries& entries, const PeerSessionState& session, Run run) {
  if (session.ledger_key.empty()) return;
  std::lock_guard lock(mutex_);
  // Peers come and go: the entries of sessions that ended make room.
  if (entries.size() >= kPeerSetCap) {
    std::erase_if(entries, [](const auto& entry) { return entry.second.session.expired(); });
  }
  if (entries.size() >= kPeerSetCap && !entries.count(session.ledger_key)) return;
  entries.insert_or_assign(session.ledger_key, Entry{std::move(run), session.ledger_token});
}

std::optional<PeerRunLedger::Run> PeerRunLedger::elsewhere(const Entries& entries,
                                                           const PeerSessionState& session) const {
  if (session.ledger_key.empty()) return std::nullopt;
  std::lock_guard lock(mutex_);
  const auto found = entries.find(session.ledger_key);
  if (found == entries.end()) return std::nullopt;
  const std::shared_ptr<const void> maker = found->second.session.lock();
  if (!maker || maker == session.ledger_token) return std::nullopt;
  return found->second.run;
}

void PeerRunLedger::note_answered(const PeerSessionState& session, Run run) {
  note(answered_, session, std::move(run));
}

void PeerRunLedger::note_asked(const PeerSessionState& session, Run run) {
  note(asked_, session, std::move(run));
}

std::optional<PeerRunLedger::Run> PeerRunLedger::answered_elsewhere(const PeerSessionState& session) const {
  return elsewhere(answered_, session);
}

std::optional<PeerRunLedger::Run> PeerRunLedger::asked_elsewhere(const PeerSessionState& session) const {
  return elsewhere(asked_, session);
}

Status dispatch_peer_message(const config::Config& config, std::string_view peer_address,
                             WireMessage message, platform::TcpSocket& socket,
                             const PeerHandles& handles, PeerSessionState& state, bool dialled) {
  Dispatch d{config, peer_address, socket, handles, state, dialled};
  if (state.awaited_writer && !(state.run_asked_ahead_from && state.requested_at &&
                                std::chrono::steady_clock::now() - *state.requested_at <= kAwaitedRunHold)) {
    state.awaited_writer.reset();
  }
  // Every message but the runs that go with the one being saved sees that save through first;
  // a failed save is the answer even then, but the message is still handled.
  Status settled = d.goes_with_saving(message) ? Status{} : settled_status(socket, state);
  Status handled = std::visit([&d](auto& m) { return d.on(m); }, message);
  ORV_TRY(std::move(settled));
  ORV_TRY(std::move(handled));
  if (!is_blank(state.node_id) && !is_submit_role(state.role)) {
    (void)note_peer_version(config, *handles.records, peer_address, state.node_id,
                            state.listen_addr, state.height, state.tip_hash, state.user_agent,
                            state.role, state.miner_address);
  }
  return {};
}

Result<WireMessage> next_peer_frame(FrameReader& reader, uint64_t limit, PeerSessionState& state) {
  if (state.ahead) {
    Result<WireMessage> frame = state.ahead->next();
    if (state.ahead->exhausted()) state.ahead.reset();
    return frame;
  }
  return read_frame(reader, limit);
}

Status settle_chain_save(const config::Config&, platform::TcpSocket& socket, PeerSessionState& state) {
  Status settled = settled_status(socket, state);
  // A quiet peer keeps no other catch-up waiting.
  state.awaited_writer.reset();
  const bool awaited = state.run_asked_ahead_from && state.requested_at &&
                       std::chrono::steady_clock::now() - *state.requested_at <= kAnsweredRunIsOnItsWay;
  if (!awaited || !settled.ok()) {
    state.run_asked_ahead_from.reset();
    state.export_hold.reset();
  }
  return settled;
}

Result<bool> request_chain_from_peer(platform::TcpSocket& socket, const chain::ChainState& chain,
                                     uint32_t peer_height, std::string_view peer_tip_hash,
                                     PeerSessionState& state, MonotonicInstant now) {
  const uint32_t local = chain::chain_tip_height(chain);
  const std::string local_tip = tip_hex(chain);
  uint32_t from = 0;
  if (peer_height == local) {
    if (peer_tip_hash == local_tip) return false;
    from = peer_height < 8 ? 0 : peer_height - 8;
  } else if (peer_height < local) {
    return false;
  } else {
    from = local + 1;
  }
  if (state.request_local_height == local && state.request_local_tip_hash == local_tip &&
      state.requested_from_height <= from && state.requested_at &&
      now >= *state.requested_at &&
      std::chrono::duration_cast<std::chrono::seconds>(now - *state.requested_at).count() <= 29) {
    return false;
  }
  ORV_TRY(send_chain_request(socket, chain, peer_height, peer_tip_hash, from, state));
  return true;
}

Status note_peer_version(const config::Config& config, PeerRecords& records,
                         std::string_view observed_addr, std::string_view node_id,
                         std::string_view listen_addr, uint32_t height, std::string_view tip_hash,
                         std::string_view user_agent, std::string_view role,
                         std::string_view miner_address) {
  const std::string id(trim(node_id));
  if (id.empty()) return {};
  auto guard = records.registry_mutex().lock();
  if (!guard.ok()) return Error("peer registry write mutex poisoned");
  ORV_ASSIGN_OR_RETURN(std::optional<P2PObservedPeer> entry, records.registry_entry(config, id));
  const uint64_t now = unix_time_now();
  P2PObservedPeer peer;
  peer.node_id = capped(id, kMaxNodeId);
  peer.observed_addr = capped(strip_tcp_scheme(observed_addr), kMaxAddressText);
  peer.listen_addr = capped(strip_tcp_scheme(listen_addr), kMaxAddressText);
  peer.height = height;
  peer.tip_hash = is_hex64(tip_hash) ? std::string(tip_hash) : std::string();
  peer.user_agent = capped(user_agent, kMaxUserAgent);
  peer.role = capped(role, kMaxRole);
  peer.miner_address = capped(miner_address, kMaxMinerAddress);
  peer.last_seen_unix = now;
  if (entry) {
    const uint64_t age = now > entry->last_seen_unix ? now - entry->last_seen_unix : 0;
    if (entry->observed_addr == peer.observed_addr && entry->listen_addr == peer.listen_addr &&
        entry->tip_hash == peer.tip_hash && entry->height == peer.height &&
        entry->user_agent == peer.user_agent && entry->role == peer.role &&
        entry->miner_address == peer.miner_address &&
        age < static_cast<uint64_t>(kRegistryRefresh.count())) {
      // Nothing new; what other messages left pending may be due by now.
      return records.save_registry(config, false);
    }
  }
  // Asked only when something is to be recorded: the refresh after every message reads no file.
  auto own = local_node_id(config.node.data_dir);
  if (own.ok() && *own == id) return {};
  const RegistrySource source{true, peer_source_host(peer.observed_addr)};
  ORV_TRY(records.merge_into_registry(config, std::move(peer), source));
  return records.save_registry(config, false);
}

Status record_peer_contact(const config::Config& config, PeerSet& peers, PeerRecords& records,
                           std::string_view address, std::string_view source) {
  const std::string stripped = strip_tcp_scheme(address);
  if (!is_acceptable_peer_address(config, stripped)) return {};
  if (records.is_own_peer_address(config, stripped)) return {};
  const std::string host = source.empty() ? std::string() : peer_source_host(source);
  std::vector<std::string> book;
  std::vector<std::string> forgotten;
  {
    ORV_ASSIGN_OR_RETURN(auto guard, peers.mutex.lock());
    if (peers.addresses.count(stripped) > 0) return {};
    // A handshake makes a heard-of address a known one.
    drop_unverified(peers, stripped);
    if (!host.empty()) {
      // One host's sessions announce at most their quota; a further one replaces its oldest.
      std::map<std::string, KnownAddress> own;
      for (const auto& [a, k] : peers.known)
        if (k.source == host) own.emplace(a, k);
      if (own.size() >= kAnnouncedPerSource) {
        auto oldest = std::min_element(own.begin(), own.end(), [](const auto& a, const auto& b) {
          return a.second.order < b.second.order;
        });
        forget_known(peers, oldest->first);
      }
    }
    // A full set makes room: a new peer is always recorded.
    if (peers.addresses.size() >= kPeerSetCap && !evict_known(config, peers)) return {};
    peers.addresses.insert(stripped);
    peers.known[stripped] = KnownAddress{host, peers.next_order++};
    book.assign(peers.addresses.begin(), peers.addresses.end());
    forgotten.swap(peers.forgotten);
  }
  return records.save_peer_book(config, book, forgotten);
}

Status forget_peer_address(PeerSet& peers, std::string_view address) {
  const std::string stripped = strip_tcp_scheme(address);
  ORV_ASSIGN_OR_RETURN(auto guard, peers.mutex.lock());
  peers.addresses.erase(stripped);
  peers.known.erase(stripped);
  drop_unverified(peers, stripped);
  return {};
}

Status record_heard_address(const config::Config& config, PeerSet& peers, PeerRecords& records,
                            std::string_view source, std::string_view address) {
  const std::string stripped = strip_tcp_scheme(address);
  if (!is_acceptable_peer_address(config, stripped)) return {};
  if (records.is_own_peer_address(config, stripped)) return {};
  const std::string from = peer_source_host(source);
  ORV_ASSIGN_OR_RETURN(auto guard, peers.mutex.lock());
  if (peers.addresses.count(stripped) > 0 || peers.unverified.count(stripped) > 0) return {};
  auto heard = peers.unverified_per_source.find(from);
  if (heard != peers.unverified_per_source.end() && heard->second >= kUnverifiedPerSource) return {};
  const uint64_t now = unix_time_now();
  if (peers.unverified.size() >= kUnverifiedCap) expire_unverified(peers, now);
  if (peers.unverified.size() >= kUnverifiedCap) {
    auto victim = crowded_oldest(
        peers.unverified, [](const auto& e) { return e.second.source; },
        [](const auto& a, const auto& b) { return a.second.heard_unix < b.second.heard_unix; });
    drop_unverified(peers, std::string(victim->first));
  }
  ++peers.unverified_per_source[from];
  peers.unverified.emplace(stripped, HeardAddress{from, now, false});
  return {};
}

Result<std::vector<std::string>> take_heard_dial_candidates(PeerSet& peers, size_t limit) {
  ORV_ASSIGN_OR_RETURN(auto guard, peers.mutex.lock());
  expire_unverified(peers, unix_time_now());
  std::vector<std::pair<uint64_t, std::string>> fresh;
  for (const auto& [address, heard] : peers.unverified)
    if (!heard.offered) fresh.emplace_back(heard.heard_unix, address);
  std::stable_sort(fresh.begin(), fresh.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (size_t i = 0; i < fresh.size() && out.size() < limit; ++i) {
    peers.unverified[fresh[i].second].offered = true;
    out.push_back(fresh[i].second);
  }
  return out;
}

Status update_peer_registry(const config::Config& config, PeerRecords& records,
                            std::vector<P2PObservedPeer> peers, std::string_view source) {
  auto guard = records.registry_mutex().lock();
  if (!guard.ok()) return Error("peer registry write mutex poisoned");
  ORV_TRY(records.registry_entry(config, ""));
  const uint64_t now = unix_time_now();
  const RegistrySource relayed{false, source.empty() ? std::string() : peer_source_host(source)};
  const size_t count = std::min(peers.size(), kPeerListEntriesPerMessage);
  for (size_t i = 0; i < count; ++i) {
    P2PObservedPeer& peer = peers[i];
    const std::string id(trim(peer.node_id));
    if (id.empty() || id.size() > kMaxNodeId) continue;
    peer.node_id = id;
    peer.observed_addr = strip_tcp_scheme(peer.observed_addr);
    peer.listen_addr = strip_tcp_scheme(peer.listen_addr);
    if (!peer.observed_addr.empty() && !is_acceptable_peer_address(config, peer.observed_addr)) continue;
    if (!peer.listen_addr.empty() && !is_acceptable_peer_address(config, peer.listen_addr)) continue;
    if (!peer.tip_hash.empty() && !is_hex64(peer.tip_hash)) continue;
    if (peer.user_agent.size() > kMaxUserAgent || peer.role.size() > kMaxRole ||
        peer.miner_address.size() > kMaxMinerAddress) {
      continue;
    }
    peer.last_seen_unix = std::min<uint64_t>(peer.last_seen_unix, now);
    ORV_TRY(records.merge_into_registry(config, std::move(peer), relayed));
  }
  // One write for the whole list.
  return records.save_registry(config, false);
}

Result<std::optional<P2PObservedPeer>> PeerRecords::registry_entry(const config::Config& config,
                                                                   std::string_view node_id) {
  ORV_ASSIGN_OR_RETURN(std::vector<P2PObservedPeer> all, registry(config));
  for (P2PObservedPeer& peer : all)
    if (peer.node_id == node_id) return std::optional<P2PObservedPeer>(std::move(peer));
  return std::optional<P2PObservedPeer>();
}

Status PeerRecords::save_registry(const config::Config&, bool) { return {}; }

bool is_submit_role(std::string_view role) {
  const std::string_view r = trim(role);
  return r == "tx-submit" || r == "block-submit";
}

uint32_t headers_and_chain_back_from(uint32_t tip_height, uint32_t target_height) {
  const uint32_t gap = tip_height > target_height ? tip_height - target_height : 0;
  const uint64_t back64 = gap > 1'073'741'823u ? kU32Max : 4ull * std::max<uint32_t>(gap, 2);
  const uint32_t back = static_cast<uint32_t>(std::min<uint64_t>(back64, 8192));
  return tip_height > back ? tip_height - back : 0;
}

Status request_headers_and_chain_back(platform::TcpSocket& socket, uint32_t tip_height,
                                      uint32_t target_height) {
  const uint32_t from = headers_and_chain_back_from(tip_height, target_height);
  ORV_TRY(send(socket, msg::GetHeaders{from}));
  return send(socket, msg::GetChain{from});
}

bool is_acceptable_peer_address(const config::Config& config, std::string_view address) {
  if (address.empty() || address.size() > kMaxAddressText) return false;
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view port = address.substr(colon + 1);
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const unsigned value = static_cast<unsigned>(std::stoul(std::string(port)));
  if (value == 0 || value > 65535) return false;
  const bool public_only = config.network.name == "mainnet" || config.network.name == "testnet";
  if (auto literal = platform::SocketAddress::parse(address)) {
    return !public_only || is_public_ip(*literal);
  }
  std::string_view host = address.substr(0, colon);
  if (host.front() == '[') return false;  // a bracketed host that is no IPv6 literal
  if (!valid_host_name(host)) return false;
  return !public_only || host != "localhost";
}

bool chain_entries_match(const chain::ChainState& chain, uint32_t start,
                         std::span<const chain::Block> blocks) {
  const std::vector<chain::Block>& local = *chain.blocks;
  if (uint64_t{start} + blocks.size() > local.size()) return blocks.empty();
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (chain::block_header_hash(local[start + i].header) != chain::block_header_hash(blocks[i].header)) {
      return false;
    }
  }
  return true;
}

void note_chain_request(PeerSessionState& state, const chain::ChainState& chain,
                        uint32_t target_height, std::string_view target_tip_hash,
                        uint32_t from_height) {
  state.requested_height = target_height;
  state.requested_tip_hash = std::string(target_tip_hash);
  state.request_local_height = chain::chain_tip_height(chain);
  state.request_local_tip_hash = tip_hex(chain);
  state.requested_from_height = from_height;
  state.requested_at = std::chrono::steady_clock::now();
}

Status send_chain_request(platform::TcpSocket& socket, const chain::ChainState& chain,
                          uint32_t target_height, std::string_view target_tip_hash,
                          uint32_t from_height, PeerSessionState& state) {
  note_chain_request(state, chain, target_height, target_tip_hash, from_height);
  return send(socket, msg::GetChain{from_height});
}

std::optional<uint32_t> catch_up_from_height(uint32_t local_height, uint32_t mismatch) {
  if (mismatch == 0) return std::nullopt;
  const uint32_t gap = local_height > mismatch ? local_height - mismatch : 0;
  const uint64_t back = std::max<uint64_t>(std::min<uint64_t>(4ull * gap, kU32Max), 8);
  const uint64_t step = std::min<uint64_t>(std::max<uint32_t>(local_height, 1), back);
  const uint32_t from = local_height > step ? static_cast<uint32_t>(local_height - step) : 0;
  return std::min(from, mismatch - 1);
}

Result<bool> catch_up_request_range(platform::TcpSocket& socket, const chain::ChainState& chain,
                                    PeerSessionState& state, uint32_t mismatch) {
  auto from = catch_up_from_height(chain::chain_tip_height(chain), mismatch);
  if (!from) return false;
  const std::string target = state.tip_hash;
  ORV_TRY(send_chain_request(socket, chain, state.height, target, *from, state));
  return true;
}

bool is_regtest_bootnode_peer(const config::Config& config, std::string_view peer_address) {
  if (config.network.name.find("regtest") == std::string::npos) return false;
  const std::string peer = strip_tcp_scheme(peer_address);
  return std::any_of(config.p2p.bootnodes.begin(), config.p2p.bootnodes.end(),
                     [&](const std::string& boot) { return strip_tcp_scheme(boot) == peer; });
}

Result<bool> push_blocks_to_peer(platform::TcpSocket& socket, uint64_t max_blocks,
                                 std::span<const chain::Block> blocks,
                                 const PeerSessionState& state, const PeerRunLedger* runs) {
  const uint32_t local = blocks.empty() ? 0 : static_cast<uint32_t>(blocks.size() - 1);
  const uint32_t h = state.height;
  if (state.tip_hash.empty() || h >= local) return false;
  if (chain::hash32_to_hex(chain::block_header_hash(blocks[h].header)) != state.tip_hash) return false;
  // A peer asks from above its tip + 1 only while it holds the run below that unsaved: it
  // lacks nothing that is not on its way already.
  const std::string local_tip = chain::hash32_to_hex(chain::block_header_hash(blocks.back().header));
  auto on_its_way = [&](uint32_t from, std::string_view tip, MonotonicInstant at) {
    return from >= h + 1 && tip == local_tip &&
           std::chrono::steady_clock::now() - at <= kAnsweredRunIsOnItsWay;
  };
  if (state.answered_chain_at &&
      on_its_way(state.answered_chain_from, state.answered_chain_tip, *state.answered_chain_at)) {
    return false;
  }
  if (runs != nullptr) {
    const std::optional<PeerRunLedger::Run> elsewhere = runs->answered_elsewhere(state);
    if (elsewhere && on_its_way(elsewhere->from, elsewhere->tip, elsewhere->at)) return false;
  }
  if (local == h + 1) {
    ORV_TRY(send(socket, msg::Block{blocks.back()}));
  } else {
    ORV_TRY(send_chain_message(socket, max_blocks, blocks, h + 1));
  }
  return true;
}

Status send_tip_inv(platform::TcpSocket& socket, std::span<const chain::Block> blocks) {
  msg::Inv inv;
  inv.height = blocks.empty() ? 0 : static_cast<uint32_t>(blocks.size() - 1);
  inv.tip_hash = blocks.empty() ? std::string(64, '0')
                                : chain::hash32_to_hex(chain::block_header_hash(blocks.back().header));
  auto work = chain::compute_chain_work_hex(blocks);
  inv.work = work.ok() ? *work : "0";
  return send(socket, inv);
}

}  // namespace orv::p2p
