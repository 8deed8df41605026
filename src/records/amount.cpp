/*
 * Converts between decimal coin text and whole atoms in integer arithmetic throughout, so no
 * amount is ever rounded; it also supplies the clock reading for time stamps.
 */
#include "records/amount.h"

#include <charconv>

#include "util/clock.h"
#include "util/text.h"

namespace orv::chain {

Result<uint64_t> parse_amount(std::string_view text) {
  std::string_view t = trim_white_space(text);
  if (t.empty() || t.front() == '-') return Error("invalid amount");
  size_t dot = t.find('.');
  // Without a dot the length is npos, which takes the whole text.
  std::string_view whole_text = t.substr(0, dot);
  ORV_ASSIGN_OR_RETURN(uint64_t whole, parse_u64(whole_text));
  std::string_view fraction;
  bool has_fraction = dot != std::string_view::npos;
  if (has_fraction) {
    fraction = t.substr(dot + 1);
    if (fraction.find('.') != std::string_view::npos) return Error("invalid amount");
  }
  uint64_t atoms;
  if (__builtin_mul_overflow(whole, kAtomsPerCoin, &atoms)) return Error("amount overflow");
  if (has_fraction) {
    if (fraction.size() > 8) return Error("invalid fractional amount");
    uint64_t frac = 0;
    for (size_t i = 0; i < 8; ++i) {
      // Missing digits count as zeros, which scales the fraction to atoms: "1.5" gives frac
      // 50000000 and 150000000 atoms in total.
      char c = i < fraction.size() ? fraction[i] : '0';
      if (c < '0' || c > '9') return Error("invalid fractional amount");
      frac = frac * 10 + static_cast<uint64_t>(c - '0');
    }
    if (__builtin_add_overflow(atoms, frac, &atoms)) return Error("amount overflow");
  }
  // The limit itself, 21000000 coins, is accepted; one atom more is not.
  if (atoms > kMaxMoney) return Error("amount exceeds MAX_MONEY");
  return atoms;
}

void write_orv_amount(std::string& out, uint64_t atoms) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, atoms / kAtomsPerCoin).ptr;
  out.append(buf, end);
  uint64_t frac = atoms % kAtomsPerCoin;
  // Leaving here for whole coins also guarantees the trimming loop below a non-zero digit to stop
  // at.
  if (frac == 0) return;
  char digits[8];
  // Filled from the right to keep leading zeros: 5 atoms print as "0.00000005".
  for (int i = 7; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  size_t len = 8;
  while (digits[len - 1] == '0') --len;
  out += '.';
  out.append(digits, len);
}

std::string format_orv_amount(uint64_t atoms) {
  std::string out;
  write_orv_amount(out, atoms);
  return out;
}

uint64_t unix_time_now_secs() {
  int64_t secs = wall_clock()->now_unix_secs();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

}  // namespace orv::chain
