/*
 * Follows a send from the filled-in form to its confirmation. check_send_form turns the form's
 * input into either a request or a refusal text, and the first test covers that alone. The later
 * tests use a fixture that plays the worker: it keeps the sending end of the channel, posts an
 * answer and then runs gui_app_logic for one frame, because the app takes in answers only there.
 * Refresh and name lookup answers arrive the same way, through receivers placed in the app. Saved
 * vault codes go to a real file below a temporary profile.
 */
#include "desktop/app/send_form.h"

#include <gtest/gtest.h>

#include "desktop/app/frame_logic.h"
#include "desktop/wallet/blast_codes.h"
#include "desktop_fixture.h"
#include "util/environment.h"

namespace orv::desktop {
namespace {

using std::chrono::seconds;

// Stands in for the generator of private codes, so the code in a request can be compared with a
// known value.
std::string fixed_code() { return "b" + std::string(64, '7'); }

TEST(SendForm, ChecksEveryTabWithItsTexts) {
  // A valid single ORV send. Each case changes a copy of it, so a refusal comes from that one
  // change.
  SendFormInput base;
  base.local_key_count = 1;
  base.recipient = " alice.orv ";
  base.amount = "1";
  base.fee = "0.00001";
  base.asset = "orv";
  base.fee_asset = "VUK";
  // One blank row, so switching to mode 1 without touching the rows is refused.
  base.rows = {SendRow{}};
  base.blast_total = "100";
  base.blast_per_claim = "1";
  struct Case {
    std::function<void(SendFormInput&)> change;
    std::string refusal;  // empty: accepted
  };
  for (const Case& c : std::vector<Case>{
           {[](SendFormInput& f) { f.local_key_count = 0; },
            "No local wallet key is available. Create/import a local wallet first, then retry."},
           {[](SendFormInput& f) { f.amount = "  "; }, "Recipient, amount, and fee are required."},
           {[](SendFormInput&) {}, ""},
           {[](SendFormInput& f) { f.mode = 1; }, "Add at least one multi-send row with recipient and amount, and set a fee."},
           {[](SendFormInput& f) {
              f.mode = 1;
              // One row over the limit; the next case, with exactly 256 rows, is accepted.
              f.rows.assign(257, SendRow{"a.orv", "1", "", "", false});
            },
            "Multi-send supports at most 256 entries."},
           {[](SendFormInput& f) {
              f.mode = 1;
              f.rows.assign(256, SendRow{"a.orv", "1", "", "", false});
            },
            ""},
           {[](SendFormInput& f) {
              f.mode = 2;
              f.blast_total = "";
            },
            "Zoviz total, per-claim amount, and fee are required."},
           {[](SendFormInput& f) {
              f.mode = 2;
              // Claims are the total divided by the amount per claim, and a total of 0 doesn't pay
              // for even one claim of 1.
              f.blast_total = "0";
            },
            "Invalid Zoviz amounts: total amount must cover at least one claim"},
           {[](SendFormInput& f) {
              f.mode = 2;
              // 300 divided by 1 asks for 300 claims, above the limit of 256.
              f.blast_total = "300";
            },
            "Invalid Zoviz amounts: Zoviz v1 supports at most 256 claims"},
           {[](SendFormInput& f) {
              f.mode = 2;
              f.blast_total = "1";
              // 1 divided by 0.3 is not a whole number of claims, so the total can't be shared out
              // evenly.
              f.blast_per_claim = "0.3";
            },
            "Invalid Zoviz amounts: total ORV must divide evenly by ORV per claim in Zoviz v1"},
           {[](SendFormInput& f) {
              f.mode = 2;
              // Turns the form from creating a vault to claiming one, which needs a code; the base
              // form has none.
              f.blast_create = false;
            },
            "Zoviz claim code is required."},
       }) {
    SendFormInput form = base;
    c.change(form);
    SendFormCheck checked = check_send_form(form, fixed_code);
    if (c.refusal.empty()) {
      // The streamed text is only evaluated when the check fails, which is when the variant holds
      // the refusal.
      EXPECT_TRUE(std::holds_alternative<GuiSendRequest>(checked)) << std::get<std::string>(checked);
    } else {
      // Must stop the test: reading the string from a variant that holds a request would throw.
      ASSERT_TRUE(std::holds_alternative<std::string>(checked)) << c.refusal;
      EXPECT_EQ(std::get<std::string>(checked), c.refusal);
    }
  }
  // An ORV send pays its fee in ORV, whatever the fee chooser held; a VUK send keeps it.
  auto single = std::get<SingleSendRequest>(std::get<GuiSendRequest>(check_send_form(base, fixed_code)).kind);
  // The outer spaces of the field are gone, and the asset below comes out in capitals.
  EXPECT_EQ(single.recipient, "alice.orv");
  EXPECT_EQ(single.asset, "ORV");
  EXPECT_EQ(single.fee_asset, "ORV");
  base.asset = "vuk";
  single = std::get<SingleSendRequest>(std::get<GuiSendRequest>(check_send_form(base, fixed_code)).kind);
  EXPECT_EQ(single.fee_asset, "VUK");
  base.mode = 2;
  auto vault = std::get<BlastCreateRequest>(std::get<GuiSendRequest>(check_send_form(base, fixed_code)).kind);
  // 100 in total at 1 per claim gives 100 claims, carried as text.
  EXPECT_EQ(vault.claim_count, "100");
  EXPECT_EQ(vault.private_code, fixed_code());
}

// Records what the frame logic asks for instead of doing the work, so a test can check the calls
// and supply the answers itself.
class Services : public FrameServices {
 public:
  void start_wallet_snapshot_reader(DesktopApp&, Instant) override { ++reader_starts; }
  void spawn_background_chain_refresh(DesktopApp& app, const std::string& txid) override {
    // One refresh at a time: a request made while another runs is neither recorded nor started.
    // The flag set below stays up until the app takes in an answer.
    if (app.refresh_running) return;
    refreshes.push_back(txid);
    app.refresh_running = true;
  }
  Result<config::Config> load_node_config(const DesktopApp&) override {
    config::Config c;
    // The app finds blast-codes.json through this directory, so the tests must save their records
    // in the same place.
    c.node.data_dir = data_dir.string();
    return c;
  }
  int reader_starts = 0;
  std::vector<std::string> refreshes;
  std::filesystem::path data_dir;
};

// Holds an app that is ready to send and plays the worker for it. Members are destroyed in reverse
// order, so profile has to stay declared before env_, which points into its directory.
class SendSteps : public ::testing::Test {
 protected:
  SendSteps() {
    services.data_dir = profile.root() / "node";
    // Puts the seal key inside the temporary profile, so that saving codes works with a key of its
    // own. env_ is optional because it is built here, once profile exists.
    env_.emplace([this](Environment& e) { e.wallet_seal_key_path = profile.root() / "seal" / "key"; });
    // Without a local key the form would be refused before any worker starts.
    app.snapshot.wallet_key_count = 1;
    app.send_recipient = "orv1abc";
    app.last_confirmation_refresh = now;
  }
  // Submits through a worker that is this test: its sender is kept.
  void submit() {
    // The callback takes the place of starting a worker. Sending through the kept sender is the
    // worker's answer; resetting it without sending looks like a worker that died. The returned
    // Status reports a successful start.
    submit_send_form(app, [this](Sender<WorkerOutcome<GuiTxSubmitted>> out, GuiSendRequest request,
                                 NodeConfigSource) -> Status {
      worker.emplace(std::move(out));
      last_request = std::move(request);
      ++spawned;
      return {};
    });
  }
  // The offset counts from the fixed start time, not from the previous frame, so two calls with
  // one second run at the same instant.
  void frame(seconds later = seconds(0)) { gui_app_logic(app, services, now + later); }

