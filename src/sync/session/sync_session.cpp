#include "sync/session/sync_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "chain/signature_check_queue.h"
#include "chain/transaction_rules.h"
#include "mempool/admission.h"
#include "p2p/discovery/peer_registry_records.h"
#include "p2p/peers/peer_book.h"
#include "p2p/peers/peer_targets.h"
#include "p2p/relay/diffusion.h"
#include "p2p/session/intake.h"
#include "p2p/session/local_version.h"
#include "p2p/transport/frame_prefetch.h"
#include "p2p/transport/handshake.h"
#include "platform/thread.h"
#include "records/hashing.h"
#include "storage/legacy_export.h"
#include "storage/readonly_load.h"
#include "storage/zad_files.h"
#include "sync/adoption/adoption.h"
#include "sync/run/catch_up_writer.h"
#include "util/operation_context.h"

namespace orv::sync {

using p2p::FramePrefetch;
using p2p::SessionWakeup;

// The save of a validated full run on a thread of its own, under the deadline and cancel
// tokens of the session thread, while the session reads and validates the run after it.
class BatchSave {
 public:
  BatchSave(chain::ChainState chain, uint32_t from_tip, uint32_t start, uint32_t end, SessionWakeup& wakeup)
      : from_tip(from_tip), start(start), end(end), chain_(std::move(chain)), wakeup_(wakeup) {}
  BatchSave(const BatchSave&) = delete;
  BatchSave& operator=(const BatchSave&) = delete;
  ~BatchSave() {
    if (thread_.joinable()) thread_.join();
  }

  // False when no thread could be started: the caller saves the run itself then.
  bool start_save(const storage::ChainSaver& save, const config::Config& config) {
    Result<std::thread> thread =
        platform::spawn_named_thread("orv-sync-save", [this, &save, &config, context = current_operation_context()] {
          OperationScope scope(context);
          // The validation of the next run, beside this save, is what the catch-up waits for.
          const storage::JournalEncodeHelpersCap cap(storage::kJournalEncodeHelpersBesideValidation);
          status_ = save(config, chain_);
          wakeup_.set(done_);
        });
    if (!thread.ok()) return false;
    thread_ = std::move(thread).value();
    return true;
  }

  bool done() const { return done_.load(); }
  Status finish() {
    thread_.join();
    return std::move(status_);
  }
  const chain::ChainState& chain() const { return chain_; }

  // The tip below the run, and the heights the run covers.
  const uint32_t from_tip;
  const uint32_t start;
  const uint32_t end;

 private:
  const chain::ChainState chain_;
  SessionWakeup& wakeup_;
  Status status_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

namespace {

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr size_t kMempoolAnswerLimit = 512;
constexpr size_t kRelayAfterBatchLimit = 512;
constexpr size_t kAddrEntriesTaken = 128;
constexpr size_t kTipHashCap = 64;

std::shared_ptr<p2p::PeerRecords> process_peer_records() {
  static auto* records = new std::shared_ptr<p2p::PeerRecords>(std::make_shared<p2p::FilePeerRecords>());
  return *records;
}

std::string capped(std::string_view text, size_t cap) { return std::string(text.substr(0, cap)); }

// A chain this long that nothing else holds any more is freed on the replay's threads: its
// blocks are hundreds of thousands of allocations, which the session would otherwise free on
// its own before it goes on (after the last run of a catch-up, before the catch-up ends). A
// thread that outlived the session could still be freeing while the process exits.
constexpr size_t kFreedOnThreadsBlocks = 1000;

void free_on_threads(chain::ChainState chain) {
  if (!chain.blocks || chain.blocks.use_count() != 1 || chain.blocks->size() < kFreedOnThreadsBlocks) return;
  std::vector<chain::Block>& blocks = *chain.blocks;
  constexpr size_t kSlice = 64;
  const size_t slices = (blocks.size() + kSlice - 1) / kSlice;
  const unsigned helpers = chain::signature_check_queue()->threads() - 1;
  // Job 0 takes the coins, the others a slice of blocks each.
  platform::run_spread(slices + 1, helpers, "orv-sync-release", [&](size_t k) {
    if (k == 0) {
      if (chain.utxos.use_count() == 1) chain.utxos.reset();
      return;
    }
    const size_t end = std::min(blocks.size(), k * kSlice);
    for (size_t i = (k - 1) * kSlice; i < end; ++i) blocks[i] = chain::Block{};
  });
}

// Hands the chain a message worked on to free_on_threads whichever way the message ends.
struct FreedOnThreads {
  chain::ChainState& chain;
  ~FreedOnThreads() { free_on_threads(std::move(chain)); }
};

uint64_t capped_limit(uint64_t max_transactions, uint64_t cap) {
  return std::min<uint64_t>(std::max<uint64_t>(max_transactions, 1), cap);
}

struct Handler {
  SyncSession& s;

