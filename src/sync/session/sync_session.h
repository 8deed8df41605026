#pragma once
// The message handling of a direct sync session: a strategy that already holds the catch-up
// writer reads what a chosen peer sends and hands every message here. Unlike the node's
// dispatcher it never takes the live chain's lock: each message works on a fresh snapshot of
// the committed chain and every change is saved with save_chain, which also publishes it.
//
// Mempool-only changes (tx and mempool messages) are saved once per batch: the messages that
// reached the reader together.
//
// A session that knows its reader catches up in a pipeline: when a full chain message may
// take the tip to its end, the next run is asked for at once and read and decoded on
// "orv-sync-prefetch" while this one is validated and saved, at most one message ahead. The
// strategy then takes its frames through next_sync_session_frame and ends the reading with
// stop_sync_session_reads before it closes the connection. Should the message not take the
// tip there (it failed, or took another branch), the run read ahead for it is dropped
// unhandled, and what the session asks next is what it asked before. The strategy calls flush_sync_session when its reader holds
// no further bytes and before the session ends, so nothing taken in waits on the network
// unsaved; the diffusion of those transactions runs after their save.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "chain/chain_state.h"
#include "config/config.h"
#include "p2p/session/dispatch.h"
#include "p2p/transport/frame_prefetch.h"
#include "p2p/transport/framing.h"
#include "p2p/wire/wire_message.h"
#include "platform/tcp.h"
#include "storage/block_connect.h"
#include "sync/run/sync_report.h"
#include "util/result.h"

namespace orv::sync {

// Where a session passes on what it took in. The defaults use the process's diffusion
// workers; every call returns at once.
struct SyncSessionRelay {
  // "orv-tx-diffusion" of one transaction, skipping the source.
  std::function<void(const config::Config&, const chain::Transaction&, std::string_view source)>
      transaction;
  // The transactions of a mempool batch to `fan_out` peers, skipping the source.
  std::function<void(const config::Config&, std::vector<chain::Transaction>, std::string_view source,
                     uint64_t fan_out)>
      transactions;
  // The recent-chain push after an adoption; runs once the thread leaves the catch-up writer.
  std::function<void(const config::Config&, std::string_view source)> chain;
  // "orv-block-chain-diffusion" of an accepted submitted block.
  std::function<void(const config::Config&, const chain::Block&, std::string_view source)> block_chain;
};

SyncSessionRelay process_sync_session_relay();

class BatchSave;

// One direct session: its peer, the writing side of the connection, the run's report, what
// the session knows of the peer and the batch of unsaved mempool changes.
struct SyncSession {
  SyncSession(const config::Config& config, std::string address, platform::TcpSocket& writer,
              SyncReport& report);
  ~SyncSession();
  SyncSession(const SyncSession&) = delete;
  SyncSession& operator=(const SyncSession&) = delete;

  const config::Config& config;
  std::string address;
  platform::TcpSocket& writer;
  SyncReport& report;
  p2p::PeerSessionState state;
  SyncSessionRelay relay = process_sync_session_relay();
  storage::ChainSaver save = storage::save_chain;
  std::shared_ptr<p2p::PeerRecords> records;
  // The reading side of the connection; none: every message is read by the strategy.
  p2p::FrameReader* reader = nullptr;
  // Wakes the session thread when the read ahead or the batch save ends.
  std::unique_ptr<p2p::SessionWakeup> wakeup;
  // The read ahead of the strategy: its frame is the next to handle.
  std::unique_ptr<p2p::FramePrefetch> ahead;
  // A full run that took the tip to where the read ahead asks from, being saved while what
  // follows it is read and validated. Nothing of it is counted or relayed before it is saved.
  std::unique_ptr<BatchSave> saving;
  // The error of such a save when next_sync_session_frame gave it instead of a frame.
  bool save_failed = false;
  // Taken with the first such save: the legacy export waits for the session's last run.
  std::shared_ptr<void> export_hold;
  // The highest height the peer announced in this session.
  uint32_t announced_height = 0;
  // Where the strategy ends the run when the peer announced nothing; 0: only announcements.
  uint32_t goal_height = 0;

  // New book entries taken from this peer's addr messages: one peer fills at most its share.
  size_t addresses_taken = 0;

  // The chain with mempool changes not yet saved, and what is to be relayed once it is.
  std::optional<chain::ChainState> unsaved;
  std::vector<std::function<void()>> after_save;
};

// Applies one received message. The caller decides whether an error ends the session.
Status handle_sync_session_message(SyncSession& session, p2p::WireMessage message);

// Saves the batch's mempool changes, then starts their relays. The error is the save's.
Status flush_sync_session(SyncSession& session);

// The frame read ahead when there is one, else the next frame of `reader`. A run still being
// saved is waited for first unless the frame is the run that extends it; when that save
// failed, its error comes instead of the frame and session.save_failed is set: the strategy
// ends as it does when handling a message failed.
Result<p2p::WireMessage> next_sync_session_frame(SyncSession& session, p2p::FrameReader& reader,
                                                 uint64_t limit);

// Stops a read ahead and drops what it got; the connection can be closed then.
void stop_sync_session_reads(SyncSession& session);

// handle_sync_session_message, then a flush when neither `reader` nor the session holds a
// further message.
Status handle_and_flush_when_drained(SyncSession& session, p2p::FrameReader& reader,
                                     p2p::WireMessage message);

// The "less than" that puts the members of `listed` first in a stable sort and keeps the
// order otherwise.
bool listed_peer_sorts_first(const std::set<std::string>& listed, const std::string& a,
                             const std::string& b);

}  // namespace orv::sync
