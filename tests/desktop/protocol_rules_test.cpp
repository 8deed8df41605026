/*
 * Checks the desktop's pool, name and Library rules on values built in memory, with no node,
 * wallet file or worker thread. The first tests call the plain rule functions, which turn rows,
 * typed texts and a configuration into sort orders, verdicts and exact strings. The later ones run
 * the actions on a DesktopApp and read back the fields they changed. Where an action would start a
 * worker, a lambda in ProtocolSpawns records the request instead, so a test can tell a refusal in
 * the window from a request that was handed on.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "config/config.h"
#include "records/amount.h"
#include "desktop/app/desktop_app.h"
#include "desktop/app/ons_actions.h"
#include "desktop/app/pool_actions.h"
#include "desktop/app/library_dispatch.h"
#include "desktop/screens/library_rules.h"
#include "desktop/screens/ons_rules.h"
#include "desktop/screens/pool_rules.h"

namespace orv::desktop {
namespace {

// The manager address is the same for each row and holds none of the search texts used below, so a
// search hit comes from the field a test set on purpose. Open slots are signed because a pool can
// be over its capacity.
PoolRow pool(std::string id, std::string name, uint16_t bps, int64_t open, uint64_t shares = 0) {
  PoolRow row;
  row.pool_id = std::move(id);
  row.name = std::move(name);
  row.commission_bps = bps;
  row.open_slots = open;
  row.total_window_shares = shares;
  row.manager_address = "rorv1manager";
  return row;
}

// Reduces rows to their ids in order, so one comparison checks both which rows were kept and how
// they were sorted.
std::vector<std::string> ids(const std::vector<PoolRow>& rows) {
  std::vector<std::string> out;
  for (const PoolRow& row : rows) out.push_back(row.pool_id);
  return out;
}

// The name prices are set here rather than taken from defaults because the expected texts depend
// on them: 10,000,000 atoms print as 0.1 ORV and 100,000 atoms as 0.001 ORV.
config::Config pools_config() {
  config::Config c;
  c.pools = config::default_pools_settings();
  c.library = config::default_library_settings();
  c.ons.max_label_chars = 32;
  c.ons.base_registration_atoms = 10000000;
  c.ons.price_coefficient_atoms = 100000;
  return c;
}

// Commission sorts upwards, open slots and shares downwards. Only "a" has 300, so it comes last
// despite its 9 open slots; "c" and "d" tie on 100 and 5, and the 7 shares put "d" first; the
// negative count of "e" sorts below 2.
TEST(PoolList, SortsByCommissionThenOpenSlotsThenShares) {
  const std::vector<PoolRow> rows = {pool("a", "A", 300, 9), pool("b", "B", 100, 2), pool("c", "C", 100, 5),
                                     pool("d", "D", 100, 5, 7), pool("e", "E", 100, -3)};
  EXPECT_EQ(ids(sort_and_filter_pools(rows, "", false)), (std::vector<std::string>{"d", "c", "b", "e", "a"}));
}

TEST(PoolList, SearchAndOpenOnly) {
  PoolRow by_manager = pool("1111", "first", 100, 1);
  by_manager.manager_address = "rorv1xxabcxx";
  PoolRow by_name = pool("2222", "My ABC pool", 100, 1);
  PoolRow other = pool("3333", "other", 100, 1);
  // The query is trimmed and compared without case, so "  AbC " finds "abc" inside a manager
  // address and "ABC" inside a name.
  EXPECT_EQ(ids(sort_and_filter_pools({by_manager, by_name, other}, "  AbC ", false)),
            (std::vector<std::string>{"1111", "2222"}));
  // Part of an id is enough for a hit: "333" lies within "3333".
  EXPECT_EQ(ids(sort_and_filter_pools({by_manager, other}, "333", false)), (std::vector<std::string>{"3333"}));

  // Open-only drops pools with zero or fewer open slots, but keeps a full one in which the wallet
  // already has shares, so a miner does not lose sight of their own pool. "mine" follows "3333"
  // because 0 open slots sort after 1.
  PoolRow full = pool("full", "full", 100, 0);
  PoolRow over = pool("over", "over", 100, -2);
  PoolRow mine = pool("mine", "mine", 100, 0);
  mine.wallet_has_shares = true;
  EXPECT_EQ(ids(sort_and_filter_pools({full, over, mine, other}, "", true)),
            (std::vector<std::string>{"3333", "mine"}));
}

TEST(PoolTexts, CommissionPercentAndYouCell) {
  // A basis point is a hundredth of a percent, so 1 gives 0.01%. The largest 16-bit value is
  // printed as it is, 655.35%, and not cut to a valid commission.
  const std::pair<uint16_t, const char*> cases[] = {{500, "5.00%"}, {0, "0.00%"}, {1, "0.01%"}, {2000, "20.00%"},
                                                    {65535, "655.35%"}};
  for (const auto& [bps, text] : cases) EXPECT_EQ(commission_percent_text(bps), text) << bps;
  PoolRow row = pool("abc", "x", 0, 1);
  EXPECT_EQ(pool_you_text(row, ""), "-");
  EXPECT_EQ(pool_you_text(row, "  abc "), "selected");
  // Shares in the window outrank the selection: the row is still the selected one here, yet the
  // cell shows the share count.
  row.wallet_has_shares = true;
  row.wallet_window_shares = 42;
  EXPECT_EQ(pool_you_text(row, "abc"), "active: 42");
}

TEST(PoolRules, CommissionFieldParsesAsU16WithItsTexts) {
  const std::pair<const char*, const char*> errors[] = {{"", "cannot parse integer from empty string"},
                                                        {"5%", "invalid digit found in string"},
                                                        {"-1", "invalid digit found in string"},
                                                        {"70000", "number too large to fit in target type"}};
  // The texts are compared whole because the window shows them to the user. 70000 consists of
  // digits only but exceeds 65535, so it gets the range text and not the digit text.
  for (const auto& [text, error] : errors) {
    auto parsed = parse_commission_bps(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error().full_text(), error) << text;
  }
  // A leading plus sign is accepted, and the parse knows no commission maximum beyond the 16-bit
  // range.
  EXPECT_EQ(*parse_commission_bps("+2001"), 2001);
  // Equal is allowed, higher, blank, negative and too large are not.
  const std::pair<const char*, bool> decreases[] = {{"500", true}, {" 499 ", true}, {"501", false}, {"", false},
                                                    {"-5", false}, {"65536", false}};
  for (const auto& [text, allowed] : decreases) EXPECT_EQ(commission_decrease_allowed(text, 500), allowed) << text;
}

TEST(PoolRules, ActivationTopUpCapAndSlotControl) {
  // Activation is judged for the block to be mined next, not for the tip: at height 0 the next
  // block is 1, so a rule starting at 1 is already active and one starting at 2 is not.
  EXPECT_TRUE(pools_active(0, 1));
  EXPECT_FALSE(pools_active(0, 2));
  // At the largest 32-bit height the next height stays where it is. Wrapping round to 0 would make
  // active pools look inactive.
  EXPECT_TRUE(pools_active(4294967295u, 4294967295u));
  EXPECT_EQ(next_block_height(4294967295u), 4294967295u);
  // Reaching the cap exactly is allowed, 120 + 8 = 128, while 120 + 16 = 136 is over it.
  EXPECT_TRUE(top_up_allowed(120, 8, 128));
  EXPECT_FALSE(top_up_allowed(120, 16, 128));
  // A plain 32-bit sum would wrap here, 4294967295 + 8 giving 7, and pass as far below the cap.
  // The rule has to refuse it.
  EXPECT_FALSE(top_up_allowed(4294967295u, 8, 4294967295u - 1));
  // The cap is the configuration's, not a built-in 128.
  EXPECT_TRUE(top_up_allowed(120, 16, 256));
  config::PoolsSettings pools = config::default_pools_settings();
  const SlotControl create = slot_control(pools, false);
  EXPECT_EQ(create.min, 8u);
  EXPECT_EQ(create.max, 128u);
  EXPECT_EQ(create.step, 8u);
  // The count is signed on input, so -5 is pulled up to the minimum instead of turning into a huge
  // unsigned number and landing on the maximum.
  EXPECT_EQ(clamp_slot_count(200, create), 128u);
  EXPECT_EQ(clamp_slot_count(-5, create), 8u);
  // A configured step of 0 becomes 1 in the control, so it still has a step to move by.
  pools.capacity_step_slots = 0;
  EXPECT_EQ(slot_control(pools, true).step, 1u);
}

TEST(PoolRules, CostLines) {
  config::Config c = pools_config();
  const Result<config::Config> loaded = c;
  // The first 8 slots cost 25 ORV and each further step of 8 adds 10: 16 slots are 25 + 10 = 35,
  // and 128 slots are 25 + 15 * 10 = 175. 12 is not a multiple of 8 and gets a reason in place of
  // a price.
  EXPECT_EQ(create_cost_line(loaded, 8), "Create cost: 25 ORV for 8 slots");
  EXPECT_EQ(create_cost_line(loaded, 16), "Create cost: 35 ORV for 16 slots");
  EXPECT_EQ(create_cost_line(loaded, 128), "Create cost: 175 ORV for 128 slots");
  EXPECT_EQ(create_cost_line(loaded, 12), "Create cost unavailable: invalid initial pool capacity slots");
  // A top-up pays for steps only, without the base price: 16 slots are two steps of 10 ORV.
  EXPECT_EQ(top_up_cost_line(loaded, 16), "Top-up cost: 20 ORV for +16 slots");
  EXPECT_EQ(top_up_cost_line(loaded, 12), "Top-up cost unavailable: invalid pool top-up capacity slots");
  EXPECT_EQ(create_cost_line(Error("failed to read x"), 8), "Create cost unavailable: failed to read x");
  // A configuration read without the node's checks may have a zero step: a text, no division.
  c.pools.capacity_step_slots = 0;
  EXPECT_EQ(top_up_cost_line(Result<config::Config>(c), 8),
            "Top-up cost unavailable: invalid pool top-up capacity slots");
  EXPECT_EQ(create_cost_line(Result<config::Config>(c), 8),
            "Create cost unavailable: invalid initial pool capacity slots");
  c = pools_config();
  // 24 slots are three steps, and three times half the 64-bit range overflows the multiplication.
  // The next case, two steps of kMaxMoney, multiplies without overflow and is stopped by the money
  // limit, so the two checks have separate texts.
  c.pools.capacity_step_atoms = UINT64_MAX / 2;
  EXPECT_EQ(top_up_cost_line(Result<config::Config>(c), 24), "Top-up cost unavailable: pool top-up price overflow");
  c.pools.capacity_step_atoms = chain::kMaxMoney;
  EXPECT_EQ(top_up_cost_line(Result<config::Config>(c), 16), "Top-up cost unavailable: amount exceeds MAX_MONEY");
}

TEST(OnsPreview, PricesAndErrors) {
  const Result<config::Config> c = pools_config();
  const std::string full(32, 'a');
  // 32 characters: the base plus one coefficient; one character: the base plus 1,024.
  EXPECT_EQ(ons_cost_preview_text(c, full), "0.101 ORV");
  // One character costs 10,000,000 + 1,024 * 100,000 = 112,400,000 atoms, which is 1.124 ORV.
  EXPECT_EQ(ons_cost_preview_text(c, "x"), "1.124 ORV");
  // Outer spaces, letter case, the closing dot and the ".orv" ending are removed before pricing,
  // so both spellings are one label of five characters.
  EXPECT_EQ(ons_cost_preview_text(c, " Alice.ORV. "), ons_cost_preview_text(c, "alice"));
  // A blank field is not an error and shows a dash, while ".orv" was typed but leaves no label, so
  // it does get an error text.
  EXPECT_EQ(ons_cost_preview_text(c, "   "), "-");
  EXPECT_EQ(ons_cost_preview_text(c, full + "a"), "error: ONS label too long; max 32 chars");
  EXPECT_EQ(ons_cost_preview_text(c, "my-name"), "error: ONS accepts only latin letters a-z and digits 0-9");
  EXPECT_EQ(ons_cost_preview_text(c, ".orv"), "error: ONS name is empty");
  EXPECT_EQ(ons_cost_preview_text(Error("failed to read c.toml"), "a"), "error: failed to read c.toml");
  // The notice names the configured limit.
  EXPECT_NE(ons_idle_notice(12).find("accepted; max 12 label chars. ORV Rure"), std::string::npos);
  // A limit of 0 leaves the "max" part out of the notice.
  EXPECT_EQ(ons_idle_notice(0).find("max"), std::string::npos);
}

TEST(LibraryPreview, FeesPagesAndWarnings) {
  config::Config c = pools_config();
  c.library.activation_height = 7;
  // The body of 2,049 bytes needs a second page. An empty body still counts as one page, as the
  // check further down shows.
  const std::string body(2049, 'b');
  const std::string text = library_fee_preview_text(c, "T", "news", body);
  EXPECT_NE(text.find("Pages: 2 / max 16. Activation #7."), std::string::npos) << text;
  EXPECT_FALSE(library_preview_warns(text));
  EXPECT_NE(library_fee_preview_text(c, "T", "news", "").find("Pages: 1 / max 16."), std::string::npos);
  // Bytes, not characters: "é" costs two byte fees.
  const std::string ascii = library_fee_preview_text(c, "e", "", "");
  const std::string accented = library_fee_preview_text(c, "\xc3\xa9", "", "");
  // With no base fee and 1 ORV for a byte, the miner fee equals the byte count: "e" is one byte
  // and the accented letter is two in UTF-8.
  c.library.base_post_fee_atoms = 0;
  c.library.byte_fee_atoms = 100000000;
  EXPECT_NE(library_fee_preview_text(c, "e", "", "").find("fee to miner: 1 ORV"), std::string::npos);
  EXPECT_NE(library_fee_preview_text(c, "\xc3\xa9", "", "").find("fee to miner: 2 ORV"), std::string::npos);
  EXPECT_NE(ascii, accented);
  // A zero page size (a configuration read without its checks) is a warning, not a division.
  c.library.max_page_bytes = 0;
  const std::string zero = library_fee_preview_text(c, "T", "", "body");
  // The warning is recognised by its opening words, so the text builder and library_preview_warns
  // have to agree on this prefix.
  EXPECT_EQ(zero.rfind("Library price warning: ", 0), 0u) << zero;
  EXPECT_TRUE(library_preview_warns(zero));
  EXPECT_EQ(library_fee_preview_text(Error("failed to read c"), "", "", ""), "Library price warning: failed to read c");
}

TEST(LibraryPreview, CachedUnderItsKey) {
  DesktopApp app;
  int loads = 0;
  // Counts how often the configuration is loaded. The second call with the same inputs must not
  // load again, and one more character in the body changes the key and forces a new load.
  const auto load = [&]() -> Result<config::Config> {
    ++loads;
    return pools_config();
  };
  library_fee_preview(app, load);
  library_fee_preview(app, load);
  EXPECT_EQ(loads, 1);
  app.library_body += "x";
  library_fee_preview(app, load);
  EXPECT_EQ(loads, 2);
  // The key holds the body's length and a rolling hash in place of the body. Each step multiplies
  // by 131 and adds the next byte, so "ab" gives 97 * 131 + 98 = 12805.
  EXPECT_EQ(library_fee_preview_key("p", "t", "c", "ab"), fmt::format("p|t|c|2|{}", uint64_t('a') * 131 + 'b'));
}

TEST(LibraryViews, BrowseRowsReadPostAndComments) {
  LibraryIndex index;
  for (int i = 0; i < 260; ++i) {
    protocols::LibraryPost post;
    post.id = fmt::format("p{:03}", i);
    // Deleted are p000 to p009 and then p050, p100, p150, p200 and p250, 15 in all. That leaves
    // 245 live posts, more than the 200 rows the list may show, so both the filter and the limit
    // take effect.
    post.deleted = i < 10 || i % 50 == 0;
    index.posts.push_back(post);
  }
  const auto rows = library_browse_posts(index);
  ASSERT_EQ(rows.size(), 200u);
  EXPECT_EQ(rows.front()->id, "p010");
  EXPECT_EQ(library_read_post(index, "p100")->id, "p010");  // deleted: the newest live one
  EXPECT_EQ(library_read_post(index, "p101")->id, "p101");
  EXPECT_EQ(library_read_post(LibraryIndex{}, "p1"), nullptr);
  protocols::LibraryComment live, gone, elsewhere;
  live.id = "c1";
  live.post_id = "p101";
  gone = live;
  gone.id = "c2";
  gone.deleted = true;
  elsewhere = live;
  elsewhere.id = "c3";
  elsewhere.post_id = "p102";
  index.comments = {live, gone, elsewhere};
  // "c2" is deleted and "c3" belongs to another post, so just "c1" is left.
  const auto comments = library_post_comments(index, "p101");
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_EQ(comments[0]->id, "c1");
}

class PoolSelection : public ::testing::Test {
 protected:
  // Both ids have the full 64 characters, and the wallet has an address but no key count yet,
  // which the start tests below rely on.
  PoolSelection() {
    app.snapshot.pool_rows = {pool(std::string(64, 'a'), "Alpha", 500, 3), pool(std::string(64, 'b'), "Beta", 100, 1)};
    app.snapshot.default_address = "rorv1key";
  }
  DesktopApp app;
};

TEST_F(PoolSelection, SelectIntoFormsAndById) {
  // A payout address of spaces counts as blank, so the miner field falls back to the default
  // address.
  app.prefs.payout_address = " ";
  select_pool_into_forms(app, app.snapshot.pool_rows[0]);
  EXPECT_EQ(app.selected_pool_id, std::string(64, 'a'));
  EXPECT_EQ(app.manage_pool_id, std::string(64, 'a'));
  EXPECT_EQ(app.manage_pool_name_input, "Alpha");
  EXPECT_EQ(app.manage_pool_commission_input, "500");
  EXPECT_EQ(app.pool_miner_address, "rorv1key");  // payout blank: the selected key
  // A miner address that is already filled in survives the choice of another pool; only an empty
  // field is filled.
  app.pool_miner_address = "rorv1mine";
  select_pool_into_forms(app, app.snapshot.pool_rows[1]);
  EXPECT_EQ(app.pool_miner_address, "rorv1mine");

  // A blank id is ignored and does not mark the preferences for saving. Any other id is trimmed
  // and remembered, even when no listed pool has it.
  select_pool_id(app, "   ");
  EXPECT_FALSE(app.prefs_dirty);
  select_pool_id(app, "  abc ");
  EXPECT_EQ(app.prefs.last_pool_id, "abc");
  EXPECT_EQ(app.selected_pool_id, "abc");
  EXPECT_TRUE(app.prefs_dirty);
  // Not listed: dropped from the selection at the next restore, kept as remembered.
  restore_last_pool_selection(app);
  EXPECT_EQ(app.selected_pool_id, "");
  EXPECT_EQ(app.prefs.last_pool_id, "abc");
}

TEST_F(PoolSelection, EmptyFieldsStayEmptyWithoutAddresses) {
  app.snapshot.default_address.clear();
  select_pool_into_forms(app, app.snapshot.pool_rows[0]);
  EXPECT_EQ(app.pool_miner_address, "");
  app.snapshot.pool_rows.clear();
  restore_last_pool_selection(app);
  EXPECT_EQ(app.selected_pool_id, "");
}

TEST_F(PoolSelection, RestoreAndMiningLabel) {
  EXPECT_EQ(format_pool_mining_label(app), "Pool (select/join a pool first)");
  app.prefs.last_pool_id = std::string(64, 'b');
  restore_last_pool_selection(app);
  EXPECT_EQ(app.selected_pool_id, std::string(64, 'b'));
  EXPECT_EQ(format_pool_mining_label(app), "Pool (Beta)");
  // The id is 10 + 46 + 8 = 64 characters and matches no row, so the label shows its first ten and
  // last eight. The label follows the remembered id: the selection is still the "b" pool at this
  // point.
  app.prefs.last_pool_id = "0123456789" + std::string(46, 'c') + "87654321";
  EXPECT_EQ(format_pool_mining_label(app), "Pool (0123456789...87654321)");
  // A selection that is listed stays.
  app.selected_pool_id = std::string(64, 'a');
  restore_last_pool_selection(app);
  EXPECT_EQ(app.selected_pool_id, std::string(64, 'a'));
}

TEST_F(PoolSelection, StartsRefusalsAndRequests) {
  std::vector<PoolActionRequest> started;
  ProtocolSpawns spawns;
  // Stands in for the worker: it keeps the request, reports a successful start and sends no
  // outcome, so the app stays in the submitting state.
  spawns.pool_action = [&](Sender<WorkerOutcome<GuiPoolActionDone>>, PoolActionRequest request) {
    started.push_back(std::move(request));
    return Status{};
  };
  // With no wallet key the refusal goes both to the status text and to the error notice, and no
  // request reaches the lambda.
  start_pool_create(app, spawns);
  EXPECT_EQ(app.pool_action_state, kTxFailed);
  EXPECT_EQ(app.pool_action_status_text, "No local wallet key is available for pool creation.");
  EXPECT_EQ(app.error_notice, std::optional<std::string>("No local wallet key is available for pool creation."));
  start_pool_rename(app, spawns);
  EXPECT_EQ(app.pool_action_status_text, "Select a managed pool first.");
  EXPECT_TRUE(started.empty());

  app.snapshot.wallet_key_count = 1;
  app.create_pool_name_input = "  Pool X ";
  app.create_pool_commission_input = " 250 ";
  app.create_pool_fee_input = "0.001 ";
  app.create_pool_slots = 16;
  start_pool_create(app, spawns);
  ASSERT_EQ(started.size(), 1u);
  // This reference points into `started`, so its fields must be read before the join below adds an
  // element and may move the storage.
  const auto& create = std::get<PoolCreateRequest>(started[0].action);
  EXPECT_EQ(create.name, "Pool X");
  EXPECT_EQ(create.commission, "250");
  EXPECT_EQ(create.manager_address, "rorv1key");
  EXPECT_EQ(create.fee, "0.001");
  EXPECT_EQ(create.capacity_slots, 16u);
  EXPECT_EQ(app.pool_action_state, kTxSubmitting);
  EXPECT_EQ(app.pool_action_kind, "create");
  EXPECT_EQ(app.pool_action_status_text, "Creating pool transaction and relaying it...");
  EXPECT_TRUE(pool_action_busy(app));

  start_pool_join(app, app.snapshot.pool_rows[1], spawns);
  ASSERT_EQ(started.size(), 2u);
  const auto& join = std::get<PoolJoinRequest>(started[1].action);
  EXPECT_EQ(join.pool_id, std::string(64, 'b'));
  // The miner field was never filled in this test, so the join takes the default address.
  EXPECT_EQ(join.miner_address, "rorv1key");
  EXPECT_EQ(app.prefs.last_pool_id, std::string(64, 'b'));
  EXPECT_EQ(app.pool_action_kind, "join");
}

TEST(OnsWindow, OpenFillsEmptyFieldsAndNameChangeResetsThePrice) {
  DesktopApp app;
  app.snapshot.default_address = "rorv1key";
  // A fee of "0" counts as not filled in and is replaced by the suggested one on opening. The
  // confirmed state of an earlier registration goes back to idle, so the window starts afresh.
  app.ons_fee = "0";
  app.ons_state = kTxConfirmed;
  config::Config c = pools_config();
  c.ons.max_label_chars = 20;
  open_ons_registration_window(app, std::string("0.0001"), c);
  EXPECT_TRUE(app.ons_window_open);
  EXPECT_EQ(app.ons_state, kTxIdle);
  EXPECT_EQ(app.ons_target_address_input, "rorv1key");
  EXPECT_EQ(app.ons_fee, "0.0001");
  EXPECT_EQ(app.ons_price_preview, "Click Calculate cost.");
  EXPECT_EQ(app.ons_max_label_chars, 20u);
  app.ons_name = "bob";
  calculate_ons_cost_preview(app, c);
  EXPECT_NE(app.ons_price_preview.find(" ORV"), std::string::npos);
  // A price belongs to the name it was worked out for, so a changed name puts the prompt back.
  ons_name_changed(app);
  EXPECT_EQ(app.ons_price_preview, "Click Calculate cost.");
  // Without a key "Register" fails in the window; with one the trimmed texts go to the worker.
  ProtocolSpawns spawns;
  std::vector<OnsRegistrationRequest> started;
  spawns.ons_registration = [&](Sender<WorkerOutcome<GuiTxSubmitted>>, OnsRegistrationRequest r) {
    started.push_back(std::move(r));
    return Status{};
  };
  // No key is counted yet, so this call fails before the lambda runs. That is why `started` holds
  // exactly one request after the second call.
  submit_ons_registration(app, spawns);
  EXPECT_EQ(app.ons_state, kTxFailed);
  EXPECT_EQ(app.ons_status_text, "No local wallet key is available for paying the ONS registration.");
  app.snapshot.wallet_key_count = 1;
  app.ons_name = " bob ";
  submit_ons_registration(app, spawns);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].name, "bob");
  EXPECT_EQ(app.ons_state, kTxSubmitting);
  EXPECT_FALSE(ons_form_editable(app));
}

}  // namespace
}  // namespace orv::desktop
