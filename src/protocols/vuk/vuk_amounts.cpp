/*
 * Converts VUK amounts between decimal text and whole numbers of units, 18 decimals to the VUK,
 * and applies credits and debits to a ledger. The arithmetic is on integers throughout, and each
 * bound is tested before the operation that could wrap, so a refused amount or balance change is
 * reported before anything is written.
 */
#include "protocols/vuk/vuk_amounts.h"

namespace orv::protocols {

Result<u128> parse_vuk_amount(std::string_view text) {
  std::string_view body = trim_white_space(text);
  if (body.empty() || body.front() == '-') return Error("invalid VUK amount");
  size_t dot = body.find('.');
  // Without a dot, npos makes this the whole text.
  std::string_view whole_text = body.substr(0, dot);
  std::string_view fraction_text;
  bool has_fraction = dot != std::string_view::npos;
  if (has_fraction) {
    fraction_text = body.substr(dot + 1);
    if (fraction_text.find('.') != std::string_view::npos) return Error("invalid VUK amount");
  }
  ORV_ASSIGN_OR_RETURN(u128 whole, parse_u128(whole_text, 10));
  if (whole > ~static_cast<u128>(0) / kVukUnitsPerVuk) return Error("VUK amount overflow");
  u128 units = whole * kVukUnitsPerVuk;
  if (has_fraction) {
    // Digits past the 18th are refused, even zeros, never rounded.
    if (fraction_text.size() > 18) return Error("invalid VUK fractional amount");
    u128 fraction = 0;
    for (size_t i = 0; i < 18; ++i) {
      // Missing digits count as zeros: "1.5" reads its fraction as 5 followed by 17 zeros, and
      // "1." as 0.
      char c = i < fraction_text.size() ? fraction_text[i] : '0';
      if (c < '0' || c > '9') return Error("invalid VUK fractional amount");
      fraction = fraction * 10 + static_cast<unsigned>(c - '0');
    }
    if (units > ~static_cast<u128>(0) - fraction) return Error("VUK amount overflow");
    units += fraction;
  }
  if (units > kVukTotalSupplyUnits) return Error("VUK amount exceeds total supply");
  return units;
}

std::string format_vuk_amount(u128 units) {
  std::string whole = u128_to_string(units / kVukUnitsPerVuk);
  u128 fraction = units % kVukUnitsPerVuk;
  if (fraction == 0) return whole;
  std::string digits = u128_to_string(fraction);
  // Restores the leading zeros the number lost: 1.05 VUK has a 17-digit remainder, which gets one
  // zero in front and, once its trailing zeros go, prints as "05".
  digits.insert(0, 18 - digits.size(), '0');
  digits.erase(digits.find_last_not_of('0') + 1);
  return whole + "." + digits;
}

Status credit_vuk_balance(VukLedger& ledger, std::string_view address, u128 units) {
  auto [it, inserted] = ledger.try_emplace(std::string(address), 0);
  // Compared by subtraction, since the sum itself could wrap.
  if (it->second > ~static_cast<u128>(0) - units) {
    if (inserted) ledger.erase(it);
    return Error("VUK balance overflow");
  }
  it->second += units;
  return {};
}

Status debit_vuk_balance(VukLedger& ledger, std::string_view address, u128 units) {
  auto found = ledger.find(std::string(address));
  u128 balance = found == ledger.end() ? 0 : found->second;
  // An unknown address counts as 0, so a debit above 0 fails here before an entry is made.
  if (balance < units) return Error("insufficient VUK balance");
  if (found == ledger.end()) {
    ledger.emplace(std::string(address), 0);  // a debit of 0 creates the entry
    return {};
  }
  found->second = balance - units;
  return {};
}

u128 vuk_balance_of(const VukLedger& ledger, std::string_view address) {
  auto found = ledger.find(std::string(address));
  return found == ledger.end() ? 0 : found->second;
}

}  // namespace orv::protocols
