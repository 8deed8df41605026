#pragma once
// The GUI preferences and their file "data/orv-core-gui-settings.json": an object keyed by
// the preference names in declaration order; an array of the values in that order is read
// too, missing trailing values taking their defaults. The reader is strict: a key given twice,
// a value outside its type, a byte-order mark or bytes that are not UTF-8 refuse the file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/base/app_paths.h"
#include "desktop/base/gui_types.h"
#include "util/result.h"

namespace orv::desktop {

// A settings file is a few kilobytes; anything larger is not one and is kept aside.
inline constexpr uint64_t kMaxSettingsFileBytes = uint64_t{1} << 20;

enum class PeerViewMode : uint8_t { Web, List };
enum class ActivityTypeFilter : uint8_t {
  All, Transfer, Mining, OnsRegistration, Library, Infusion, Melt, Conversion
};
enum class ActivityStatusFilter : uint8_t { All, Mempool, Confirmed, Immature, PendingDecision, Matured };
enum class ActivityDirectionFilter : uint8_t { All, Incoming, Outgoing };
enum class ActivityAssetFilter : uint8_t { All, Orv, Vuk };
enum class BalanceTab : uint8_t { Crypto, Ons };
enum class VukBalanceTab : uint8_t { Coin, Token };
enum class UsdStableToken : uint8_t { Usdv, Usdt, Usdc };
enum class EurStableToken : uint8_t { Eurv, Eurc, Eurs };
enum class GoldStableToken : uint8_t { Xauv, Paxg, Xaut };
enum class StablecoinFamily : uint8_t { Usd, Eur, Gold };
enum class SetupProfile : uint8_t { RegtestLan, Testnet, Mainnet };

// In declaration order, which is the order of the keys in the file.
struct GuiPrefs {
  std::string config_path;
  std::string payout_address;
  uint8_t cpu_percent = 50;
  uint8_t gpu_percent = 0;
  uint64_t cpu_worker_override = 0;
  uint64_t gpu_work_items_override = 0;
  std::string gpu_device_selector = "All";
  GuiTheme theme = GuiTheme::Dark;
  GuiLanguage language = GuiLanguage::EnUs;
  bool auto_start_windows = false;
  bool sound_enabled = true;
  bool network_sound_enabled = true;
  bool mining_loop_sound_enabled = true;
  bool visual_enabled = true;
  bool auto_sync_wallet_balances = false;
  uint64_t auto_sync_wallet_interval_secs = 15;
  bool start_mining_on_open = false;
  MiningModeChoice start_mining_on_open_mode = MiningModeChoice::Solo;
  bool start_mining_after_update_restart = true;
  MiningModeChoice start_mining_after_update_restart_mode = MiningModeChoice::Solo;
  bool hf105_auto_restart_default_applied = false;
  double mining_peak_hash_rate_hps = 0;
  double mining_peak_cpu_hash_rate_hps = 0;
  double mining_peak_gpu_hash_rate_hps = 0;
  bool confirm_plaintext_wallet_risk = false;
  uint64_t benchmark_seconds = 3;
  bool pace_to_target_spacing = false;
  PeerViewMode peer_view_mode = PeerViewMode::Web;
  float peer_zoom = 1.0f;
  bool left_mining_controls_expanded = true;
  bool central_live_expanded = false;
  bool central_miner_expanded = false;
  bool central_peers_expanded = false;
  bool central_recent_blocks_expanded = true;
  ActivityTypeFilter activity_type_filter = ActivityTypeFilter::All;
  ActivityStatusFilter activity_status_filter = ActivityStatusFilter::All;
  ActivityDirectionFilter activity_direction_filter = ActivityDirectionFilter::All;
  ActivityAssetFilter activity_asset_filter = ActivityAssetFilter::All;
  uint64_t activity_page = 0;
  BalanceTab balance_tab = BalanceTab::Crypto;
  VukBalanceTab vuk_balance_tab = VukBalanceTab::Coin;
  UsdStableToken usdv_balance_tab = UsdStableToken::Usdv;
  EurStableToken eurv_balance_tab = EurStableToken::Eurv;
  GoldStableToken xauv_balance_tab = GoldStableToken::Xauv;
  StablecoinFamily stablecoin_family = StablecoinFamily::Usd;
  std::string last_pool_id;
  bool setup_complete = false;
  SetupProfile setup_profile = SetupProfile::Mainnet;
  std::string setup_bootnodes;
  std::string setup_advertise_addr;
  bool setup_listen_for_peers = true;
  bool setup_seed_node_mode = false;
  bool allow_isolated_regtest_mining = false;
  bool auto_check_updates = true;
  bool auto_download_updates = true;
  bool auto_install_updates = true;
  bool stop_miner_on_update_available = true;
  std::string update_url;
  std::string eth_usdt_contract_override;
  std::string eth_usdc_contract_override;
  std::string eth_usdv_token_contract;
  std::string eth_usdv_vault_contract;
  std::string eth_eurc_contract_override;
  std::string eth_eurs_contract_override;
  std::string eth_eurv_token_contract;
  std::string eth_eurv_vault_contract;
  std::string eth_paxg_contract_override;
  std::string eth_xaut_contract_override;
  std::string eth_xauv_token_contract;
  std::string eth_xauv_vault_contract;
  // The data folder of an installed daemon that the node configuration's search picked once
  // for a mainnet or testnet profile without a chain of its own; kept so that the choice
  // never switches silently when another folder appears or this one goes away.
  std::string installed_daemon_data_dir;
  // GPU mining also lists OpenCL CPU devices (a CPU runtime such as PoCL): for trying the GPU
  // miner on a machine without a graphics card.
  bool gpu_include_cpu_devices = false;
  // Run-time only: never written to the file nor read from it.
  bool high_power_confirmed = false;

