// The first-run setup's view and actions: the pinned channel, what a good and a failed press
// change, and reset.

#include <gtest/gtest.h>

#include <string>

#include "desktop/app/setup_wizard.h"
#include "desktop/data/setup_config.h"

namespace orv::desktop {
namespace {

// Exercises the wizard's view and its two buttons without touching disk or starting a reader. The
// actions handed to press_start_setup write into a Calls record, and the outcome of the
// configuration write is chosen by the test, so both the good and the failed path can be followed.
// The tests then compare the application state with the recorded calls, including the order in
// which the path is stored and the reader started.
struct Calls {
  std::vector<SetupProfile> written;
  int reader_starts = 0;
  int identity_writes = 0;
  std::string config_path_at_reader_start;
};

// The outcome is copied into the callback, but `calls` is held by reference and must outlive the
// returned actions.
SetupActions actions_for(Calls& calls, Result<std::string> outcome) {
  SetupActions actions;
  actions.write_config = [&calls, outcome](SetupProfile profile) {
    calls.written.push_back(profile);
    return outcome;
  };
  actions.start_snapshot_reader = [&calls](DesktopApp& app) {
    ++calls.reader_starts;
    // Keeps the path as it stood at this moment, which shows whether the new path was stored
    // before the reader started.
    calls.config_path_at_reader_start = app.prefs.config_path;
  };
  actions.write_node_identity = [&calls](const DesktopApp&) { ++calls.identity_writes; };
  return actions;
}

TEST(SetupWizard, TheViewPinsMainnetWhateverTheSettingsHeld) {
  for (SetupProfile held : {SetupProfile::RegtestLan, SetupProfile::Testnet, SetupProfile::Mainnet}) {
    GuiPrefs prefs;
    prefs.setup_profile = held;
    prefs.setup_listen_for_peers = false;
    // The call changes its argument: it overwrites the held profile and turns listening on,
    // besides returning the text to draw.
    SetupWizardView view = setup_wizard_view(prefs);
    EXPECT_EQ(prefs.setup_profile, SetupProfile::Mainnet);
    EXPECT_TRUE(prefs.setup_listen_for_peers);
    EXPECT_EQ(view.title, "ORV Rure setup");
    // A fatal check, since the lines below index three steps.
    ASSERT_EQ(view.steps.size(), 3u);
    EXPECT_EQ(view.steps[0].lines[0], "This installer is configured for Mainnet.");
    EXPECT_EQ(view.steps[1].lines[1],
              "Mainnet uses built-in official DNS seed domains plus peer exchange. Users do not enter seed IPs.");
    EXPECT_EQ(view.steps[2].heading, "3. Ready-to-run Windows app");
  }
}

TEST(SetupWizard, AGoodPressCompletesTheSetupOnTheWrittenFile) {
  DesktopApp app;
  app.prefs.config_path = "config/mainnet.toml";
  app.prefs.setup_profile = SetupProfile::Testnet;
  app.error_notice = "Setup failed: earlier";
  (void)setup_wizard_view(app.prefs);  // the frame draws the view before the button
  // The view receives the settings alone, so pinning the profile does not mark them for saving.
  EXPECT_FALSE(app.prefs_dirty);
  Calls calls;
  press_start_setup(app, actions_for(calls, std::string("config/orv-core-mainnet.toml")));
  // Testnet was held at the start; Mainnet is written because the view ran first.
  EXPECT_EQ(calls.written, std::vector<SetupProfile>{SetupProfile::Mainnet});
  EXPECT_TRUE(app.prefs.setup_complete);
  EXPECT_TRUE(app.prefs_dirty);
  EXPECT_EQ(app.prefs.config_path, "config/orv-core-mainnet.toml");
  EXPECT_EQ(app.status_text, "Setup complete: Mainnet production");
  EXPECT_EQ(app.success_notice,
            "ORV Rure is configured. Create/paste a payout address and start mining when ready.");
  // A good press also clears the error left by an earlier one.
  EXPECT_FALSE(app.error_notice);
  EXPECT_EQ(calls.reader_starts, 1);
  EXPECT_EQ(calls.config_path_at_reader_start, "config/orv-core-mainnet.toml");
  EXPECT_EQ(calls.identity_writes, 1);
}

TEST(SetupWizard, AFailedPressChangesOnlyTheErrorLine) {
  DesktopApp app;
  app.prefs.config_path = "config/mainnet.toml";
  app.status_text = "Setup wizard ready.";
  Calls calls;
  // The cause is chained to the error so that the notice can be checked for both parts, joined by
  // a colon.
  press_start_setup(app, actions_for(calls, Error("failed to read config/mainnet.toml")
                                                 .caused_by(Error("No such file or directory"))));
  EXPECT_EQ(app.error_notice, "Setup failed: failed to read config/mainnet.toml: No such file or directory");
  EXPECT_FALSE(app.prefs.setup_complete);
  EXPECT_FALSE(app.prefs_dirty);
  EXPECT_EQ(app.prefs.config_path, "config/mainnet.toml");
  EXPECT_EQ(app.status_text, "Setup wizard ready.");
  EXPECT_FALSE(app.success_notice);
  // Neither count can be negative, so a zero sum means that neither action ran.
  EXPECT_EQ(calls.reader_starts + calls.identity_writes, 0);
}

TEST(SetupWizard, ResetMarksTheSetupToDo) {
  DesktopApp app;
  app.prefs.setup_complete = true;
  press_reset_setup(app);
  EXPECT_FALSE(app.prefs.setup_complete);
  EXPECT_TRUE(app.prefs_dirty);
  EXPECT_EQ(app.status_text, "Setup wizard reset.");
}

// These paths tie the wizard to the setup writer: template_path is what gets read, output_path is
// where the result goes and what becomes config_path. The label ends the "Setup complete" status
// line.
TEST(SetupWizard, ProfileTable) {
  struct Case {
    SetupProfile profile;
    const char* template_path;
    const char* output_path;
    const char* label;
  };
  const Case cases[] = {
      {SetupProfile::RegtestLan, "config/regtest-lan.toml", "config/orv-core-regtest-lan.toml", "Regtest-LAN rehearsal"},
      {SetupProfile::Testnet, "config/testnet.toml", "config/orv-core-testnet.toml", "Public testnet"},
      {SetupProfile::Mainnet, "config/mainnet.toml", "config/orv-core-mainnet.toml", "Mainnet production"},
  };
  for (const Case& c : cases) {
    const SetupProfileInfo& info = setup_profile_info(c.profile);
    EXPECT_EQ(info.template_path, c.template_path);
    EXPECT_EQ(info.output_path, c.output_path);
    EXPECT_EQ(info.label, c.label);
  }
}

}  // namespace
}  // namespace orv::desktop
