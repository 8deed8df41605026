// The wallet area's rules: column widths and toggles, the balances panel's gates and texts, the
// activity filters with their page reset and pager bounds, and the number routines they use.

#include "desktop/app/wallet_views.h"

#include <gtest/gtest.h>

#include <limits>

#include "desktop/app/desktop_app.h"
#include "desktop/app/screen_rules.h"
#include "desktop/app/vuk_forms.h"
#include "desktop/app/wallet_numbers.h"

namespace orv::desktop {
namespace {

// Builds a row with one fixed txid of 64 letters, so tests differ only in the fields they pass.
// The defaults matter: the fee names ORV, which alone satisfies the ORV asset filter, and height
// 10 puts the entry in a block. Pass std::nullopt as height for an entry still in the mempool.
AddressActivityEntry entry(std::string kind, std::string status, std::string direction, std::string amount,
                           std::string fee = "0.0001 ORV", std::optional<uint32_t> height = 10) {
  AddressActivityEntry e;
  e.txid = std::string(64, 'a');
  e.kind = std::move(kind);
  e.status = std::move(status);
  e.direction = std::move(direction);
  e.amount_text = std::move(amount);
  e.fee_text = std::move(fee);
  e.height = height;
  return e;
}

// Each row gives the two flags before a click and the state expected after it. The widths add up:
// both columns open give 840, collapsing balances takes off 118 (722), collapsing activity takes
// off 246 (594), and collapsing both takes off 364 (476).
TEST(WalletArea, TogglesSetTheColumnWidths) {
  struct Case {
    bool balances, activity;
    WalletToggle click;
    bool balances_after, activity_after;
    float width_after;
    std::string icon_before, fallback_before;
  };
  const Case cases[] = {
      {false, false, WalletToggle::kBalances, true, false, 722, "to-right", ">"},
      {false, false, WalletToggle::kActivity, false, true, 594, "to-right", ">"},
      {true, true, WalletToggle::kBalances, false, true, 594, "to-left", "<"},
      // C: both expanded collapses both; both collapsed expands both; balances collapsed and
      // activity expanded collapses the activity column too.
      {false, false, WalletToggle::kBoth, true, true, 476, "full-to-right", ">>"},
      {true, true, WalletToggle::kBoth, false, false, 840, "full-to-left", "<<"},
      {true, false, WalletToggle::kBoth, true, true, 476, "full-to-right", ">>"},
      {false, true, WalletToggle::kBoth, true, true, 476, "full-to-right", ">>"},
  };
  for (const Case& c : cases) {
    DesktopApp app;
    app.balances_collapsed = c.balances;
    app.activity_collapsed = c.activity;
    // The button is built from the flags as they stand before the click, because its icon
    // announces what the click will do. Asked for after the toggle, it would show the opposite
    // arrow in the rows where the clicked column flips.
    const ToggleButton button = wallet_toggle_button(c.balances, c.activity, c.click);
    EXPECT_EQ(button.icon, c.icon_before);
    EXPECT_EQ(button.fallback, c.fallback_before);
    apply_wallet_toggle(app, c.click);
    EXPECT_EQ(app.balances_collapsed, c.balances_after);
    EXPECT_EQ(app.activity_collapsed, c.activity_after);
    EXPECT_EQ(wallet_panel_widths(app.balances_collapsed, app.activity_collapsed).panel, c.width_after);
    EXPECT_FALSE(app.prefs_dirty) << "the collapse flags are never saved";
  }
  EXPECT_EQ(wallet_toggle_button(false, false, WalletToggle::kBoth).hover, "Full collapse/expand both right panels");
  EXPECT_EQ(wallet_toggle_button(false, false, WalletToggle::kActivity).hover, "Collapse/expand Address Activity only");
}

// The rows separate the two conditions: an infusion without a key enables nothing, a key without
// an infusion enables sending but not melting, and both together enable both. The last row holds
// two keys, so a count above one must work like one.
TEST(AddressBalances, LiveActionsNeedAKeyAndMeltTheInfusion) {
  struct Case {
    uint64_t keys;
    bool infusion;
    bool send, melt;
  };
  for (const Case& c : {Case{0, true, false, false}, Case{1, false, true, false}, Case{2, true, true, true}}) {
    DesktopApp app;
    app.snapshot.wallet_key_count = c.keys;
    app.snapshot.infusion_active = c.infusion;
    const BalancesView v = balances_view(app, false);
    // Looks a button up by its label and returns the enabled state of the first match. A label
    // that is not found records a failure as well as returning false; otherwise a renamed button
    // would slip through the checks that expect a disabled one.
    const auto enabled = [](const std::vector<ActionButton>& row, std::string_view text) {
      for (const auto& b : row) {
        if (b.text == text) return b.enabled;
      }
      ADD_FAILURE() << "no " << text;
      return false;
    };
    EXPECT_EQ(enabled(v.orv_actions, "Send"), c.send);
    EXPECT_EQ(enabled(v.orv_actions, "Melt"), c.melt);
    // These three trades stay off in every row, even with keys and an active infusion. When the
    // check passes, all three labels have been looked up, since the chain of ORs stops early only
    // at an enabled button.
    EXPECT_FALSE(enabled(v.orv_actions, "Buy") || enabled(v.orv_actions, "Sell") || enabled(v.orv_actions, "Offer"));
    EXPECT_EQ(enabled(v.vuk_coin_actions, "Send VUK Coin"), c.send);
    EXPECT_EQ(enabled(v.vuk_coin_actions, "Buy VUK public sale"), c.send);
    EXPECT_EQ(enabled(v.vuk_coin_actions, "Infuse VUK Coin"), c.melt);
    EXPECT_FALSE(enabled(v.vuk_coin_actions, "Convert disabled until bridge is live"));
    EXPECT_EQ(enabled(v.compact_orv_actions, "Send ORV"), c.send);
    EXPECT_EQ(enabled(v.compact_orv_actions, "Melt ORV"), c.melt);
    // Registering a name follows the same gate as sending: a key is enough, and the infusion plays
    // no part.
    EXPECT_EQ(v.register_enabled, c.send);
    for (const auto& b : v.vuk_token_actions) EXPECT_FALSE(b.enabled) << b.text;
  }
}

TEST(AddressBalances, TextsTabsLoadingAndActions) {
  DesktopApp app;
  // Startup is marked as over first, because the view must not be loading until the sync argument
  // or snapshot_reading says so further down.
  app.startup_pending = false;
  app.snapshot.spendable_orv = "1,234.5";
  app.snapshot.immature_orv = "50";
  app.snapshot.selected_vuk = "0";
  app.snapshot.vuk_per_orv = "0.25 VUK/ORV";
  app.snapshot.selected_names = {"a.orv", "b.orv", "c.orv"};
  // This figure is the rate behind vuk_enj_infusion, which multiplies it by the selected VUK
  // balance: 0 x 2.5 gives "0 ENJ", and after the balance changes to 2 the same rate gives 2 x 2.5
  // = "5 ENJ".
  app.matrixchain_figures.texts[3] = "2.5 ENJ/VUK";
  // The spaces on both sides are there to be trimmed: the view shows the bare address.
  app.prefs.payout_address = "  orv1abc  ";
  BalancesView v = balances_view(app, false);
  EXPECT_EQ(v.orv_spendable, "1,234.5 ORV");
  EXPECT_EQ(v.orv_immature_line, "Immature / pending rewards: 50 ORV");
  EXPECT_EQ(v.orv_infusion_line, "Infusion per ORV: 0.25 VUK/ORV");
  EXPECT_EQ(v.compact_immature, "imm 50");
  EXPECT_EQ(v.vuk_enj_infusion, "0 ENJ");  // a zero VUK Coin balance
  EXPECT_EQ(v.held_names_line, "3 held name(s)");
  EXPECT_EQ(v.names, app.snapshot.selected_names);
  EXPECT_EQ(v.payout_address, "orv1abc");
  EXPECT_FALSE(v.loading);
  app.snapshot.selected_vuk = "2";
  // A view is a value computed at the call, so v still holds the texts of the earlier state. Each
  // change to the app needs a new call to be seen.
  EXPECT_EQ(balances_view(app, false).vuk_enj_infusion, "5 ENJ");
  // Any of the four flags shows the loading picture, a sync run even with a snapshot present.
  EXPECT_TRUE(balances_view(app, true).loading);
  app.snapshot_reading = true;
  EXPECT_TRUE(balances_view(app, false).loading);

  // On a fresh app, choosing Crypto must leave the preferences clean, while choosing Ons marks
  // them for saving.
  select_balance_tab(app, BalanceTab::Crypto);
  EXPECT_FALSE(app.prefs_dirty);
  select_balance_tab(app, BalanceTab::Ons);
  EXPECT_TRUE(app.prefs_dirty);
  EXPECT_EQ(app.prefs.balance_tab, BalanceTab::Ons);
  // Cleared so that the next check proves the VUK tab marks the preferences itself, rather than
  // seeing the mark left by the Ons tab.
  app.prefs_dirty = false;
  select_vuk_balance_tab(app, VukBalanceTab::Token);
  EXPECT_TRUE(app.prefs_dirty);

  // The loaders the windows open with are started nowhere here: each request is dropped.
  int loads = 0;
  VukSpawners none;
  // The comma operator counts the call and then returns a default Status. The sender passed in is
  // never used, so no result arrives and the test sees only the state that the action itself sets.
  none.preview = [&](Sender<InfusionPreview>, InfusionPreviewRequest) -> Status { return ++loads, Status{}; };
  none.listings = [&](Sender<WorkerOutcome<SaleListings>>, NodeConfigSource) -> Status { return ++loads, Status{}; };
  apply_wallet_action(app, WalletAction::kSendVuk, none);
  EXPECT_TRUE(app.send_window_open);
  EXPECT_EQ(app.send_asset, "VUK");
  apply_wallet_action(app, WalletAction::kMelt, none);
  // Melt and infuse share one window and differ only in infuse_melt_is_melt. The infuse action
  // that follows must therefore clear the flag, although the window is already open.
  EXPECT_TRUE(app.infuse_melt_window_open && app.infuse_melt_is_melt);
  apply_wallet_action(app, WalletAction::kInfuse, none);
  EXPECT_FALSE(app.infuse_melt_is_melt);
  apply_wallet_action(app, WalletAction::kBuyVuk, none);
  EXPECT_TRUE(app.sale_window_open);
  // The total fits one preview each for melt and infuse plus one listings request for the sale;
  // sending VUK asks for none.
  EXPECT_EQ(loads, 3);
  apply_wallet_action(app, WalletAction::kRegisterOns, none);
  EXPECT_TRUE(app.ons_window_open);
}

// Type, status and direction must equal the filter's text exactly: "transfer" in lower case and
// "Confirmed " with a trailing space are both refused. The asset filter is looser, as it ignores
// case and searches both the amount and the fee. That is why the "3 vuk" rows replace the default
// fee, which would match ORV.
TEST(AddressActivity, FiltersMatchWholeTextsAndTheAssetAnywhere) {
  struct Case {
    AddressActivityEntry e;
    ActivityTypeFilter type;
    ActivityStatusFilter status;
    ActivityDirectionFilter direction;
    ActivityAssetFilter asset;
    bool shown;
  };
  using T = ActivityTypeFilter;
  using S = ActivityStatusFilter;
  using D = ActivityDirectionFilter;
  using A = ActivityAssetFilter;
  const AddressActivityEntry vuk_transfer = entry("Transfer", "Confirmed", "Outgoing", "3 VUK", "0.0001 ORV");
  const Case cases[] = {
      {vuk_transfer, T::All, S::All, D::All, A::All, true},
      {vuk_transfer, T::Transfer, S::Confirmed, D::Outgoing, A::Vuk, true},
      // The fee paid in ORV makes a VUK transfer match the ORV filter.
      {vuk_transfer, T::All, S::All, D::All, A::Orv, true},
      {entry("Transfer", "Confirmed", "Outgoing", "3 vuk", "0 vuk"), T::All, S::All, D::All, A::Orv, false},
      {entry("Transfer", "Confirmed", "Outgoing", "3 vuk", "0 vuk"), T::All, S::All, D::All, A::Vuk, true},
      {vuk_transfer, T::Mining, S::All, D::All, A::All, false},
      {vuk_transfer, T::All, S::All, D::Incoming, A::All, false},
      {entry("ONS Registration", "Pending Decision", "Outgoing", "1 ORV"), T::OnsRegistration, S::PendingDecision,
       D::All, A::All, true},
      {entry("transfer", "Confirmed", "Outgoing", "1 ORV"), T::Transfer, S::All, D::All, A::All, false},
      {entry("Mining", "Confirmed ", "Incoming", "5 ORV"), T::All, S::Confirmed, D::All, A::All, false},
      // No entry of these kinds comes from the builder; the filters still work on the texts.
      {entry("Infusion", "Mempool", "Outgoing", "1 ORV"), T::Infusion, S::Mempool, D::All, A::All, true},
  };
  for (const Case& c : cases) {
    GuiPrefs p;
    p.activity_type_filter = c.type;
    p.activity_status_filter = c.status;
    p.activity_direction_filter = c.direction;
    p.activity_asset_filter = c.asset;
    // The list holds a single entry, so the size of the result is the answer: 1 when the filters
    // let it through, 0 when any of the four refuses it.
    EXPECT_EQ(filtered_activity({c.e}, p).size(), c.shown ? 1u : 0u)
        << c.e.kind << "/" << c.e.status << "/" << c.e.amount_text << " asset " << int(c.asset);
  }
}

TEST(AddressActivity, PagesAndTheirReset) {
  DesktopApp app;
  for (int i = 0; i < 17; ++i) app.snapshot.activity.push_back(entry("Transfer", "Confirmed", "Incoming", "1 ORV"));
  // The one entry that is not a transfer. If the filter let it through, 18 entries would leave two
  // on the last page instead of one.
  app.snapshot.activity.push_back(entry("Mining", "Immature", "Incoming", "5 ORV"));
  // 17 matching transfers: three pages, the last with one entry.
  ActivityFilters transfers;
  transfers.type = ActivityTypeFilter::Transfer;
  set_activity_filters(app, transfers);
  EXPECT_TRUE(app.prefs_dirty);
  // Cleared after the filter change, so the later check on prefs_dirty shows that paging marks the
  // preferences too.
  app.prefs_dirty = false;
  activity_next_page(app);
  activity_next_page(app);
  activity_next_page(app);  // past the last page: no step
  // The stored page counts from 0 and the text from 1, so page 2 reads "3/3". Three pages with one
  // entry left over from 17 means eight to a page: 8 + 8 + 1.
  EXPECT_EQ(app.prefs.activity_page, 2u);
  ActivityView v = activity_view(app, false);
  EXPECT_EQ(v.page_text, "3/3");
  EXPECT_EQ(v.entries.size(), 1u);
  EXPECT_TRUE(v.previous_enabled);
  EXPECT_FALSE(v.next_enabled);
  EXPECT_TRUE(app.prefs_dirty);

  // A changed filter goes back to the first page; changing it back does not restore the page.
  app.prefs_dirty = false;
  ActivityFilters incoming = transfers;
  // All 17 transfers are incoming, so the list keeps its three pages and page 2 would still exist.
  // The return to page 0 can therefore come only from the change of filter, not from clamping.
  incoming.direction = ActivityDirectionFilter::Incoming;
  set_activity_filters(app, incoming);
  EXPECT_EQ(app.prefs.activity_page, 0u);
  EXPECT_TRUE(app.prefs_dirty);
  set_activity_filters(app, transfers);
  EXPECT_EQ(app.prefs.activity_page, 0u);

  // A stored page past the list (the list shrank) shows the last page, unsaved.
  app.prefs_dirty = false;
  app.prefs.activity_page = 9;
  // The clamp gets only the preferences and the number of matches, so it cannot touch the app's
  // prefs_dirty. With 17 matches the stored 9 becomes 2, the index of the last page.
  clamp_activity_page(app.prefs, filtered_activity(app.snapshot.activity, app.prefs).size());
  EXPECT_EQ(app.prefs.activity_page, 2u);
  EXPECT_FALSE(app.prefs_dirty);

  // Nothing matching: page 0 of 1, both buttons off, the compact list empty.
  ActivityFilters none;
  // Neither "Confirmed" nor "Immature" is "Matured", so all 18 entries drop out. The other three
  // filters keep their default, which the summary below shows as "All".
  none.status = ActivityStatusFilter::Matured;
  set_activity_filters(app, none);
  app.prefs.activity_page = 4;
  clamp_activity_page(app.prefs, 0);
  v = activity_view(app, false);
  EXPECT_EQ(v.page_text, "0/1");
  EXPECT_FALSE(v.previous_enabled || v.next_enabled);
  EXPECT_TRUE(v.entries.empty());
  EXPECT_EQ(v.filter_summary, "All / Matured / All / All");
  // A step back from page 0 must stay there rather than go below zero.
  activity_previous_page(app);
  EXPECT_EQ(app.prefs.activity_page, 0u);

  // The filters have to be cleared before the compact view is built, or the Matured filter would
  // still leave it empty. With nothing filtered, the summary shrinks from four parts to a single
  // "All".
  set_activity_filters(app, ActivityFilters{});
  const ActivityView compact = activity_view(app, true);
  EXPECT_EQ(compact.filter_summary, "All");
  EXPECT_EQ(compact.entries.size(), kActivityCompactCount);
}

TEST(AddressActivity, EntryTexts) {
  DesktopApp app;
  // The entry with everything absent: no height, no address, no name and a zero fee. Each gap has
  // its own replacement: "mempool" or "mem" for the height, a dash for the address, and an empty
  // line for the fee.
  AddressActivityEntry pool = entry("Library", "Pending Decision", "Outgoing", "1 ORV", "0 ORV", std::nullopt);
  pool.address = "";
  pool.ons_name = "";
  AddressActivityEntry named = entry("ONS Registration", "Confirmed", "Incoming", "2 ORV", "0.5 ORV", 120);
  named.confirmations = 3;
  // Makes 52 characters, long enough to be shortened. The view keeps the first ten and the last
  // eight, so "orv1" and six letters stay in front of the dots; the 64-character txid is cut the
  // same way.
  named.address = "orv1" + std::string(48, 'b');
  named.ons_name = "desk.orv";
  app.snapshot.activity = {pool, named};
  const ActivityView v = activity_view(app, false);
  // An ASSERT, because the lines below index both entries and would read past the end of a shorter
  // list.
  ASSERT_EQ(v.entries.size(), 2u);
  const ActivityEntryView& mem = v.entries[0];
  EXPECT_EQ(mem.kind_icon, "list");
  // The extra parentheses keep the commas inside the braces from being taken as separators between
  // macro arguments.
  EXPECT_EQ(mem.status_colour, (Rgba{236, 190, 78, 255}));
  EXPECT_EQ(mem.direction_colour, (Rgba{255, 105, 96, 255}));
  EXPECT_EQ(mem.fee_line, "");  // a fee of exactly "0 ORV" is left out
  EXPECT_EQ(mem.block_line, "Block: mempool | Confirmations: 0");
  EXPECT_EQ(mem.counterparty, "-");
  EXPECT_EQ(mem.compact_height, "mem");
  EXPECT_FALSE(mem.height.has_value());
  const ActivityEntryView& ons = v.entries[1];
  EXPECT_EQ(ons.kind_icon, "ons");
  EXPECT_EQ(ons.fee_line, "fee 0.5 ORV");
  EXPECT_EQ(ons.block_line, "Block: #120 | Confirmations: 3");
  EXPECT_EQ(ons.counterparty, "orv1bbbbbb...bbbbbbbb");
  EXPECT_EQ(ons.short_txid, "aaaaaaaaaa...aaaaaaaa");
  EXPECT_EQ(ons.ons_line, "ONS: desk.orv");
  EXPECT_EQ(ons.compact_height, "#120");
  EXPECT_EQ(ons.direction_colour, (Rgba{72, 210, 120, 255}));
  // A kind the icon table does not know falls back to the "send" icon instead of an empty name.
  EXPECT_EQ(activity_kind_icon("Something else"), "send");
  EXPECT_EQ(activity_kind_icon("Mining"), "next-reward");
}

TEST(WalletNumbers, GroupedDecimalsAndClaimCounts) {
  EXPECT_EQ(format_u64_grouped(0), "0");
  EXPECT_EQ(format_u64_grouped(999), "999");
  EXPECT_EQ(format_u64_grouped(1000), "1,000");
  // The largest input gives the longest text: 20 digits and six separators.
  EXPECT_EQ(format_u64_grouped(std::numeric_limits<uint64_t>::max()), "18,446,744,073,709,551,615");

  // One whole coin in the scaled form: values carry 18 decimals, so "0.25" parses to a quarter of
  // this number.
  const u128 unit = static_cast<u128>(1'000'000'000'000'000'000ull);
  struct Parse {
    std::string_view text;
    std::optional<u128> value;
  };
  // Commas and a trailing unit are dropped, with or without a space before the unit. A digit must
  // come before the point but none need follow it, so "5." parses and ".5" does not. Nineteen
  // decimals are refused rather than rounded. The last row is the smallest whole number whose
  // scaled value no longer fits in 128 bits.
  const Parse parses[] = {
      {"1,234.5 ENJ/VUK", 1234 * unit + unit / 2}, {"0.25ENJ", unit / 4}, {".5", std::nullopt},
      {"5.", 5 * unit},                            {"1.2.3", std::nullopt},  {"0.1234567890123456789", std::nullopt},
      {"-1", std::nullopt},                        {"", std::nullopt},       {"   ", std::nullopt},
      {"2/VUK/VUK", 2 * unit},                     {"abc", std::nullopt},    {"1e5", std::nullopt},
      {"340282366920938463464", std::nullopt},  // past 128 bits once scaled
  };
  for (const Parse& p : parses) EXPECT_EQ(parse_decimal18(p.text), p.value) << p.text;

  EXPECT_EQ(multiply_decimal18("2", "0.5"), "1 ENJ");
  EXPECT_EQ(multiply_decimal18("0", "7"), "0 ENJ");
  // Text that does not parse counts as zero here, not as an error.
  EXPECT_EQ(multiply_decimal18("x", "7"), "0 ENJ");
  EXPECT_EQ(multiply_decimal18("1.5", "0.0000001"), "0 ENJ");  // rounds to six decimals, all zero
  // The exact product is 3.0000015, halfway between two values of six decimals, and the half goes
  // up to 3.000002.
  EXPECT_EQ(multiply_decimal18("3", "1.0000005"), "3.000002 ENJ");
  // Saturates rather than wrapping.
  EXPECT_EQ(multiply_decimal18("300000000000000000000", "300000000000000000000"),
            multiply_decimal18("340000000000000000000", "340000000000000000000"));

  EXPECT_EQ(compute_blast_claim_count("100", "1").value(), "100");
  // The division is even here, so the limit on claims alone causes the refusal.
  EXPECT_EQ(compute_blast_claim_count("300", "1").error().full_text(), "Zoviz v1 supports at most 256 claims");
  // Three claims of 0.3 leave 0.1 over, and a remainder is refused rather than dropped.
  EXPECT_EQ(compute_blast_claim_count("1", "0.3").error().full_text(),
            "total ORV must divide evenly by ORV per claim in Zoviz v1");
  // A zero per claim needs its own answer, as it would otherwise be the divisor.
  EXPECT_EQ(compute_blast_claim_count("1", "0").error().full_text(), "per-claim amount must be greater than zero");
  EXPECT_EQ(compute_blast_claim_count("0", "1").error().full_text(), "total amount must cover at least one claim");
  EXPECT_FALSE(compute_blast_claim_count("many", "1").ok());
}

}  // namespace
}  // namespace orv::desktop
