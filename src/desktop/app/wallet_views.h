#pragma once
// The wallet area (the Address balances and Address Activity columns with their three
// toggles) as view records built from the record each frame, and the changes its controls
// make. The drawing in gui/ only draws these.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/base/gui_types.h"
#include "desktop/data/activity.h"
#include "desktop/data/gui_prefs.h"

namespace orv::desktop {

struct DesktopApp;
struct VukSpawners;
const VukSpawners& thread_vuk_spawners();

// What a wallet button opens.
enum class WalletAction : uint8_t { kNone, kSendOrv, kSendVuk, kBuyVuk, kMelt, kInfuse, kRegisterOns };

struct ActionButton {
  std::string icon;
  std::string text;  // the hover text of an icon-only button
  bool enabled = false;
  WalletAction action = WalletAction::kNone;
};

// ---- Address balances ----------------------------------------------------------------
struct BalancesView {
  bool loading = false;
  BalanceTab tab = BalanceTab::Crypto;
  VukBalanceTab vuk_tab = VukBalanceTab::Coin;
  std::string payout_address;  // trimmed; empty: no address link
  // ORV card.
  std::string orv_spendable;      // "{} ORV"
  std::string orv_immature_line;  // "Immature / pending rewards: {} ORV"
  std::string orv_infusion_line;  // "Infusion per ORV: {}"
  std::vector<ActionButton> orv_actions;
  // VUK card.
  std::string vuk_spendable;       // "{} VUK"
  std::string vuk_enj_infusion;    // the ENJ value of the confirmed VUK Coin
  std::string token_supply;        // Matrixchain true max supply text
  std::string token_infusion;      // Matrixchain per-token ENJ infusion text
  std::vector<ActionButton> vuk_coin_actions;
  std::vector<ActionButton> vuk_token_actions;
  // ONS tab.
  std::string held_names_line;  // "{} held name(s)"
  bool register_enabled = false;
  std::vector<std::string> names;
  // Compact summary.
  std::string compact_spendable;
  std::string compact_immature;  // "imm {}"
  std::vector<ActionButton> compact_orv_actions;
  std::vector<ActionButton> compact_vuk_coin_actions;
  std::vector<ActionButton> compact_vuk_token_actions;
};
// `sync_running`: the process-wide sync/repair flag.
BalancesView balances_view(const DesktopApp& app, bool sync_running);
// A tab click: the choice into the preferences, marked for saving when it changed.
void select_balance_tab(DesktopApp& app, BalanceTab tab);
void select_vuk_balance_tab(DesktopApp& app, VukBalanceTab tab);
// Opens the window the button names (its form set for the asset or direction); `spawn` starts
// the loaders the Buy and Infuse/Melt windows open with.
void apply_wallet_action(DesktopApp& app, WalletAction action, const VukSpawners& spawn = thread_vuk_spawners());

inline constexpr std::string_view kBalancesNote =
    "Spendable balances and assets for the selected payout/default address. This is "
    "public-address readable and does not require private keys.";
inline constexpr std::string_view kBalancesLoadingNote =
    "Temporary 0 balances during startup mean the chain/wallet view is still loading, not that "
    "funds are gone. VUK balances show only 2+ confirmed VUK.";
inline constexpr std::string_view kMeltRatioHint =
    "HF116: ORV can be melted for native VUK Coin after activation. The displayed ratio is VUK "
    "per ORV from consensus infusion accounting.";

// ---- Address Activity ----------------------------------------------------------------
inline constexpr size_t kActivityPageSize = 8;
inline constexpr size_t kActivityCompactCount = 12;

const std::vector<std::string_view>& activity_type_labels();
const std::vector<std::string_view>& activity_status_labels();
const std::vector<std::string_view>& activity_direction_labels();
const std::vector<std::string_view>& activity_asset_labels();

// The filter predicates: exact whole texts, All accepts everything; the asset filter looks for
// its ticker anywhere in the amount or fee text, both upper-cased.
bool activity_kind_matches(std::string_view kind, ActivityTypeFilter filter);
bool activity_status_matches(std::string_view status, ActivityStatusFilter filter);
bool activity_direction_matches(std::string_view direction, ActivityDirectionFilter filter);
bool activity_asset_matches(const AddressActivityEntry& entry, ActivityAssetFilter filter);
std::vector<const AddressActivityEntry*> filtered_activity(const std::vector<AddressActivityEntry>& entries,
                                                           const GuiPrefs& prefs);

struct ActivityFilters {
  ActivityTypeFilter type = ActivityTypeFilter::All;
  ActivityStatusFilter status = ActivityStatusFilter::All;
  ActivityDirectionFilter direction = ActivityDirectionFilter::All;
  ActivityAssetFilter asset = ActivityAssetFilter::All;
  friend bool operator==(const ActivityFilters&, const ActivityFilters&) = default;
};
ActivityFilters activity_filters(const GuiPrefs& prefs);
// New filter values: when any differs, they are stored, the page goes back to the first and
// the settings are marked for saving.
void set_activity_filters(DesktopApp& app, const ActivityFilters& filters);
// The stored page held inside the pages the matching entries fill (not marked for saving).
void clamp_activity_page(GuiPrefs& prefs, size_t matching);
// The pager buttons: a step within the pages, marked for saving.
void activity_previous_page(DesktopApp& app);
void activity_next_page(DesktopApp& app);

std::string_view activity_kind_icon(std::string_view kind);
std::optional<Rgba> activity_status_colour(std::string_view status);
std::optional<Rgba> activity_direction_colour(std::string_view direction);

struct ActivityEntryView {
  std::string kind, kind_icon, status, direction;
  std::optional<Rgba> status_colour, direction_colour;  // none: the theme's text colour
  std::string amount_text;
  std::string fee_line;  // "fee {}", empty for a fee of exactly "0 ORV"
  std::string txid, short_txid;
  std::optional<uint32_t> height;
  std::string block_line;  // "Block: #{} | Confirmations: {}" or "Block: mempool | ..."
  std::string counterparty;
  std::string ons_line;  // "ONS: {}" or empty
  std::string ons_name;
  std::string detail;
  std::string compact_height;  // "#{}" or "mem"
};
struct ActivityView {
  bool loading = false;
  std::string loading_status;
  ActivityFilters filters;
  std::string page_text;  // "{}/{}"
  bool previous_enabled = false;
  bool next_enabled = false;
  std::vector<ActivityEntryView> entries;  // the page's (or the compact list's)
  std::string filter_summary;              // compact form
};
// The view after the page was clamped; `compact` picks the first 12 matching entries instead
// of the page.
ActivityView activity_view(const DesktopApp& app, bool compact);

inline constexpr std::string_view kActivityNote =
    "Public activity for the selected payout/default address. No private key is required.";
inline constexpr std::string_view kActivityEmpty = "No address activity for the current filters yet.";

// ---- Wallet area ----------------------------------------------------------------------
enum class WalletToggle : uint8_t { kBalances, kActivity, kBoth };
struct ToggleButton {
  std::string icon;
  std::string fallback;
  std::string hover;
};
ToggleButton wallet_toggle_button(bool balances_collapsed, bool activity_collapsed, WalletToggle which);
void apply_wallet_toggle(DesktopApp& app, WalletToggle which);

}  // namespace orv::desktop
