/*
 * Turns the program's record into what the main view shows: the screen, panel rectangles, window
 * titles, status chip, icons and log lines. The functions read the record and the sizes or clock
 * reading passed in and change nothing in it, so a result follows from its inputs. The layout is
 * worked out from the outside in, header and status strip first and then the three columns between
 * them. Chip and notice colours are partly chosen by searching status texts for words, which ties
 * them to the wording used elsewhere.
 */
#include "desktop/app/screen_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "desktop/app/desktop_app.h"
#include "desktop/base/formatters.h"
#include "desktop/external/ethereum_assets.h"
#include "util/text.h"

namespace orv::desktop {
namespace {

using std::chrono::seconds;

// A time that is not set or lies after `now` is not recent. The limit itself is excluded: with 60
// s, an age of 59 s counts and one of exactly 60 s does not.
bool recent(std::optional<Instant> at, Instant now, seconds limit) {
  return at && now >= *at && now - *at < limit;
}

// The result points into the record's own optional, so it is valid only until that animation is
// replaced or reset.
const GifAnimation* pick(const std::optional<GifAnimation>& preferred,
                         const std::optional<GifAnimation>& fallback) {
  if (preferred) return &*preferred;
  if (fallback) return &*fallback;
  return nullptr;
}

}  // namespace

Screen choose_screen(const DesktopApp& app) {
  // Tested before the setup flag, so the setup screen cannot appear while the start-up read is
  // still pending.
  if (app.startup_pending) return Screen::kLoading;
  if (!app.prefs.setup_complete) return Screen::kSetup;
  return Screen::kMain;
}

// With the widths set below, both columns open give 290 + 430 + 120 = 840 and both collapsed give
// 172 + 184 + 120 = 476, so neither the cap of 860 nor the floor of 390 takes effect. They matter
// for other inputs.
float wallet_panel_width(float balances, float activity) {
  return std::min(860.0f, std::max(390.0f, balances + activity + 120.0f));
}

WalletPanelWidths wallet_panel_widths(bool balances_collapsed, bool activity_collapsed) {
  WalletPanelWidths w;
  w.balances = balances_collapsed ? 172.0f : 290.0f;
  w.activity = activity_collapsed ? 184.0f : 430.0f;
  w.panel = wallet_panel_width(w.balances, w.activity);
  return w;
}

// The strip gets its natural height, raised to the panel minimum, but no more than its share of
// the window. The room under the header has the last word: if only 20 is left there, the strip is
// at most 20, even below the panel minimum.
float status_strip_height(float window_height, float header_height, float natural_height) {
  const float share = std::max(header_layout::kPanelMinHeight, window_height * kStatusStripMaxShare);
  const float room = std::max(0.0f, window_height - header_height);
  return std::min({std::max(natural_height, header_layout::kPanelMinHeight), share, room});
}

MainViewLayout main_view_layout(float window_width, float window_height, float header_height,
                                float strip_natural_height, float wallet_width) {
  MainViewLayout l;
  // Cutting the header to the window first keeps the strip from starting above it. In a window
  // 1000 high, a header of 100 and a strip of 150 leave a middle of 750 that begins at 100.
  const float header = std::min(std::max(0.0f, header_height), window_height);
  const float strip = status_strip_height(window_height, header, strip_natural_height);
  const float middle = std::max(0.0f, window_height - header - strip);
  l.header = {0, 0, window_width, header};
  l.status_strip = {0, window_height - strip, window_width, strip};
  // The wallet panel gives way before the left panel goes under its minimum. The inner maximum
  // keeps the upper bound at zero or more, since `std::clamp` requires bounds in order.
  const float right = std::clamp(wallet_width, 0.0f, std::max(0.0f, window_width - header_layout::kLeftPanelMinWidth));
  // The left panel takes what remains beside the wallet and the central minimum, within its own
  // limits. When space is short it stays at its minimum and the central column shrinks, down to
  // zero.
  const float left = std::clamp(window_width - right - kCentralMinWidth, header_layout::kLeftPanelMinWidth,
                                header_layout::kLeftPanelWidth);
  const float central = std::max(0.0f, window_width - left - right);
  // In a window narrower than the left minimum the wallet panel is already zero, and this cut
  // keeps the left panel inside the window.
  l.left = {0, header, std::min(left, window_width), middle};
  l.right = {window_width - right, header, right, middle};
  l.central = {std::min(left, window_width), header, central, middle};
  return l;
}

std::string infuse_melt_window_title(bool is_melt) {
  return is_melt ? "Melt ORV for VUK" : "Infuse VUK into ORV";
}

std::string_view ethereum_asset_name(uint8_t asset) { return ethereum_asset_ticker(asset); }

uint8_t stable_token_family(uint8_t asset) { return ethereum_asset_family(asset); }

std::string_view stable_family_token(uint8_t family) { return ethereum_asset_ticker(stable_family(family).own); }

std::string eth_send_window_title(uint8_t asset) {
  return fmt::format("Send {} on Ethereum", ethereum_asset_name(asset));
}

// A melt names both the family's own token and the chosen asset, while a mint names the token
// alone.
std::string vault_window_title(uint8_t asset, bool is_melt) {
  std::string_view token = stable_family_token(stable_token_family(asset));
  if (is_melt) return fmt::format("Melt {} for {}", token, ethereum_asset_name(asset));
  return fmt::format("Mint {}", token);
}

namespace {

// Carrying the title as a template argument gives each fixed title a plain function with the same
// signature as the computed ones.
template <const char* kTitle>
std::string fixed_title(const DesktopApp&) {
  return kTitle;
}
// Named arrays are needed because a string literal cannot itself be a template argument.
constexpr char kSend[] = "Send ORV", kConvert[] = "Convert VUK Coin to VUK Token",
               kBuy[] = "Buy VUK", kScan[] = "Scan recipient QR", kImport[] = "Import private key",
               kOns[] = "Register ONS name", kPools[] = "Pools", kCreatePool[] = "Create pool",
               kManagePool[] = "Manage pool", kLibrary[] = "Library", kUpdates[] = "Updates";

}  // namespace

// The table is built on the first call and shared afterwards. Entries refer to their open flag by
// member pointer and receive the record when a title is asked for, so they hold no state of their
// own and a title can follow the current asset or direction.
const std::vector<WindowEntry>& main_view_windows() {
  static const std::vector<WindowEntry> windows = {
      {&DesktopApp::send_window_open, fixed_title<kSend>, 520, 0, true},
      {&DesktopApp::conversion_window_open, fixed_title<kConvert>, 560, 470, true},
      {&DesktopApp::infuse_melt_window_open,
       [](const DesktopApp& app) { return infuse_melt_window_title(app.infuse_melt_is_melt); }, 620, 600,
       true},
      {&DesktopApp::sale_window_open, fixed_title<kBuy>, 980, 720, true},
      {&DesktopApp::eth_send_window_open,
       [](const DesktopApp& app) { return eth_send_window_title(app.eth_send_asset); }, 0, 0, false},
      {&DesktopApp::vault_window_open,
       [](const DesktopApp& app) { return vault_window_title(app.vault_asset, app.vault_is_melt); }, 0,
       0, true},
      {&DesktopApp::scan_qr_window_open, fixed_title<kScan>, 460, 0, false},
      {&DesktopApp::import_key_window_open, fixed_title<kImport>, 560, 0, true},
      {&DesktopApp::ons_window_open, fixed_title<kOns>, 560, 0, true},
      {&DesktopApp::pools_window_open, fixed_title<kPools>, 1180, 620, true},
      {&DesktopApp::create_pool_window_open, fixed_title<kCreatePool>, 620, 0, true},
      {&DesktopApp::manage_pool_window_open, fixed_title<kManagePool>, 660, 0, true},
      {&DesktopApp::library_window_open, fixed_title<kLibrary>, 980, 720, false},
      {&DesktopApp::updates_window_open, fixed_title<kUpdates>, 560, 0, true},
  };
  return windows;
}

// A close request from the content counts only for entries that allow it; for the others the title
// bar alone decides.
bool window_stays_open(const WindowEntry& entry, bool title_bar_open, bool content_close) {
  return title_bar_open && !(entry.content_closes && content_close);
}

std::string header_version_line(std::string_view network, uint32_t tip_height) {
  std::string lower = ascii_lower(network);
  if (lower == "regtest-lan" || lower == "regtest") {
    return fmt::format("{} ({})", kAppVersion, network);
  }
  if (lower == "testnet") return fmt::format("{} (Testnet)", kAppVersion);
  if (ascii_lower(trim_white_space(network)) == "mainnet") {
    // The switch is at the height itself: 99999 still reads "ready", 100000 reads "active".
    return tip_height < 100000 ? fmt::format("{} | HF133 ready at #100000", kAppVersion)
                               : fmt::format("{} | HF133 active", kAppVersion);
  }
  return std::string(kAppVersion);
}

// The checks run from the surest sign to the weakest: no miner, a measured rate, then words in the
// status texts. A miner that runs without a rate or a matching word is shown as preparing.
MiningChip mining_chip(const DesktopApp& app) {
  if (!app.miner_run) {
    return app.pending_miner_restart ? MiningChip{"WAITING", colours::kAmber}
                                     : MiningChip{"IDLE", colours::kGrey};
  }
  // A NaN rate compares false and counts as none, as a negative one does.
  double cpu = app.cpu_hash_rate > 0 ? app.cpu_hash_rate : 0;
  double gpu = app.gpu_hash_rate > 0 ? app.gpu_hash_rate : 0;
  // Both rates count together, so 0.3 and 0.3 show as mining, while a sum of exactly 0.5 does not.
  if (cpu + gpu > 0.5) return {"MINING", colours::kGreen};
  std::string text = ascii_lower(app.status_text);
  if (app.error_notice) text += " " + ascii_lower(*app.error_notice);
  // These are lower-case parts of messages written elsewhere, so rewording such a message can
  // change the chip.
  if (contains_any(text, {"waiting", "paused", "catch-up", "catchup", "syncing", "green-light",
                          "acknowledgement", "pending block", "competing tip", "re-anchor"})) {
    return {"WAITING", colours::kAmber};
  }
  return {"PREPARING", colours::kBlue};
}

// Only state 2 carries an icon name. Any state outside 1 to 4, zero included, gets the plain
// label.
UpdatesButton updates_button(uint8_t update_state, std::string_view update_version) {
  switch (update_state) {
    case 1: return {"Checking updates", std::nullopt};
    case 2: return {fmt::format("Update {} ready", update_version), "updates-available"};
    case 3: return {"Installing update", std::nullopt};
    case 4: return {"Update issue", std::nullopt};
    default: return {"Updates", std::nullopt};
  }
}

// Finds the frame by taking delays off the time within the current loop. With delays of 100, 50
// and 200 ms and a total of 350, 480 ms elapsed leaves 130; the first frame takes 100, and the
// remaining 30 falls within the second, so the index is 1.
size_t animation_frame_index(const GifAnimation& animation, uint64_t elapsed_ms) {
  size_t frames = animation.frames.size();
  if (frames <= 1 || animation.total_ms == 0) return 0;
  uint64_t t = elapsed_ms % animation.total_ms;
  // The two lists may differ in length, and the shorter one bounds the loop so that both stay in
  // range.
  size_t count = std::min(frames, animation.frame_delays_ms.size());
  for (size_t i = 0; i < count; ++i) {
    if (animation.frame_delays_ms[i] > t) return i;
    t -= animation.frame_delays_ms[i];
  }
  // Reached when the listed delays add up to no more than the remaining time; the last frame then
  // fills the gap.
  return frames - 1;
}

// Prefers an animation for activity 1 or 2, then a still picture. Dark mode asks for the white
// variant first, and in either mode the other variant stands in when the preferred one is not
// loaded.
MiningIconChoice status_mining_icon(const DesktopApp& app, bool dark_mode, Instant now) {
  MiningIconChoice choice;
  const GifAnimation* animation = nullptr;
  if (app.mining_activity == 1) {
    animation = dark_mode ? pick(app.mining_prep_white_animation, app.mining_prep_animation)
                          : pick(app.mining_prep_animation, app.mining_prep_white_animation);
  } else if (app.mining_activity == 2) {
    animation = dark_mode ? pick(app.mining_on_white_animation, app.mining_on_animation)
                          : pick(app.mining_on_animation, app.mining_on_white_animation);
  }
  if (animation && !animation->frames.empty()) {
    // Until a change of activity has been recorded, the animation runs from the log's epoch.
    Instant since = app.mining_activity_changed_at.value_or(app.log_epoch);
    choice.kind = app.mining_activity == 1 ? MiningIconKind::kPrepAnimation : MiningIconKind::kOnAnimation;
    choice.animation = animation;
    choice.frame = animation_frame_index(*animation, whole_millis_since(since, now));
    choice.texture = animation->frames[choice.frame];
    return choice;
  }
  // Activity 1 or 2 without a usable animation passes this test and gets the still picture;
  // inactive mining without a payout address shows no picture.
  if (app.mining_activity == 0 && trim_white_space(app.prefs.payout_address).empty()) return choice;
  const TextureHandle& first = dark_mode ? app.mining_off_white_texture : app.mining_off_texture;
  const TextureHandle& second = dark_mode ? app.mining_off_texture : app.mining_off_white_texture;
  choice.texture = first ? first : second;
  if (choice.texture) choice.kind = MiningIconKind::kStatic;
  return choice;
}

// Three of these signs count for as long as they are set. The wallet sync, mining preparation and
// snapshot read also need a recent start, so one that hangs stops showing as busy after its 60 or
// 45 seconds.
bool status_strip_busy(const DesktopApp& app, Instant now) {
  return app.update_check_running || app.refresh_running || app.pool_action_rx.has_value() ||
         (app.wallet_sync_requested && recent(app.wallet_sync_started_at, now, seconds(60))) ||
         (app.mining_activity == 1 && recent(app.mining_activity_changed_at, now, seconds(45))) ||
         (app.snapshot_reading && recent(app.last_snapshot_at, now, seconds(60)));
}

// Looks for the words anywhere in the notice, ignoring case, and one match is enough for amber.
// "Sync paused" is amber, and so is a failure whose text contains "retrying".
Rgba error_notice_colour(std::string_view notice) {
  std::string lower = ascii_lower(notice);
  return contains_any(lower, {"paused", "sync is taking", "startup sync", "background",
                              "snapshot refresh took too long", "released", "warning", "stale",
                              "retrying", "candidate"})
             ? colours::kAmber
             : colours::kRed;
}

std::vector<std::string> status_log_lines(const DesktopApp& app) {
  const auto& log = app.notification_log;
  if (log.size() <= 1) return {};
  // Gives the newest four lines, oldest first: with 12 in the log, it starts at index 8.
  size_t first = log.size() > 4 ? log.size() - 4 : 0;
  return {log.begin() + static_cast<std::ptrdiff_t>(first), log.end()};
}

}  // namespace orv::desktop
