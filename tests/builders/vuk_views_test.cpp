// What commands read of VUK from a chain: the pending balance, the wallet address that funds
// a VUK transaction, the sale's listings with the chain's and the mempool's purchases, and the
// purchase check against both.
#include "builders/vuk_views.h"

#include <gtest/gtest.h>

#include "protocols/protocol_rules_provider.h"
#include "protocols/vuk_sale_fixture.h"
#include "storage/block_connect.h"
#include "util/environment.h"
#include "wallet/coin_fixture.h"

namespace orv::builders {
namespace {

using protocols::testing::buyer_key;
using protocols::testing::kVuk;
using protocols::testing::stranger_key;

// Gives an empty string for a success, so a call that should be refused but passes shows up as a
// mismatch with the expected text, without error() being read on a value.
template <typename T>
std::string text_of(const Result<T>& r) {
  return r.ok() ? "" : r.error().full_text();
}

// Takes config_, builder_, used_, grow and purchase from SaleChain and adds a sale small enough to
// sell out in a few purchases.
class VukViewsTest : public ::testing::Test, public protocols::testing::SaleChain {
 protected:
  VukViewsTest() {
    // 10 VUK in batches of 4 give listings of 4, 4 and 2, the last one cut short by the total.
    config_.vuk_swap.sale_total_units = u128_to_string(10 * kVuk);
    config_.vuk_swap.sale_batch_units = u128_to_string(4 * kVuk);
    grow();
  }
  // Set up after the SaleChain base but before the constructor body, so the rules are installed
  // when grow() runs.
  ScopedEnvironment env_{[](Environment& e) {
    e.protocol_rules = protocols::protocol_rules_provider();
  }};
};

TEST_F(VukViewsTest, ListingsCountTheChainAndTheWaitingPurchases) {
  // 3 VUK of listing 0 mined, 1 VUK of listing 0 and 2 of listing 2 waiting.
  test::ChainBuilder mined = builder_;
  // The purchase goes into a copy of the builder. The chain starts from builder_ without it and
  // receives it through connect_block_to_chain, so the sale state comes from a connected block.
  mined.add_transaction(purchase({.units = 3 * kVuk}));
  chain::ChainState chain = test::in_memory_chain(builder_);
  ASSERT_TRUE(storage::connect_block_to_chain(chain, *mined.assemble(), config_).ok());
  chain.mempool = std::make_shared<std::vector<chain::Transaction>>(std::vector<chain::Transaction>{
      purchase({.units = kVuk}), purchase({.listing = 2, .units = 2 * kVuk})});
  // The mempool vector was replaced by hand, so an index that describes the earlier one has to go.
  chain.mempool_index.reset();

  auto rows = vuk_sale_overview(chain, config_);
  ASSERT_TRUE(rows.ok()) << rows.error().full_text();
  ASSERT_EQ(rows->size(), 3u);
  // The last two fields are the units taken and left. 3 VUK mined and 1 waiting take all 4 of this
  // listing, which is why one more is refused below.
  EXPECT_EQ((*rows)[0], (protocols::VukSaleListing{0, 1'000'000, 4 * kVuk, 4 * kVuk, 0}));
  EXPECT_EQ((*rows)[1], (protocols::VukSaleListing{1, 1'100'000, 4 * kVuk, 0, 4 * kVuk}));
  EXPECT_EQ((*rows)[2], (protocols::VukSaleListing{2, 1'200'000, 2 * kVuk, 2 * kVuk, 0}));

  const auto full = check_vuk_sale_purchase(purchase({.units = kVuk}), chain, config_);
  EXPECT_EQ(full.ok() ? "" : full.error().full_text(),
            "VUK sale listing has insufficient remaining VUK");
  // 2 VUK at 1,100,000 atoms cost 2,200,000. 10 bps of that is 2,200, and the call returns one
  // half of it.
  EXPECT_EQ(*check_vuk_sale_purchase(purchase({.listing = 1, .units = 2 * kVuk}), chain, config_),
            1'100u);
}

// The buyer holds 3 VUK on the chain and 2 more in a waiting purchase; the stranger, the
// wallet's default key, holds none.
TEST_F(VukViewsTest, SourceIsTheFirstKeyWithTheVukAndItsOwnOrv) {
  test::ChainBuilder mined = builder_;
  mined.add_transaction(purchase({.units = 3 * kVuk}));
  chain::ChainState chain = test::in_memory_chain(builder_);
  ASSERT_TRUE(storage::connect_block_to_chain(chain, *mined.assemble(), config_).ok());
  used_.clear();
  builder_ = mined;
  // builder_ has to hold the mined block before the next purchase is made, or that purchase would
  // rest on a state older than the chain's.
  ASSERT_TRUE(builder_.append(*mined.assemble()).ok());
  chain.mempool = std::make_shared<std::vector<chain::Transaction>>(
      std::vector<chain::Transaction>{purchase({.listing = 1, .units = 2 * kVuk})});
  chain.mempool_index.reset();
  const std::string prefix = config_.network.address_prefix;
  const std::string buyer = chain::address_to_string(buyer_key().address(prefix));
  const std::string stranger = chain::address_to_string(stranger_key().address(prefix));

  EXPECT_EQ(*vuk_balance_with_mempool(chain, config_, buyer), 5 * kVuk);
  EXPECT_EQ(*vuk_balance_with_mempool(chain, config_, stranger), u128{0});
  EXPECT_EQ(text_of(vuk_balance_with_mempool(
                chain, config_, chain::address_to_string(buyer_key().address("orvx")))),
            "address prefix mismatch");

  wallet::WalletFile wallet;
  wallet.network = "regtest";
  wallet.keys = {wallet::testing::wallet_key_for(stranger_key(), prefix),
                 wallet::testing::wallet_key_for(buyer_key(), prefix)};
  // The default key has no VUK, so a selection that stopped at it would fail; the buyer is at
  // index 1.
  wallet.default_index = 0;
  // Asks for all 5 VUK, which works only if the 2 waiting ones count along with the 3 mined.
  auto chosen = select_vuk_source_address(wallet, chain, config_, 5 * kVuk, 1'000);
  ASSERT_TRUE(chosen.ok()) << chosen.error().full_text();
  EXPECT_EQ(chosen->address_text, buyer);
  ASSERT_FALSE(chosen->coins.empty());
  EXPECT_GE(chosen->total_atoms, 1'000u);
  // The ORV has to come from the address that holds the VUK, so a coin of the other key would be
  // wrong.
  for (const wallet::SelectedCoin& coin : chosen->coins) {
    EXPECT_EQ(coin.script_pubkey, buyer_key().p2pkh());
    EXPECT_EQ(coin.key_index, 1u);
  }
  EXPECT_EQ(text_of(select_vuk_source_address(wallet, chain, config_, 5 * kVuk + 1, 1'000)),
            "insufficient VUK balance on any local wallet address");
  // Enough VUK, but the address's own coins cannot pay: named twice.
  EXPECT_EQ(text_of(select_vuk_source_address(wallet, chain, config_, kVuk, 1'000'000'000'000'000)),
            "VUK balance exists at " + buyer +
                ", but that same source address has no spendable ORV dust for the on-chain "
                "marker/authorization; send a tiny ORV amount to " + buyer + " and retry");
  wallet.keys.clear();
  // Even amounts of 0 are refused without keys, as there is no address to choose.
  EXPECT_EQ(text_of(select_vuk_source_address(wallet, chain, config_, 0, 0)),
            "insufficient VUK balance on any local wallet address");
  // A key with a foreign prefix ends the search with an error, even for amounts of 0, and is not
  // skipped.
  wallet.keys = {wallet::testing::wallet_key_for(stranger_key(), "orvx")};
  EXPECT_EQ(text_of(select_vuk_source_address(wallet, chain, config_, 0, 0)),
            "address prefix mismatch");
}

}  // namespace
}  // namespace orv::builders
