#pragma once
// A scratch data directory and a scratch seal key for wallet tests, run without the plaintext
// variable.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "storage/data_dir_fixture.h"
#include "util/environment.h"
#include "wallet/secret_seal.h"
#include "wallet/wallet_file.h"

namespace orv::wallet::testing {

using storage::testing::read_text;
using storage::testing::TempDir;
using storage::testing::write_text;

// Secret 1: its public key is the curve's generator.
inline constexpr std::string_view kOneSecretHex =
    "0000000000000000000000000000000000000000000000000000000000000001";
inline constexpr std::string_view kOnePublicKeyHex =
    "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
// "orv" + "1" + hash160 of that key + checksum (computed with python hashlib).
inline constexpr std::string_view kOneAddressOrv =
    "orv1751e76e8199196d454941c45d1b3a323f1433bd62883064d";

inline std::array<uint8_t, 32> secret_one() {
  std::array<uint8_t, 32> s{};
  s[31] = 1;
  return s;
}

class WalletTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.emplace([this](Environment& e) { e.wallet_seal_key_path = seal_key_path(); });
    ::unsetenv("ORV_ALLOW_PLAINTEXT_WALLET");
    config_.network.name = "regtest";
    config_.network.address_prefix = "orv";
    config_.node.data_dir = (dir_.path() / "data").string();
  }
  void TearDown() override {
    ::unsetenv("ORV_ALLOW_PLAINTEXT_WALLET");
    env_.reset();
  }

  std::filesystem::path seal_key_path() const {
    return dir_.path() / "config-home" / "orvex-coin" / "wallet-seal.key";
  }
  std::filesystem::path wallet_path() const { return dir_.path() / "data" / "wallet.json"; }

  TempDir dir_;
  config::Config config_;
  std::optional<ScopedEnvironment> env_;
};

}  // namespace orv::wallet::testing
