#include "protocols/protocol_rules_provider.h"

#include "protocols/classification.h"
#include "protocols/library/library_state.h"
#include "protocols/ons/ons.h"
#include "protocols/zoviz/zoviz_rules.h"

namespace orv::protocols {
namespace {

using chain::Block;
using chain::Transaction;
using chain::TxOut;
using chain::UtxoSet;

class MarkerRules final : public chain::ProtocolRules {
 public:
  uint8_t classify_marker_transaction(const config::Config& c,
                                      const Transaction& tx) const override {
    return protocols::classify_marker_transaction(c, tx);
  }
  Result<std::optional<uint64_t>> check_zoviz_rules(const Transaction& tx,
                                                    const chain::UtxoView& utxos, uint32_t h,
                                                    const config::Config& c) const override {
    return check_zoviz_transaction(tx, utxos, h, c);
  }

  Result<uint64_t> check_infusion_marker_rule(const config::Config& c,
                                              std::span<const TxOut> outputs,
                                              uint32_t h) const override {
    return inactive().check_infusion_marker_rule(c, outputs, h);
  }
  Result<uint64_t> ons_miner_split_fee(const config::Config& c, std::span<const TxOut> outputs,
                                       uint32_t h) const override {
    return protocols::ons_miner_split_fee(c, outputs, h);
  }
  Result<uint64_t> check_library_fees(const config::Config& c, std::span<const TxOut> outputs,
                                      uint32_t h) const override {
    return protocols::check_library_fees(c, outputs, h);
  }
  Result<uint64_t> vuk_swap_protocol_fee(const config::Config& c, std::span<const TxOut> outputs,
                                         uint32_t h) const override {
    return inactive().vuk_swap_protocol_fee(c, outputs, h);
  }
  Status validate_block_ons_rules(std::span<const Transaction> txs, std::span<const Block> prefix,
                                  uint32_t h, const config::Config& c) const override {
    return protocols::validate_block_ons_rules(txs, prefix, h, c);
  }
  Status validate_block_vuk_rules(std::span<const Transaction> txs, std::span<const Block> prefix,
                                  const UtxoSet& utxos, uint32_t h,
                                  const config::Config& c) const override {
    return inactive().validate_block_vuk_rules(txs, prefix, utxos, h, c);
  }
  Status validate_block_vuk_sale_rules(std::span<const Transaction> txs,
                                       std::span<const Block> prefix, const UtxoSet& utxos,
                                       uint32_t h, const config::Config& c) const override {
    return inactive().validate_block_vuk_sale_rules(txs, prefix, utxos, h, c);
  }
  Status validate_block_pool_rules(std::span<const Transaction> txs, std::span<const Block> prefix,
                                   const UtxoSet& utxos, uint32_t h,
                                   const config::Config& c) const override {
    return inactive().validate_block_pool_rules(txs, prefix, utxos, h, c);
  }
  Status validate_block_library_rules(const Block& block, std::span<const Block> prefix,
                                      const UtxoSet& utxos, uint32_t h,
                                      const config::Config& c) const override {
    return protocols::validate_block_library_rules(block, prefix, utxos, h, c);
  }
  Status validate_block_governance_rules(std::span<const Transaction> txs,
                                         std::span<const Block> prefix, const UtxoSet& utxos,
                                         uint32_t h, const config::Config& c) const override {
    return inactive().validate_block_governance_rules(txs, prefix, utxos, h, c);
  }

 private:
  static const chain::ProtocolRules& inactive() { return chain::inactive_protocol_rules(); }
};

class NameAndLibraryTransactionRules final : public TransactionProtocolRules {
 public:
  Result<std::shared_ptr<const PoolRegistry>> pool_registry_at_height(
      const config::Config& c, const std::vector<Block>& blocks) const override {
    return fallback().pool_registry_at_height(c, blocks);
  }
  Status validate_pool_transaction(PoolShareContext& context, const Transaction& tx,
                                   const std::vector<Block>& blocks, const UtxoSet& utxos,
                                   uint32_t h, uint64_t fee,
                                   const config::Config& c) const override {
    return fallback().validate_pool_transaction(context, tx, blocks, utxos, h, fee, c);
  }
  Result<u128> check_vuk_transaction(const Transaction& tx, const ChainView& chain, uint32_t h,
                                     const config::Config& c) const override {
    return fallback().check_vuk_transaction(tx, chain, h, c);
  }
  Status check_infusion_transaction(const Transaction& tx, const ChainView& chain, uint32_t h,
                                    const config::Config& c) const override {
    return fallback().check_infusion_transaction(tx, chain, h, c);
  }
  Result<uint64_t> check_vuk_sale_buy(const Transaction& tx, const ChainView& chain, uint32_t h,
                                      const config::Config& c) const override {
    return fallback().check_vuk_sale_buy(tx, chain, h, c);
  }
  Status check_ons_transaction(const Transaction& tx, const std::vector<Block>& blocks,
                               uint32_t h, const config::Config& c) const override {
    return protocols::check_ons_transaction(tx, blocks, h, c);
  }
  Status check_library_transaction(const Transaction& tx, const std::vector<Block>& blocks,
                                   const UtxoSet& utxos, uint32_t h,
                                   const config::Config& c) const override {
    return protocols::check_library_transaction(tx, blocks, chain::UtxoSetView(utxos), h, c);
  }
  Status check_governance_transaction(const Transaction& tx, const std::vector<Block>& blocks,
                                      const UtxoSet& utxos, uint32_t h,
                                      const config::Config& c) const override {
    return fallback().check_governance_transaction(tx, blocks, utxos, h, c);
  }

 private:
  static const TransactionProtocolRules& fallback() {
    return default_transaction_protocol_rules();
  }
};

}  // namespace

std::shared_ptr<const TransactionProtocolRules> protocol_transaction_rules_provider() {
  static const auto rules = std::make_shared<const NameAndLibraryTransactionRules>();
  return rules;
}

std::shared_ptr<const chain::ProtocolRules> protocol_rules_provider() {
  static const auto rules = std::make_shared<const MarkerRules>();
  return rules;
}

}  // namespace orv::protocols
