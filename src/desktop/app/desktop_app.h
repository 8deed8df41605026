#pragma once
// DesktopApp: the whole state of the ORV-Rure window. One record per process, touched only on
// the GUI thread; workers get copies of what they need and answer through channels whose
// receiving ends are fields here (absent: no worker of that kind runs).

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/config.h"
#include "desktop/base/channel.h"
#include "desktop/base/gui_types.h"
#include "desktop/data/confirmation_check.h"
#include "desktop/data/gui_prefs.h"
#include "desktop/data/wallet_snapshot.h"
#include "desktop/external/external_types.h"
#include "desktop/mining/mining_types.h"
#include "desktop/screens/protocol_types.h"
#include "desktop/wallet/wallet_types.h"

namespace orv::desktop {

inline constexpr std::string_view kAppName = "Orvex Coin Rure";
inline constexpr std::string_view kAppVersion = "v1.8.6";
// The toolkit saves its own memory (window positions, open sections) this often.
inline constexpr std::chrono::seconds kToolkitAutoSaveInterval{30};
inline constexpr size_t kNotificationLogMax = 12;

struct DesktopApp {
  DesktopApp() = default;
  DesktopApp(DesktopApp&&) = default;
  DesktopApp& operator=(DesktopApp&&) = default;
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;

  // Preferences and view model.
  GuiPrefs prefs;
  bool prefs_dirty = false;
  WalletSnapshot snapshot;
  std::string displayed_tip_hash;
  uint64_t view_sequence = 0;
  uint64_t live_sequence = 0;
  uint32_t snapshot_tip_height = 0;
  uint32_t rate_height = 0;
  float block_rate = 0;
  uint32_t heartbeat_local_height = 0;
  uint32_t catch_up_target = 0;
  uint64_t last_sync_observation_seq = 0;

  // Status and notices.
  std::string status_text = "Ready.";
  std::deque<std::string> notification_log{"[+0s] Ready."};
  std::string last_logged_status = "Ready.";
  std::optional<std::string> error_notice;
  std::optional<std::string> success_notice;

  // Worker channels and their in-flight flags.
  std::optional<MinerRun> miner_run;
  WorkerChannel<WorkerOutcome<BenchmarkResult>> benchmark_rx;
  bool benchmark_running = false;
  WorkerChannel<WorkerOutcome<GuiTxSubmitted>> send_rx;
  TxProgress send_state = kTxIdle;
  WorkerChannel<EthWorkerMsg> eth_balance_rx;
  bool eth_balance_refreshing = false;
  WorkerChannel<EthWorkerMsg> eth_send_rx;
  TxProgress eth_send_state = kTxIdle;
  WorkerChannel<EthWorkerMsg> eth_vault_rx;
  TxProgress vault_state = kTxIdle;
  WorkerChannel<WorkerOutcome<GuiTxSubmitted>> conversion_rx;
  TxProgress conversion_state = kTxIdle;
  WorkerChannel<WorkerOutcome<GuiTxSubmitted>> infuse_melt_rx;
  TxProgress infuse_melt_state = kTxIdle;
  WorkerChannel<InfusionPreview> infuse_preview_rx;
  bool preview_running = false;
  // The sale's listing loader and its buy worker answer apart: a refresh during a purchase
  // must not lose the purchase's answer.
  WorkerChannel<WorkerOutcome<SaleListings>> sale_listings_rx;
  bool sale_listings_loading = false;
  WorkerChannel<WorkerOutcome<GuiTxSubmitted>> sale_buy_rx;
  TxProgress sale_purchase_state = kTxIdle;
  WorkerChannel<WorkerOutcome<GuiTxSubmitted>> ons_register_rx;
  TxProgress ons_state = kTxIdle;
  WorkerChannel<WorkerOutcome<GuiPoolActionDone>> pool_action_rx;
  TxProgress pool_action_state = kTxIdle;
  WorkerChannel<WorkerOutcome<LibraryIndex>> library_index_rx;
  bool library_index_loading = false;
  WorkerChannel<WorkerOutcome<GuiTxSubmitted>> library_action_rx;
  bool library_action_running = false;
  WorkerChannel<WorkerOutcome<WalletSnapshot>> snapshot_rx;
  bool snapshot_reading = false;
  WorkerChannel<WorkerOutcome<std::string>> address_rx;
  bool address_worker_running = false;
  WorkerChannel<WorkerOutcome<OnsResolved>> ons_resolve_rx;
  bool ons_resolve_running = false;
  WorkerChannel<RowResolveMsg> row_resolve_rx;
  WorkerChannel<std::string> embedded_node_rx;
  bool embedded_node_started = false;
  // Ends of the node thread without a stop message, and the earliest next start after one.
  uint32_t embedded_node_unexplained_ends = 0;
  std::optional<Instant> embedded_node_retry_at;
  WorkerChannel<UpdateCheckOutcome> update_rx;
  bool update_check_running = false;
  bool update_check_manual = false;
  WorkerChannel<WorkerOutcome<RefreshResult>> refresh_rx;
  bool refresh_running = false;
  WorkerChannel<WorkerOutcome<MatrixchainFigures>> matrixchain_rx;
  bool matrixchain_query_running = false;