  // The chain a message works on: the run being saved, else the batch's unsaved chain, else a
  // fresh snapshot.
  Result<chain::ChainState> snapshot() {
    if (s.saving) return s.saving->chain();
    if (s.unsaved) return *s.unsaved;
    return storage::load_chain_snapshot_within(s.config, kBusyChainPatience);
  }

  // A change that was saved whole: the batch it carried is durable now.
  void saved_whole() {
    s.unsaved.reset();
    std::vector<std::function<void()>> jobs = std::move(s.after_save);
    s.after_save.clear();
    for (auto& job : jobs) job();
  }

  // A run saved whole: counted, then the recent chain pushed.
  void adopted(const chain::ChainState& now, uint32_t from_tip) {
    saved_whole();
    const uint32_t now_height = chain::chain_tip_height(now);
    add_saturating(s.report.chains_adopted, 1);
    add_saturating(s.report.blocks_connected, now_height > from_tip ? now_height - from_tip : 0);
    s.relay.chain(s.config, s.address);
  }

  // The full run that takes the tip on from the run being saved: validated while that save
  // goes on.
  bool extends_saving(const p2p::WireMessage& message) const {
    const auto* run = std::get_if<p2p::msg::Chain>(&message);
    return s.saving && run != nullptr && !run->blocks.empty() &&
           run->blocks.size() <= s.config.p2p.max_blocks_per_message && run->start_height == s.saving->end;
  }

  // Waits for the run being saved. Saved: what a run saved at once gets, and the request that
  // went out ahead of its turn noted. Refused: what a refused run gets, the run read ahead for
  // it dropped when it arrives (`refused` tells it). Another failure is the error.
  Status settle(FramePrefetch* ahead, bool* refused = nullptr) {
    if (!s.saving) return {};
    std::unique_ptr<BatchSave> batch = std::move(s.saving);
    Status saved = batch->finish();
    if (!saved.ok()) {
      if (!is_storage_refusal(saved.error())) return saved;
      if (refused != nullptr) *refused = true;
      ORV_TRY(p2p::request_headers_and_chain_back(s.writer, batch->from_tip, batch->start));
      if (ahead != nullptr) ahead->drop_run_from(batch->end);
      return {};
    }
    adopted(batch->chain(), batch->from_tip);
    p2p::note_chain_request(s.state, batch->chain(), std::max(s.state.height, batch->end), s.state.tip_hash, batch->end);
    return {};
  }

  // The strategy ends the run once the tip reaches this height.
  bool ends_run_at(uint32_t height) const {
    const uint32_t goal = s.announced_height != 0 ? s.announced_height : s.goal_height;
    return goal != 0 && height >= goal;
  }

  // A run whose read ahead landed is saved beside the reading and validating of the next one,
  // unless the strategy would stop at its tip: it looks at the committed tip after every
  // message. False when it could not be started.
  bool save_beside(const chain::ChainState& chain, uint32_t from_tip, uint32_t start, uint32_t end) {
    if (ends_run_at(chain::chain_tip_height(chain))) return false;
    if (!s.export_hold) s.export_hold = storage::hold_legacy_export(s.config);
    auto batch = std::make_unique<BatchSave>(chain, from_tip, start, end, *s.wakeup);
    if (!batch->start_save(s.save, s.config)) return false;
    s.saving = std::move(batch);
    return true;
  }

