#include "desktop/base/gui_types.h"

namespace orv::desktop {

Instant instant_before(Instant now, std::chrono::seconds seconds) {
  // Shortly after boot the monotonic clock is younger than the period; the earliest reading
  // still lets the paced work run at the first chance.
  if (now.time_since_epoch() < seconds) return Instant{};
  return now - seconds;
}

uint64_t whole_seconds_since(Instant since, Instant now) {
  if (now <= since) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - since).count());
}

uint64_t whole_millis_since(Instant since, Instant now) {
  if (now <= since) return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
}

}  // namespace orv::desktop
