#pragma once
// A regtest chain with the VUK sale on from block 1, whose coinbases pay a buyer, and signed
// purchases made from its coins, for the sale's tests.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "protocols/vuk/vuk_sale.h"
#include "protocols/vuk_sale_config.h"
#include "records/address.h"
#include "support/chain_builder.h"
#include "util/text.h"

namespace orv::protocols::testing {

inline chain::TxOut marker_output(const std::string& buyer, uint32_t listing, u128 units, uint64_t price,
                           uint64_t fee, uint64_t value = 1) {
  const std::string text = fmt::format("VUKSWAP1|sale-buy|v1|{}|{}|{}|{}|{}", buyer, listing,
                                       u128_to_string(units), price, fee);
  return chain::TxOut{value, chain::Bytes(text.begin(), text.end())};
}

// A chain whose coinbases pay the buyer, and purchases made from its mature coins.
class SaleChain {
 public:
  SaleChain() : config_(sale_config()), builder_(config_) { grow(); }

  void grow() {
    builder_ = orv::test::ChainBuilder(config_);
    builder_.pay_coinbase_to(buyer_key());
    EXPECT_TRUE(builder_.mine_empty_blocks(40, buyer_key()).ok());
    used_.clear();
  }

  std::string buyer() const {
    return chain::address_to_string(buyer_key().address(config_.network.address_prefix));
  }

  struct Buy {
    uint32_t listing = 0;
    u128 units = kVuk;
    std::optional<uint64_t> price;  // the marker's; the listing's price by default
    std::optional<uint64_t> fee;    // the marker's; the fee half by default
    std::optional<uint64_t> pay;    // to the protocol in one output; price + fee by default
    uint64_t marker_value = 1;
    std::string buyer;              // the buyer's own address by default
    uint64_t miner_fee = 10'000;
  };

  // The next mature coinbase coin of the buyer not spent by an earlier purchase.
  std::pair<chain::OutPoint, chain::CoinRecord> next_coin() {
    std::vector<std::pair<chain::OutPoint, chain::CoinRecord>> coins;
    const uint32_t next = builder_.next_height();
    for (const auto& [op, rec] : builder_.utxos()) {
      if (rec.is_coinbase && rec.height > 0 &&
          rec.height + config_.consensus.coinbase_maturity < next &&
          rec.tx_out.script_pubkey == buyer_key().p2pkh() && used_.count(op) == 0) {
        coins.emplace_back(op, rec);
      }
    }
    EXPECT_FALSE(coins.empty());
    std::sort(coins.begin(), coins.end(),
              [](const auto& a, const auto& b) { return a.second.height < b.second.height; });
    used_.insert(coins.front().first);
    return coins.front();
  }

  chain::Transaction purchase(const Buy& b, std::optional<chain::OutPoint> from = std::nullopt) {
    std::pair<chain::OutPoint, chain::CoinRecord> coin;
    if (from) {
      coin = {*from, builder_.utxos().at(*from)};
    } else {
      coin = next_coin();
    }
    const Result<uint64_t> listed = vuk_sale_price(config_, b.listing, b.units);
    const uint64_t price = b.price.value_or(listed.ok() ? *listed : 0);
    const uint64_t fee = b.fee.value_or(vuk_sale_fee_half(price));
    const uint64_t pay = b.pay.value_or(price + fee);
    chain::Transaction tx;
    tx.version = 1;
    tx.inputs.push_back(chain::TxIn{coin.first, {}, 0xFFFFFFFF});
    tx.outputs.push_back(chain::TxOut{pay, protocol_key().p2pkh()});
    tx.outputs.push_back(marker_output(b.buyer.empty() ? buyer() : b.buyer, b.listing, b.units,
                                       price, fee, b.marker_value));
    tx.outputs.push_back(chain::TxOut{
        coin.second.tx_out.value - pay - b.marker_value - b.miner_fee, buyer_key().p2pkh()});
    orv::test::sign_input(tx, 0, buyer_key(), coin.second.tx_out.script_pubkey);
    return tx;
  }

  config::Config config_;
  orv::test::ChainBuilder builder_;
  std::unordered_set<chain::OutPoint, chain::OutPointHasher> used_;
};

}  // namespace orv::protocols::testing