  // The run that extends the one being saved is validated on that run's chain while the save
  // goes on; the run after it is asked for once the save is through, as it was when the save
  // came first. `changed` is left alone when the save was refused.
  Status validate_while_saving(chain::ChainState& copy, p2p::msg::Chain& m, uint64_t n, uint64_t end64,
                               uint32_t h, std::unique_ptr<FramePrefetch>& prefetch, Result<bool>& changed,
                               bool& refused) {
    const bool bootnode = p2p::is_regtest_bootnode_peer(s.config, s.address);
    std::optional<Result<bool>> checked;
    auto check = [&] { checked = adopt_chain_segment(copy, m.start_height, std::move(m.blocks), s.config, bootnode); };
    Result<std::thread> worker =
        platform::spawn_named_thread("orv-sync-verify", [&check, context = current_operation_context()] {
          OperationScope scope(context);
          check();
        });
    Status settled = settle(nullptr, &refused);
    const bool wanted = settled.ok() && !refused;
    if (wanted) prefetch = prefetch_after(n, end64, h);
    if (worker.ok()) {
      worker->join();
    } else if (wanted) {
      check();
    }
    ORV_TRY(settled);
    if (wanted) changed = std::move(*checked);
    return {};
  }

  // One block or transaction saved whole: counted, then passed on.
  template <typename Relay>
  void saved_one(uint64_t& counter, Relay relay) {
    saved_whole();
    add_saturating(counter, 1);
    relay();
  }

  // The peer announced its tip: it is kept (capped) and noted, and asked for when it is above
  // ours or beside it.
  Status on_announced(uint32_t height, std::string_view tip_hash) {
    s.state.height = height;
    s.state.tip_hash = capped(tip_hash, kTipHashCap);
    s.announced_height = std::max(s.announced_height, height);
    report_note_candidate_tip(s.report, s.state.height, s.state.tip_hash);
    ORV_ASSIGN_OR_RETURN(chain::ChainState chain, snapshot());
    const uint32_t local = chain::chain_tip_height(chain);
    if (s.state.height > local || (s.state.height == local && s.state.tip_hash != chain_tip_hex(chain))) {
      ORV_TRY(p2p::request_chain_from_peer(s.writer, chain, s.state.height, s.state.tip_hash, s.state));
    }
    return {};
  }

  Status on(p2p::VersionMessage& v) {
    if (v.protocol != p2p::kProtocolVersion) {
      return Error(fmt::format("unsupported protocol {}", v.protocol));
    }
    ORV_TRY(p2p::check_chain_identity(s.config, v.network, v.magic, v.genesis_hash));
    if (p2p::is_own_node_id(s.config.node.data_dir, v.node_id)) {
      p2p::quarantine_self_alias(s.config, s.address);
      return Error(fmt::format("self connection rejected for {}", s.address));
    }
    s.state.identified = true;
    if (!p2p::is_submit_role(v.role)) {
      ORV_TRY(p2p::note_peer_version(s.config, *s.records, s.address, v.node_id, v.listen_addr,
                                     v.height, v.tip_hash, v.user_agent, v.role, v.miner_address));
    }
    return on_announced(v.height, v.tip_hash);
  }

  Status on(p2p::msg::Inv& inv) { return on_announced(inv.height, inv.tip_hash); }

  Status on(p2p::msg::GetHeaders& m) {
    ORV_ASSIGN_OR_RETURN(chain::ChainState chain, snapshot());
    return p2p::send_headers_message(s.writer, s.config.p2p.max_blocks_per_message, *chain.blocks,
                                     m.from_height);
  }

  Status on(p2p::msg::GetChain& m) {
    ORV_ASSIGN_OR_RETURN(chain::ChainState chain, snapshot());
    return p2p::send_chain_message(s.writer, s.config.p2p.max_blocks_per_message, *chain.blocks,
                                   m.from_height);
  }

