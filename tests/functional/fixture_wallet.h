#pragma once
// The wallet the end-to-end fixtures leave in a data directory: one fixed test key, the key
// their mined coinbases pay.

#include <string>

#include "config/config.h"
#include "records/address.h"
#include "support/chain_builder.h"
#include "util/text.h"
#include "wallet/wallet_file.h"

namespace orv::test {

inline std::string fixture_address(const config::Config& config, const TestKey& key) {
  return chain::address_to_string(chain::Address{config.network.address_prefix, key.key_hash});
}

// Saves "wallet.json" holding `owner` as its default key.
inline Status save_fixture_wallet(const config::Config& config, const TestKey& owner) {
  wallet::WalletFile wallet;
  wallet.network = config.network.name;
  wallet.keys.push_back({fixture_address(config, owner),
                         hex_encode(owner.public_key.data(), owner.public_key.size()),
                         hex_encode(owner.secret.data(), owner.secret.size()), "default", 0});
  wallet.default_index = 0;
  return wallet::save_wallet_file(config, wallet);
}

}  // namespace orv::test