  // Start-up and control flags.
  bool startup_pending = true;
  bool startup_mining_pending = false;
  MiningModeChoice startup_mining_mode = MiningModeChoice::Solo;
  bool snapshot_refresh_wanted = false;
  bool wallet_sync_requested = false;
  bool mining_stop_requested = false;
  GuiTheme applied_theme = GuiTheme::Dark;
  uint8_t mining_activity = 0;  // 0 idle, 1 starting, 2 mining
  bool updates_window_open = false;
  bool settings_section_open = false;  // the left panel's "Settings"; not saved
  bool address_section_open = false;   // its "Create / import address"; not saved
  uint8_t update_state = 0;  // 0 nothing, 1 checking, 2 ready, 3 installing, 4 failed, 5 current

  // Mining state.
  std::optional<MiningIntent> mining_plan;
  std::optional<MiningIntent> desired_mining_intent;
  std::optional<PendingMinerRestart> pending_miner_restart;
  std::optional<Instant> miner_resume_at;
  std::optional<uint64_t> miner_gate_generation;
  uint64_t next_miner_generation = 1;
  double cpu_hash_rate = 0;
  double gpu_hash_rate = 0;
  uint64_t cpu_hashes_total = 0;
  uint64_t gpu_hashes_total = 0;
  uint64_t gpu_work_items = 0;
  uint64_t cpu_workers = 0;
  uint32_t mining_height = 0;
  uint8_t cpu_duty_percent = 0;
  uint8_t gpu_power_percent = 0;
  std::map<std::string, GpuDeviceStats> gpu_devices;
  std::string gpu_label;
  std::string miner_job_cache;
  std::string miner_payout_cache;
  std::deque<MinedBlockRecord> recent_mined_blocks;
  std::optional<MinedBlockRecord> last_mined_block;
  std::optional<std::string> benchmark_result_text;
  std::vector<std::string> opencl_gpu_names;
  Instant gpu_scan_at;
  // Mining control: the pool id typed or chosen for pool mining, and the running pool plan's.
  std::string mining_pool_id_input, active_pool_id;
  bool benchmark_section_open = false;  // the left panel's "Benchmark"; not saved

  // Timers (set by create_app).
  Instant started_at;
  Instant log_epoch;
  Instant last_confirmation_refresh;
  uint8_t last_refresh_kind = 0;  // frame step of the kind asked last: pending kinds take turns
  Instant last_snapshot_at;
  Instant snapshot_applied_at;
  Instant wallet_sync_started_at;
  Instant block_rate_sampled_at;
  Instant local_height_changed_at;
  Instant last_update_check_at;
  Instant last_catch_up_pulse_at;
  Instant last_matrixchain_query_at;
  Instant library_index_started_at;
  Instant toolkit_memory_saved_at;
  std::optional<Instant> library_loaded_at, last_block_found_at, mining_activity_changed_at,
      next_loop_sound_at, update_check_started_at, update_install_at, catch_up_target_at,
      snapshot_retry_at, eth_balances_refreshed_at, address_qr_deadline;