  Status on(p2p::msg::Headers& m) {
    ORV_ASSIGN_OR_RETURN(chain::ChainState chain, snapshot());
    if (m.headers.empty()) return {};
    const chain::IndexedHeader& last = m.headers.back();
    if (last.height > s.state.height) {
      s.state.height = last.height;
      s.state.tip_hash = capped(last.hash, kTipHashCap);
    }
    ORV_TRY(p2p::request_chain_from_peer(s.writer, chain, s.state.height, s.state.tip_hash, s.state));
    return {};
  }

  // A full message that can take the tip to its end: the run after it is asked for now and
  // read while this one is validated and saved. Nothing when the session has no reader, the
  // thread cannot start or the request cannot be sent.
  std::unique_ptr<FramePrefetch> prefetch_after(uint64_t n, uint64_t end64, uint32_t h) {
    if (s.reader == nullptr || s.ahead || n != s.config.p2p.max_blocks_per_message) return nullptr;
    if (end64 >= kU32Max || end64 <= uint64_t{h} + 1) return nullptr;
    auto prefetch = std::make_unique<FramePrefetch>(*s.reader, s.config.p2p.max_message_bytes, s.wakeup.get());
    if (!prefetch->start()) return nullptr;
    if (!p2p::serialize_wire_message(s.writer, p2p::msg::GetChain{static_cast<uint32_t>(end64)}).ok()) {
      return nullptr;  // the request in its turn fails as it always did
    }
    return prefetch;
  }

  Status on(p2p::msg::Chain& m) {
    const uint64_t n = m.blocks.size();
    if (n > s.config.p2p.max_blocks_per_message) return Error("too many blocks in chain message");
    if (n == 0) return {};
    const uint32_t start = m.start_height;
    const uint64_t end64 = uint64_t{start} + n;
    const uint32_t end = end64 > kU32Max ? kU32Max : static_cast<uint32_t>(end64);
    ORV_ASSIGN_OR_RETURN(chain::ChainState chain, snapshot());
    const FreedOnThreads freed{chain};
    const uint32_t h = chain::chain_tip_height(chain);
    uint32_t held = h;
    std::unique_ptr<FramePrefetch> prefetch;
    if (!p2p::chain_entries_match(chain, start, m.blocks)) {
      if (uint64_t{start} > uint64_t{h} + 1) {
        ORV_TRY(p2p::request_chain_from_peer(s.writer, chain, s.state.height, s.state.tip_hash, s.state));
      } else {
        chain::ChainState copy = chain;
        Result<bool> changed = false;
        if (s.saving) {
          bool refused = false;
          ORV_TRY(validate_while_saving(copy, m, n, end64, h, prefetch, changed, refused));
          if (refused) return {};  // the run read ahead for a refused one is dropped unhandled
        } else {
          prefetch = prefetch_after(n, end64, h);
          changed = adopt_chain_segment(copy, start, std::move(m.blocks), s.config,
                                        p2p::is_regtest_bootnode_peer(s.config, s.address));
        }
        if (!changed.ok()) {
          ORV_TRY(p2p::request_headers_and_chain_back(s.writer, h, start));
          keep_ahead(prefetch, end, false);
          return {};
        }
        if (*changed) {
          const uint32_t now_height = chain::chain_tip_height(copy);
          if (prefetch && uint64_t{now_height} + 1 == end64 && save_beside(copy, h, start, end)) {
            keep_ahead(prefetch, end, true);
            return {};
          }
          Status saved = s.save(s.config, copy);
          if (!saved.ok()) {
            // The engine refusing a chain that does not beat the committed one: not adopted.
            if (!is_storage_refusal(saved.error())) return saved;
            ORV_TRY(p2p::request_headers_and_chain_back(s.writer, h, start));
            keep_ahead(prefetch, end, false);
            return {};
          }
          adopted(copy, h);
          held = now_height;
        } else if (uint64_t{start} == uint64_t{h} + 1) {
          ORV_TRY(p2p::request_headers_and_chain_back(s.writer, h, start));
        }
      }
    }
    const bool landed = prefetch && uint64_t{held} + 1 == end64;
    if (s.state.height > held || (n == s.config.p2p.max_blocks_per_message && end > held)) {
      ORV_ASSIGN_OR_RETURN(chain::ChainState now, snapshot());
      if (landed) {
        // Asked ahead of its turn: the request that was due, from one above the new tip.
        p2p::note_chain_request(s.state, now, std::max(s.state.height, end), s.state.tip_hash, end);
      } else {
        ORV_TRY(p2p::request_chain_from_peer(s.writer, now, std::max(s.state.height, end),
                                             s.state.tip_hash, s.state));
      }
    }
    keep_ahead(prefetch, end, landed);
    return {};
  }

