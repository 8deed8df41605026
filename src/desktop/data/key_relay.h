#pragma once
// Small helpers of the desktop wallet flows and miners: a secret key's public key and address,
// the one-line summary of a mined block's relay with its delivery verdict, and (from the
// activity pass, where the fee markers are read) the VUK fees a block's transactions pay.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "desktop/data/activity.h"
#include "p2p/relay/block_relay.h"
#include "records/address.h"
#include "records/records.h"
#include "util/text.h"
#include "wallet/signing.h"

namespace orv::desktop {

// libsecp256k1's own 64-byte form of a public key (secp256k1_pubkey), kept opaque here.
struct PublicKey {
  std::array<uint8_t, 64> data{};
  friend bool operator==(const PublicKey&, const PublicKey&) = default;
};

// The secret must be valid already (SecretKey guarantees it).
PublicKey public_key_from_secret(const wallet::SecretKey& secret);
// The prefix copied and HASH160 of the compressed public key.
chain::Address address_from_public_key(std::string_view address_prefix, const PublicKey& key);

// "acknowledged={} official_acknowledged={} direct_ack_peers={} accepted={} ..." in the
// miners' status texts.
std::string format_pending_block_relay(const p2p::BlockRelayReport& report);
// An official acknowledgement, two distinct direct peers, or one peer of any kind when no
// official seed was tried.
bool pending_block_relay_acknowledged(const p2p::BlockRelayReport& report);

}  // namespace orv::desktop
