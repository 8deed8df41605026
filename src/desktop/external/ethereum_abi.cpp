/*
 * Builds the call data for token transfers, approvals and vault calls, reads token balances and
 * vault reserves from a node, and converts amounts between decimal text and whole base units. Call
 * data is a four-byte selector followed by 32-byte words, and the encoders check each address and
 * amount before any bytes are joined. The two reads send such data as hex through one shared
 * eth_call helper, which parses the quantity that comes back. Failures travel up as error results.
 */
#include "desktop/external/ethereum_abi.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>

#include "desktop/external/ethereum_keys.h"
#include "desktop/external/ethereum_rpc.h"
#include "util/text.h"

namespace orv::desktop {
namespace {

void append(std::vector<uint8_t>& out, const uint8_t* data, size_t size) { out.insert(out.end(), data, data + size); }
// Takes selectors and words alike, with the length coming from the array type.
template <size_t N>
void append(std::vector<uint8_t>& out, const std::array<uint8_t, N>& bytes) {
  append(out, bytes.data(), bytes.size());
}

BigUint power_of_ten(uint32_t exponent) {
  BigUint value = 1;
  for (uint32_t i = 0; i < exponent; ++i) value *= 10;
  return value;
}

// True for empty text as well, which is what lets the amount parser accept ".5" and "5.".
bool all_ascii_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects digits only; callers run all_ascii_digits first, because other characters would be added
// in as if they were digits.
BigUint decimal_value(std::string_view digits) {
  BigUint value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return value;
}

// Asks for the state at the latest block, so two calls in a row may answer from different blocks.
Result<BigUint> eth_call_quantity(std::string_view configured_url, const std::string& to, const std::string& data,
                                  const JsonRunnerLimits& limits) {
  nlohmann::json call = nlohmann::json::object();
  call["data"] = data;
  call["to"] = to;
  ORV_ASSIGN_OR_RETURN(std::string result,
                       ethereum_rpc_call(configured_url, "eth_call", nlohmann::json::array({call, "latest"}), limits));
  return parse_hex_quantity(result);
}

}  // namespace

// The signature must be in canonical form, with full type names and no spaces: the hash covers
// every character, so any difference gives another selector.
AbiSelector abi_selector(std::string_view signature) {
  const std::array<uint8_t, 32> hash = keccak256(signature);
  return {hash[0], hash[1], hash[2], hash[3]};
}

// The hash is computed on first use and kept; initialization of a function static is thread-safe.
// The same holds for the two selectors below.
const AbiSelector& vault_infuse_selector() {
  static const AbiSelector selector = abi_selector("infuse(uint8,uint256,address)");
  return selector;
}
const AbiSelector& vault_melt_selector() {
  static const AbiSelector selector = abi_selector("melt(uint8,uint256,address)");
  return selector;
}
const AbiSelector& vault_reserve_of_selector() {
  static const AbiSelector selector = abi_selector("reserveOf(uint8)");
  return selector;
}

Result<AbiWord> abi_encode_address(std::string_view address) {
  ORV_ASSIGN_OR_RETURN(EthAddressBytes bytes, ethereum_address_bytes(address));
  AbiWord word{};
  // Addresses are right-aligned in their word, so the first 12 bytes stay zero.
  std::copy(bytes.begin(), bytes.end(), word.begin() + 12);
  return word;
}

Result<AbiWord> abi_encode_uint256(const BigUint& value) {
  static const BigUint kWordLimit = BigUint(1) << 256;
  // The limit guarantees at most 32 bytes, without which the copy below would start before the
  // word.
  if (value < 0 || value >= kWordLimit) {
    return Error("ABI integer too large");
  }
  AbiWord word{};
  if (value == 0) return word;
  std::vector<uint8_t> bytes;
  // Exports the most significant byte first, without leading zeros; 256 gives the bytes 1 and 0,
  // which land at positions 30 and 31.
  boost::multiprecision::export_bits(value, std::back_inserter(bytes), 8);
  std::copy(bytes.begin(), bytes.end(), word.end() - static_cast<ptrdiff_t>(bytes.size()));
  return word;
}

namespace {

// Transfer and approve share this layout of 4 + 32 + 32 = 68 bytes and differ only in the
// selector.
Result<std::vector<uint8_t>> address_amount_call(const AbiSelector& selector, std::string_view address,
                                                 const BigUint& amount) {
  ORV_ASSIGN_OR_RETURN(AbiWord address_word, abi_encode_address(address));
  ORV_ASSIGN_OR_RETURN(AbiWord amount_word, abi_encode_uint256(amount));
  std::vector<uint8_t> data;
  append(data, selector);
  append(data, address_word);
  append(data, amount_word);
  return data;
}

}  // namespace

Result<std::vector<uint8_t>> encode_erc20_transfer(std::string_view recipient, const BigUint& amount) {
  return address_amount_call(kErc20TransferSelector, recipient, amount);
}

Result<std::vector<uint8_t>> encode_erc20_approve(std::string_view spender, const BigUint& amount) {
  return address_amount_call(kErc20ApproveSelector, spender, amount);
}

// Folds the asset numbers onto two vault reserves: 2, 5 and 8 give reserve 1, and any other
// number, known or not, gives 0.
uint8_t vault_reserve_index(uint8_t asset) { return (asset == 2 || asset == 5 || asset == 8) ? 1 : 0; }

Result<std::vector<uint8_t>> encode_vault_call(bool melt, uint8_t reference_asset, const BigUint& amount,
                                               std::string_view receiver) {
  AbiWord index_word{};
  // Even a uint8 argument fills a whole word, big-endian, so its value sits in the last byte.
  index_word[31] = vault_reserve_index(reference_asset);
  ORV_ASSIGN_OR_RETURN(AbiWord amount_word, abi_encode_uint256(amount));
  ORV_ASSIGN_OR_RETURN(AbiWord receiver_word, abi_encode_address(receiver));
  std::vector<uint8_t> data;
  append(data, melt ? vault_melt_selector() : vault_infuse_selector());
  // The words must follow the order in the selector's signature: index, amount, receiver, for 100
  // bytes in all.
  append(data, index_word);
  append(data, amount_word);
  append(data, receiver_word);
  return data;
}

Result<BigUint> erc20_balance_of(std::string_view configured_url, std::string_view token_contract,
                                 std::string_view holder, const JsonRunnerLimits& limits) {
  ORV_ASSIGN_OR_RETURN(std::string checked_holder, parse_ethereum_address(holder));
  // Writes the address word directly as text: the 40 digits after "0x" are padded on the left with
  // zeros to 64.
  const std::string data = fmt::format("0x{}{:0>64}", hex_encode(kErc20BalanceOfSelector.data(), 4),
                                       std::string_view(checked_holder).substr(2));
  return eth_call_quantity(configured_url, std::string(token_contract), data, limits);
}

Result<BigUint> vault_reserve_of(std::string_view configured_url, std::string_view vault_contract,
                                 uint8_t reserve_index, const JsonRunnerLimits& limits) {
  std::vector<uint8_t> bytes;
  append(bytes, vault_reserve_of_selector());
  AbiWord index_word{};
  // The index goes in unchanged; a caller holding an asset number has to map it with
  // vault_reserve_index first.
  index_word[31] = reserve_index;
  append(bytes, index_word);
  ORV_ASSIGN_OR_RETURN(std::string vault, parse_ethereum_address(vault_contract));
  return eth_call_quantity(configured_url, vault, "0x" + hex_encode(bytes), limits);
}

// Works in integers throughout, so no digit is lost to rounding. With 6 decimals, "1.5" becomes 1
// * 10^6 + 5 * 10^5 = 1500000. Signs and exponents fail the digit checks.
Result<BigUint> parse_decimal_units(std::string_view text, uint32_t decimals) {
  std::string cleaned;
  for (char c : trim_white_space(text)) {
    // Underscores may group digits, so "1_000" reads as 1000.
    if (c != '_') cleaned.push_back(c);
  }
  if (cleaned.empty()) return Error("amount is required");
  const size_t point = cleaned.find('.');
  if (point != std::string::npos && cleaned.find('.', point + 1) != std::string::npos) {
    return Error("invalid decimal amount");
  }
  // Without a point, find gave npos and substr returns the whole text.
  const std::string_view whole = std::string_view(cleaned).substr(0, point);
  if (!all_ascii_digits(whole)) return Error("invalid whole amount");
  BigUint units = decimal_value(whole) * power_of_ten(decimals);
  if (point != std::string::npos) {
    const std::string_view fraction = std::string_view(cleaned).substr(point + 1);
    // This has to come before the power below, where decimals minus the fraction's length would
    // wrap around if the fraction were longer. Extra digits are refused, not rounded.
    if (fraction.size() > decimals) {
      return Error(fmt::format("too many decimals; {} supports {} decimals", text, decimals));
    }
    if (!all_ascii_digits(fraction)) return Error("invalid fractional amount");
    units += decimal_value(fraction) * power_of_ten(decimals - static_cast<uint32_t>(fraction.size()));
  }
  // Also catches a lone ".", whose two empty halves both count as 0.
  if (units == 0) return Error("amount must be greater than zero");
  return units;
}

// The fraction is cut, not rounded, so the text never shows more than the amount held.
std::string format_biguint_decimal(const BigUint& units, uint32_t decimals, uint32_t max_fraction_digits) {
  const BigUint scale = power_of_ten(decimals);
  const BigUint whole = units / scale;
  const BigUint remainder = units % scale;
  if (remainder == 0) return whole.str();
  std::string fraction = remainder.str();
  // Restores the zeros that the number lost: 1050000 units with 6 decimals leave 50000, padded to
  // "050000", then trimmed to give "1.05".
  fraction.insert(0, decimals - fraction.size(), '0');
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (fraction.size() > max_fraction_digits) fraction.resize(max_fraction_digits);
  return whole.str() + "." + fraction;
}

}  // namespace orv::desktop