  // The read ahead stays with the session; the run it asked for is dropped when it arrives
  // unless the tip reached the point it follows.
  void keep_ahead(std::unique_ptr<FramePrefetch>& prefetch, uint32_t asked_from, bool wanted) {
    if (!prefetch) return;
    if (!wanted) prefetch->drop_run_from(asked_from);
    s.ahead = std::move(prefetch);
  }

  Status on(p2p::msg::Block& m) {
    ORV_ASSIGN_OR_RETURN(chain::ChainState chain, snapshot());
    const uint32_t h = chain::chain_tip_height(chain);
    if (m.block.header.prev_block_hash == chain::chain_tip_hash(chain)) {
      ORV_TRY(storage::accept_block_and_save(s.config, chain, std::move(m.block), s.save));
      saved_one(s.report.blocks_connected, [&] { s.relay.chain(s.config, s.address); });
      return {};
    }
    return p2p::request_headers_and_chain_back(s.writer, h, h == kU32Max ? h : h + 1);
  }

  Status on(p2p::msg::SubmitBlock& m) {
    ORV_ASSIGN_OR_RETURN(chain::ChainState chain, snapshot());
    chain::Block copy = m.block;
    p2p::AckOutcome out = p2p::build_block_ack(s.config, chain, std::move(m.block), s.save);
    if (out.changed) saved_one(s.report.blocks_connected, [&] { s.relay.block_chain(s.config, copy, s.address); });
    return p2p::send_block_ack(s.writer, m.request_id, out);
  }

  // The batch takes a chain whose mempool an admission changed, even when nothing was admitted
  // (an admission can evict). True when `admitted` transactions were, and counts them.
  bool keep_in_batch(chain::ChainState& chain, size_t pool_before, uint64_t admitted) {
    if (admitted == 0) {
      if (chain.mempool->size() != pool_before) s.unsaved = std::move(chain);
      return false;
    }
    s.unsaved = std::move(chain);
    add_saturating(s.report.txs_accepted, admitted);
    return true;
  }

  Status on(p2p::msg::Tx& m) {
    ORV_ASSIGN_OR_RETURN(chain::ChainState chain, snapshot());
    const size_t before = chain.mempool->size();
    const bool admitted = mempool::admit_transaction_to_mempool(chain, m.tx, s.config).ok();
    if (!keep_in_batch(chain, before, admitted ? 1 : 0)) return {};
    if (!chain::is_pool_share_transaction(m.tx)) {
      s.after_save.push_back([&s = s, tx = std::move(m.tx)] { s.relay.transaction(s.config, tx, s.address); });
    }
    return {};
  }

  Status on(p2p::msg::SubmitTx& m) {
    ORV_ASSIGN_OR_RETURN(chain::ChainState chain, snapshot());
    chain::Transaction copy = m.tx;
    // The peer is told "accepted" only once the transaction is saved, with the batch.
    p2p::AckOutcome out = p2p::handle_submit_tx_message(s.config, chain, std::move(m.tx), s.save);
    if (out.changed) saved_one(s.report.txs_accepted, [&] { s.relay.transaction(s.config, copy, s.address); });
    return p2p::send_tx_ack(s.writer, m.request_id, out);
  }

