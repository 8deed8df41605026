/*
 * Tests the logic behind the send, infuse or melt, convert and buy windows without threads, node
 * or network. Submitting a form calls a spawner; the fakes keep the request and the sending end of
 * its channel. The test then sends an answer, or drops the sender, and calls the matching apply
 * function as a frame would. DesktopApp is the state they share: a form goes from idle to
 * submitting, then to pending or failed, and a pending one is confirmed when a refresh answer
 * carries its transaction id.
 */
#include "desktop/app/vuk_forms.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "desktop/app/frame_logic.h"
#include "desktop/app/send_form.h"
#include "desktop/base/formatters.h"
#include "desktop/data/node_config.h"
#include "desktop/screens/vuk_workers.h"
#include "protocols/vuk/vuk_amounts.h"
#include "records/markers.h"

namespace orv::desktop {
namespace {

using std::chrono::seconds;

// One whole VUK in its smallest units; the amounts in these tests are multiples of it.
constexpr u128 kVuk = protocols::kVukUnitsPerVuk;

// Spawners that keep what they were given instead of starting threads: a kept sender answers
// for its worker, a dropped one is a worker that ended without a word.
struct FakeSpawners {
  // The lambdas hold this object's address, so it must stay where it was built. The fixture keeps
  // it as a member and hands it on by reference.
  FakeSpawners() {
    spawners.preview = [this](Sender<InfusionPreview> out, InfusionPreviewRequest r) -> Status {
      previews.push_back(r);
      // Keeping the new sender destroys the one kept before, so a receiver that still belongs to
      // the earlier worker would then see it as ended.
      preview_out.emplace(std::move(out));
      return {};
    };
    spawners.infuse_melt = [this](Sender<WorkerOutcome<GuiTxSubmitted>> out, InfuseMeltRequest r) -> Status {
      infuse_melts.push_back(r);
      tx_out.emplace(std::move(out));
      return {};
    };
    spawners.conversion = [this](Sender<WorkerOutcome<GuiTxSubmitted>> out, ConversionRequest r) -> Status {
      conversions.push_back(r);
      tx_out.emplace(std::move(out));
      return {};
    };
    spawners.listings = [this](Sender<WorkerOutcome<SaleListings>> out, NodeConfigSource) -> Status {
      ++listing_loads;
      listings_out.emplace(std::move(out));
      return {};
    };
    spawners.buy = [this](Sender<WorkerOutcome<GuiTxSubmitted>> out, VukSaleBuyRequest r) -> Status {
      buys.push_back(r);
      buy_out.emplace(std::move(out));
      return {};
    };
  }
  VukSpawners spawners;
  std::vector<InfusionPreviewRequest> previews;
  std::vector<InfuseMeltRequest> infuse_melts;
  std::vector<ConversionRequest> conversions;
  std::vector<VukSaleBuyRequest> buys;
  int listing_loads = 0;
  std::optional<Sender<InfusionPreview>> preview_out;
  // Shared by infuse or melt and by conversion, so a test can answer only the one started last.
  // Purchases have their own sender below.
  std::optional<Sender<WorkerOutcome<GuiTxSubmitted>>> tx_out;
  std::optional<Sender<WorkerOutcome<SaleListings>>> listings_out;
  std::optional<Sender<WorkerOutcome<GuiTxSubmitted>>> buy_out;
};

// Replaces what a frame asks of its surroundings. The first two calls are recorded, and the rest
// answer that nothing is running.
class Services : public FrameServices {
 public:
  explicit Services(FakeSpawners& fake) : fake_(fake) {}
  void start_wallet_snapshot_reader(DesktopApp&, Instant) override { ++reader_starts; }
  void spawn_background_chain_refresh(DesktopApp& app, const std::string& txid) override {
    // Keeps the rule that one refresh runs at a time and that an empty id starts none. Without it,
    // the list would show requests that lead to nothing.
    if (app.refresh_running || txid.empty()) return;
    refreshes.push_back(txid);
    app.refresh_running = true;
  }
  void write_node_identity_file(const DesktopApp&) override {}
  bool sync_worker_running() override { return false; }
  std::optional<SyncObservation> read_sync_observation() override { return std::nullopt; }
  bool snapshot_reader_active() override { return false; }
  void request_redraw_after(std::chrono::milliseconds) override {}
  const VukSpawners& vuk_spawners() override { return fake_.spawners; }
  int reader_starts = 0;
  std::vector<std::string> refreshes;