  testing::TempProfile profile;
  std::optional<ScopedEnvironment> env_;
  Services services;
  DesktopApp app;
  Instant now = Instant{} + std::chrono::hours(3);
  std::optional<Sender<WorkerOutcome<GuiTxSubmitted>>> worker;
  std::optional<GuiSendRequest> last_request;
  int spawned = 0;
};

// Walks one send through submitting, pending and confirmed, with the answers that must not move it
// in between.
TEST_F(SendSteps, ASendLocksTheWindowUntilItsAnswerAndThenTracksIt) {
  submit();
  EXPECT_EQ(app.send_state, kTxSubmitting);
  EXPECT_EQ(app.send_status_text, "Creating, signing, adding to local mempool, and relaying transaction...");
  submit();  // a second press while the worker runs starts nothing
  EXPECT_EQ(spawned, 1);
  open_send_window_for_asset(app, "VUK");  // reopening keeps the running send
  EXPECT_EQ(app.send_state, kTxSubmitting);
  EXPECT_TRUE(app.send_rx.has_value());
  // Nothing has been sent and the sender is still alive, so this frame has to leave the send
  // running.
  frame();
  EXPECT_EQ(app.send_state, kTxSubmitting);

  const std::string txid(64, 'd');
  // The 2 is the number of peers reached and the 5 the size of the local mempool, as the status
  // text below shows. The empty last field means there is no warning.
  worker->send(GuiTxSubmitted{txid, 2, 5, ""});
  // The worker ends before the frame reads its answer; a queued message must still win over the
  // closed channel.
  worker.reset();
  frame();
  EXPECT_EQ(app.send_state, kTxPending);
  EXPECT_EQ(app.send_pending_txid, txid);
  EXPECT_EQ(app.send_status_text,
            "Pending confirmation. txid=dddddddddd...dddddddd; local mempool=5, relayed_to_peers=2. Keep ORV Rure "
            "open until a block includes it.");
  // A txid is shortened to its first ten and last eight characters.
  EXPECT_EQ(app.success_notice, "Transaction created: dddddddddd...dddddddd");
  EXPECT_EQ(services.refreshes, std::vector<std::string>{txid});  // asked at once
  EXPECT_GE(services.reader_starts, 1);

  // Answers: another txid changes nothing; the mempool, then the block.
  const auto answer = [&](RefreshMessage message) {
    auto [tx, rx] = make_channel<RefreshMessage>();
    tx.send(std::move(message));
    app.refresh_rx = std::move(rx);
    frame(seconds(1));
  };
  const std::string before = app.send_status_text;
  answer(RefreshResult{std::string(64, 'e'), RefreshConfirmed{9, 1}});
  EXPECT_EQ(app.send_status_text, before);
  // The answer for another txid is ignored for the send, but it still ends the refresh, so the
  // next one can start.
  EXPECT_FALSE(app.refresh_running);
  answer(RefreshResult{txid, RefreshInMempool{}});
  EXPECT_EQ(app.send_status_text,
            "Pending in local mempool. acknowledged_by_peers=2. Durable delivery retry remains active until "
            "confirmation.");
  // A failed status check says nothing about the transaction itself, so only the text changes and
  // the send stays pending.
  answer(WorkerFailure{"busy"});
  EXPECT_EQ(app.send_status_text, "Status check warning: busy");
  EXPECT_EQ(app.send_state, kTxPending);
  answer(RefreshResult{txid, RefreshConfirmed{12, 3}});
  EXPECT_EQ(app.send_state, kTxConfirmed);
  EXPECT_EQ(app.send_confirmed_height, 12u);
  EXPECT_EQ(app.send_status_text,
            "Confirmed in block #12 with 3 confirmation(s). Receiver balance should update after sync.");
  EXPECT_EQ(app.success_notice, "Transaction confirmed in block #12.");
  answer(RefreshResult{txid, RefreshNotVisible{}});  // a confirmed send stays confirmed
  EXPECT_EQ(app.send_state, kTxConfirmed);
}

TEST_F(SendSteps, FailuresAndAQueuedSendAreToldApart) {
  submit();
  // The worker's message is shown as it is, and the failed state lets the next submit start a new
  // worker.
  worker->send(WorkerFailure{"insufficient spendable balance"});
  worker.reset();
  frame();
  EXPECT_EQ(app.send_state, kTxFailed);
  EXPECT_EQ(app.send_status_text, "insufficient spendable balance");

  submit();
  worker.reset();  // ended without an answer
  frame();
  EXPECT_EQ(app.send_state, kTxFailed);
  EXPECT_EQ(app.send_status_text, "Send worker disconnected.");

  submit();
  const std::string txid(64, 'a');
  // A txid together with a warning means the transaction exists but was not relayed. It is
  // therefore pending rather than failed, and the text carries the full txid and the warning.
  worker->send(GuiTxSubmitted{txid, 0, 1, "outbox is full"});
  worker.reset();
  frame();
  EXPECT_EQ(app.send_state, kTxPending);
  EXPECT_EQ(app.send_pending_txid, txid);
  EXPECT_NE(app.send_status_text.find("is saved for delivery"), std::string::npos);
  EXPECT_NE(app.send_status_text.find(txid), std::string::npos);
  EXPECT_NE(app.send_status_text.find("outbox is full"), std::string::npos);
}

TEST_F(SendSteps, AVaultAnswerUsesTheRequestsCodeAndMarksItsRecordOnConfirmation) {
  app.send_mode = 2;
  submit();
  ASSERT_TRUE(last_request.has_value());
  // The code is made when the form is submitted, so the test reads it from the captured request.
  const std::string code = std::get<BlastCreateRequest>(last_request->kind).private_code;
  EXPECT_EQ(app.blast_code_input, code);
  EXPECT_EQ(app.send_status_text, "Creating Zoviz vault and private claim code...");
  // The user flips to Claim and edits the code field before the answer arrives.
  app.blast_create_selected = false;
  app.blast_code_input = "something else";
  const std::string txid(64, 'f');
  // The payload is a fixed prefix, the txid, 0 and the private code, joined by bars. It has to be
  // built from the code in the request, not from the edited field.
  const std::string payload = "VOZEDAVA1|" + txid + "|0|" + code;
  // The worker saved the pending record before admission.
  const auto path = services.data_dir / "blast-codes.json";
  ASSERT_TRUE(save_blast_code_record(path, {txid, code, payload, 1, std::string(kBlastCodePending)}).ok());
  worker->send(GuiTxSubmitted{txid, 1, 3, ""});
  worker.reset();
  frame();
  EXPECT_EQ(app.send_state, kTxPending);
  EXPECT_EQ(app.blast_claim_payload, payload);
  // The payload is kept in the app, yet the QR stays hidden and the status text shows asterisks
  // where the code would be.
  EXPECT_FALSE(app.blast_qr_visible);
  EXPECT_EQ(app.send_status_text,
            "Zoviz vault pending confirmation. txid=ffffffffff...ffffffff; local mempool=3, relayed_to_peers=1. Keep "
            "this private code visible only to the Zoviz creator.\nPRIVATE CLAIM CODE / QR PAYLOAD: VOZEDAVA1|" +
                txid + "|0|************");
  // The notice must not contain the private code either.
  EXPECT_EQ(app.success_notice->find(code), std::string::npos);

  auto [tx, rx] = make_channel<RefreshMessage>();
  tx.send(RefreshResult{txid, RefreshConfirmed{20, 1}});
  app.refresh_rx = std::move(rx);
  frame(seconds(1));
  EXPECT_EQ(app.send_state, kTxConfirmed);
  // Read back from disk, because confirming the send has to change the saved record and not just
  // the window.
  EXPECT_EQ(read_blast_codes_file(path)->at(0).state, kBlastCodeConfirmed);
}

TEST_F(SendSteps, AVaultTheWindowNoLongerFollowsIsMarkedOnceAWalletViewShowsItConfirmed) {
  // Saved pending by a run of the program that ended before the vaults confirmed.
  const auto path = services.data_dir / "blast-codes.json";
  const std::string in_block(64, 'a'), in_mempool(64, 'b'), code = fixed_code();
  for (const std::string& txid : {in_block, in_mempool}) {
    ASSERT_TRUE(save_blast_code_record(path, {txid, code, "VOZEDAVA1|" + txid + "|0|" + code, 1,
                                              std::string(kBlastCodePending)})
                    .ok());
  }
  AddressActivityEntry confirmed;
  confirmed.txid = in_block;
  confirmed.height = 40;
  confirmed.confirmations = 1;
  AddressActivityEntry pending;
  pending.txid = in_mempool;
  // The pending entry comes first here although its record was saved second, so the match has to
  // go by txid and not by position.
  app.snapshot.activity = {pending, confirmed};
  FrameEnv env{app, services, now};
  // Called directly, without a send in the app, so the activity list is the only thing that can
  // mark a record.
  mark_saved_codes_confirmed_in_view(env);
  auto records = read_blast_codes_file(path);
  ASSERT_TRUE(records.ok()) << records.error().full_text();
  // Stops the test before at() is used on records that may not be there.
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ(records->at(0).state, kBlastCodeConfirmed);
  EXPECT_EQ(records->at(1).state, kBlastCodePending);
  EXPECT_EQ(records->at(0).private_code, code);  // the code itself is kept
  EXPECT_FALSE(app.error_notice.has_value());
}

TEST_F(SendSteps, LateLookupsNeverOverwriteWhatTheUserTypedSince) {
  // Single recipient.
  const auto single = [&](WorkerOutcome<OnsResolved> message) {
    auto [tx, rx] = make_channel<WorkerOutcome<OnsResolved>>();
    tx.send(std::move(message));
    app.ons_resolve_rx = std::move(rx);
    // Set by hand since no lookup was really started; every answer, a failure included, has to
    // clear it again.
    app.ons_resolve_running = true;
    frame();
    EXPECT_FALSE(app.ons_resolve_running);
  };
  app.send_recipient = "alice.orv";
  // The name still matches "alice.orv" in the field, because case and outer spaces don't count.
  single(OnsResolved{"  ALICE.orv ", "orv1alice"});
  EXPECT_EQ(app.send_resolved_address, "orv1alice");
  app.send_recipient = "bob.orv";
  // The field now says bob.orv, so this answer is dropped and the address resolved earlier stays
  // as it was.
  single(OnsResolved{"alice.orv", "orv1alice2"});
  EXPECT_EQ(app.send_resolved_address, "orv1alice");
  EXPECT_EQ(app.send_status_text,
            "Resolved alice.orv, but the recipient field changed. Click Resolve ONS again if needed.");
  single(WorkerFailure{"ONS name not found: bob.orv"});
  EXPECT_EQ(app.send_status_text, "ONS resolve failed: ONS name not found: bob.orv");

  // Rows.
  app.send_rows = {SendRow{"a.orv", "1", "", "", true}, SendRow{"c.orv", "2", "", "", true}};
  const auto row = [&](std::optional<RowResolveMsg> message) {
    {
      // The inner block destroys the sender before the frame runs. Without a message, the app then
      // finds a closed, empty channel.
      auto [tx, rx] = make_channel<RowResolveMsg>();
      if (message) tx.send(std::move(*message));
      app.row_resolve_rx = std::move(rx);
    }
    frame();
  };
  // The row number and the name must both match. Row 0 still holds a.orv, so its recipient is
  // replaced by the address.
  row(RowResolved{0, "A.ORV", "orv1a"});
  EXPECT_EQ(app.send_rows[0].recipient, "orv1a");
  EXPECT_EQ(app.send_rows[0].status, "Resolved");
  // Row 1 holds c.orv by now, so its recipient is kept and only its status tells of the late
  // answer.
  row(RowResolved{1, " b.orv ", "orv1b"});
  EXPECT_EQ(app.send_rows[1].recipient, "c.orv");
  EXPECT_EQ(app.send_rows[1].status, "Resolved b.orv, but row changed.");
  row(RowResolved{7, "x.orv", "orv1x"});  // a removed row: dropped
  EXPECT_EQ(app.send_rows.size(), 2u);
  // Marks the row as waiting again, so that the lost worker has something to release.
  app.send_rows[1].resolving = true;
  row(std::nullopt);
  EXPECT_FALSE(app.send_rows[1].resolving);
  EXPECT_EQ(app.send_rows[1].status, "Resolve worker disconnected.");
  // The closed receiver is dropped too, so later frames don't report the same lost worker again.
  EXPECT_FALSE(app.row_resolve_rx.has_value());
}

}  // namespace
}  // namespace orv::desktop
