// The one-pass collectors against the collectors of each kind, over outputs of every tag and
// near misses of the frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "marker_fixtures.h"
#include "protocols/pools/pool_markers.h"
#include "protocols/vuk/vuk_transaction_markers.h"
#include "records/hashing.h"

namespace orv::protocols {
namespace {

using test::address_text;
using test::bytes_of;

// Mixes well-formed markers with texts that miss by one detail: a trailing separator, a stray
// letter after the tag, a lower-case tag, a field too few, a tag that does not start the output, a
// byte that is not UTF-8. Both kinds of collector must agree on the refused texts as well as on
// the accepted ones.
std::vector<std::string> scripts(const config::Config& c) {
  const std::string a = address_text(1), b = address_text(2);
  chain::Hash32 id{};
  id[0] = 7;
  return {
      "VUK1|transfer|" + a + "|" + b + "|5|1|ORV",
      "VUK1|convert-token|" + a + "|abcdEFGH12345678|7|0|vuk",
      "VUK1|transfer|" + a + "|" + b + "|5|1|ORV|",
      "VUK1x|transfer|" + a + "|" + b + "|5|1|ORV",
      "vuk1|transfer|" + a + "|" + b + "|5|1|ORV",
      "VUKSWAP1|sale-buy|v1|" + a + "|0|1000000000000000000|5|1",
      "VUKSWAP1|sale-buy|v1|" + a + "|0|1000000000000000000|5",
      "RIDIZA1|infuse-vuk|v1|" + a + "|5",
      "RIDIZA1|melt-orv|v1|" + a + "|5|6",
      "RIDIZA1|melt-orv|v2|" + a + "|5|6",
      pool_create_marker_text("alpha", a, 100, 10),
      pool_top_up_marker_text(id, a, 5),
      pool_commission_marker_text(id, a, 50),
      pool_rename_marker_text(id, a, "beta"),
      pool_rename_marker_text(id, a, "beta") + "|",
      "POOLCOMMISSION1",
      "POOLCOMMISSION1|",
      "POOLCOMMISSION1X|",
      "|VUK1|",
      "",
      "VUK1",
      "VUK1|",
      std::string("VUK1|transfer|\xff|") + b + "|5|1|ORV",
      "ONS1|name|" + a,
  };
}

// Runs the combined collectors and the single-kind ones over the same outputs and compares them
// list by list, so a marker read by one side alone, or read in another order, fails here.
TEST(OnePassMarkers, MatchEachKindsCollector) {
  const config::Config c = test::marker_config();
  const std::vector<std::string> all = scripts(c);
  // Every script alone, then every pair in both orders, then all of them.
  std::vector<std::vector<chain::TxOut>> sets;
  // The extra step j == all.size() leaves the script on its own. With 24 scripts this gives 24 *
  // 25 = 600 sets, including each script paired with itself.
  for (size_t i = 0; i < all.size(); ++i) {
    for (size_t j = 0; j <= all.size(); ++j) {
      std::vector<chain::TxOut> outs;
      // Values start at 1 for the first output and at 100 for the second, so a script paired with
      // itself still gives two distinguishable outputs.
      outs.push_back(chain::TxOut{static_cast<uint64_t>(i + 1), bytes_of(all[i])});
      if (j < all.size()) outs.push_back(chain::TxOut{static_cast<uint64_t>(j + 100), bytes_of(all[j])});
      sets.push_back(outs);
    }
  }
  std::vector<chain::TxOut> every;
  for (size_t i = 0; i < all.size(); ++i) every.push_back(chain::TxOut{i, bytes_of(all[i])});
  sets.push_back(every);
  // Equality also holds when both sides find nothing; these counters prove that some sets really
  // held markers.
  size_t vuk_hits = 0, pool_hits = 0;
  for (const auto& outs : sets) {
    const std::string& p = c.network.address_prefix;
    const VukTransactionMarkers v = collect_vuk_transaction_markers(outs, p);
    EXPECT_EQ(v.transfers, collect_vuk_transfer_markers(outs, p));
    EXPECT_EQ(v.conversions, collect_vuk_conversion_markers(outs, p));
    EXPECT_EQ(v.sale_buys, collect_vuk_sale_buy_markers(outs, p));
    EXPECT_EQ(v.infusions, collect_infusion_markers(outs, p));
    EXPECT_EQ(v.any(), has_vuk_marker(outs, p));
    vuk_hits += v.any();
    const PoolTransactionMarkers m = collect_pool_transaction_markers(outs, c);
    EXPECT_EQ(m.creates, collect_pool_create_markers(outs, c));
    EXPECT_EQ(m.top_ups, collect_pool_top_up_markers(outs, p));
    EXPECT_EQ(m.commissions, collect_pool_commission_markers(outs, p));
    EXPECT_EQ(m.renames, collect_pool_rename_markers(outs, c));
    pool_hits += m.count() != 0;
  }
  EXPECT_GT(vuk_hits, 0u);
  EXPECT_GT(pool_hits, 0u);
  // Absolute counts on the full set catch a mistake shared by both sides. Of the several
  // near-identical transfer texts, for instance, exactly one may decode.
  const VukTransactionMarkers v = collect_vuk_transaction_markers(every, c.network.address_prefix);
  EXPECT_EQ(v.transfers.size(), 1u);
  EXPECT_EQ(v.conversions.size(), 1u);
  EXPECT_EQ(v.sale_buys.size(), 1u);
  EXPECT_EQ(v.infusions.size(), 2u);
  EXPECT_GE(collect_pool_transaction_markers(every, c).count(), 2u);
}

}  // namespace
}  // namespace orv::protocols
