/*
 * Boils the wallet snapshot, a separately fetched target height and a measured block rate down to
 * one CatchUpFigures, then words it for the widget and the loading screen. catch_up_figures has to
 * run first, since both text builders take behind, network, rate and hash_conflict from its result
 * and don't work them out again. Both choose among the same cases: behind, level with a known
 * height, or no height at all. The clock comes in as an argument and nothing is kept between
 * calls.
 */
#include "desktop/app/catch_up.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "desktop/app/desktop_app.h"
#include "util/text.h"

namespace orv::desktop {
namespace {

using std::chrono::milliseconds;

// Inclusive at the limit; a missing time or one later than now fails, so a stamp ahead of the
// clock is treated as stale.
bool within(std::optional<Instant> at, Instant now, milliseconds most) {
  return at && now >= *at && now - *at <= most;
}

// The format arrives as a parameter, so fmt::runtime moves its check to run time: it may use only
// the two arguments, rate first, then ETA. With 300 blocks left at 0.5 blocks per second they are
// 30.0 and "10.0m".
std::string rate_part(const CatchUpFigures& f, std::string_view with_rate_format,
                      std::string_view without) {
  if (!f.rate) return std::string(without);
  double per_minute = *f.rate * 60.0;
  double eta = std::max(static_cast<double>(f.remaining) / *f.rate, 1.0);
  return fmt::format(fmt::runtime(with_rate_format), per_minute, eta_text(eta));
}

}  // namespace

CatchUpFigures catch_up_figures(const DesktopApp& app, Instant now) {
  CatchUpFigures f;
  f.local = app.snapshot.tip_height;
  f.observed = app.snapshot.network_height;
  f.peers = app.snapshot.observed_height;
  f.fetched = within(app.catch_up_target_at, now, milliseconds(180'000)) ? app.catch_up_target : 0;
  uint32_t others = std::max({f.observed, f.peers, f.fetched});
  // Taking local into the maximum keeps network >= local, so the unsigned subtraction below can't
  // wrap and gives 0 when the local view leads.
  f.network = std::max(f.local, others);
  f.behind = others > f.local;
  f.remaining = f.network - f.local;
  f.ratio = f.network == 0 ? 0.0f
                           : std::min(1.0f, static_cast<float>(f.local) / static_cast<float>(f.network));
  if (within(app.block_rate_sampled_at, now, milliseconds(30'000)) && app.block_rate > 0.01f) {
    f.rate = static_cast<double>(app.block_rate);
  }
  // Zero heights and blank hashes are ruled out first, so a snapshot that isn't filled in yet
  // doesn't count as a conflict.
  f.hash_conflict = f.local != 0 && f.local == f.observed &&
                    !trim_white_space(app.snapshot.tip_hash).empty() &&
                    !trim_white_space(app.snapshot.network_tip_hash).empty() &&
                    app.snapshot.tip_hash != app.snapshot.network_tip_hash;
  Instant base = app.wallet_sync_requested ? app.wallet_sync_started_at
                 : app.snapshot_reading    ? app.last_snapshot_at
                                           : app.started_at;
  f.elapsed_secs = whole_seconds_since(base, now);
  return f;
}

std::string eta_text(double eta_seconds) {
  if (eta_seconds < 90.0) return fmt::format("{:.0f}s", eta_seconds);
  return fmt::format("{:.1f}m", eta_seconds / 60.0);
}

CatchUpLines catch_up_widget_lines(const CatchUpFigures& f) {
  CatchUpLines lines;
  if (f.behind) {
    // When behind, network equals at least one of observed, peers and fetched, so the last arm
    // means only the fetched target reached it. Ties go to the earlier source: 120 from both
    // observed and peers reads as official seeds.
    std::string_view source = f.observed >= f.network ? "official seeds"
                              : f.peers >= f.network  ? "direct peers"
                                                      : "local block stream";
    lines.main = fmt::format(
        "local #{} -> {} #{} | {} block(s) remaining{}", f.local, source, f.network, f.remaining,
        rate_part(f, " | live rate {:.1f} block(s)/min | ETA {}", " | measuring live catch-up rate"));
  } else if (f.network > 0) {
    lines.main = f.hash_conflict
                     ? fmt::format("local #{} matches the observed height, but the tip hash differs | "
                                   "canonical verification pending",
                                   f.local)
                     : fmt::format("local #{} matches the last observed height #{} | peer freshness "
                                   "and wallet verification are separate",
                                   f.local, f.network);
  } else {
    lines.main = "discovering official/peer tip | waiting for first height sample";
  }
  lines.elapsed = fmt::format(
      "{}s elapsed | Height ratio uses the last observed tip; wallet refresh and network "
      "verification finish separately",
      f.elapsed_secs);
  return lines;
}

std::string catch_up_widget_single_line(const CatchUpLines& lines) {
  return lines.main + " | " + lines.elapsed;
}

LoadingScreenTexts loading_screen_texts(const DesktopApp& app, const CatchUpFigures& f) {
  LoadingScreenTexts t;
  std::string_view status = trim_white_space(app.status_text);
  t.status_line = status.empty() || app.status_text == "Ready."
                      ? "Loading the local wallet and chain view; waiting for the first completed "
                        "read."
                      : app.status_text;
  t.percent = fmt::format("{}%", static_cast<long long>(std::lround(f.ratio * 100.0f)));
  if (f.behind) {
    t.catch_up_line = fmt::format("local #{} -> known #{} | {} block(s) remaining{}", f.local,
                                  f.network, f.remaining,
                                  rate_part(f, " | {:.1f} block(s)/min | ETA {}", " | measuring live rate"));
  } else if (f.network > 0) {
    t.catch_up_line =
        f.hash_conflict
            ? fmt::format("local #{} matches observed height; tip hash differs | canonical "
                          "verification pending",
                          f.local)
            : fmt::format("local #{} matches last observed height | checking peer freshness", f.local);
  } else {
    t.catch_up_line = "discovering official/peer tip";
  }
  return t;
}

float loading_bar_width(float area_width) { return std::min(0.86f * area_width, 1500.0f); }
bool loading_bar_has_fill(float ratio, float bar_width) { return ratio * bar_width > 8.0f; }
float opening_banner_scale(float area_width, float banner_width) {
  // Written as a negated test so that a NaN width also gives 1 instead of reaching the division.
  if (!(banner_width > 0)) return 1.0f;
  return std::min(0.58f * area_width, 780.0f) / banner_width;
}
// The 24-point floor holds up to an area height of 400.
float loading_top_space(float area_height) { return std::max(0.06f * area_height, 24.0f); }

}  // namespace orv::desktop
