// The VUK an address can spend before its sent transactions are mined: the tip's balances with
// each pending marker applied on its own where the balances allow, in mempool order.
#include "protocols/vuk/vuk_pending.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocols/vuk/infusion.h"
#include "records/address.h"
#include "support/chain_builder.h"
#include "util/text.h"

namespace orv::protocols {
namespace {

constexpr u128 kVuk = kVukUnitsPerVuk;

std::string address(uint8_t key, const config::Config& c) {
  return chain::address_to_string(orv::test::fixed_key(key).address(c.network.address_prefix));
}

config::Config pending_config() {
  config::Config c = orv::test::regtest_test_config();
  c.features.vuk_native_coin_enabled = true;
  c.vuk.enabled = true;
  c.vuk.activation_height = 1;
  c.vuk.protocol_address = address(9, c);
  return c;
}

chain::Transaction carrying(const std::vector<std::string>& markers) {
  chain::Transaction tx;
  tx.version = 1;
  for (const std::string& m : markers) tx.outputs.push_back(chain::TxOut{1, {m.begin(), m.end()}});
  return tx;
}

std::string units(u128 n) { return u128_to_string(n); }

class PendingTest : public ::testing::Test {
 protected:
  PendingTest() {
    tip_.ledger[config_.vuk.protocol_address] = 1'000'000 * kVuk;
    tip_.ledger[a_] = 10 * kVuk;
  }
  u128 pending(const std::vector<chain::Transaction>& mempool, const std::string& who,
               size_t blocks = 50) const {
    return PendingVukBalances(config_, tip_, blocks, mempool).balance(who);
  }
  std::string transfer(const std::string& from, const std::string& to, u128 amount, u128 fee,
                       const std::string& asset) const {
    return "VUK1|transfer|" + from + "|" + to + "|" + units(amount) + "|" + units(fee) + "|" + asset;
  }