  Status on(p2p::msg::GetMempool&) {
    ORV_ASSIGN_OR_RETURN(chain::ChainState chain, snapshot());
    std::vector<chain::Transaction> txs = p2p::select_relay_transactions(
        s.config, *chain.mempool, capped_limit(s.config.mempool.max_transactions, kMempoolAnswerLimit));
    return p2p::serialize_wire_message(
        s.writer, p2p::msg::Mempool{p2p::fit_mempool_answer(std::move(txs), s.config.p2p.max_message_bytes)});
  }

  Status on(p2p::msg::Mempool& m) {
    ORV_ASSIGN_OR_RETURN(chain::ChainState chain, snapshot());
    const size_t before = chain.mempool->size();
    ORV_ASSIGN_OR_RETURN(std::vector<chain::Transaction> admitted,
                         p2p::accept_received_transactions(chain, m.txs,
                                                           p2p::batch_intake_limit(s.config), s.config));
    if (!keep_in_batch(chain, before, admitted.size())) return {};
    std::vector<chain::Transaction> relay =
        p2p::select_relay_transactions(s.config, admitted, kRelayAfterBatchLimit);
    const uint64_t fan_out =
        std::min<uint64_t>(std::max<uint64_t>(s.config.p2p.max_outbound_peers, 4), 8);
    s.after_save.push_back([&s = s, relay = std::move(relay), fan_out]() mutable {
      s.relay.transactions(s.config, std::move(relay), s.address, fan_out);
    });
    return {};
  }

  // A peer that has not told which node it is speaks for none: what it lists is refused, and
  // the refusal ends the session as a fault of the peer.
  Status require_identified() const {
    if (!s.state.identified) return Error(std::string(p2p::kAddressesBeforeVersion));
    return {};
  }

  Status on(p2p::msg::Addr& m) {
    ORV_TRY(require_identified());
    ORV_ASSIGN_OR_RETURN(std::set<std::string> book, p2p::load_peer_book(s.config));
    const size_t count = std::min(m.addrs.size(), kAddrEntriesTaken);
    bool added = false;
    for (size_t i = 0; i < count && s.addresses_taken < p2p::kUnverifiedPerSource; ++i) {
      std::string address = p2p::strip_tcp_scheme(m.addrs[i]);
      // A peer's text: only well-formed addresses that are not this node's go to the book.
      if (!p2p::is_acceptable_peer_address(s.config, address)) continue;
      if (p2p::is_own_peer_address(s.config, address)) continue;
      if (!book.insert(std::move(address)).second) continue;
      added = true;
      ++s.addresses_taken;
    }
    if (!added) return {};
    return p2p::save_peer_book(s.config, book);
  }

  Status on(p2p::msg::PeerList& m) {
    ORV_TRY(require_identified());
    return p2p::update_peer_registry(s.config, *s.records, std::move(m.peers), s.address);
  }

  Status on(p2p::msg::Ping& m) { return p2p::serialize_wire_message(s.writer, p2p::msg::Pong{m.nonce}); }

