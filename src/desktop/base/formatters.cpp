/*
 * Turns rates, identifiers, amounts, block timing and status lines into display text. Amounts use
 * integer arithmetic throughout, so no digit is lost to floating point; only the hash rate is a
 * double. The two ORV forms check against chain::kMaxMoney before chain::format_orv_amount sees a
 * value, while the ENJ form rounds for itself and groups its whole part. status_group_key sorts
 * status lines by lowering them and searching for fixed phrases.
 */
#include "desktop/base/formatters.h"

#include <fmt/format.h>

#include <array>

#include "records/amount.h"

namespace orv::desktop {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

// An empty list gives false; an empty phrase would match every text.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> phrases) {
  for (std::string_view p : phrases) {
    if (text.find(p) != std::string_view::npos) return true;
  }
  return false;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The unit is chosen before rounding, so 999,999 shows as "1000.00 kH/s", not as "1.00 MH/s".
std::string format_hash_rate(double x) {
  // fmt rounds to the shown decimals by the float's exact value, ties to even.
  if (x >= 1e9) return fmt::format("{:.2f} GH/s", x / 1e9);
  if (x >= 1e6) return fmt::format("{:.2f} MH/s", x / 1e6);
  if (x >= 1e3) return fmt::format("{:.2f} kH/s", x / 1e3);
  return fmt::format("{:.0f} H/s", x);
}

std::string shorten_middle(std::string_view t) {
  if (t.size() < 19) return std::string(t);
  // Both cuts move outwards to a character boundary, the head leftwards and the tail rightwards,
  // so a multi-byte character at a cut is dropped whole. At the minimum of 19 bytes the tail
  // starts at 11, past the head's 10, so the pieces never overlap.
  size_t head = 10;
  while (head > 0 && is_continuation(static_cast<unsigned char>(t[head]))) --head;
  size_t tail = t.size() - 8;
  while (tail < t.size() && is_continuation(static_cast<unsigned char>(t[tail]))) ++tail;
  return std::string(t.substr(0, head)) + "..." + std::string(t.substr(tail));
}

std::string shorten_middle_trimmed(std::string_view t) { return shorten_middle(trim_white_space(t)); }

std::string format_u128_grouped(u128 n) {
  std::string digits = u128_to_string(n);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  // The first group takes the odd digits, or a full three when the count divides evenly, which
  // avoids a leading comma: "1234567" gives 1 and "1,234,567", "123456" gives 3 and "123,456".
  size_t lead = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
  out.append(digits, 0, lead);
  for (size_t i = lead; i < digits.size(); i += 3) {
    out.push_back(',');
    out.append(digits, i, 3);
  }
  return out;
}

std::string format_enj_amount(u128 units) {
  constexpr u128 kHalfMicro = 500'000'000'000;
  constexpr u128 kMicro = 1'000'000'000'000;
  constexpr u128 kWhole = kMicro * 1'000'000;
  // Adding half a millionth makes the divisions below round half up; near the top of the range the
  // sum saturates instead of wrapping to a tiny amount.
  u128 v = units > ~u128{0} - kHalfMicro ? ~u128{0} : units + kHalfMicro;
  u128 micro = v / kMicro;
  // Taken from the rounded value too, so a carry reaches the whole part: 999,999,500,000,000,000
  // units show as "1 ENJ".
  u128 whole = v / kWhole;
  auto fraction = static_cast<uint64_t>(micro % 1'000'000);
  if (fraction == 0) return format_u128_grouped(whole) + " ENJ";
  return fmt::format("{}.{:06} ENJ", format_u128_grouped(whole), fraction);
}

std::string format_orv_amount_with_ticker(uint64_t atoms) {
  if (atoms > chain::kMaxMoney) return "invalid amount";
  return chain::format_orv_amount(atoms) + " ORV";
}

std::string format_signed_orv_amount_with_ticker(__int128 delta) {
  std::string sign = delta < 0 ? "-" : "";
  // Negating after the cast to unsigned is defined even for the lowest __int128, whose magnitude
  // has no signed form.
  unsigned __int128 magnitude = delta < 0 ? -static_cast<unsigned __int128>(delta)
                                          : static_cast<unsigned __int128>(delta);
  // Deltas are sums of ORV amounts, so a magnitude past the money supply is not one: the
  // sign stays with the "0", as every earlier release showed it.
  std::string amount = magnitude > chain::kMaxMoney
                           ? "0"
                           : chain::format_orv_amount(static_cast<uint64_t>(magnitude));
  return sign + amount + " ORV";
}

std::string format_daa_telemetry(uint32_t target, uint32_t avg10, uint32_t avg20) {
  if (target == 0 || avg10 == 0) return "Collecting enough recent blocks for DAA telemetry";
  uint32_t product = 0;
  // The 8x test must precede the 4x one, which it implies. With a 60s target, an average of 481 is
  // very slow, 241 slow and 240 neither. A product that overflows skips its branch, as no 32-bit
  // average could exceed it.
  if (!__builtin_mul_overflow(target, 8u, &product) && avg20 > product) {
    return fmt::format(
        "Very slow: recent 20-block average is {}s vs {}s target. Watch ORV Rure sync/miner reach "
        "first; DAA may need a future consensus review if this persists.",
        avg20, target);
  }
  if (!__builtin_mul_overflow(target, 4u, &product) && avg20 > product) {
    return fmt::format(
        "Slow: recent 20-block average is {}s vs {}s target. Likely low network hashrate / "
        "recovery phase; keep monitoring before changing DAA.",
        avg20, target);
  }
  // A third of the target, 20 for 60s, so 19 counts as fast. For targets of 1 or 2 the floor of 1
  // applies, which the nonzero avg10 never falls below.
  if (avg10 < std::max<uint32_t>(1, target / 3)) {
    return fmt::format(
        "Fast: recent 10-block average is {}s vs {}s target. DAA appears to be reacting "
        "downward/upward; keep monitoring.",
        avg10, target);
  }
  return fmt::format(
      "Stable enough for now: recent avg10 {}s / avg20 {}s vs {}s target. No ORV Rure consensus "
      "change.",
      avg10, avg20, target);
}

std::optional<std::string_view> status_group_key(std::string_view status) {
  std::string t = ascii_lower(status);
  // Phrases must be written in lower case, since the text is lowered first. A status matching both
  // groups gets this one.
  if (contains_any(t, {"catch-up pulse", "heartbeat catch-up", "detached catch-up:",
                       "catch-up could not acquire", "catch-up request active",
                       "catch-up ended with", "catch-up verified the fresh",
                       "local wallet snapshot", "startup/background chain refresh",
                       "catch-up writer active", "snapshot is still completing"})) {
    return "background-sync";
  }
  if (contains_any(t, {"mining is waiting", "mining paused", "awaiting explicit peer acknowledgement",
                       "competing tip", "re-anchor"})) {
    return "mining-wait";
  }
  return std::nullopt;
}

}  // namespace orv::desktop
