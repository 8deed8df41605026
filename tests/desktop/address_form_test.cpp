/*
 * Drives the create, import, wallet default and QR popup functions of the address form directly on
 * a DesktopApp, without a window. The fixture plays the create worker: pressing create hands it
 * the sending end of a channel, a case sends an outcome or just drops the sender, and a frame step
 * moves the result into the application state. The checks then read that state and the counters of
 * the service double. Popup deadlines are tested by adding milliseconds to one fixed instant, not
 * by waiting.
 */
#include "desktop/app/address_form.h"

#include <gtest/gtest.h>

#include "desktop/app/frame_logic.h"

namespace orv::desktop {
namespace {

using std::chrono::milliseconds;

// Counts the calls instead of doing the work, so a case can tell that a new address causes one
// identity write and one reader start, and a failed one neither.
class Services : public FrameServices {
 public:
  void start_wallet_snapshot_reader(DesktopApp&, Instant) override { ++reader_starts; }
  void write_node_identity_file(const DesktopApp&) override { ++identity_writes; }
  int reader_starts = 0;
  int identity_writes = 0;
};

class AddressForm : public ::testing::Test {
 protected:
  // A create worker that is this test: its sender is kept until the case answers.
  void press_create() {
    // The spawner returns a default Status, which the form takes as a started worker, and sends
    // nothing itself. That leaves the running state in place long enough to be checked.
    start_create_address(app, [this](Sender<WorkerOutcome<std::string>> out, NodeConfigSource, bool confirmed) {
      worker.emplace(std::move(out));
      spawned_confirmed = confirmed;
      ++spawned;
      return Status{};
    });
  }
  // The frame step that takes the worker's answer.
  void frame() {
    FrameEnv env{app, services, now};
    apply_create_address_result(env);
  }

