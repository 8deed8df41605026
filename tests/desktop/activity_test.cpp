// The address activity pass over the mempool: a wallet's own payments stay outgoing with their
// fee, whatever order the mempool lists them in.

#include <gtest/gtest.h>

#include "chain/script.h"
#include "desktop/data/activity.h"
#include "records/amount.h"
#include "records/hashing.h"
#include "util/text.h"

namespace orv::desktop {
namespace {

constexpr uint64_t kOrv = 100'000'000;

chain::Transaction spend(const chain::OutPoint& from, std::vector<chain::TxOut> outs) {
  chain::Transaction tx;
  tx.version = 1;
  tx.inputs.push_back(chain::TxIn{from, {0x01}, 0xFFFFFFFF});
  tx.outputs = std::move(outs);
  return tx;
}

const AddressActivityEntry& entry_of(const std::vector<AddressActivityEntry>& list, const chain::Transaction& tx) {
  const chain::Hash32 id = chain::compute_txid(tx);
  const std::string txid = hex_encode(id.data(), id.size());
  for (const AddressActivityEntry& e : list) {
    if (e.txid == txid) return e;
  }
  throw std::runtime_error("no activity row for " + txid);
}

TEST(AddressActivityPass, MempoolPaymentsSpendingCoinsOrEachOtherStayOutgoingInAnyOrder) {
  const chain::Bytes mine = chain::p2pkh_script(chain::Hash20{{0x11}});
  const chain::Bytes theirs = chain::p2pkh_script(chain::Hash20{{0x22}});
  config::Config config;
  ActivityScanContext ctx;
  ctx.config = &config;
  ctx.watched_scripts.insert(mine);

  chain::ChainState chain;
  chain.mutable_blocks().emplace_back();  // genesis
  const chain::OutPoint coin{chain::Hash32{{0x33}}, 0};
  chain.mutable_utxos()[coin] = chain::CoinRecord{chain::TxOut{10 * kOrv, mine}, 0, false};

  // A payment from an unspent coin, and a second one spending its change: listed child first,
  // as a mempool rebuilt after a reorganisation can list them.
  const chain::Transaction parent = spend(coin, {{3 * kOrv, theirs}, {7 * kOrv - 10'000, mine}});
  const chain::Transaction child =
      spend(chain::OutPoint{chain::compute_txid(parent), 1}, {{kOrv, theirs}, {6 * kOrv - 30'000, mine}});
  chain.mutable_mempool() = {child, parent};

  const std::vector<AddressActivityEntry> list = address_activity_pass(ctx, chain, 1'000);
  for (const auto& [tx, fee] : {std::pair{parent, uint64_t{10'000}}, std::pair{child, uint64_t{20'000}}}) {
    const AddressActivityEntry& e = entry_of(list, tx);
    EXPECT_EQ(e.status, "Mempool");
    EXPECT_EQ(e.direction, "Outgoing") << e.amount_text;
    EXPECT_EQ(e.fee_text, chain::format_orv_amount(fee) + " ORV");
  }
}

}  // namespace
}  // namespace orv::desktop
