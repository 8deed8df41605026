// What commands read of the sale from a chain: the listings with the chain's and the
// mempool's purchases, and the purchase check against both.
#include "builders/vuk_views.h"

#include <gtest/gtest.h>

#include "protocols/protocol_rules_provider.h"
#include "protocols/vuk_sale_fixture.h"
#include "storage/block_connect.h"
#include "util/environment.h"

namespace orv::builders {
namespace {

using protocols::testing::kVuk;

class VukViewsTest : public ::testing::Test, public protocols::testing::SaleChain {
 protected:
  VukViewsTest() {
    config_.vuk_swap.sale_total_units = u128_to_string(10 * kVuk);
    config_.vuk_swap.sale_batch_units = u128_to_string(4 * kVuk);
    grow();
  }
  ScopedEnvironment env_{[](Environment& e) {
    e.protocol_rules = protocols::protocol_rules_provider();
  }};
};

TEST_F(VukViewsTest, ListingsCountTheChainAndTheWaitingPurchases) {
  // 3 VUK of listing 0 mined, 1 VUK of listing 0 and 2 of listing 2 waiting.
  test::ChainBuilder mined = builder_;
  mined.add_transaction(purchase({.units = 3 * kVuk}));
  chain::ChainState chain = test::in_memory_chain(builder_);
  ASSERT_TRUE(storage::connect_block_to_chain(chain, *mined.assemble(), config_).ok());
  chain.mempool = std::make_shared<std::vector<chain::Transaction>>(std::vector<chain::Transaction>{
      purchase({.units = kVuk}), purchase({.listing = 2, .units = 2 * kVuk})});
  chain.mempool_index.reset();

  auto rows = vuk_sale_overview(chain, config_);
  ASSERT_TRUE(rows.ok()) << rows.error().full_text();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0], (protocols::VukSaleListing{0, 1'000'000, 4 * kVuk, 4 * kVuk, 0}));
  EXPECT_EQ((*rows)[1], (protocols::VukSaleListing{1, 1'100'000, 4 * kVuk, 0, 4 * kVuk}));
  EXPECT_EQ((*rows)[2], (protocols::VukSaleListing{2, 1'200'000, 2 * kVuk, 2 * kVuk, 0}));

  const auto full = check_vuk_sale_purchase(purchase({.units = kVuk}), chain, config_);
  EXPECT_EQ(full.ok() ? "" : full.error().full_text(),
            "VUK sale listing has insufficient remaining VUK");
  EXPECT_EQ(*check_vuk_sale_purchase(purchase({.listing = 1, .units = 2 * kVuk}), chain, config_),
            1'100u);
}

}  // namespace
}  // namespace orv::builders
