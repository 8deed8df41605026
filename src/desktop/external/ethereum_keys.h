#pragma once
// Ethereum keys, addresses and legacy transactions with EIP-155 replay protection, signed
// locally: only signed bytes leave the program.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/external/eth_biguint.h"
#include "util/result.h"

namespace orv::desktop {

// Largest chain id whose EIP-155 v (chain id * 2 + 35 + recovery id 0..3) fits in 64 bits.
inline constexpr uint64_t kMaxEthereumChainId = (UINT64_MAX - 38) / 2;

using EthSecret = std::array<uint8_t, 32>;
using EthAddressBytes = std::array<uint8_t, 20>;

// Keccak-256 as Ethereum uses it (the original padding, not SHA3-256).
std::array<uint8_t, 32> keccak256(const uint8_t* data, size_t size);
std::array<uint8_t, 32> keccak256(std::string_view bytes);

// "0x" and the 40 digits in EIP-55 mixed case.
std::string to_checksum_address(const EthAddressBytes& address);
// Trimmed, one "0x"/"0X" removed, exactly 40 hex digits of any case; returns the checksummed
// text. Fails with "invalid Ethereum address".
Result<std::string> parse_ethereum_address(std::string_view text);
bool is_ethereum_address(std::string_view text);
// The 20 bytes of an address text `parse_ethereum_address` accepts.
Result<EthAddressBytes> ethereum_address_bytes(std::string_view text);

// 32 bytes from the system's cryptographic source that libsecp256k1 accepts; fails when the
// source fails (there is no weaker fallback).
Result<EthSecret> generate_ethereum_secret();
// The import rule: trimmed, leading "0x" then "0X" removed, exactly 64 hex digits
// ("Ethereum private key must be 32 bytes hex"), in range ("invalid secp256k1 private key"
// over "malformed or out-of-range secret key").
Result<EthSecret> parse_ethereum_private_key(std::string_view text);
// The checksummed address of a valid secret.
Result<std::string> ethereum_address_from_secret(const EthSecret& secret);

// A legacy transaction signed for `chain_id` (EIP-155): the RLP list nonce, gas price, gas
// limit, to, value, data, v, r, s. The to address is checked first, then the key (64 hex
// digits after any leading "0x"), then the chain id (at most kMaxEthereumChainId, so that v
// fits in 64 bits), then the gas price (never zero). Deterministic (RFC 6979 nonces).
Result<std::vector<uint8_t>> sign_ethereum_transaction(std::string_view secret_hex, uint64_t chain_id,
                                                       uint64_t nonce, const BigUint& gas_price,
                                                       uint64_t gas_limit, std::string_view to,
                                                       const BigUint& value,
                                                       const std::vector<uint8_t>& data);

// RLP building blocks. `offset` is 0x80 for a string, 0xC0 for a list.
std::vector<uint8_t> rlp_encode_length(size_t length, uint8_t offset);
std::vector<uint8_t> rlp_encode_bytes(const uint8_t* data, size_t size);
inline std::vector<uint8_t> rlp_encode_bytes(const std::vector<uint8_t>& bytes) {
  return rlp_encode_bytes(bytes.data(), bytes.size());
}
// The minimal big-endian bytes as a string; zero is the empty string. `value` is never negative.
std::vector<uint8_t> rlp_encode_uint(const BigUint& value);
std::vector<uint8_t> rlp_encode_list(const std::vector<std::vector<uint8_t>>& items);

}  // namespace orv::desktop
