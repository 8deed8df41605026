#pragma once
// The node's reaction to each message a peer session reads: bookkeeping of what the peer
// announced, answers to requests, chain requests toward a better tip, intake of chains,
// blocks and transactions, and the exchange of peer addresses. Answers go back on the same
// connection; an error goes back to the session, which rejects and scores it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "chain/chain_state.h"
#include "config/config.h"
#include "p2p/peers/peer_registry.h"
#include "p2p/session/intake.h"
#include "p2p/wire/wire_message.h"
#include "platform/tcp.h"
#include "storage/block_connect.h"
#include "storage/live_registry.h"
#include "util/mutex.h"
#include "util/operation_context.h"
#include "util/result.h"

namespace orv::p2p {

class ChainRunSave;
class FramePrefetch;
class FrameReader;

// What a session knows of its peer; the six request fields describe the last chain request.
struct PeerSessionState {
  std::string tip_hash;
  std::string user_agent;
  std::string node_id;
  std::string listen_addr;
  std::string role;
  std::string miner_address;
  std::string requested_tip_hash;
  std::string request_local_tip_hash;
  std::optional<MonotonicInstant> requested_at;
  uint32_t height = 0;
  uint32_t requested_height = 0;
  uint32_t request_local_height = 0;
  uint32_t requested_from_height = 0;
  // The peer sent a Version of this network. Every node opens with one, so addresses and peer
  // records from a session without it come from no node at all and are not stored.
  bool identified = false;
  // A full run being saved on its own thread while the peer sends the one asked for after it.
  std::shared_ptr<ChainRunSave> saving;
  // The run asked for ahead of a save that failed: dropped unhandled when it arrives.
  std::optional<uint32_t> unwanted_chain_from;
  // Taken with the first such save: the legacy export waits until the catch-up's last run.
  std::shared_ptr<void> export_hold;
  // Where the run asked for ahead of a full one begins, until it arrives or is dropped.
  std::optional<uint32_t> run_asked_ahead_from;
  // The catch-up writer, kept from a saved full run for the run asked for after it, so that no
  // other session asks for the same run meanwhile: until a run is handled, a quiet read, or
  // kAwaitedRunHold after the request.
  std::shared_ptr<void> awaited_writer;
  // The session's reader, which a full run lends to the read ahead of the run after it;
  // none: only the session reads.
  FrameReader* reader = nullptr;
  // The frames read ahead while a run is validated and saved: the session's next frames.
  std::shared_ptr<FramePrefetch> ahead;
  // The last run sent in answer to the peer's get_chain: where it began, the local tip then
  // and when. The peer has it on the way; a push of the same run would send it twice.
  uint32_t answered_chain_from = 0;
  std::string answered_chain_tip;
  std::optional<MonotonicInstant> answered_chain_at;
  // The session's entries in the node's PeerRunLedger: the peer's host and node id (none
  // before a Version with a node id), and what stands for the session there, so that an entry
  // counts while its session runs.
  std::string ledger_key;
  std::shared_ptr<const void> ledger_token = std::make_shared<const char>('\0');
  // Messages of the peer that brought the node blocks (a block or a chain taken in) or
  // transactions (one admitted at least): what keeps an inbound peer's slot.
  uint64_t block_deliveries = 0;
  uint64_t tx_deliveries = 0;
};

inline constexpr std::chrono::seconds kAwaitedRunHold{5};

// An address learned from a peer's addr message, not yet reached by this node.
struct HeardAddress {
  std::string source;  // host of the peer that told
  uint64_t heard_unix = 0;
  bool offered = false;  // handed to the dialler once already
};

// Where an address of the peer set came from: the host of the session that announced it
// (empty for one this node dialled or loaded from the book), and when, for eviction.
struct KnownAddress {
  std::string source;
  uint64_t order = 0;
};

// The addresses the node knows, the in-memory side of the peer book, and apart from them the
// bounded set of addresses only heard of, which expire unless a dial reaches them.
struct PeerSet {
  PoisonMutex mutex{"peer"};
  std::set<std::string> addresses;   // handshaken: dialled, or a peer's own listen address
  std::map<std::string, KnownAddress> known;  // provenance of `addresses`; none for book entries
  uint64_t next_order = 1;
  std::vector<std::string> forgotten;  // evicted from `addresses` since the last book save
  std::map<std::string, HeardAddress> unverified;  // heard of, by address
  std::map<std::string, size_t> unverified_per_source;  // by source host
};

inline constexpr size_t kPeerSetCap = 512;
inline constexpr std::string_view kAddressesBeforeVersion = "peer addresses before version";
inline constexpr size_t kAddrEntriesPerMessage = 128;
inline constexpr size_t kPeerListEntriesPerMessage = 256;
inline constexpr size_t kGetAddrFromPeerSet = 96;
inline constexpr size_t kGetAddrAnswerCap = 128;
inline constexpr size_t kMempoolAnswerLimit = 512;
inline constexpr size_t kRelayLimitAfterBatch = 512;
// Heard addresses: at most this many in all, this many from one source host, for this long.
inline constexpr size_t kUnverifiedCap = 256;
inline constexpr size_t kUnverifiedPerSource = 32;
inline constexpr uint64_t kUnverifiedMaxAgeSecs = 3600;
// Heard addresses handed to the dialler with each refresh of its candidates.
inline constexpr size_t kHeardDialsPerRefresh = 2;
// Listen addresses the sessions of one host may place in the peer set.
inline constexpr size_t kAnnouncedPerSource = 32;
// A peer's registry entry is written at most this often while nothing else changed.
inline constexpr std::chrono::seconds kRegistryRefresh{30};

// The peer book and the peer registry, and which addresses are this node's own. The node
// keeps the registry in memory and writes it out itself, at most once a second.
class PeerRecords {
 public:
  virtual ~PeerRecords() = default;
  // Merges `peers` into the book, leaving out the old entries named in `forgotten`.
  virtual Status save_peer_book(const config::Config& config, const std::vector<std::string>& peers,
                                const std::vector<std::string>& forgotten) = 0;
  virtual Result<std::vector<P2PObservedPeer>> registry(const config::Config& config) = 0;
  // The entry of `node_id`, if any; the caller holds registry_mutex().
  virtual Result<std::optional<P2PObservedPeer>> registry_entry(const config::Config& config,
                                                                std::string_view node_id);
  // Records `peer`: a first-hand record (a handshake with it) replaces its entry; a
  // second-hand one (a peer_list) never overrides a first-hand entry. The caller holds
  // registry_mutex().
  virtual Status merge_into_registry(const config::Config& config, P2PObservedPeer peer,
                                     const RegistrySource& source) = 0;
  // Writes what the merges left pending: at most once a second, at once with `force`. The
  // caller holds registry_mutex().
  virtual Status save_registry(const config::Config& config, bool force);
  virtual bool is_own_peer_address(const config::Config& config, std::string_view address) = 0;
  // The lock serialising read-change-write of the registry.
  virtual PoisonMutex& registry_mutex() = 0;
};

// What the message handling needs of chain synchronisation, which sits above this layer:
// the process-wide catch-up writer and chain adoption.
class ChainSyncService {
 public:
  virtual ~ChainSyncService() = default;
  // The writer without waiting, within `budget`: a hold that keeps it until destroyed, or
  // nothing when it is busy.
  virtual Result<std::shared_ptr<void>> try_catchup_writer(std::chrono::milliseconds budget) = 0;
  // Another thread holds the writer: a chain asked for now could not be taken when it came.
  virtual bool catch_up_runs_elsewhere() { return false; }
  virtual Result<bool> adopt_chain_segment(chain::ChainState& chain, uint32_t start,
                                           std::vector<chain::Block> blocks,
                                           const config::Config& config, bool allow_equal_work) = 0;
  virtual Result<bool> switch_to_heavier_chain(chain::ChainState& chain,
                                               chain::ChainState candidate,
                                               const config::Config& config,
                                               bool allow_equal_work) = 0;
  // A save the storage engine refused because the chain does not beat the committed one.
  virtual bool is_storage_refusal(const Error& error) = 0;
};

// The last run the sessions of one node sent a peer node in answer to its get_chain, and the
// last one they asked of it, by the peer's host and node id. Two nodes that dialled each
// other hold two sessions; without this each would ask for the same run on both and be
// pushed on one the run it was answered on the other. An entry counts while the session
// that made it runs.
class PeerRunLedger {
 public:
  struct Run {
    uint32_t from = 0;
    std::string tip;  // answered: the local tip then; asked: the local tip asked from
    MonotonicInstant at{};
  };
  void note_answered(const PeerSessionState& session, Run run);
  void note_asked(const PeerSessionState& session, Run run);
  // The entry a session other than `session` made for its peer's node id, while it runs.
  std::optional<Run> answered_elsewhere(const PeerSessionState& session) const;
  std::optional<Run> asked_elsewhere(const PeerSessionState& session) const;