  // Updates.
  std::string update_status;
  std::string update_version;
  std::string update_installer_path;
  std::string update_sha256;
  uint64_t update_size = 0;
  bool update_allow_unsigned = false;
  std::string legacy_update_signature;

  // Second-asset token figures on Enjin Matrixchain (texts, error and time of the answer).
  MatrixchainFigures matrixchain_figures;

  // Ethereum wallet.
  EthereumWalletBook eth_book = default_ethereum_wallet_book();
  EthereumBalances eth_balances = initial_ethereum_balances();
  std::string eth_balance_status = "Not fetched yet";
  std::string eth_send_tx_hashes;
  std::string eth_send_status;
  std::string vault_tx_hashes;
  std::string vault_status;

  // Window open flags.
  bool send_window_open = false;
  bool conversion_window_open = false;
  bool infuse_melt_window_open = false;
  bool sale_window_open = false;
  bool eth_send_window_open = false;
  bool vault_window_open = false;
  bool scan_qr_window_open = false;
  bool import_key_window_open = false;
  bool ons_window_open = false;
  bool pools_window_open = false;
  bool create_pool_window_open = false;
  bool manage_pool_window_open = false;
  bool library_window_open = false;
  bool balances_collapsed = false;
  bool activity_collapsed = false;

  // Send (single, multi, Zoviz).
  std::string send_recipient;
  std::string send_resolved_address;
  std::string send_amount = "0";
  std::string send_fee = "0.00001";
  std::string send_asset = "ORV";
  std::string send_fee_asset = "ORV";
  std::string blast_total = "100";
  std::string blast_amount_per_claim = "1";
  std::vector<SendRow> send_rows{SendRow{}};
  std::optional<Instant> send_form_instant;
  std::string send_pending_txid;
  std::string send_status_text;
  uint64_t send_relayed_to_peers = 0;
  uint8_t send_mode = 0;  // 0 Single, 1 Multi, 2 Zoviz
  bool blast_create_selected = true;
  bool blast_qr_visible = false;
  std::string blast_code_input;
  std::string blast_claim_payload;
  std::string multi_send_text;
  std::string blast_claim_code_text, blast_claim_to_text;
  uint32_t send_confirmed_height = 0;
  // The code of the vault the running or pending send creates; taken from the request, never
  // from what the form shows when the answer comes.
  std::optional<std::string> send_vault_code;
  bool blast_code_revealed = false;

  // Import private key.
  std::string import_key_text, import_key_label, import_key_status;
  bool import_key_succeeded = false;
  bool import_key_make_default = false, import_key_show = false;

  // Ethereum wallet manager, send and vault.
  std::string eth_wallet_label = "Ethereum wallet";
  std::string eth_wallet_address_input, eth_wallet_key_input;
  std::string eth_send_amount = "0";
  std::string vault_amount = "0";
  std::vector<std::array<std::string, 2>> eth_send_rows{std::array<std::string, 2>{}};
  bool eth_send_confirm_gas = true;
  std::string eth_send_recipient;
  uint8_t eth_send_asset = 0;
  uint8_t vault_asset = 0;
  bool vault_is_melt = false;
  // The Ethereum wallet section, send and vault windows (see app/ethereum_actions.h).
  std::string ethereum_wallet_status;
  bool eth_book_save_blocked = false;  // the unreadable book could not be kept aside
  bool eth_send_multi = false;
  std::string eth_send_gas_price;
  std::string vault_receiver, vault_gas_price;
  // A failed refresh waits before the next one, longer after each further failure.
  std::optional<Instant> eth_refresh_retry_at;
  uint32_t eth_refresh_failures = 0;
  std::string eth_refresh_address;  // whose balances the running refresh fetches

