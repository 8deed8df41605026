#pragma once
// A wallet file for tests that spend what a test chain paid to one key.

#include "config/config.h"
#include "records/address.h"
#include "support/chain_builder.h"
#include "util/text.h"
#include "wallet/wallet_file.h"

namespace orv::test {

// A wallet of the configured network whose one key, `key`, is its default key.
inline wallet::WalletFile one_key_wallet(const config::Config& config, const TestKey& key) {
  wallet::WalletFile wallet;
  wallet.network = config.network.name;
  wallet.keys.push_back(
      {chain::address_to_string(chain::Address{config.network.address_prefix, key.key_hash}),
       hex_encode(key.public_key.data(), key.public_key.size()),
       hex_encode(key.secret.data(), key.secret.size()), "default", 0});
  wallet.default_index = 0;
  return wallet;
}

}  // namespace orv::test
