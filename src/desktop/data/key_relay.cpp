/*
 * Derives a wallet key's public key and address with libsecp256k1, and turns a block relay report
 * into a status line and a delivery verdict. public_key_from_secret fills the opaque bytes that
 * address_from_public_key copies back into the library's own struct, so a PublicKey must hold
 * bytes the library produced. Both relay functions read the same report and count distinct
 * acknowledging peers through the same helper.
 */
#include "desktop/data/key_relay.h"

#include <fmt/format.h>
#include <secp256k1.h>

#include <cstdlib>
#include <cstring>

#include "records/hashing.h"

namespace orv::desktop {

static_assert(sizeof(secp256k1_pubkey) == sizeof(PublicKey::data));

PublicKey public_key_from_secret(const wallet::SecretKey& secret) {
  secp256k1_context* context = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  if (context == nullptr) std::abort();
  secp256k1_pubkey pub;
  // A SecretKey is non-zero and below the order, so this cannot fail.
  if (secp256k1_ec_pubkey_create(context, &pub, secret.bytes().data()) != 1) std::abort();
  secp256k1_context_destroy(context);
  PublicKey out;
  std::memcpy(out.data.data(), pub.data, out.data.size());
  return out;
}

chain::Address address_from_public_key(std::string_view address_prefix, const PublicKey& key) {
  secp256k1_pubkey pub;
  std::memcpy(pub.data, key.data.data(), key.data.size());
  // 33 bytes is the compressed form, and the address hashes exactly these; the uncompressed form
  // would give another address.
  std::array<uint8_t, 33> compressed{};
  size_t length = compressed.size();
  secp256k1_ec_pubkey_serialize(secp256k1_context_static, compressed.data(), &length, &pub,
                                SECP256K1_EC_COMPRESSED);
  return chain::Address{std::string(address_prefix), chain::hash160(compressed)};
}

std::string format_pending_block_relay(const p2p::BlockRelayReport& r) {
  // Held at UINT64_MAX, since a wrapped sum would show a huge count as a tiny one.
  const uint64_t acknowledged = r.accepted > UINT64_MAX - r.already_known ? UINT64_MAX : r.accepted + r.already_known;
  return fmt::format(
      "acknowledged={} official_acknowledged={} direct_ack_peers={} accepted={} already_known={} "
      "stale_parent={} rejected={} legacy_sent={} timed_out={} attempts={} official_attempts={}",
      acknowledged, r.official_acknowledgements,
      p2p::count_distinct_block_acks(r.results, p2p::AckClass::kDirectPeers), r.accepted, r.already_known,
      r.stale_parent, r.rejected, r.legacy_sent, r.timed_out, r.attempts, r.official_attempts);
}

bool pending_block_relay_acknowledged(const p2p::BlockRelayReport& r) {
  if (r.official_acknowledgements > 0) return true;
  if (p2p::count_distinct_block_acks(r.results, p2p::AckClass::kDirectPeers) >= 2) return true;
  // One direct peer is enough with official_attempts 0, but not with 1.
  return r.official_attempts == 0 && p2p::count_distinct_block_acks(r.results, p2p::AckClass::kAll) >= 1;
}

}  // namespace orv::desktop