  // Convert to token.
  std::string conversion_amount = "1";
  std::string conversion_fee = "0.001";
  std::string conversion_asset = "VUK";
  std::string conversion_matrix_address;
  uint32_t conversion_tx_height = 0;
  std::string conversion_pending_txid, conversion_status_text;
  uint64_t conversion_relayed_to_peers = 0;

  // Infuse / Melt.
  std::string infuse_melt_amount = "0";
  std::string infuse_melt_fee = "0.00001";
  std::string infuse_melt_pending_txid, infuse_melt_status_text;
  uint64_t infuse_melt_relayed_to_peers = 0;
  uint64_t infuse_melt_local_mempool = 0;
  bool infuse_melt_is_melt = false;
  std::string infuse_melt_min_payout;
  // The local height when the window opened; the including block's once confirmed.
  uint32_t infuse_melt_tx_height = 0;
  std::string preview_request_key;
  std::vector<std::string> preview_lines;

  // Buy VUK (public sale).
  std::string sale_amount = "100";
  std::string sale_fee = "0.00001";
  std::vector<VukSaleListingRow> sale_listings;
  std::string sale_total_text;  // the configured sale's size, from the last load
  std::string sale_pending_txid, sale_status_text;
  uint64_t sale_relayed_to_peers = 0;
  uint32_t selected_sale_listing = 0;
  size_t sale_page = 0;
  std::string sale_preview_key;
  std::vector<std::string> sale_preview_lines;

  // Register ONS name.
  std::string ons_name;
  std::string ons_target_address_input;
  std::string ons_fee = "0.00001";
  std::string ons_price_preview = "-";
  std::string ons_pending_txid, ons_status_text;
  uint64_t ons_relayed_to_peers = 0;
  // The label limit the idle notice names, as the last configuration read said.
  uint64_t ons_max_label_chars = config::OnsSettings{}.max_label_chars;

  // Pools: the selection, the shared action status row and the three pool windows.
  std::string selected_pool_id, pool_miner_address;
  std::string pool_action_kind, pool_action_txid, pool_action_status_text;
  uint64_t pool_action_acks = 0;
  std::string pool_filter_text;
  bool pool_filter_open_only = false;
  std::string create_pool_name_input, create_pool_commission_input, create_pool_fee_input;
  uint32_t create_pool_slots = 8;
  std::string create_pool_cost_text;
  uint32_t create_pool_cost_slots = 0;
  std::string manage_pool_id, manage_pool_name_input, manage_pool_commission_input, manage_pool_fee_input;
  uint32_t manage_pool_top_up_slots = 8;

  // Library.
  std::string library_title, library_body, library_comment_text;
  std::string library_category = "general";
  std::string library_parent_comment_input;
  std::string library_edit_kind = "post";
  std::string library_edit_target;
  std::string library_fee_text = "0.00001";
  std::string library_fee_preview_key, library_fee_preview_text;
  std::string library_selected_post_id;
  LibraryView library_view = LibraryView::kBrowse;
  std::string library_status, pending_library_txid;
  std::optional<LibraryIndex> library_index;
  std::string library_index_error;  // empty: the last load did not fail

  // Images, icons and devices.
  TextureHandle orv_logo_texture, vuk_logo_texture, mining_off_texture, mining_off_white_texture,
      online_texture, offline_texture, opening_banner_texture;
  std::optional<GifAnimation> mining_prep_animation, mining_prep_white_animation,
      mining_on_animation, mining_on_white_animation;
  IconCache icon_textures;
  TextureHandle qr_texture;
  std::string qr_payload_text;
  std::string address_qr_text;  // what the Address QR popup shows until its deadline
  std::vector<std::string> camera_names;
  uint64_t selected_camera_index = 0;
  std::string qr_scan_text;
};

}  // namespace orv::desktop
