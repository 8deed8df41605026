#pragma once
// The address activity list: what happened to the wallet's addresses and the payout address,
// from the local chain's last blocks and the mempool, every text final.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "chain/chain_state.h"
#include "chain/transaction_rules.h"
#include "config/config.h"
#include "records/records.h"
#include "util/text.h"

namespace orv::desktop {

struct AddressActivityEntry {
  std::string txid;
  std::string kind;
  std::string status;
  std::string direction;
  std::string amount_text;
  std::string fee_text;
  std::string address;
  std::string detail;
  std::string ons_name;
  std::optional<uint32_t> height;
  uint32_t confirmations = 0;
  uint32_t time = 0;
  friend bool operator==(const AddressActivityEntry&, const AddressActivityEntry&) = default;
};

struct ActivityOutput {
  std::vector<uint8_t> script;
  uint64_t value = 0;
  uint32_t height = 0;
  bool coinbase = false;
};

using ActivityOutputMap = std::unordered_map<chain::OutPoint, ActivityOutput, chain::OutPointHasher>;

struct ScriptHash {
  size_t operator()(const std::vector<uint8_t>& s) const;
};
using ScriptSet = std::unordered_set<std::vector<uint8_t>, ScriptHash>;

struct ActivityScanContext {
  const config::Config* config = nullptr;
  std::unordered_set<std::string> watched_addresses;
  ScriptSet watched_scripts;
  uint32_t tip_height = 0;
};

// Appends at most one entry for `tx`; confirmed transactions (with a height) enter their
// outputs into `outputs`.
void build_address_activity(const ActivityScanContext& context, const chain::Transaction& tx,
                            std::optional<uint32_t> height, uint32_t time,
                            const std::optional<std::string>& status_override, u128 vuk_fee_reward,
                            ActivityOutputMap& outputs, std::vector<AddressActivityEntry>& list);

// The VUK fees a transaction's transfer and conversion markers pay in VUK, saturating.
u128 transaction_vuk_fee(const chain::Transaction& tx, std::string_view address_prefix);
// The VUK fees the transactions after the first (the coinbase) pay in VUK, saturating.
u128 sum_vuk_amounts(std::string_view address_prefix, std::span<const chain::Transaction> transactions);
// The same for a block.
u128 block_vuk_fee_reward(const chain::Block& block, const config::Config& config);

// The whole pass over the last 512 blocks (with up to 512 before them for the outputs that
// pay watched scripts) and the mempool at `now_unix`, sorted newest first and reduced.
std::vector<AddressActivityEntry> address_activity_pass(const ActivityScanContext& context,
                                                        const chain::ChainState& chain,
                                                        uint32_t now_unix);

}  // namespace orv::desktop
