#pragma once
// The seam through which mempool admission (and later template assembly) reaches the
// per-transaction rules of the on-chain protocols, beside the block rules of
// chain/protocol_rules.h. The protocols' provider comes with the process environment
// (util/environment.h); without it the process runs with the default provider: a transaction
// that carries a protocol's markers is refused while that protocol is active at the height
// checked ("<protocol> is active at block #<h> but its transaction rules are not installed")
// and passes while it is not; transactions without markers always pass, no pool is
// registered and every fee is 0.

#include <cstdint>
#include <memory>
#include <vector>

#include "records/records.h"
#include "chain/chain_state.h"
#include "chain/transaction_rules.h"
#include "config/config.h"
#include "protocols/pools/pool_context.h"
#include "util/result.h"
#include "util/text.h"

namespace orv::protocols {

class TransactionProtocolRules {
 public:
  virtual ~TransactionProtocolRules() = default;

  // The pools registered at the tip of `blocks`.
  virtual Result<std::shared_ptr<const PoolRegistry>> pool_registry_at_height(
      const config::Config& config, const std::vector<chain::Block>& blocks) const = 0;
  // The pools registered at the tip of `chain`: a provider that carries the protocol state
  // answers from the tip's state; by default the block-list form.
  virtual Result<std::shared_ptr<const PoolRegistry>> pool_registry_at_tip(
      const config::Config& config, const chain::ChainState& chain) const {
    return pool_registry_at_height(config, *chain.blocks);
  }
  // Pool actions and shares; records an accepted share in `context`. `fee` is the
  // transaction's input-output delta (0 for shares).
  virtual Status validate_pool_transaction(PoolShareContext& context, const chain::Transaction& tx,
                                           const std::vector<chain::Block>& blocks,
                                           const chain::UtxoSet& utxos, uint32_t height,
                                           uint64_t fee, const config::Config& config) const = 0;
  // The VUK fees the transaction's transfer and conversion markers pay (0 without a VUK
  // marker), and its infusion or melt; both judged against the protocol state of `chain`'s tip
  // with the transactions of its mempool projected onto it.
  virtual Result<u128> check_vuk_transaction(const chain::Transaction& tx,
                                             const chain::ChainState& chain, uint32_t height,
                                             const config::Config& config) const = 0;
  virtual Status check_infusion_transaction(const chain::Transaction& tx,
                                            const chain::ChainState& chain, uint32_t height,
                                            const config::Config& config) const = 0;
  // The miner fee a sale purchase requires (0 without one), judged against the sale state of
  // `chain`'s tip and the purchases waiting in its mempool.
  virtual Result<uint64_t> check_vuk_sale_buy(const chain::Transaction& tx,
                                              const chain::ChainState& chain, uint32_t height,
                                              const config::Config& config) const = 0;
  // Names and the Library are judged against the protocol state of `chain`'s tip, which
  // transactions waiting in the mempool are not part of.
  virtual Status check_ons_transaction(const chain::Transaction& tx,
                                       const chain::ChainState& chain, uint32_t height,
                                       const config::Config& config) const = 0;
  virtual Status check_library_transaction(const chain::Transaction& tx,
                                           const chain::ChainState& chain,
                                           const chain::UtxoSet& utxos, uint32_t height,
                                           const config::Config& config) const = 0;
  // Governance is judged against the tip's state and spendable VUK alone; the transactions
  // waiting in `chain`'s mempool are not part of it.
  virtual Status check_governance_transaction(const chain::Transaction& tx,
                                              const chain::ChainState& chain,
                                              const chain::UtxoSet& utxos, uint32_t height,
                                              const config::Config& config) const = 0;
};

const TransactionProtocolRules& default_transaction_protocol_rules();

// The provider admission uses (the environment's, else the default); callers keep the pointer
// for the duration of one admission.
std::shared_ptr<const TransactionProtocolRules> installed_transaction_protocol_rules();

}  // namespace orv::protocols
