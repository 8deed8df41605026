#pragma once
// The per-frame logic: one fixed table of ordered steps that take what the workers answered
// (never waiting), apply it to the record and start the next work when its time has come.
// Decisions are pure functions of the record, the services and the frame's clock reading, so
// that tests drive them with fake channels and a fake clock.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "desktop/app/desktop_app.h"
#include "desktop/app/update_steps.h"
#include "desktop/base/channel.h"
#include "util/result.h"

namespace orv::desktop {

// Modes of the sync/repair worker.
inline constexpr uint8_t kSyncModeAuto = 0;
inline constexpr uint8_t kSyncModeManualRepair = 2;

// How long the embedded node waits before a new start after its thread ended without saying
// why: 15 s after the first such end, doubling with each further one, at most 300 s.
std::chrono::seconds embedded_node_retry_delay(uint32_t unexplained_ends);

struct VukSpawners;
class MiningControlServices;

// What the steps start or read outside the record. The defaults are the program's own; a
// worker of a later part of the program is a no-op until it exists.
class FrameServices {
 public:
  virtual ~FrameServices() = default;
  virtual void start_wallet_snapshot_reader(DesktopApp& app, Instant now);
  virtual void spawn_sync_repair_worker(const std::string& config_path, uint8_t mode);
  virtual void spawn_background_chain_refresh(DesktopApp& app, const std::string& txid);
  // The embedded node's thread with its stop-message channel; fails when no thread could be had.
  virtual Result<Receiver<std::string>> start_embedded_node(config::Config config);
  virtual Result<config::Config> load_node_config(const DesktopApp& app);
  virtual void write_node_identity_file(const DesktopApp& app);
  virtual bool sync_worker_running();
  virtual uint64_t sync_worker_started_ms();
  virtual std::optional<SyncObservation> read_sync_observation();
  virtual bool snapshot_reader_active();
  virtual uint64_t unix_time_ms();
  // After a snapshot was applied (the test driver's dump).
  virtual void snapshot_applied(const DesktopApp& app);
  // The Enjin Matrixchain token query on its own thread; false when this build has none.
  virtual bool start_matrixchain_query(Sender<WorkerOutcome<MatrixchainFigures>> sender);
  virtual void start_ethereum_balance_refresh(DesktopApp& app);
  // The mining loop sound, played on a thread of its own.
  virtual void play_mining_loop_sound();
  // The own-block and network-block sounds of the finality guard, each on a thread of its own.
  virtual void play_mined_sound();
  virtual void play_network_mined_sound();
  // The toolkit's theme with the program's style tweaks.
  virtual void apply_theme(DesktopApp& app, GuiTheme theme);
  // The next redraw without input comes after `delay`.
  virtual void request_redraw_after(std::chrono::milliseconds delay);
  // How the second-asset windows' workers start (preview, listings).
  virtual const VukSpawners& vuk_spawners();
  // What the automatic install starts and how it ends the program.
  virtual UpdateLauncher& update_launcher() { return default_update_launcher(); }
  // What the mining starts of the start-up and restart rules use.
  virtual MiningControlServices& mining_control();
};

// What the miner steps of one frame noted for the steps after them.
struct MinerBatch {
  bool finished = false;       // the controller was found finished (and joined)
  bool hashing_began = false;  // a CPU rate came while the plan was starting
  bool plan_rejected = false;
  bool reader_wanted = false;  // a block was mined or went stale
  std::optional<uint8_t> stop_kind;
};

// One frame's surroundings.
struct FrameEnv {
  DesktopApp& app;
  FrameServices& services;
  Instant now;
  // Set by the update result step when the update channel delivered or closed this frame.
  bool update_result_taken = false;
  MinerBatch miner_batch;
};

struct FrameStep {
  uint8_t number;
  std::string_view name;
  void (*run)(FrameEnv&);
};
inline constexpr size_t kFrameStepCount = 31;
// The steps in the order every frame runs them.
const std::array<FrameStep, kFrameStepCount>& frame_steps();

// Runs every step once, in order.
void gui_app_logic(DesktopApp& app, FrameServices& services, Instant now);

// ---- Shared pieces of the steps --------------------------------------------------------

// One non-blocking look at a one-message worker's channel: a message is handed over (the
// receiver dropped), an empty channel changes nothing, a closed one is dropped and reported.
template <typename T>
std::optional<T> poll_worker(WorkerChannel<T>& rx, bool& disconnected) {
  disconnected = false;
  if (!rx) return std::nullopt;
  std::optional<T> value;
  switch (rx->try_recv(value)) {
    case PollState::kValue:
      rx.reset();
      return value;
    case PollState::kEmpty:
      return std::nullopt;
    case PollState::kDisconnected:
      rx.reset();
      disconnected = true;
      return std::nullopt;
  }
  return std::nullopt;
}

// The tracked state of one transaction kind.
struct TxKindRef {
  TxProgress& progress;
  std::string& pending_txid;
  std::string& status_text;
  uint64_t& acknowledgements;
};

// A submitted transaction: pending with its id and acknowledgement count, the status text the
// caller built, a snapshot re-read so that balances and activity show it, and, for the kinds
// that want it, the confirmation refresh of this frame made due at once.
void apply_tx_submitted(FrameEnv& env, TxKindRef kind, const GuiTxSubmitted& result, std::string status_text,
                        bool refresh_at_once);

// The status of a transaction that left the node though the outbox did not take it: it must
// read as sent, with its txid, never as a failure.
std::string saved_for_delivery_text(std::string_view txid, std::string_view outbox_failure);

// The confirmation refresh of one kind (named by its frame step): due when it is pending with
// an id, more than 4 whole seconds have passed since the last refresh of any kind, no check
// runs and it is this kind's turn (the pending kinds take turns in step order). The shared
// time stamp is renewed only when a check starts. True when it fired.
bool confirmation_refresh(FrameEnv& env, uint8_t kind_step, TxProgress progress, const std::string& pending_txid);

// ---- Steps of other files ------------------------------------------------------------------
// The Ethereum balance, send and vault workers' answers (ethereum_steps.cpp).
void apply_ethereum_balance_result(FrameEnv& env);
void apply_ethereum_send_result(FrameEnv& env);
void apply_vault_result(FrameEnv& env);
// The miner: its events, the end of a run, the reader after a block, the benchmark's answer,
// and the start-up mining and restart rules (miner_steps.cpp).
void step_miner_events(FrameEnv& env);
void step_miner_run_end(FrameEnv& env);
void step_reader_after_block(FrameEnv& env);
void step_benchmark(FrameEnv& env);
void step_startup_mining(FrameEnv& env);
// The create-address worker's answer (address_steps.cpp).
void apply_create_address_result(FrameEnv& env);
// The Send window (send_steps.cpp).
void apply_send_result(FrameEnv& env);
void request_send_refresh(FrameEnv& env);
void apply_single_resolve_result(FrameEnv& env);
void apply_row_resolve_result(FrameEnv& env);
// The ONS, pool action and Library index results (protocol_steps.cpp).
void apply_ons_registration_result(FrameEnv& env);
void apply_pool_action_result(FrameEnv& env);
void apply_library_index_result(FrameEnv& env);
// The second-asset windows (vuk_steps.cpp).
void apply_conversion_result(FrameEnv& env);
void apply_infuse_melt_result(FrameEnv& env);
void apply_infusion_preview_result(FrameEnv& env);
void apply_sale_results(FrameEnv& env);
// The confirmation tracking of submitted transactions (tx_tracking.cpp).
void apply_library_action_result(FrameEnv& env);
void request_library_recheck(FrameEnv& env);
void apply_refresh_answer(FrameEnv& env);
// After a wallet view: the saved codes of vaults it shows confirmed are marked so.
void mark_saved_codes_confirmed_in_view(FrameEnv& env);

// Largest of the local tip, the network height, the observed height and a catch-up target at
// most 180 seconds old.
uint32_t catch_up_target_height(const DesktopApp& app, Instant now);
bool mining_busy(const DesktopApp& app);

// The re-read interval: 20 s while mining, 8 s while a Send, conversion, ONS or pool
// transaction is pending, else 15 s.
std::chrono::seconds snapshot_reread_interval(const DesktopApp& app);

}  // namespace orv::desktop