 private:
  FakeSpawners& fake_;
};

// One application record with a wallet key and a known chain height, plus the fakes it is run
// against.
struct VukWindows : ::testing::Test {
  VukWindows() {
    app.prefs.config_path = "/nowhere/orvex.toml";  // no configuration: fees fall back
    // Counts as a confirmation check made just now, so the periodic one is not due. A refresh that
    // a test does see was therefore asked for by the step under test.
    app.last_confirmation_refresh = now;
    app.snapshot.tip_height = 41;
    app.snapshot.wallet_key_count = 1;
  }
  // The environment refers to app and services, so one made early still sees later changes to
  // them. Several tests keep a single one for that reason.
  FrameEnv env() { return FrameEnv{app, services, now}; }
  // A fixed instant, so the results do not depend on the clock. Three hours leave room for earlier
  // times without going below zero.
  Instant now = Instant{} + std::chrono::hours(3);
  DesktopApp app;
  FakeSpawners fake;
  // Declared after fake, because it holds a reference to it.
  Services services{fake};
};

// 64 equal characters have the length of a real transaction id, and different letters give ids
// that are easy to tell apart.
std::string txid(char c) { return std::string(64, c); }

// The last field repeats the remaining amount as display text, so both must come from the same
// number. A remaining amount of 0 stands for a sold-out listing.
VukSaleListingRow row(uint32_t id, u128 remaining, std::string price = "0.01") {
  return {id, remaining, std::move(price), "1000000", "0", protocols::format_vuk_amount(remaining)};
}

// ---- Openers ----------------------------------------------------------------------------

TEST_F(VukWindows, OpeningSendSetsTheAssetAndFeeButKeepsWhatWasTyped) {
  struct Case {
    std::string asset, fee_before, amount_before, fee_asset, fee_after, amount_after;
  };
  // A fee that is empty or "0" counts as not chosen and gets the asset's default, 0.001 for VUK
  // and 0.00001 for ORV. A typed fee of 0.5 stays, even though the fee asset follows the chosen
  // asset. A blank amount becomes "0".
  for (const Case& c : std::vector<Case>{
           {"vuk", "0", " ", "VUK", "0.001", "0"},
           {"vuk", "0.5", "2", "VUK", "0.5", "2"},
           {"ORV", "0.5", "2", "ORV", "0.5", "2"},
           {"orv", "", "", "ORV", "0.00001", "0"},
       }) {
    DesktopApp a;
    a.prefs.config_path = app.prefs.config_path;
    a.send_fee = c.fee_before;
    a.send_amount = c.amount_before;
    // The form needs at least one recipient row, so opening it must add one here.
    a.send_rows.clear();
    a.snapshot.tip_height = 9;
    open_send_window_for_asset(a, c.asset);
    EXPECT_TRUE(a.send_window_open);
    EXPECT_EQ(a.send_asset, protocols::ascii_upper(c.asset)) << c.asset;
    EXPECT_EQ(a.send_fee_asset, c.fee_asset) << c.asset;
    EXPECT_EQ(a.send_fee, c.fee_after) << c.asset << " " << c.fee_before;
    EXPECT_EQ(a.send_amount, c.amount_after);
    EXPECT_EQ(a.send_rows.size(), 1u);
  }
}

TEST_F(VukWindows, OpeningInfuseOrMeltResetsTheWindowAndStartsAFreshPreview) {
  // Everything set here is left over from an earlier use, and each piece must be replaced: blank
  // fields get starting values, and the old failure and preview key are cleared.
  app.infuse_melt_amount = "";
  app.infuse_melt_min_payout = " ";
  app.infuse_melt_state = kTxFailed;
  app.infuse_melt_status_text = "old";
  app.preview_request_key = "old";
  open_infuse_melt_window(app, true, fake.spawners);
  EXPECT_TRUE(app.infuse_melt_window_open && app.infuse_melt_is_melt);
  EXPECT_EQ(app.infuse_melt_state, kTxIdle);
  EXPECT_EQ(app.infuse_melt_status_text, "");
  EXPECT_EQ(app.infuse_melt_amount, "1");
  EXPECT_EQ(app.infuse_melt_min_payout, "0");
  EXPECT_EQ(app.infuse_melt_tx_height, 41u);
  ASSERT_EQ(fake.previews.size(), 1u);
  // The key lists the inputs the preview depends on: direction, amount, fee, least payout, chain
  // height and configuration path. Equal keys mean that the same preview would result. The height
  // 41 comes from the fixture's snapshot.
  EXPECT_EQ(fake.previews[0].key, "melt|1|0.00001|0|41|/nowhere/orvex.toml");
  EXPECT_TRUE(fake.previews[0].melt);
  EXPECT_EQ(app.preview_lines, std::vector<std::string>{"Calculating ORV/VUK preview without blocking the GUI..."});

  // The infuse form: an amount of "0" becomes the least exact step of the full supply.
  app.infuse_melt_amount = "0";
  open_infuse_melt_window(app, false, fake.spawners);
  EXPECT_FALSE(app.infuse_melt_is_melt);
  EXPECT_EQ(app.infuse_melt_amount, "0.0021");
  EXPECT_EQ(fake.previews.size(), 2u);  // the old receiver was dropped, a new preview runs
  EXPECT_EQ(fake.previews[1].key, "infuse|0.0021|0.00001|0|41|/nowhere/orvex.toml");
}

TEST_F(VukWindows, ReopeningWhileATransactionIsBuiltKeepsItsLockAndAnswer) {
  open_infuse_melt_window(app, false, fake.spawners);
  submit_infuse_melt(app, fake.spawners);
  ASSERT_EQ(app.infuse_melt_state, kTxSubmitting);
  app.infuse_melt_window_open = false;
  // Asks for the melt form while an infusion is being built. The window opens, but the direction
  // stays on infuse, because the answer still to come belongs to that transaction.
  open_infuse_melt_window(app, true, fake.spawners);
  EXPECT_TRUE(app.infuse_melt_window_open);
  EXPECT_EQ(app.infuse_melt_state, kTxSubmitting);
  EXPECT_FALSE(app.infuse_melt_is_melt);
  submit_infuse_melt(app, fake.spawners);  // no second transaction while the first is built
  EXPECT_EQ(fake.infuse_melts.size(), 1u);
  // The answer goes to the first and only worker, which proves that reopening did not drop its
  // receiver. The numbers are 2 peers and 5 transactions in the local mempool.
  fake.tx_out->send(GuiTxSubmitted{txid('a'), 2, 5});
  FrameEnv e = env();
  apply_infuse_melt_result(e);
  EXPECT_EQ(app.infuse_melt_state, kTxPending);
  EXPECT_EQ(app.infuse_melt_pending_txid, txid('a'));
}

// ---- Infuse / Melt ----------------------------------------------------------------------

TEST_F(VukWindows, InfuseMeltSubmitNeedsAmountAndFee) {
  struct Case {
    std::string amount, fee, min;
    bool starts;
  };
  // A tab or blanks count as empty, and surrounding blanks are removed before the request is made.
  // The least payout may be left out.
  for (const Case& c : std::vector<Case>{
           {"  ", "0.1", "", false}, {"1", "\t", "", false}, {" 1 ", " 0.1 ", "", true}}) {
    DesktopApp a;
    a.infuse_melt_window_open = true;
    a.infuse_melt_is_melt = true;
    a.infuse_melt_amount = c.amount;
    a.infuse_melt_fee = c.fee;
    a.infuse_melt_min_payout = c.min;
    // The fakes outlive the cases while the record is new in each, so the count is compared with
    // the one before.
    const size_t before = fake.infuse_melts.size();
    submit_infuse_melt(a, fake.spawners);
    EXPECT_EQ(fake.infuse_melts.size(), before + (c.starts ? 1 : 0));
    if (!c.starts) {
      EXPECT_EQ(a.infuse_melt_state, kTxFailed);
      EXPECT_EQ(a.infuse_melt_status_text, "Amount and fee are required.");
      // A refused form must leave no receiver behind; otherwise a later frame would look for an
      // answer that cannot come.
      EXPECT_FALSE(a.infuse_melt_rx.has_value());
    } else {
      EXPECT_EQ(a.infuse_melt_state, kTxSubmitting);
      EXPECT_EQ(fake.infuse_melts.back().amount, "1");
      EXPECT_EQ(fake.infuse_melts.back().fee, "0.1");
      EXPECT_TRUE(fake.infuse_melts.back().melt);
      EXPECT_TRUE(a.infuse_melt_status_text.starts_with("Creating ORV melt -> VUK transaction"));
    }
  }
}

TEST_F(VukWindows, APreviewForInputsThatChangedIsDroppedAndTheCurrentOneStarts) {
  open_infuse_melt_window(app, false, fake.spawners);
  ASSERT_EQ(fake.previews.size(), 1u);
  // Typing while the preview runs starts nothing: at most one runs.
  app.infuse_melt_amount = "0.0042";
  start_infusion_preview(app, fake.spawners);
  EXPECT_EQ(fake.previews.size(), 1u);
  // The answer carries the key of its own request. It no longer matches the inputs, so its lines
  // are discarded, and only then, with the worker done, does the preview for 0.0042 start.
  fake.preview_out->send(InfusionPreview{fake.previews[0].key, std::vector<std::string>{"stale"}});
  FrameEnv e = env();
  apply_infusion_preview_result(e);
  EXPECT_EQ(app.preview_lines, std::vector<std::string>{"Calculating ORV/VUK preview without blocking the GUI..."});
  ASSERT_EQ(fake.previews.size(), 2u);
  EXPECT_EQ(fake.previews[1].amount, "0.0042");

  // The current one's failure becomes the one line; nothing else changes.
  fake.preview_out->send(InfusionPreview{fake.previews[1].key, WorkerFailure{"no chain"}});
  apply_infusion_preview_result(e);
  EXPECT_EQ(app.preview_lines, std::vector<std::string>{"Preview unavailable: no chain"});
  EXPECT_FALSE(app.preview_running);
  EXPECT_EQ(fake.previews.size(), 2u);  // same inputs: no new preview
  EXPECT_EQ(app.infuse_melt_state, kTxIdle);

  // A worker that ends without an answer reads as a failure of the current inputs.
  app.infuse_melt_fee = "0.5";
  start_infusion_preview(app, fake.spawners);
  // Dropping the sender closes the channel. There is no key in that case, so the failure is
  // attributed to the inputs as they stand.
  fake.preview_out.reset();
  apply_infusion_preview_result(e);
  EXPECT_EQ(app.preview_lines, std::vector<std::string>{"Preview unavailable: ORV/VUK preview worker disconnected."});

  // No preview while a transaction is in progress.
  app.infuse_melt_state = kTxPending;
  app.infuse_melt_fee = "0.7";
  start_infusion_preview(app, fake.spawners);
  // The three are the first preview, the one for 0.0042 and the one for the fee of 0.5. The fee of
  // 0.7 started none.
  EXPECT_EQ(fake.previews.size(), 3u);
}

TEST_F(VukWindows, InfusionResultsBecomePendingFailedOrSavedForDelivery) {
  struct Case {
    bool melt;
    WorkerOutcome<GuiTxSubmitted> answer;
    TxProgress state;
    std::string status;
  };
  // The fourth field is the reason why the transaction could not be handed over. It exists all the
  // same, so it becomes pending and not failed, and the text says that it was kept for delivery.
  GuiTxSubmitted saved{txid('c'), 0, 3, "outbox is full"};
  // In a submitted answer the second field counts peers and the third the local mempool, while the
  // text names them the other way round: {4, 2} reads as mempool 2 and 4 peers.
  for (const Case& c : std::vector<Case>{
           {true, GuiTxSubmitted{txid('b'), 4, 2, ""}, kTxPending,
            "ORV melt pending. txid=" + shorten_middle(txid('b')) + " local mempool=2 relayed_to_peers=4. ORV Rure will keep "
            "exact-rebroadcasting from wallet-pending-txs.json until confirmed."},
           {false, WorkerFailure{"ORV/VUK infusion activates at block #4294967295"}, kTxFailed,
            "ORV/VUK infusion activates at block #4294967295"},
           {false, saved, kTxPending, saved_for_delivery_text(saved.txid, "outbox is full")},
       }) {
    DesktopApp a;
    a.last_confirmation_refresh = now;
    a.infuse_melt_is_melt = c.melt;
    auto [tx, rx] = make_channel<WorkerOutcome<GuiTxSubmitted>>();
    tx.send(c.answer);
    a.infuse_melt_rx = std::move(rx);
    // New services for each case, so refreshes and reader starts belong to this answer alone.
    Services s(fake);
    FrameEnv e{a, s, now};
    apply_infuse_melt_result(e);
    EXPECT_EQ(a.infuse_melt_state, c.state);
    EXPECT_EQ(a.infuse_melt_status_text, c.status);
    EXPECT_FALSE(a.infuse_melt_rx.has_value());
    if (c.state == kTxPending) {
      // Asked about at once, in the same frame.
      EXPECT_EQ(s.refreshes, std::vector<std::string>{a.infuse_melt_pending_txid});
      EXPECT_EQ(s.reader_starts, 1);
    }
  }
  // Unlike the pending text, which shortens the id, this one contains it in full, so the user can
  // look the transaction up.
  EXPECT_TRUE(saved_for_delivery_text(txid('c'), "x").find(txid('c')) != std::string::npos);
}

TEST(VukInfusionTexts, ActivityNamesTheSnapshotsNetwork) {
  // The network name is taken from the snapshot and not fixed in the text. While infusion is
  // inactive, no network is named.
  WalletSnapshot s;
  s.network = "mainnet";
  s.infusion_active = true;
  EXPECT_EQ(infusion_activity_text(s), "Active on mainnet");
  s.network = "regtest";
  EXPECT_EQ(infusion_activity_text(s), "Active on regtest");
  s.infusion_active = false;
  EXPECT_EQ(infusion_activity_text(s), "Not active yet");
}

// ---- Convert ------------------------------------------------------------------------------

TEST_F(VukWindows, ConversionSubmitAndItsAnswers) {
  app.conversion_matrix_address = "  ";
  submit_conversion(app, fake.spawners);
  EXPECT_EQ(app.conversion_state, kTxFailed);
  EXPECT_EQ(app.conversion_status_text, "Matrix address, amount, and fee are required.");
  EXPECT_TRUE(fake.conversions.empty());

  // The starting values convert 1 VUK for a fee of 0.001 VUK; "orv" in any case is ORV.
  app.conversion_matrix_address = " efE3abc ";
  // Blanks and letter case are ignored; the request then carries the plain "ORV" as its fee asset.
  app.conversion_asset = " oRv ";
  submit_conversion(app, fake.spawners);
  ASSERT_EQ(fake.conversions.size(), 1u);
  EXPECT_EQ(fake.conversions[0].matrix_address, "efE3abc");
  EXPECT_EQ(fake.conversions[0].amount, "1");
  EXPECT_EQ(fake.conversions[0].fee, "0.001");
  EXPECT_EQ(fake.conversions[0].fee_asset, "ORV");
  EXPECT_EQ(app.conversion_state, kTxSubmitting);
  EXPECT_EQ(app.conversion_status_text, "Creating VUK Coin -> VUK Token conversion request...");

  // A failure reaches the user twice: the form shows the bare reason, and the notice puts the kind
  // of action in front of it.
  fake.tx_out->send(WorkerFailure{"VUK Coin -> Token conversion is disabled until the Enjin bridge is live"});
  FrameEnv e = env();
  apply_conversion_result(e);
  EXPECT_EQ(app.conversion_state, kTxFailed);
  EXPECT_EQ(app.error_notice, "VUK conversion failed: VUK Coin -> Token conversion is disabled until the Enjin bridge is live");

  // A failed form is not locked, so the same inputs can be submitted again.
  submit_conversion(app, fake.spawners);
  fake.tx_out->send(GuiTxSubmitted{txid('d'), 3, 7, ""});
  apply_conversion_result(e);
  EXPECT_EQ(app.conversion_state, kTxPending);
  EXPECT_EQ(app.conversion_pending_txid, txid('d'));
  EXPECT_EQ(app.conversion_status_text,
            "Conversion request created, added to local mempool, and explicitly acknowledged by 3 peer(s). Local "
            "mempool tx: 7. Waiting for block confirmation.");
  EXPECT_EQ(app.status_text, "VUK Coin -> Token conversion request is pending confirmation.");
  EXPECT_EQ(app.success_notice, "Conversion request pending: " + shorten_middle(txid('d')));
  // Its first check waits for the shared five seconds.
  EXPECT_TRUE(services.refreshes.empty());

  // A pending conversion does not lock the form either. This submit starts another worker, which
  // then ends without a word.
  submit_conversion(app, fake.spawners);
  fake.tx_out.reset();
  apply_conversion_result(e);
  EXPECT_EQ(app.conversion_status_text, "Conversion worker disconnected.");
}

// ---- Buy VUK ------------------------------------------------------------------------------

TEST_F(VukWindows, ListingsLoadOnceUnlessForced) {
  open_buy_vuk_window(app, fake.spawners);
  EXPECT_TRUE(app.sale_window_open);
  EXPECT_EQ(app.sale_fee, "0.00001");
  EXPECT_EQ(fake.listing_loads, 1);
  EXPECT_EQ(app.sale_status_text, "Loading VUK public sale listings in background...");
  open_buy_vuk_window(app, fake.spawners);  // a load runs
  EXPECT_EQ(fake.listing_loads, 1);
  // Listing 0 has nothing left, so the selection moves to the first listing that can still be
  // bought, number 1.
  fake.listings_out->send(SaleListings{{row(0, 0), row(1, 5 * kVuk, "0.011"), row(2, 7 * kVuk)}});
  FrameEnv e = env();
  apply_sale_results(e);
  EXPECT_FALSE(app.sale_listings_loading);
  EXPECT_EQ(app.selected_sale_listing, 1u);
  EXPECT_EQ(app.sale_status_text, "Loaded 3 VUK public sale listing(s).");
  open_buy_vuk_window(app, fake.spawners);  // loaded already
  EXPECT_EQ(fake.listing_loads, 1);
  // The true skips the rule that loaded listings are not loaded again, as a refresh button needs.
  start_vuk_sale_listings_load(app, true, fake.spawners);
  EXPECT_EQ(fake.listing_loads, 2);

  // Everything sold out keeps the old selection; a failure keeps the old rows.
  app.selected_sale_listing = 2;
  // With nothing left to buy there is no better choice, so the selection stays on 2.
  fake.listings_out->send(SaleListings{{row(0, 0), row(1, 0), row(2, 0)}});
  apply_sale_results(e);
  EXPECT_EQ(app.selected_sale_listing, 2u);
  start_vuk_sale_listings_load(app, true, fake.spawners);
  fake.listings_out->send(WorkerFailure{"VUK sale batch size is zero"});
  apply_sale_results(e);
  EXPECT_EQ(app.sale_status_text, "Could not load VUK sale listings: VUK sale batch size is zero");
  EXPECT_EQ(app.sale_listings.size(), 3u);
}

TEST_F(VukWindows, BuySubmitChecksTheKeyAndTheForm) {
  // No listings are loaded in this test: the selected number goes into the request as text,
  // without being looked up in the rows.
  app.selected_sale_listing = 4;
  app.sale_amount = " 100 ";
  app.sale_fee = " ";
  submit_buy_vuk(app, fake.spawners);
  EXPECT_EQ(app.sale_purchase_state, kTxFailed);
  EXPECT_EQ(app.sale_status_text, "Amount and fee are required.");
  // The number of keys comes from the wallet snapshot. A purchase needs a local key to sign with,
  // so without one no worker is started.
  app.snapshot.wallet_key_count = 0;
  app.sale_fee = "0.00001";
  submit_buy_vuk(app, fake.spawners);
  EXPECT_EQ(app.sale_status_text, "No local wallet key is available. Create/import a local wallet first, then retry.");
  EXPECT_TRUE(fake.buys.empty());
  app.snapshot.wallet_key_count = 1;
  submit_buy_vuk(app, fake.spawners);
  ASSERT_EQ(fake.buys.size(), 1u);
  EXPECT_EQ(fake.buys[0].listing_id, "4");
  EXPECT_EQ(fake.buys[0].amount, "100");
  EXPECT_EQ(app.sale_purchase_state, kTxSubmitting);
  EXPECT_EQ(app.sale_status_text, "Creating VUK public sale purchase in background...");
}

TEST_F(VukWindows, ARefreshDuringAPurchaseLosesNeitherAnswer) {
  app.sale_listings = {row(0, 9 * kVuk)};
  submit_buy_vuk(app, fake.spawners);
  start_vuk_sale_listings_load(app, true, fake.spawners);  // "Refresh listings" while it is built
  ASSERT_EQ(fake.listing_loads, 1);
  // Both answers are waiting before the one call below. Listings and purchases use separate
  // channels, so taking one answer cannot swallow the other.
  fake.listings_out->send(SaleListings{{row(0, 8 * kVuk), row(1, kVuk)}});
  fake.buy_out->send(GuiTxSubmitted{txid('e'), 2, 4, ""});
  FrameEnv e = env();
  apply_sale_results(e);
  EXPECT_EQ(app.sale_listings.size(), 2u);
  EXPECT_EQ(app.sale_purchase_state, kTxPending);
  EXPECT_EQ(app.sale_pending_txid, txid('e'));
  EXPECT_EQ(app.sale_relayed_to_peers, 2u);
  EXPECT_EQ(app.success_notice, "VUK purchase created: " + shorten_middle(txid('e')));
  // The accepted purchase reloads the listings in the same frame and is asked about at once.
  EXPECT_EQ(fake.listing_loads, 2);
  EXPECT_TRUE(app.sale_listings_loading);
  EXPECT_EQ(services.refreshes, std::vector<std::string>{txid('e')});

  // A buy worker that ends silently fails the purchase instead of leaving it Submitting.
  submit_buy_vuk(app, fake.spawners);
  fake.buy_out.reset();
  apply_sale_results(e);
  EXPECT_EQ(app.sale_purchase_state, kTxFailed);
  EXPECT_EQ(app.sale_status_text, "VUK sale worker disconnected.");
  EXPECT_TRUE(app.sale_listings_loading);  // the load still runs
}

TEST_F(VukWindows, ConfirmationsEndEachKindInItsOwnWay) {
  // Plays the refresh worker for one transaction. The pair holds the block height and the number
  // of confirmations, so {16777, 2} reads as block #16777 with 2 confirmations. The answer is
  // matched to a form by its id.
  const auto answer = [&](const std::string& id, RefreshConfirmed c) {
    auto [tx, rx] = make_channel<RefreshMessage>();
    tx.send(RefreshResult{id, c});
    app.refresh_rx = std::move(rx);
    app.refresh_running = true;
    FrameEnv e = env();
    apply_refresh_answer(e);
  };
  app.infuse_melt_state = kTxPending;
  app.infuse_melt_is_melt = true;
  app.infuse_melt_pending_txid = txid('1');
  answer(txid('2'), {50, 1});  // another transaction's answer changes nothing
  EXPECT_EQ(app.infuse_melt_state, kTxPending);
  answer(txid('1'), {16777, 2});
  EXPECT_EQ(app.infuse_melt_state, kTxConfirmed);
  // The height shown with the form is replaced by that of the confirming block.
  EXPECT_EQ(app.infuse_melt_tx_height, 16777u);
  EXPECT_EQ(app.infuse_melt_status_text,
            "ORV melt confirmed in block #16777 with 2 confirmation(s). Balances and ORV/VUK infusion metrics update "
            "after sync.");
  EXPECT_EQ(app.success_notice, "ORV melt confirmed in block #16777.");

  // The confirmed melt stays in the record, so this also shows that a conversion's answer finds
  // its own form.
  app.conversion_state = kTxPending;
  app.conversion_pending_txid = txid('3');
  answer(txid('3'), {60, 1});
  EXPECT_EQ(app.conversion_state, kTxConfirmed);
  EXPECT_EQ(app.conversion_tx_height, 60u);

  // A confirmed purchase empties the listing index until the next load.
  app.sale_purchase_state = kTxPending;
  app.sale_pending_txid = txid('4');
  app.sale_listings = {row(0, kVuk)};
  // A load is marked as running when the confirmation arrives. The mark has to be cleared with the
  // rows, since it would keep the next load from starting.
  app.sale_listings_loading = true;
  answer(txid('4'), {61, 1});
  EXPECT_EQ(app.sale_purchase_state, kTxConfirmed);
  EXPECT_EQ(app.sale_status_text, "VUK purchase confirmed in block #61 with 1 confirmation(s). Balance updates after sync.");
  EXPECT_TRUE(app.sale_listings.empty());
  EXPECT_FALSE(app.sale_listings_loading);
}

TEST(VukSaleView, SummaryPagesAndChart) {
  std::vector<VukSaleListingRow> rows;
  // Listings 0 and 1 are sold out, and any other holds as many VUK as its number. Its price is
  // "0.0" followed by that number, so listing 2 costs 0.02.
  for (uint32_t id = 0; id < 90; ++id) rows.push_back(row(id, id < 2 ? 0 : kVuk * id, fmt::format("0.0{}", id)));
  const SaleSummary s = sale_summary(rows);
  EXPECT_EQ(s.count_text, "90 listing(s)");
  EXPECT_EQ(s.remaining_text, "Remaining: 4004 VUK");  // 2 + ... + 89
  // The floor is the price of the first listing with something left, here number 2. When
  // everything is sold out there is no floor at all.
  EXPECT_EQ(s.floor_text, "Current floor: 0.02 ORV / VUK");
  EXPECT_FALSE(sale_summary({row(0, 0)}).floor_text.has_value());
  EXPECT_EQ(sale_summary({}).count_text, "0 listing(s)");

  struct Page {
    size_t listings, page, pages, clamped;
  };
  // A page holds 12 listings: 12 fit on one, 13 need two, and 90 need eight. An empty list still
  // has one page. Pages count from 0, so the last of eight is 7, and a page beyond the end is
  // pulled back to it.
  for (const Page& p : std::vector<Page>{{0, 3, 1, 0}, {12, 1, 1, 0}, {13, 5, 2, 1}, {90, 7, 8, 7}, {90, 9, 8, 7}}) {
    EXPECT_EQ(sale_page_count(p.listings), p.pages) << p.listings;
    EXPECT_EQ(clamp_sale_page(p.page, p.listings), p.clamped) << p.listings << " " << p.page;
  }

  // 90 listings draw 85 bars; the tallest is the largest remaining of all 90.
  const std::vector<SaleChartBar> bars = sale_chart_bars(rows, 3, 850, 110);
  ASSERT_EQ(bars.size(), 85u);
  EXPECT_FLOAT_EQ(bars[0].left, 0);
  // 850 points for 85 bars give each a step of 10, of which one is left as a gap.
  EXPECT_FLOAT_EQ(bars[0].right, 9);
  EXPECT_FLOAT_EQ(bars[0].height, 0);
  // The tallest bar may reach 96 of the 110 points. The last one drawn holds 84 VUK against the
  // largest amount of 89, although listing 89 itself is not drawn, so it rises to about 90.6.
  EXPECT_FLOAT_EQ(bars[84].height, float(84.0 / 89.0 * 96));
  EXPECT_TRUE(bars[3].selected);
  EXPECT_FALSE(bars[4].selected);
  // Narrow charts keep two points per bar, clipped at the right edge.
  const std::vector<SaleChartBar> narrow = sale_chart_bars(rows, 0, 100, 110);
  EXPECT_FLOAT_EQ(narrow[1].left, 2);
  // At two points per step the last bar would start at 168, far beyond the width of 100, so its
  // right edge is held at the border.
  EXPECT_FLOAT_EQ(narrow[84].right, 100);
  EXPECT_TRUE(sale_chart_bars({}, 0, 100, 110).empty());
}

TEST(VukSaleView, PurchasePreviewLines) {
  // Reads the regtest configuration from the source tree, so the prices and the fee rate behind
  // the expected lines are those of that file.
  Result<config::Config> config = load_gui_node_config(std::string(ORV_SOURCE_DIR) + "/config/regtest.toml");
  ASSERT_TRUE(config.ok()) << config.error().full_text();
  struct Case {
    uint32_t listing;
    std::string amount;
    std::vector<std::string> lines;
  };
  // Worked out for the first case: 100 VUK at 0.01 ORV make 1 ORV, 0.1% of that is 0.001, and each
  // half is 0.0005. Listing 1 costs 0.011, so one VUK carries a fee of 0.000011 in two halves of
  // 0.0000055. A refused amount gives a single line with the reason.
  for (const Case& c : std::vector<Case>{
           {0, " 100 ", {"Base price: 1 ORV", "0.1% fee split: 0.0005 ORV to VUK protocol + 0.0005 ORV to miner fee"}},
           {0, "1.5", {"Preview unavailable: VUK public sale uses whole VUK units only"}},
           {0, "0", {"Preview unavailable: VUK sale amount must be non-zero"}},
           {0, "abc", {"Invalid VUK amount: " + protocols::parse_vuk_amount("abc").error().full_text()}},
           {1, "1", {"Base price: 0.011 ORV", "0.1% fee split: 0.0000055 ORV to VUK protocol + 0.0000055 ORV to miner fee"}},
       }) {
    EXPECT_EQ(vuk_sale_buy_preview_lines(config, c.listing, c.amount), c.lines) << c.amount;
  }
  config::Config other_fee = *config;
  // With the rate changed to 20 the fee line is left out and only the base price remains.
  other_fee.vuk_swap.protocol_fee_bps = 20;
  EXPECT_EQ(vuk_sale_buy_preview_lines(other_fee, 0, "100"), std::vector<std::string>{"Base price: 1 ORV"});
  // The configuration is passed as a result, so a failed load goes straight into the preview line
  // and needs no handling by the caller.
  EXPECT_EQ(vuk_sale_buy_preview_lines(Error("failed to read x"), 0, "100"),
            std::vector<std::string>{"Preview unavailable: failed to read x"});

  // Cached under its key: the configuration is read again only when listing, amount or
  // path change.
  DesktopApp app;
  app.sale_amount = "100";
  int loads = 0;
  // Counts its calls, which makes a cached preview visible: the count stays at 1 while the key is
  // unchanged.
  const ConfigLoader loader = [&]() -> Result<config::Config> {
    ++loads;
    return *config;
  };
  refresh_sale_buy_preview(app, loader);
  refresh_sale_buy_preview(app, loader);
  app.sale_fee = "9";  // the fee is no part of the preview
  refresh_sale_buy_preview(app, loader);
  EXPECT_EQ(loads, 1);
  app.selected_sale_listing = 1;
  // The new selection changes the key, so the lines are worked out again: 100 VUK at 0.011 make
  // 1.1 ORV.
  EXPECT_EQ(refresh_sale_buy_preview(app, loader).front(), "Base price: 1.1 ORV");
  EXPECT_EQ(loads, 2);
}

}  // namespace
}  // namespace orv::desktop
