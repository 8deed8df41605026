/*
 * Keeps the status log short and picks the redraw delay. A changed status either overwrites a
 * recent line of its group or is appended, with the oldest lines dropped, and the delay follows
 * from whether tracked work is running.
 */
#include "desktop/app/periodic_services.h"

#include <fmt/format.h>

#include "desktop/base/formatters.h"
#include "util/text.h"

namespace orv::desktop {

void log_status_line(DesktopApp& app, Instant now) {
  const std::string text(trim_white_space(app.status_text));
  if (text.empty() || text == app.last_logged_status) return;
  std::string line = fmt::format("[+{}s] {}", whole_seconds_since(app.log_epoch, now), text);
  auto& log = app.notification_log;
  bool replaced = false;
  if (const auto group = status_group_key(text)) {
    size_t looked = 0;
    for (auto it = log.rbegin(); it != log.rend() && looked < kStatusGroupLookBack; ++it, ++looked) {
      // Logged lines carry their "[+12s]" prefix, so the key must be recognised behind it. The new
      // line takes the old one's place and does not move to the end.
      if (status_group_key(*it) == group) {
        *it = std::move(line);
        replaced = true;
        break;
      }
    }
  }
  if (!replaced) {
    log.push_back(std::move(line));
    while (log.size() > kNotificationLogMax) log.pop_front();
  }
  // Stored without the time prefix, because the next call compares bare text.
  app.last_logged_status = text;
}

bool window_idle(const DesktopApp& a) {
  if (a.startup_pending || a.miner_run || a.mining_activity == 1 || a.mining_activity == 2) return false;
  if (a.benchmark_running || a.update_check_running || a.refresh_running || a.eth_balance_refreshing) return false;
  if (a.eth_send_rx || a.address_worker_running || a.ons_resolve_running || a.pool_action_rx) return false;
  if (a.library_index_loading) return false;
  return a.update_state != 1 && a.update_state != 2 && a.update_state != 3;
}

std::chrono::milliseconds frame_pace(const DesktopApp& app) {
  return window_idle(app) ? kIdleRedrawDelay : kBusyRedrawDelay;
}

}  // namespace orv::desktop