  friend bool operator==(const GuiPrefs&, const GuiPrefs&) = default;
};

// The keys of the file in their order.
const std::vector<std::string_view>& gui_pref_keys();

// The program's arguments after its name, as main() got them; config_path_from_args()
// reads them.
void set_program_arguments(std::vector<std::string> args);
const std::vector<std::string>& program_arguments();

// The argument after the first "--config", when one follows it.
std::optional<std::string> config_path_from_args(const std::vector<std::string>& args);
std::optional<std::string> config_path_from_args();

// The defaults: the configuration path from `args` or "config/mainnet.toml", the language
// detected twice (once for `language`, once for the stablecoin family), the default update
// manifest.
GuiPrefs default_gui_settings(const std::vector<std::string>& args);
GuiPrefs default_gui_settings();

// The file's bytes to preferences, starting from `defaults` for keys the file leaves out.
Result<GuiPrefs> parse_gui_prefs(std::string_view text, const GuiPrefs& defaults);
// The same against a fresh default record of this process.
Result<GuiPrefs> read_gui_prefs(std::string_view text);
// The object form: "{", one "  \"key\": value" line per key with "," after all but the last,
// "}" and no line break after it.
std::string serialize_gui_prefs(const GuiPrefs& prefs);

// Reads the settings file at `path`: a missing file gives `defaults` silently. A file that
// exists but cannot be read, is larger than kMaxSettingsFileBytes or does not parse is renamed
// aside to "<name>.corrupt-<unix time>" first, so that the next save cannot destroy what the
// user had set, and one warning line says so.
GuiPrefs load_gui_prefs_file(const std::filesystem::path& path, const GuiPrefs& defaults);
// Replaces the settings file atomically.
Status write_gui_prefs_file(const std::filesystem::path& path, const GuiPrefs& prefs);

// High-power mining is in effect (it needs `high_power_confirmed` to start).
bool high_power_mining(const GuiPrefs& prefs);
// Raises the peak hash rates from the current CPU and GPU rates; true when one grew.
bool raise_peak_hash_rates(GuiPrefs& prefs, double cpu_rate, double gpu_rate);
// The automatic wallet sync interval in seconds: the setting held to 5 through 600.
inline constexpr uint64_t kMinAutoSyncIntervalSecs = 5;
inline constexpr uint64_t kMaxAutoSyncIntervalSecs = 600;
uint64_t auto_sync_interval_secs(const GuiPrefs& prefs);

}  // namespace orv::desktop
