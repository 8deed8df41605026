/*
 * Converts between the texts of the wallet forms and exact integers, without floating point.
 * Decimal texts become 128-bit integers scaled by 10^18; parsing refuses what does not fit, while
 * multiplying saturates instead. The fee helpers fall back to a fixed text when the configuration
 * gives none, and the claim count check returns either a number or the message for the form.
 */
#include "desktop/app/wallet_numbers.h"

#include <fmt/format.h>

#include <limits>

#include "desktop/base/formatters.h"
#include "desktop/data/node_config.h"
#include "records/amount.h"

namespace orv::desktop {
namespace {

constexpr u128 kUnit = static_cast<u128>(1'000'000'000'000'000'000ull);
constexpr u128 kMax = std::numeric_limits<u128>::max();

// True for an empty text as well, so "5." passes with an empty fraction; an empty whole part is
// refused separately.
bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

u128 saturating_mul(u128 a, u128 b) {
  // Tests by division, since the product itself could already have wrapped. The zero test keeps
  // that division valid.
  if (a != 0 && b > kMax / a) return kMax;
  return a * b;
}

u128 saturating_add(u128 a, u128 b) { return b > kMax - a ? kMax : a + b; }

}  // namespace

std::string format_u64_grouped(uint64_t n) { return format_u128_grouped(n); }

std::optional<u128> parse_decimal18(std::string_view text) {
  std::string_view t = trim_white_space(text);
  const size_t blank = t.find_first_of(" \t\r\n\f\v");
  if (blank != std::string_view::npos) t = t.substr(0, blank);
  if (t.empty()) return std::nullopt;
  while (t.ends_with("/VUK")) t.remove_suffix(4);
  while (t.ends_with("ENJ")) t.remove_suffix(3);
  std::string token;
  for (char c : t) {
    if (c != ',') token.push_back(c);
  }
  if (token.empty() || token.front() == '-') return std::nullopt;
  const size_t dot = token.find('.');
  std::string_view whole = std::string_view(token).substr(0, dot);
  std::string_view fraction = dot == std::string::npos ? std::string_view() : std::string_view(token).substr(dot + 1);
  if (fraction.find('.') != std::string_view::npos) return std::nullopt;
  if (whole.empty() || !all_digits(whole) || !all_digits(fraction) || fraction.size() > 18) return std::nullopt;
  u128 value = 0;
  for (char c : whole) {
    const u128 digit = static_cast<u128>(c - '0');
    // Checked before the step, so value * 10 + digit cannot exceed 128 bits.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value > kMax / kUnit) return std::nullopt;
  value *= kUnit;
  u128 part = 0;
  // Pads the fraction with zeros to 18 digits: "1.5" gives a part of 5 * 10^17 and a result of 1.5
  // * 10^18.
  for (size_t i = 0; i < 18; ++i) part = part * 10 + (i < fraction.size() ? static_cast<u128>(fraction[i] - '0') : 0);
  if (part > kMax - value) return std::nullopt;
  return value + part;
}

std::string multiply_decimal18(std::string_view amount, std::string_view price) {
  const auto a = parse_decimal18(amount);
  const auto b = parse_decimal18(price);
  if (!a || !b || *a == 0 || *b == 0) return "0 ENJ";
  // Splitting the amount keeps the intermediate products small. For 2.5 at 0.4, the whole part
  // gives 8 * 10^17 and the rest 2 * 10^17, together 10^18, which is 1. Digits past the 18th
  // decimal are cut off.
  const u128 whole = *a / kUnit;
  const u128 rest = *a % kUnit;
  const u128 product = saturating_add(saturating_mul(whole, *b), saturating_mul(rest, *b) / kUnit);
  return format_enj_amount(product);
}

std::optional<std::string> format_default_fee_text(std::string_view config_path) {
  auto config = load_gui_node_config(config_path);
  if (!config.ok()) return std::nullopt;
  const uint64_t fee = config->mempool.min_relay_fee_atoms;
  if (fee > chain::kMaxMoney) return std::nullopt;
  return chain::format_orv_amount(fee);
}

Result<std::string> compute_blast_claim_count(std::string_view total, std::string_view per_claim) {
  ORV_ASSIGN_OR_RETURN(uint64_t all, chain::parse_amount(trim_white_space(total)));
  ORV_ASSIGN_OR_RETURN(uint64_t each, chain::parse_amount(trim_white_space(per_claim)));
  // Must come before the remainder below, which would divide by zero.
  if (each == 0) return Error("per-claim amount must be greater than zero");
  if (all % each != 0) return Error("total ORV must divide evenly by ORV per claim in Zoviz v1");
  // A smaller nonzero total already fails the division test above, so this catches a total of
  // zero.
  if (all < each) return Error("total amount must cover at least one claim");
  if (all / each > 256) return Error("Zoviz v1 supports at most 256 claims");
  return std::to_string(all / each);
}

std::string default_fee_text(std::string_view config_path) {
  return format_default_fee_text(config_path).value_or("0.00001");
}

bool empty_or_zero(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  // Compares text, not value: "0.0" does not count as zero and stays in the field.
  return t.empty() || t == "0";
}

}  // namespace orv::desktop