  Status on(p2p::msg::GetAddr&) { return {}; }
  Status on(p2p::msg::GetPeerList&) { return {}; }
  Status on(p2p::msg::Reject&) { return {}; }
  Status on(p2p::msg::BlockAck&) { return {}; }
  Status on(p2p::msg::TxAck&) { return {}; }
  Status on(p2p::msg::Pong&) { return {}; }
};

}  // namespace

SyncSessionRelay process_sync_session_relay() {
  SyncSessionRelay relay;
  relay.transaction = [](const config::Config& config, const chain::Transaction& tx,
                         std::string_view source) {
    p2p::process_diffusion().diffuse_transaction(config, tx, source);
  };
  relay.transactions = [](const config::Config& config, std::vector<chain::Transaction> txs,
                          std::string_view source, uint64_t fan_out) {
    p2p::process_diffusion().relay_transactions(config, std::move(txs), source, fan_out);
  };
  relay.chain = [](const config::Config& config, std::string_view source) {
    // The thread holds the catch-up writer: the push waits until the strategy lets it go, so
    // that it announces the chain the run ends with.
    auto push = [config, source = std::string(source)] {
      p2p::process_diffusion().spawn_sync_chain_diffusion(config, source);
    };
    if (CatchupWriter::process().depth_of_this_thread() == 0) {
      push();
    } else {
      defer_until_writer_released(std::move(push));
    }
  };
  relay.block_chain = [](const config::Config& config, const chain::Block& block,
                         std::string_view source) {
    p2p::process_diffusion().spawn_block_chain_diffusion(config, block, std::string(source));
  };
  return relay;
}

SyncSession::SyncSession(const config::Config& config_in, std::string address_in,
                         platform::TcpSocket& writer_in, SyncReport& report_in)
    : config(config_in),
      address(std::move(address_in)),
      writer(writer_in),
      report(report_in),
      records(process_peer_records()),
      wakeup(std::make_unique<SessionWakeup>()) {}

SyncSession::~SyncSession() {
  // A run still being saved is through before the session is gone.
  (void)Handler{*this}.settle(ahead.get());
}

Status handle_sync_session_message(SyncSession& session, p2p::WireMessage message) {
  Handler handler{session};
  if (!handler.extends_saving(message)) ORV_TRY(handler.settle(session.ahead.get()));
  return std::visit([&handler](auto& m) { return handler.on(m); }, message);
}

namespace {

Status flush_unsaved(SyncSession& session) {
  if (!session.unsaved) return {};
  chain::ChainState chain = std::move(*session.unsaved);
  session.unsaved.reset();
  Status saved = session.save(session.config, chain);
  if (!saved.ok()) {
    session.after_save.clear();
    return saved;
  }
  Handler{session}.saved_whole();
  return {};
}

}  // namespace

Status flush_sync_session(SyncSession& session) {
  Status settled = Handler{session}.settle(session.ahead.get());
  Status flushed = flush_unsaved(session);
  if (!settled.ok()) return settled;
  return flushed;
}

Result<p2p::WireMessage> next_sync_session_frame(SyncSession& session, p2p::FrameReader& reader,
                                                 uint64_t limit) {
  Handler handler{session};
  auto settle = [&](FramePrefetch* ahead) {
    Status settled = handler.settle(ahead);
    if (!settled.ok()) session.save_failed = true;
    return settled;
  };
  if (session.ahead) {
    std::unique_ptr<FramePrefetch> ahead = std::move(session.ahead);
    if (session.saving) {
      // A failed save stops the read at once rather than after it.
      session.wakeup->wait([&] { return ahead->ready() || session.saving->done(); });
      if (!ahead->ready()) ORV_TRY(settle(ahead.get()));
    }
    Result<p2p::WireMessage> frame = ahead->finish();
    if (!(frame.ok() && handler.extends_saving(*frame))) ORV_TRY(settle(ahead.get()));
    const auto* run = frame.ok() ? std::get_if<p2p::msg::Chain>(&*frame) : nullptr;
    if (run == nullptr || run->start_height != ahead->unwanted_from()) return frame;
  }
  ORV_TRY(settle(nullptr));
  return p2p::read_frame(reader, limit);
}

void stop_sync_session_reads(SyncSession& session) { session.ahead.reset(); }

Status handle_and_flush_when_drained(SyncSession& session, p2p::FrameReader& reader,
                                     p2p::WireMessage message) {
  Status handled = handle_sync_session_message(session, std::move(message));
  // While a read ahead runs the reader is its thread's alone.
  if ((!session.ahead && reader.unread() == 0) || !handled.ok()) {
    Status flushed = flush_sync_session(session);
    if (!handled.ok()) return handled;
    return flushed;
  }
  return {};
}

bool listed_peer_sorts_first(const std::set<std::string>& listed, const std::string& a,
                             const std::string& b) {
  return listed.count(a) > 0 && listed.count(b) == 0;
}

}  // namespace orv::sync