  DesktopApp app;
  Services services;
  Instant now = Clock::now();
  // Holds the sending end between press and answer. Emptying it closes the channel, which is how a
  // case plays a worker that ends without a word.
  std::optional<Sender<WorkerOutcome<std::string>>> worker;
  std::optional<bool> spawned_confirmed;
  int spawned = 0;
};

TEST_F(AddressForm, OneCreateWorkerAtATimeAndEachOutcomeEndsIt) {
  struct Case {
    const char* name;
    std::function<void(Sender<WorkerOutcome<std::string>>&)> answer;
    std::optional<std::string> payout, error, success;
  };
  const std::string made = "rorv1" + std::string(48, 'a');
  for (const Case& c : std::vector<Case>{
           {"address", [&](auto& s) { s.send(made); }, made, std::nullopt,
            "Created local mining address: " + made},
           {"failure", [](auto& s) { s.send(WorkerFailure{"wallet: disk full"}); }, std::nullopt,
            "Could not create address: wallet: disk full", std::nullopt},
           {"no answer", [](auto&) {}, std::nullopt, "Address worker disconnected.", std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    // The press that ends each case leaves the worker marked as running, so without a fresh
    // application the next case's first press would start nothing.
    app = DesktopApp{};
    services = Services{};
    spawned = 0;
    app.prefs.payout_address = "old";
    app.prefs.confirm_plaintext_wallet_risk = true;
    press_create();
    ASSERT_EQ(spawned, 1);
    EXPECT_EQ(spawned_confirmed, true);
    EXPECT_TRUE(app.address_worker_running);
    EXPECT_EQ(app.status_text, "Creating local wallet address in background...");
    press_create();  // the button is disabled while it runs; a second press starts nothing
    EXPECT_EQ(spawned, 1);
    frame();
    EXPECT_TRUE(app.address_worker_running);

    c.answer(*worker);
    // The sender is dropped in every case, answered or not. An outcome sent before that must still
    // be taken by the next frame, while the third case leaves only the closed channel to find.
    worker.reset();
    frame();
    EXPECT_FALSE(app.address_worker_running);
    EXPECT_FALSE(app.address_rx.has_value());
    EXPECT_EQ(app.prefs.payout_address, c.payout.value_or("old"));
    EXPECT_EQ(app.prefs_dirty, c.payout.has_value());
    EXPECT_EQ(services.identity_writes, c.payout ? 1 : 0);
    EXPECT_EQ(services.reader_starts, c.payout ? 1 : 0);
    EXPECT_EQ(app.error_notice, c.error);
    EXPECT_EQ(app.success_notice, c.success);
    if (c.payout) EXPECT_EQ(app.status_text, "Local v1 mining address created.");
    press_create();  // ended: the next press starts again
    EXPECT_EQ(spawned, 2);
    worker.reset();
  }
}

TEST_F(AddressForm, ImportAsksForTheConfirmationFirstAndTheWindowTakesTheSecretWithIt) {
  // A configuration path that cannot load: any attempt to load would say so.
  app.prefs.config_path = "/nonexistent/orv.toml";
  app.import_key_label = "   ";
  app.import_key_status = "Import failed: old";
  open_import_key_window(app);
  EXPECT_TRUE(app.import_key_window_open);
  EXPECT_EQ(app.import_key_label, "imported-gui-key");
  EXPECT_TRUE(app.import_key_status.empty());

  app.import_key_text = std::string(63, '0') + "1";
  int after = 0;
  // Refused before the configuration is read: the unloadable path would otherwise give a status
  // starting with "Import failed: ", as the second attempt does once the confirmation is set.
  import_private_key(app, [&](DesktopApp&) { ++after; });
  EXPECT_FALSE(app.import_key_succeeded);
  EXPECT_EQ(app.import_key_status,
            "Tick the confirmation under ORV Chain that keys may be kept in the local wallet, then import again.");
  EXPECT_EQ(after, 0);
  EXPECT_EQ(app.import_key_text, std::string(63, '0') + "1");  // kept for a second attempt

  app.prefs.confirm_plaintext_wallet_risk = true;
  import_private_key(app, [&](DesktopApp&) { ++after; });
  EXPECT_FALSE(app.import_key_succeeded);
  EXPECT_TRUE(app.import_key_status.starts_with("Import failed: ")) << app.import_key_status;
  EXPECT_EQ(after, 0);
  EXPECT_FALSE(app.prefs_dirty);

  close_import_key_window(app);
  EXPECT_FALSE(app.import_key_window_open);
  EXPECT_TRUE(app.import_key_text.empty());
  // A label that is not blank survives opening; the three spaces used earlier counted as blank and
  // gave way to the default.
  app.import_key_label = "mine";
  open_import_key_window(app);
  EXPECT_EQ(app.import_key_label, "mine");
}

TEST_F(AddressForm, WalletDefaultBecomesThePayoutAddressOnlyWhenThereIsOne) {
  int after = 0;
  app.prefs.payout_address = "kept";
  use_wallet_default_address(app, [&](DesktopApp&) { ++after; });
  EXPECT_EQ(app.error_notice, "Wallet has no default address yet.");
  EXPECT_EQ(app.prefs.payout_address, "kept");
  EXPECT_FALSE(app.prefs_dirty);
  EXPECT_EQ(after, 0);

  // The spaces around the address are trimmed before it is stored, and the callback runs only on
  // this successful path.
  app.snapshot.default_address = " torv1abc ";
  use_wallet_default_address(app, [&](DesktopApp&) { ++after; });
  EXPECT_EQ(app.prefs.payout_address, "torv1abc");
  EXPECT_TRUE(app.prefs_dirty);
  EXPECT_EQ(after, 1);
}

TEST_F(AddressForm, TheQrPopupLastsASecondAfterTheLastHover) {
  EXPECT_EQ(address_qr_popup_text(app, now, "fallback"), std::nullopt);  // never hovered
  hover_address_qr_button(app, " torv1payout ", now);
  EXPECT_EQ(address_qr_popup_text(app, now + milliseconds(500), "fallback"), "torv1payout");
  // Hovered again: the second starts over.
  hover_address_qr_button(app, "torv1payout", now + milliseconds(900));
  // 1800 ms is past the first hover's end at 1000 ms but before the second's at 900 + 1000 = 1900
  // ms. At 1901 ms the lookup itself finds the deadline passed and clears both the deadline and
  // the text.
  EXPECT_EQ(address_qr_popup_text(app, now + milliseconds(1800), "fallback"), "torv1payout");
  EXPECT_EQ(address_qr_popup_text(app, now + milliseconds(1901), "fallback"), std::nullopt);
  EXPECT_FALSE(app.address_qr_deadline.has_value());
  EXPECT_TRUE(app.address_qr_text.empty());

  // A blank hovered text shows the view's default; a blank default shows nothing.
  hover_address_qr_button(app, "  ", now);
  EXPECT_EQ(address_qr_popup_text(app, now, " torv1default "), "torv1default");
  EXPECT_EQ(address_qr_popup_text(app, now, " "), std::nullopt);
}

}  // namespace
}  // namespace orv::desktop
