/*
 * Turns texts and random bytes into Ethereum keys and addresses, and builds signed legacy
 * transactions from them. Address texts are decoded to 20 bytes and written back in checksummed
 * form, while an address for a key comes from hashing its public key. Signing encodes the fields
 * as RLP, hashes them, signs the hash and encodes the fields again with the signature added.
 * Secrets are range-checked before use and held locally in buffers that wipe themselves; the
 * copies handed back belong to the caller, who has to wipe them.
 */
#include "desktop/external/ethereum_keys.h"

#include <cryptopp/keccak.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <iterator>
#include <memory>

#include "util/text.h"

namespace orv::desktop {
namespace {

constexpr std::string_view kInvalidAddress = "invalid Ethereum address";
constexpr std::string_view kBadSecret = "malformed or out-of-range secret key";

// Key bytes are wiped when they go out of scope, on every path.
struct WipedSecret {
  EthSecret bytes{};
  ~WipedSecret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct ContextDeleter {
  void operator()(secp256k1_context* ctx) const { secp256k1_context_destroy(ctx); }
};
using OwnedContext = std::unique_ptr<secp256k1_context, ContextDeleter>;

// A context for one signing or public-key computation, blinded with fresh random bytes.
OwnedContext blinded_context() {
  OwnedContext ctx(secp256k1_context_create(SECP256K1_CONTEXT_NONE));
  unsigned char seed[32];
  // Blinding only guards against side channels; results stay correct without it.
  if (RAND_bytes(seed, sizeof seed) == 1) {
    // libsecp256k1 asks callers not to ignore this result, hence the named variable; a failure is
    // tolerated for the reason above.
    const int randomised = secp256k1_context_randomize(ctx.get(), seed);
    (void)randomised;
  }
  OPENSSL_cleanse(seed, sizeof seed);
  return ctx;
}

// A valid secret is a number from 1 to the curve order minus 1, so 32 arbitrary bytes are not
// enough. This check needs no secret-dependent tables, and the library's static context suffices.
bool secret_in_range(const uint8_t* bytes) {
  return secp256k1_ec_seckey_verify(secp256k1_context_static, bytes) == 1;
}

bool all_hex_digits(std::string_view text) {
  for (char c : text) {
    if (hex_digit_value(static_cast<unsigned char>(c)) < 0) return false;
  }
  return true;
}

std::vector<uint8_t> big_endian_bytes(const BigUint& value) {
  std::vector<uint8_t> out;
  // RLP writes zero as an empty string, but export_bits would produce one zero byte for it.
  if (value.is_zero()) return out;
  boost::multiprecision::export_bits(value, std::back_inserter(out), 8);
  return out;
}

// Removes repeated prefixes too: "0x0x12" becomes "12". The prefix must not be empty, or the loop
// would never end.
std::string_view strip_every_prefix(std::string_view text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

}  // namespace

std::array<uint8_t, 32> keccak256(const uint8_t* data, size_t size) {
  std::array<uint8_t, 32> digest{};
  CryptoPP::Keccak_256 hash;
  hash.Update(data, size);
  hash.Final(digest.data());
  return digest;
}

std::array<uint8_t, 32> keccak256(std::string_view bytes) {
  return keccak256(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::string to_checksum_address(const EthAddressBytes& address) {
  std::string digits = hex_encode(address.data(), address.size());
  // EIP-55 hashes the lower-case digits as text, without "0x", not the 20 address bytes.
  const std::array<uint8_t, 32> hash = keccak256(digits);
  for (size_t i = 0; i < digits.size(); ++i) {
    // Digit i is paired with hash nibble i, high half first. If hash[0] is 0x9c, digit 0 gets 9
    // and digit 1 gets 12, so a letter in either place becomes a capital; a nibble of 7 or less
    // leaves it small.
    const uint8_t nibble = (i % 2 == 0) ? hash[i / 2] >> 4 : hash[i / 2] & 0x0f;
    if (digits[i] >= 'a' && digits[i] <= 'f' && nibble >= 8) digits[i] = static_cast<char>(digits[i] - 'a' + 'A');
  }
  return "0x" + digits;
}

Result<EthAddressBytes> ethereum_address_bytes(std::string_view text) {
  text = trim_white_space(text);
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  // Both checks must pass before decoding: the loop below reads text up to index 39 and does not
  // test for the negative value of a bad digit.
  if (text.size() != 40 || !all_hex_digits(text)) return Error(std::string(kInvalidAddress));
  EthAddressBytes bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(hex_digit_value(static_cast<unsigned char>(text[2 * i])) * 16 +
                                    hex_digit_value(static_cast<unsigned char>(text[2 * i + 1])));
  }
  return bytes;
}

Result<std::string> parse_ethereum_address(std::string_view text) {
  ORV_ASSIGN_OR_RETURN(EthAddressBytes bytes, ethereum_address_bytes(text));
  return to_checksum_address(bytes);
}

bool is_ethereum_address(std::string_view text) { return ethereum_address_bytes(text).ok(); }

Result<EthSecret> generate_ethereum_secret() {
  WipedSecret secret;
  // Draws again when the number is zero or not below the curve order. Reducing it into range
  // instead would favour some keys.
  do {
    if (RAND_bytes(secret.bytes.data(), static_cast<int>(secret.bytes.size())) != 1) {
      return Error("system random source failed");
    }
  } while (!secret_in_range(secret.bytes.data()));
  // The result gets its own copy before the local buffer is wiped.
  return secret.bytes;
}

Result<EthSecret> parse_ethereum_private_key(std::string_view text) {
  // The order matters: "0x" is stripped first, then "0X". "0x0X" before the digits is accepted,
  // while "0X0x" leaves "0x" in place and fails the length check.
  text = strip_every_prefix(strip_every_prefix(trim_white_space(text), "0x"), "0X");
  if (text.size() != 64 || !all_hex_digits(text)) return Error("Ethereum private key must be 32 bytes hex");
  WipedSecret secret;
  for (size_t i = 0; i < secret.bytes.size(); ++i) {
    secret.bytes[i] = static_cast<uint8_t>(hex_digit_value(static_cast<unsigned char>(text[2 * i])) * 16 +
                                           hex_digit_value(static_cast<unsigned char>(text[2 * i + 1])));
  }
  if (!secret_in_range(secret.bytes.data())) {
    return Error(std::string(kBadSecret)).context("invalid secp256k1 private key");
  }
  return secret.bytes;
}

Result<std::string> ethereum_address_from_secret(const EthSecret& secret) {
  if (!secret_in_range(secret.data())) return Error(std::string(kBadSecret));
  OwnedContext ctx = blinded_context();
  secp256k1_pubkey pub;
  if (secp256k1_ec_pubkey_create(ctx.get(), &pub, secret.data()) != 1) return Error(std::string(kBadSecret));
  uint8_t uncompressed[65];
  size_t length = sizeof uncompressed;
  secp256k1_ec_pubkey_serialize(secp256k1_context_static, uncompressed, &length, &pub,
                                SECP256K1_EC_UNCOMPRESSED);
  // The uncompressed key is a tag byte followed by the 32-byte x and y. The tag is left out of the
  // hash, and the address is the last 20 of the 32 hash bytes.
  const std::array<uint8_t, 32> hash = keccak256(uncompressed + 1, 64);
  EthAddressBytes address{};
  std::copy(hash.begin() + 12, hash.end(), address.begin());
  return to_checksum_address(address);
}

// Up to 55 the length fits in the first byte. Above that, the first byte tells how many length
// bytes follow: 300 with offset 0x80 needs the two bytes 01 2c, so the result is b9 01 2c, where
// b9 is 0x80 + 55 + 2.
std::vector<uint8_t> rlp_encode_length(size_t length, uint8_t offset) {
  if (length <= 55) return {static_cast<uint8_t>(offset + length)};
  std::vector<uint8_t> digits;
  for (size_t rest = length; rest != 0; rest >>= 8) digits.insert(digits.begin(), static_cast<uint8_t>(rest & 0xff));
  std::vector<uint8_t> out{static_cast<uint8_t>(offset + 55 + digits.size())};
  out.insert(out.end(), digits.begin(), digits.end());
  return out;
}

std::vector<uint8_t> rlp_encode_bytes(const uint8_t* data, size_t size) {
  // A single byte below 0x80 is its own encoding, so 0x05 stays 05 while 0x80 becomes 81 80. Empty
  // input skips this test without reading data and yields just 80, which is why a null pointer
  // with size 0 is allowed.
  if (size == 1 && data[0] < 0x80) return {data[0]};
  std::vector<uint8_t> out = rlp_encode_length(size, 0x80);
  out.insert(out.end(), data, data + size);
  return out;
}

std::vector<uint8_t> rlp_encode_uint(const BigUint& value) { return rlp_encode_bytes(big_endian_bytes(value)); }

// The items must already be RLP-encoded, since they are joined unchanged; the header counts their
// encoded bytes. No items give the single byte c0.
std::vector<uint8_t> rlp_encode_list(const std::vector<std::vector<uint8_t>>& items) {
  size_t payload = 0;
  for (const auto& item : items) payload += item.size();
  std::vector<uint8_t> out = rlp_encode_length(payload, 0xC0);
  out.reserve(out.size() + payload);
  for (const auto& item : items) out.insert(out.end(), item.begin(), item.end());
  return out;
}

Result<std::vector<uint8_t>> sign_ethereum_transaction(std::string_view secret_hex, uint64_t chain_id,
                                                       uint64_t nonce, const BigUint& gas_price,
                                                       uint64_t gas_limit, std::string_view to,
                                                       const BigUint& value,
                                                       const std::vector<uint8_t>& data) {
  ORV_ASSIGN_OR_RETURN(EthAddressBytes to_bytes, ethereum_address_bytes(to));
  std::vector<std::vector<uint8_t>> fields{
      rlp_encode_uint(nonce),        rlp_encode_uint(gas_price),
      rlp_encode_uint(gas_limit),    rlp_encode_bytes(to_bytes.data(), to_bytes.size()),
      rlp_encode_uint(value),        rlp_encode_bytes(data)};
  // EIP-155 signs nine fields, with the chain id and two empty strings in the places of v, r and
  // s. The six common fields are kept apart so that the signature can be appended to them later.
  std::vector<std::vector<uint8_t>> unsigned_fields = fields;
  unsigned_fields.push_back(rlp_encode_uint(chain_id));
  unsigned_fields.push_back(rlp_encode_bytes(nullptr, 0));
  unsigned_fields.push_back(rlp_encode_bytes(nullptr, 0));
  const std::vector<uint8_t> payload = rlp_encode_list(unsigned_fields);
  const std::array<uint8_t, 32> hash = keccak256(payload.data(), payload.size());

  Result<std::vector<uint8_t>> decoded = hex_decode(strip_every_prefix(secret_hex, "0x"));
  if (!decoded.ok()) return std::move(decoded).error();
  WipedSecret secret;
  // The size is checked before copying so that a longer key cannot overrun the 32-byte buffer. The
  // decoded bytes are wiped before any error return, even when their size is wrong.
  const bool sized = decoded->size() == secret.bytes.size();
  if (sized) std::copy(decoded->begin(), decoded->end(), secret.bytes.begin());
  OPENSSL_cleanse(decoded->data(), decoded->size());
  if (!sized || !secret_in_range(secret.bytes.data())) return Error(std::string(kBadSecret));
  // v = chain id * 2 + 35 + recovery id must stay a 64-bit number.
  if (chain_id > kMaxEthereumChainId) return Error(fmt::format("chain id {} is too large to sign for", chain_id));
  // A zero price is never mined; it only comes from an endpoint that answered nonsense.
  if (gas_price <= 0) return Error("gas price must be greater than zero");

  OwnedContext ctx = blinded_context();
  secp256k1_ecdsa_recoverable_signature signature;
  if (secp256k1_ecdsa_sign_recoverable(ctx.get(), &signature, hash.data(), secret.bytes.data(), nullptr,
                                       nullptr) != 1) {
    return Error("libsecp256k1 refused to sign the transaction");
  }
  uint8_t compact[64];
  int recovery_id = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx.get(), compact, &recovery_id, &signature);
  // For chain id 1 this is 37 or 38 with recovery id 0 or 1. The limit checked above keeps the sum
  // from wrapping.
  const uint64_t v = chain_id * 2 + 35 + static_cast<uint64_t>(recovery_id);
  BigUint r;
  BigUint s;
  // The signature is r then s, 32 bytes each. They are read as numbers because RLP integers may
  // not have leading zero bytes, which a fixed 32-byte field can contain.
  boost::multiprecision::import_bits(r, compact, compact + 32, 8);
  boost::multiprecision::import_bits(s, compact + 32, compact + 64, 8);
  fields.push_back(rlp_encode_uint(v));
  fields.push_back(rlp_encode_uint(r));
  fields.push_back(rlp_encode_uint(s));
  return rlp_encode_list(fields);
}

}  // namespace orv::desktop
