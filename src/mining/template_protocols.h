#pragma once
// How template assembly reaches the on-chain protocols (pool shares, names, the second asset
// and its sale, the Library, governance). The protocols' provider comes with the process
// environment (util/environment.h); without it assembly runs with the inactive-protocols
// provider, which builds no protocol state, never takes a pool share, and refuses to assemble
// ordinary transactions at a height where some protocol is active (a block made there would
// fail the block rules).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "records/records.h"
#include "chain/transaction_rules.h"
#include "config/config.h"
#include "mining/template_record.h"
#include "chain/chain_state.h"
#include "util/result.h"

namespace orv::mining {

// The working protocol state of one assembly. Every check works on copies of the state and
// keeps them only when the whole check passes; a failed check changes nothing.
class TemplateProtocolSession {
 public:
  virtual ~TemplateProtocolSession() = default;

  // A pool share's checks with fee 0 against the share context; records it on success.
  virtual Status admit_share(const chain::Transaction& share, const chain::UtxoView& working) = 0;
  // Builds the protocol states at the tip that ordinary transactions are checked against;
  // its error fails the assembly. Called once, before the first ordinary transaction.
  virtual Status prepare_ordinary() = 0;
  // The second asset's sale policy of the mempool.
  virtual Status check_sale_policy(const chain::Transaction& tx) = 0;
  // The per-protocol checks of an ordinary transaction with its input-output delta `fee`.
  // `connect` stages the transaction's UTXO changes and must be called after the protocol
  // checks and before the Library action set; its failure fails the transaction.
  virtual Status admit_ordinary(const chain::Transaction& tx, uint64_t fee,
                                const chain::UtxoView& working,
                                const std::function<Status()>& connect) = 0;
};

// A pool's template with its payout outputs and its mode (0 plain pool block, 1 melt
// compatibility, 2 share-bootstrap compatibility).
struct PoolTemplate {
  BlockTemplate block_template;
  std::optional<std::vector<chain::TxOut>> payout_outputs;
  uint8_t mode = 0;
};

class TemplateProtocols {
 public:
  virtual ~TemplateProtocols() = default;
  // Starts an assembly at `height`: builds the share context. Its error fails the assembly.
  virtual Result<std::unique_ptr<TemplateProtocolSession>> begin(
      const chain::ChainState& chain, const config::Config& config, uint32_t height,
      const std::optional<std::string>& payout_address) const = 0;
  // The template of a registered pool; "unknown pool_id" for any other id.
  virtual Result<PoolTemplate> build_pool_template(const chain::ChainState& chain,
                                                   const config::Config& config,
                                                   const chain::Hash32& pool_id) const = 0;
  // The local check of a pool action or pool share against the tip and the mempool's
  // shares at `height`: the share context, the input checks, then the pool rules.
  virtual Status precheck_pool_transaction(const chain::Transaction& tx,
                                           const chain::ChainState& chain, uint32_t height,
                                           const config::Config& config) const = 0;
  // The parent height a share names, or nothing when it does not decode.
  virtual std::optional<uint32_t> share_parent_height(const chain::Transaction& share) const = 0;
  // The pool a share belongs to, or nothing when it does not decode.
  virtual std::optional<chain::Hash32> share_pool_id(const chain::Transaction& share) const = 0;
};

// Whether a protocol with these settings is active at `height`.
bool protocol_active_at(bool enabled, uint32_t activation_height, uint32_t height);
// The protocols whose template rules a provider carries.
struct TemplateRulesCarried {
  bool names_sale_and_library = false;
  bool vuk = false;
  bool pools = false;
  bool governance = false;
};
// The first protocol active at `height`, in the order block validation checks them, whose
// template rules a provider lacks.
std::optional<std::string_view> first_active_protocol_without_template_rules(
    const config::Config& config, uint32_t height, const TemplateRulesCarried& carried);

const TemplateProtocols& inactive_template_protocols();
// The provider assembly uses (the environment's, else the inactive one); callers keep the
// pointer for the duration of one assembly.
std::shared_ptr<const TemplateProtocols> installed_template_protocols();

}  // namespace orv::mining
