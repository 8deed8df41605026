/*
 * Builds plain view records from the application record for the balance cards and the activity
 * list, and writes what their controls choose back into that record. The two view builders only
 * read the app. The select, set, page and toggle functions change it, and a click that changes
 * nothing returns before prefs_dirty is raised. The list and the next-page step both go through
 * filtered_activity, so they count the same entries. The stored page is shared state that
 * activity_view takes as it stands, so clamp_activity_page has to run first.
 */
#include "desktop/app/wallet_views.h"

#include <fmt/format.h>

#include <algorithm>

#include "desktop/app/desktop_app.h"
#include "desktop/app/ons_actions.h"
#include "desktop/app/send_form.h"
#include "desktop/app/vuk_forms.h"
#include "desktop/app/wallet_numbers.h"
#include "desktop/base/formatters.h"
#include "desktop/data/node_config.h"
#include "util/text.h"

namespace orv::desktop {
namespace {

constexpr Rgba kAmber{236, 190, 78, 255};
constexpr Rgba kGreen{72, 210, 120, 255};
constexpr Rgba kRed{255, 105, 96, 255};

// Only the bytes a to z change, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through untouched.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

template <typename Enum>
std::string_view label_of(const std::vector<std::string_view>& labels, Enum value) {
  // The enum's number is the index into the label list, so each list must keep the order of its
  // enum, with "All" first. A value past the end falls back to the first label. The list must not
  // be empty, because front() would then be undefined.
  const auto index = static_cast<size_t>(value);
  return index < labels.size() ? labels[index] : labels.front();
}

}  // namespace

// ---- Address balances ----------------------------------------------------------------

BalancesView balances_view(const DesktopApp& app, bool sync_running) {
  const WalletSnapshot& s = app.snapshot;
  // Sending, buying VUK and registering names need at least one wallet key. Melt and infuse also
  // need infusion to be active, so melt is never true without keys.
  const bool keys = s.wallet_key_count > 0;
  const bool melt = keys && s.infusion_active;
  BalancesView v;
  // Any one of the four conditions marks the balances as loading. This is wider than
  // activity_view, which looks at start-up and a running read only.
  v.loading = app.startup_pending || app.snapshot_refresh_wanted || app.snapshot_reading || sync_running;
  v.tab = app.prefs.balance_tab;
  v.vuk_tab = app.prefs.vuk_balance_tab;
  v.payout_address = std::string(trim_white_space(app.prefs.payout_address));
  v.orv_spendable = fmt::format("{} ORV", s.spendable_orv);
  v.orv_immature_line = fmt::format("Immature / pending rewards: {} ORV", s.immature_orv);
  v.orv_infusion_line = fmt::format("Infusion per {}: {}", "ORV", s.vuk_per_orv);
  // Entries that pair false with kNone are shown but open nothing, since apply_wallet_action
  // returns at once for kNone. Enabling one takes both a condition here and an action with its own
  // case there.
  v.orv_actions = {
      {"send", "Send", keys, WalletAction::kSendOrv},      {"buy", "Buy", false, WalletAction::kNone},
      {"sell", "Sell", false, WalletAction::kNone},        {"list-asset", "List", false, WalletAction::kNone},
      {"offer", "Offer", false, WalletAction::kNone},      {"melt", "Melt", melt, WalletAction::kMelt},
  };
  v.vuk_spendable = fmt::format("{} VUK", s.selected_vuk);
  // The figures are picked by position: index 1 is shown as the supply and index 3 as the infusion
  // per token. Reordering that list would put the wrong text on the card without any error.
  v.token_supply = app.matrixchain_figures.texts[1];
  v.token_infusion = app.matrixchain_figures.texts[3];
  // Multiplies the VUK amount by the per-token figure, both as decimal texts, so token_infusion
  // has to be filled before this line.
  v.vuk_enj_infusion = multiply_decimal18(s.selected_vuk, v.token_infusion);
  v.vuk_coin_actions = {
      {"send", "Send VUK Coin", keys, WalletAction::kSendVuk},
      {"buy", "Buy VUK public sale", keys, WalletAction::kBuyVuk},
      {"sell", "Sell VUK Coin", false, WalletAction::kNone},
      {"list-asset", "List VUK Coin", false, WalletAction::kNone},
      {"offer", "Offer VUK Coin", false, WalletAction::kNone},
      {"infuse", "Infuse VUK Coin", melt, WalletAction::kInfuse},
      {"convert", "Convert disabled until bridge is live", false, WalletAction::kNone},
  };
  v.vuk_token_actions = {
      {"send", "Send VUK Token", false, WalletAction::kNone},
      {"buy", "Buy VUK Token", false, WalletAction::kNone},
      {"sell", "Sell VUK Token", false, WalletAction::kNone},
      {"list-asset", "List VUK Token", false, WalletAction::kNone},
      {"offer", "Offer VUK Token", false, WalletAction::kNone},
      {"melt", "Melt VUK Token", false, WalletAction::kNone},
      {"convert", "Convert disabled until bridge is live", false, WalletAction::kNone},
  };
  v.names = s.selected_names;
  v.held_names_line = fmt::format("{} held name(s)", s.selected_names.size());
  v.register_enabled = keys;
  v.compact_spendable = s.spendable_orv;
  v.compact_immature = fmt::format("imm {}", s.immature_orv);
  v.compact_orv_actions = {
      {"send", "Send ORV", keys, WalletAction::kSendOrv},     {"buy", "Buy ORV", false, WalletAction::kNone},
      {"sell", "Sell ORV", false, WalletAction::kNone},       {"list-asset", "List ORV", false, WalletAction::kNone},
      {"offer", "Offer ORV", false, WalletAction::kNone},     {"melt", "Melt ORV", melt, WalletAction::kMelt},
  };
  v.compact_vuk_coin_actions = {
      {"send", "Send VUK", keys, WalletAction::kSendVuk},
      {"buy", "Buy VUK", keys, WalletAction::kBuyVuk},
      {"infuse", "Infuse VUK", melt, WalletAction::kInfuse},
  };
  v.compact_vuk_token_actions = {
      {"send", "Send VUK Token", false, WalletAction::kNone},
      {"convert", "Convert disabled until bridge is live", false, WalletAction::kNone},
  };
  return v;
}

void select_balance_tab(DesktopApp& app, BalanceTab tab) {
  // Clicking the tab that is already open leaves prefs_dirty alone, so it does not ask for a save.
  if (app.prefs.balance_tab == tab) return;
  app.prefs.balance_tab = tab;
  app.prefs_dirty = true;
}

void select_vuk_balance_tab(DesktopApp& app, VukBalanceTab tab) {
  if (app.prefs.vuk_balance_tab == tab) return;
  app.prefs.vuk_balance_tab = tab;
  app.prefs_dirty = true;
}

void apply_wallet_action(DesktopApp& app, WalletAction action, const VukSpawners& spawn) {
  switch (action) {
    case WalletAction::kNone:
      return;
    case WalletAction::kSendOrv:
    case WalletAction::kSendVuk:
      // The two send actions share one window and differ only in the asset text passed to it.
      open_send_window_for_asset(app, action == WalletAction::kSendOrv ? "ORV" : "VUK");
      return;
    case WalletAction::kBuyVuk:
      open_buy_vuk_window(app, spawn);
      return;
    case WalletAction::kMelt:
    case WalletAction::kInfuse:
      // Both directions share one window: true stands for melt, and kInfuse arrives as false.
      open_infuse_melt_window(app, action == WalletAction::kMelt, spawn);
      return;
    case WalletAction::kRegisterOns:
      // The fee text and the node settings are asked for at the click, from the paths in the
      // preferences at that moment.
      open_ons_registration_window(app, format_default_fee_text(app.prefs.config_path),
                                   load_gui_node_config(app.prefs.config_path, app.prefs.installed_daemon_data_dir));
      return;
  }
}

// ---- Address Activity ----------------------------------------------------------------

const std::vector<std::string_view>& activity_type_labels() {
  // Built on the first call and kept for the life of the program, so callers may hold the
  // reference. The texts serve twice: label_of indexes them by filter value, and the filter
  // compares them with an entry's kind. Rewording one here without changing the entries would make
  // its filter match nothing.
  static const std::vector<std::string_view> labels = {
      "All", "Transfer", "Mining", "ONS Registration", "Library", "Infusion", "Melt", "Conversion"};
  return labels;
}
const std::vector<std::string_view>& activity_status_labels() {
  static const std::vector<std::string_view> labels = {"All",       "Mempool",          "Confirmed",
                                                       "Immature",  "Pending Decision", "Matured"};
  return labels;
}
const std::vector<std::string_view>& activity_direction_labels() {
  static const std::vector<std::string_view> labels = {"All", "Incoming", "Outgoing"};
  return labels;
}
const std::vector<std::string_view>& activity_asset_labels() {
  static const std::vector<std::string_view> labels = {"All", "ORV", "VUK"};
  return labels;
}

bool activity_kind_matches(std::string_view kind, ActivityTypeFilter filter) {
  // All is tested first, so the label "All" itself is not compared with the entry. A kind that is
  // not in the list is therefore visible under All but under no other type.
  return filter == ActivityTypeFilter::All || kind == label_of(activity_type_labels(), filter);
}
bool activity_status_matches(std::string_view status, ActivityStatusFilter filter) {
  return filter == ActivityStatusFilter::All || status == label_of(activity_status_labels(), filter);
}
bool activity_direction_matches(std::string_view direction, ActivityDirectionFilter filter) {
  return filter == ActivityDirectionFilter::All || direction == label_of(activity_direction_labels(), filter);
}
bool activity_asset_matches(const AddressActivityEntry& entry, ActivityAssetFilter filter) {
  if (filter == ActivityAssetFilter::All) return true;
  // Every value other than All and Orv is treated as VUK, so a new asset needs its own branch
  // here. One entry can pass both tickers: an amount of "5 VUK" with a fee of "0.1 ORV" is found
  // under VUK and under ORV.
  const std::string_view ticker = filter == ActivityAssetFilter::Orv ? "ORV" : "VUK";
  return ascii_upper(entry.amount_text).find(ticker) != std::string::npos ||
         ascii_upper(entry.fee_text).find(ticker) != std::string::npos;
}

std::vector<const AddressActivityEntry*> filtered_activity(const std::vector<AddressActivityEntry>& entries,
                                                           const GuiPrefs& p) {
  // The result points into the caller's entries and keeps their order. It must not outlive that
  // vector or be used after the vector changes. An entry has to pass all four filters to get in.
  std::vector<const AddressActivityEntry*> out;
  for (const auto& e : entries) {
    if (activity_kind_matches(e.kind, p.activity_type_filter) &&
        activity_status_matches(e.status, p.activity_status_filter) &&
        activity_direction_matches(e.direction, p.activity_direction_filter) &&
        activity_asset_matches(e, p.activity_asset_filter)) {
      out.push_back(&e);
    }
  }
  return out;
}

ActivityFilters activity_filters(const GuiPrefs& p) {
  return {p.activity_type_filter, p.activity_status_filter, p.activity_direction_filter, p.activity_asset_filter};
}

void set_activity_filters(DesktopApp& app, const ActivityFilters& f) {
  if (activity_filters(app.prefs) == f) return;
  app.prefs.activity_type_filter = f.type;
  app.prefs.activity_status_filter = f.status;
  app.prefs.activity_direction_filter = f.direction;
  app.prefs.activity_asset_filter = f.asset;
  // The old page number belongs to the old selection and may lie past the end of the new one, so
  // the list starts again at the first page.
  app.prefs.activity_page = 0;
  app.prefs_dirty = true;
}

namespace {
// Divides rounding up, so a partly filled page counts as one. With 8 per page, 16 entries give 23
// / 8 = 2, 17 give 24 / 8 = 3, and none gives 7 / 8 = 0.
uint64_t page_count(size_t matching) { return (matching + kActivityPageSize - 1) / kActivityPageSize; }
}  // namespace

void clamp_activity_page(GuiPrefs& prefs, size_t matching) {
  const uint64_t pages = page_count(matching);
  // No matches means zero pages, and pages - 1 would wrap round to a huge unsigned number, so this
  // case is handled on its own. Otherwise a page past the end moves to the last one: 20 matches
  // fill 3 pages, and a stored page of 5 becomes 2.
  if (matching == 0) {
    prefs.activity_page = 0;
  } else if (prefs.activity_page >= pages) {
    prefs.activity_page = pages - 1;
  }
}

void activity_previous_page(DesktopApp& app) {
  // Pages count from 0, so the first page has nothing before it and the decrement must not run.
  if (app.prefs.activity_page == 0) return;
  --app.prefs.activity_page;
  app.prefs_dirty = true;
}

void activity_next_page(DesktopApp& app) {
  // The filters run again at the click, so the limit fits the current snapshot. Adding 1 to the
  // page rather than taking 1 from the count also covers an empty list: 0 + 1 >= 0 returns. With
  // 17 matches, page 2 is the last, because 3 >= 3.
  if (app.prefs.activity_page + 1 >= page_count(filtered_activity(app.snapshot.activity, app.prefs).size())) return;
  ++app.prefs.activity_page;
  app.prefs_dirty = true;
}

std::string_view activity_kind_icon(std::string_view kind) {
  if (kind == "Mining") return "next-reward";
  if (kind == "ONS Registration") return "ons";
  if (kind == "Library") return "list";
  if (kind == "Infusion") return "infuse";
  if (kind == "Melt") return "melt";
  if (kind == "Conversion") return "convert";
  // Transfers have no line of their own and share this icon with any kind not named above.
  return "send";
}

std::optional<Rgba> activity_status_colour(std::string_view status) {
  // Amber marks the states that are still waiting and green the settled ones. The texts must equal
  // the status labels exactly, and any other text gets no colour.
  if (status == "Mempool" || status == "Immature" || status == "Pending Decision") return kAmber;
  if (status == "Confirmed" || status == "Matured") return kGreen;
  return std::nullopt;
}

std::optional<Rgba> activity_direction_colour(std::string_view direction) {
  if (direction == "Incoming") return kGreen;
  if (direction == "Outgoing") return kRed;
  return std::nullopt;
}

namespace {

ActivityEntryView entry_view(const AddressActivityEntry& e) {
  ActivityEntryView v;
  v.kind = e.kind;
  v.kind_icon = std::string(activity_kind_icon(e.kind));
  v.status = e.status;
  v.direction = e.direction;
  v.status_colour = activity_status_colour(e.status);
  v.direction_colour = activity_direction_colour(e.direction);
  v.amount_text = e.amount_text;
  if (e.fee_text != "0 ORV") v.fee_line = fmt::format("fee {}", e.fee_text);
  v.txid = e.txid;
  v.short_txid = shorten_middle(e.txid);
  v.height = e.height;
  // The test asks whether a height is present, not whether it is nonzero, so an entry in block 0
  // shows "#0" and not "mempool".
  v.block_line = fmt::format("Block: {} | Confirmations: {}", e.height ? fmt::format("#{}", *e.height) : "mempool",
                             e.confirmations);
  v.counterparty = e.address.empty() ? "-" : shorten_middle(e.address);
  v.ons_name = e.ons_name;
  if (!e.ons_name.empty()) v.ons_line = fmt::format("ONS: {}", e.ons_name);
  v.detail = e.detail;
  v.compact_height = e.height ? fmt::format("#{}", *e.height) : "mem";
  return v;
}

}  // namespace

ActivityView activity_view(const DesktopApp& app, bool compact) {
  const GuiPrefs& p = app.prefs;
  const auto matching = filtered_activity(app.snapshot.activity, p);
  ActivityView v;
  v.loading = app.startup_pending || app.snapshot_reading;
  v.loading_status = app.status_text;
  v.filters = activity_filters(p);
  const uint64_t pages = page_count(matching.size());
  // The text counts pages from 1 while the stored page counts from 0. With 17 matches the first
  // page reads "1/3". With none it reads "0/1", as the total is held at 1 or more.
  v.page_text = fmt::format("{}/{}", matching.empty() ? 0 : p.activity_page + 1, std::max<uint64_t>(pages, 1));
  v.previous_enabled = p.activity_page > 0;
  // The same comparison as in activity_next_page, so the button is enabled exactly when a click
  // would move the page.
  v.next_enabled = p.activity_page + 1 < pages;
  // Capping the start at the number of matches means a page beyond the end gives an empty list,
  // not a read past it. With 10 matches, page 1 starts at 8 and shows the last two. The compact
  // list ignores the page and starts at 0.
  const size_t first = compact ? 0 : static_cast<size_t>(std::min<uint64_t>(p.activity_page * kActivityPageSize, matching.size()));
  const size_t count = compact ? kActivityCompactCount : kActivityPageSize;
  for (size_t i = first; i < matching.size() && i < first + count; ++i) v.entries.push_back(entry_view(*matching[i]));
  // Filters that are all at their defaults collapse into one word. Otherwise the four are joined
  // in a fixed order, such as "Mining / All / Incoming / ORV".
  if (v.filters == ActivityFilters{}) {
    v.filter_summary = "All";
  } else {
    v.filter_summary = fmt::format("{} / {} / {} / {}", label_of(activity_type_labels(), p.activity_type_filter),
                                   label_of(activity_status_labels(), p.activity_status_filter),
                                   label_of(activity_direction_labels(), p.activity_direction_filter),
                                   label_of(activity_asset_labels(), p.activity_asset_filter));
  }
  return v;
}

// ---- Wallet area ----------------------------------------------------------------------

ToggleButton wallet_toggle_button(bool balances_collapsed, bool activity_collapsed, WalletToggle which) {
  switch (which) {
    case WalletToggle::kBalances:
      return {balances_collapsed ? "to-left" : "to-right", balances_collapsed ? "<" : ">",
              "Collapse/expand Address balances only"};
    case WalletToggle::kActivity:
      return {activity_collapsed ? "to-left" : "to-right", activity_collapsed ? "<" : ">",
              "Collapse/expand Address Activity only"};
    case WalletToggle::kBoth:
      // Leaves the switch for the shared code below, which also gives a value outside the enum
      // something to return.
      break;
  }
  // With only one panel collapsed the button still offers to collapse, which agrees with what
  // apply_wallet_toggle then does.
  const bool both = balances_collapsed && activity_collapsed;
  return {both ? "full-to-left" : "full-to-right", both ? "<<" : ">>", "Full collapse/expand both right panels"};
}

void apply_wallet_toggle(DesktopApp& app, WalletToggle which) {
  switch (which) {
    case WalletToggle::kBalances:
      // The collapsed flags sit in the app record and not in the preferences, so no toggle here
      // marks the settings for saving.
      app.balances_collapsed = !app.balances_collapsed;
      return;
    case WalletToggle::kActivity:
      app.activity_collapsed = !app.activity_collapsed;
      return;
    case WalletToggle::kBoth: {
      // Both collapsed: expand both; any other state collapses both.
      const bool collapse = !(app.balances_collapsed && app.activity_collapsed);
      app.balances_collapsed = collapse;
      app.activity_collapsed = collapse;
      return;
    }
  }
}

}  // namespace orv::desktop