 private:
  struct Entry {
    Run run;
    std::weak_ptr<const void> session;
  };
  using Entries = std::map<std::string, Entry, std::less<>>;
  void note(Entries& entries, const PeerSessionState& session, Run run);
  std::optional<Run> elsewhere(const Entries& entries, const PeerSessionState& session) const;

  mutable std::mutex mutex_;
  Entries answered_;  // guarded by mutex_
  Entries asked_;     // guarded by mutex_
};

// The shared handles of one running node that every session works with.
struct PeerHandles {
  std::shared_ptr<storage::LiveChainEntry> live_chain;
  std::shared_ptr<PeerSet> peer_set;
  std::shared_ptr<std::atomic<bool>> mempool_dirty;
  std::shared_ptr<PeerRecords> records;
  std::shared_ptr<ChainSyncService> sync;
  Diffusion* diffusion = &no_diffusion();
  storage::ChainSaver save = storage::save_chain;
  // None: the last run of a catch-up is saved whole after it is checked.
  storage::JournalAheadWriter write_ahead;
  std::shared_ptr<PeerRunLedger> runs = std::make_shared<PeerRunLedger>();
};

// A full chain message that takes the tip to its end, from a peer that announced more, is
// saved on a thread of its own ("orv-sync-save") once it is validated: the next run is asked
// for before this one is validated, read and decoded ahead (when the state lends the
// session's reader) while it is validated, and validated on the unsaved chain while the
// save goes on. Nothing of
// the next run is adopted before that save is through; a failed save answers as it would
// have at once, and the run asked for ahead of it is dropped when it arrives. Only that run, a
// run the unsaved chain holds already and the messages that touch neither the chain nor the
// mempool (inv, read against the unsaved chain, addr, peer_list, ping, pong) go on beside the
// save; every other message waits for it first. The session thread holds the catch-up writer
// meanwhile.
Status dispatch_peer_message(const config::Config& config, std::string_view peer_address,
                             WireMessage message, platform::TcpSocket& socket,
                             const PeerHandles& handles, PeerSessionState& state, bool dialled);

// The frame the session handles next: the next of those read ahead while a read ahead holds
// the reader, else the next frame of `reader`.
Result<WireMessage> next_peer_frame(FrameReader& reader, uint64_t limit, PeerSessionState& state);

// Waits for a run the session is saving beside its reading; the error is the one its chain
// message would have given. The session calls it when the peer falls quiet, which also ends
// the catch-up's hold on the legacy export, unless a run asked for ahead is still awaited
// (for as long as the request stands, 29 s): a pause of the peer does not export the chain
// half-way through a catch-up, to be exported whole again at its end.
Status settle_chain_save(const config::Config& config, platform::TcpSocket& socket,
                         PeerSessionState& state);

// The chain of the node, copied under its lock (the copy shares the lists).
Result<chain::ChainState> snapshot_chain(const storage::LiveChainEntry& live);

// Notes a chain request from `from_height` toward (target height, target tip) made from the
// tip of `chain`, as the request that went out last.
void note_chain_request(PeerSessionState& state, const chain::ChainState& chain,
                        uint32_t target_height, std::string_view target_tip_hash,
                        uint32_t from_height);

// Asks for the blocks toward (peer height, peer tip) unless the same request went out less
// than 30 s ago from the same local tip. Gives whether it asked.
Result<bool> request_chain_from_peer(platform::TcpSocket& socket, const chain::ChainState& chain,
                                     uint32_t peer_height, std::string_view peer_tip_hash,
                                     PeerSessionState& state,
                                     MonotonicInstant now = std::chrono::steady_clock::now());

Status note_peer_version(const config::Config& config, PeerRecords& records,
                         std::string_view observed_addr, std::string_view node_id,
                         std::string_view listen_addr, uint32_t height, std::string_view tip_hash,
                         std::string_view user_agent, std::string_view role,
                         std::string_view miner_address);
// Adds a handshaken address to the peer set and saves the peer book. `source` is the session
// address of the peer that announced it as its own, empty for an address this node reached;
// one host's announcements beyond their quota, and the oldest entry of a full set, give way.
Status record_peer_contact(const config::Config& config, PeerSet& peers, PeerRecords& records,
                           std::string_view address, std::string_view source = {});
// Removes an address from both sides of the peer set (one that led back to this node).
Status forget_peer_address(PeerSet& peers, std::string_view address);
// Adds an address heard of from `source` (a session address) to the heard addresses: at most
// kUnverifiedPerSource from one host; a full set drops what expired, then the oldest entry
// of the host holding the most.
Status record_heard_address(const config::Config& config, PeerSet& peers, PeerRecords& records,
                            std::string_view source, std::string_view address);
// Up to `limit` heard addresses not handed out before, oldest first, after dropping the
// expired ones.
Result<std::vector<std::string>> take_heard_dial_candidates(PeerSet& peers, size_t limit);
// Merges a received peer list; `source` is the session address it came from. One write for
// the whole list, at most once a second.
Status update_peer_registry(const config::Config& config, PeerRecords& records,
                            std::vector<P2PObservedPeer> peers, std::string_view source = {});
bool is_submit_role(std::string_view role);
// back = 4 × max(gap, 2), capped at 8192; GetHeaders and GetChain from tip − back.
Status request_headers_and_chain_back(platform::TcpSocket& socket, uint32_t tip_height,
                                      uint32_t target_height);
uint32_t headers_and_chain_back_from(uint32_t tip_height, uint32_t target_height);

// host:port with a port of 1..65535, a host of letters, digits, '.', '-', or an IP literal
// (IPv6 in brackets); on "mainnet" and "testnet" a literal must be a public address.
bool is_acceptable_peer_address(const config::Config& config, std::string_view address);

// Catch-up requests toward a peer's tip.
bool chain_entries_match(const chain::ChainState& chain, uint32_t start,
                         std::span<const chain::Block> blocks);
Status send_chain_request(platform::TcpSocket& socket, const chain::ChainState& chain,
                          uint32_t target_height, std::string_view target_tip_hash,
                          uint32_t from_height, PeerSessionState& state);
// The from height a catch-up after a mismatch at `mismatch` starts at; nothing for 0.
std::optional<uint32_t> catch_up_from_height(uint32_t local_height, uint32_t mismatch);
Result<bool> catch_up_request_range(platform::TcpSocket& socket, const chain::ChainState& chain,
                                    PeerSessionState& state, uint32_t mismatch);
bool is_regtest_bootnode_peer(const config::Config& config, std::string_view peer_address);

// A peer behind on the local chain gets what it lacks: the tip block, or a chain message
// from its height plus one, unless that run, or one above it, went out in answer to its own
// get_chain in the last 29 s from the same tip, on this session or (per `runs`) on another
// one with the same node. Gives whether anything was sent.
Result<bool> push_blocks_to_peer(platform::TcpSocket& socket, uint64_t max_blocks,
                                 std::span<const chain::Block> blocks,
                                 const PeerSessionState& state,
                                 const PeerRunLedger* runs = nullptr);
Status send_tip_inv(platform::TcpSocket& socket, std::span<const chain::Block> blocks);

}  // namespace orv::p2p
