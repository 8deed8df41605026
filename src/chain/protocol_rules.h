#pragma once
// The one seam through which block validation reaches the rules of the on-chain protocols
// (names, the second asset and its sale, pools, the Library, governance). The protocols
// subsystem installs its provider at start-up; until then the process runs with the
// inactive-protocols provider, which is exact for configurations where no protocol is
// active at the height being checked (plain regtest) and refuses blocks where one is.

#include <cstdint>
#include <memory>
#include <span>

#include "chain/records.h"
#include "chain/transaction_rules.h"
#include "config/config.h"
#include "util/result.h"

namespace orv::chain {

class ProtocolRules {
 public:
  virtual ~ProtocolRules() = default;

  // Per transaction, given its outputs and the block height.
  // ORV atoms destroyed by the transaction's melt marker (0 otherwise).
  virtual Result<uint64_t> check_infusion_marker_rule(const config::Config& config,
                                                      std::span<const TxOut> outputs,
                                                      uint32_t height) const = 0;
  // Block fees the transaction owes to the miner for name registrations, Library actions
  // and sale purchases.
  virtual Result<uint64_t> ons_miner_split_fee(const config::Config& config,
                                               std::span<const TxOut> outputs,
                                               uint32_t height) const = 0;
  virtual Result<uint64_t> check_library_fees(const config::Config& config,
                                              std::span<const TxOut> outputs,
                                              uint32_t height) const = 0;
  virtual Result<uint64_t> vuk_swap_protocol_fee(const config::Config& config,
                                                 std::span<const TxOut> outputs,
                                                 uint32_t height) const = 0;

  // Per block: `prefix` holds the blocks below `height`, `utxos` the set before the block.
  virtual Status validate_block_ons_rules(std::span<const Transaction> transactions,
                                          std::span<const Block> prefix, uint32_t height,
                                          const config::Config& config) const = 0;
  virtual Status validate_block_vuk_rules(std::span<const Transaction> transactions,
                                          std::span<const Block> prefix, const UtxoSet& utxos,
                                          uint32_t height, const config::Config& config) const = 0;
  virtual Status validate_block_vuk_sale_rules(std::span<const Transaction> transactions,
                                               std::span<const Block> prefix,
                                               const UtxoSet& utxos, uint32_t height,
                                               const config::Config& config) const = 0;
  virtual Status validate_block_pool_rules(std::span<const Transaction> transactions,
                                           std::span<const Block> prefix, const UtxoSet& utxos,
                                           uint32_t height, const config::Config& config) const = 0;
  virtual Status validate_block_library_rules(const Block& block, std::span<const Block> prefix,
                                              const UtxoSet& utxos, uint32_t height,
                                              const config::Config& config) const = 0;
  virtual Status validate_block_governance_rules(std::span<const Transaction> transactions,
                                                 std::span<const Block> prefix,
                                                 const UtxoSet& utxos, uint32_t height,
                                                 const config::Config& config) const = 0;
};

// The provider for configurations in which no protocol is active: every fee and burn is 0
// and every block rule passes while the protocol is disabled, unscheduled or not yet at its
// activation height; at or past it the rule fails with "<protocol> is active at block #<h>
// but its block rules are not installed".
const ProtocolRules& inactive_protocol_rules();

// The provider validation uses; callers keep the pointer for the duration of one replay.
std::shared_ptr<const ProtocolRules> installed_protocol_rules();
// Installs `rules` for the whole process; nullptr restores the inactive-protocols provider.
void install_protocol_rules(std::shared_ptr<const ProtocolRules> rules);

}  // namespace orv::chain