  config::Config config_ = pending_config();
  VukState tip_;
  std::string a_ = address(1, config_);
  std::string b_ = address(2, config_);
  std::string protocol_ = config_.vuk.protocol_address;
};

TEST_F(PendingTest, TransfersPurchasesAndConversionsMoveVukMarkerByMarker) {
  const std::string sale_buy = "VUKSWAP1|sale-buy|v1|" + b_ + "|0|" + units(1000 * kVuk) + "|1|1";
  const std::string conversion =
      "VUK1|convert-token|" + a_ + "|MatrixDestination01|" + units(3 * kVuk) + "|0|ORV";
  struct Case {
    const char* what;
    std::vector<chain::Transaction> mempool;
    u128 a, b, protocol;
  } cases[] = {
      {"nothing pending", {}, 10 * kVuk, 0, 1'000'000 * kVuk},
      // 4 VUK with a fee of 1 VUK: the fee leaves the sender and reaches nobody.
      {"transfer with a VUK fee", {carrying({transfer(a_, b_, 4 * kVuk, kVuk, "VUK")})}, 5 * kVuk,
       4 * kVuk, 1'000'000 * kVuk},
      {"transfer with an ORV fee", {carrying({transfer(a_, b_, 4 * kVuk, kVuk, "ORV")})},
       6 * kVuk, 4 * kVuk, 1'000'000 * kVuk},
      {"transfer over the balance is skipped",
       {carrying({transfer(a_, b_, 10 * kVuk, 1, "VUK")})}, 10 * kVuk, 0, 1'000'000 * kVuk},
      // The first marker cannot apply, the second of the same transaction still does.
      {"markers apply one by one",
       {carrying({transfer(a_, b_, 11 * kVuk, 0, "ORV"), transfer(a_, b_, 2 * kVuk, 0, "ORV")})},
       8 * kVuk, 2 * kVuk, 1'000'000 * kVuk},
      // In mempool order: the second transfer spends what the first brought.
      {"a chain of pending transfers",
       {carrying({transfer(a_, b_, 10 * kVuk, 0, "ORV")}),
        carrying({transfer(b_, a_, 7 * kVuk, 0, "ORV")})},
       7 * kVuk, 3 * kVuk, 1'000'000 * kVuk},
      {"purchase of 1,000 VUK", {carrying({sale_buy})}, 10 * kVuk, 1000 * kVuk,
       999'000 * kVuk},
      // Purchases apply first: a transfer of the bought VUK in the same transaction follows.
      {"purchase then transfer in one transaction",
       {carrying({transfer(b_, a_, 500 * kVuk, 0, "ORV"), sale_buy})}, 510 * kVuk, 500 * kVuk,
       999'000 * kVuk},
      {"conversion", {carrying({conversion})}, 7 * kVuk, 0, 1'000'003 * kVuk},
      {"conversion over the balance is skipped",
       {carrying({"VUK1|convert-token|" + a_ + "|MatrixDestination01|" + units(10 * kVuk) +
                  "|1|VUK"})},
       10 * kVuk, 0, 1'000'000 * kVuk},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(pending(k.mempool, a_), k.a) << k.what;
    EXPECT_EQ(pending(k.mempool, b_), k.b) << k.what;
    EXPECT_EQ(pending(k.mempool, protocol_), k.protocol) << k.what;
  }
  // A VUK fee whose sum with the amount overflows skips the marker.
  EXPECT_EQ(pending({carrying({transfer(a_, b_, 1, ~static_cast<u128>(0), "VUK")})}, a_),
            10 * kVuk);
  // The tip's own state is never changed.
  EXPECT_EQ(vuk_balance_of(tip_.ledger, b_), u128{0});
}

TEST_F(PendingTest, TheAddressMustBeOfThisNetwork) {
  auto other = vuk_balance_with_mempool_from(
      config_, tip_, 50, {}, chain::address_to_string(orv::test::fixed_key(1).address("orvx")));
  EXPECT_EQ(other.ok() ? "" : other.error().full_text(), "address prefix mismatch");
  EXPECT_FALSE(vuk_balance_with_mempool_from(config_, tip_, 50, {}, "nonsense").ok());
  EXPECT_EQ(*vuk_balance_with_mempool_from(config_, tip_, 50, {}, a_), 10 * kVuk);
}

// On mainnet the next block of a chain of 16777 blocks is the bootstrap block: the pending view
// already moves its 42,000,000 VUK to the vault, and only then.
TEST_F(PendingTest, MainnetBootstrapOfTheNextBlock) {
  config_.network.name = "mainnet";
  tip_.ledger[protocol_] = 100'000'000 * kVuk;
  const std::string vault(kVukInfusionVault);
  for (size_t blocks : {size_t{16776}, size_t{16777}, size_t{16778}}) {
    const bool bootstrap = blocks == kInfusionBootstrapHeight;
    EXPECT_EQ(pending({}, protocol_, blocks), (bootstrap ? 58'000'000 : 100'000'000) * kVuk)
        << blocks;
    EXPECT_EQ(pending({}, vault, blocks), bootstrap ? kInfusionBootstrapUnits : 0) << blocks;
  }
  // Elsewhere the next block bootstraps nothing.
  config_.network.name = "regtest";
  EXPECT_EQ(pending({}, vault, 16777), u128{0});

  // After the bootstrap an infusion moves units from the source into the vault, and a melt
  // back out; one that breaks the infusion arithmetic is skipped.
  config_.network.name = "mainnet";
  VukState after = tip_;
  after.ledger[a_] = 10 * kVuk;
  VukBook book(after.ledger);
  ASSERT_TRUE(apply_infusion_bootstrap(config_, book, after.infusion).ok());
  tip_ = after;
  const u128 atoms = kOrvMaxSupplyAtoms;
  const chain::Transaction infuse = carrying({"RIDIZA1|infuse-vuk|v1|" + a_ + "|" + units(atoms)});
  const chain::Transaction uneven = carrying({"RIDIZA1|infuse-vuk|v1|" + a_ + "|" + units(atoms + 1)});
  EXPECT_EQ(pending({infuse}, a_, 20'000), 10 * kVuk - atoms);
  EXPECT_EQ(pending({infuse}, vault, 20'000), kInfusionBootstrapUnits + atoms);
  EXPECT_EQ(pending({uneven}, a_, 20'000), 10 * kVuk);
  const chain::Transaction melt = carrying({"RIDIZA1|melt-orv|v1|" + b_ + "|100|0"});
  EXPECT_GT(pending({melt}, b_, 20'000), u128{0});
  EXPECT_LT(pending({melt}, vault, 20'000), kInfusionBootstrapUnits);
}

}  // namespace
}  // namespace orv::protocols
