#pragma once
// The name service: "ONS1|name|owner" markers paid to the protocol address, the price of a
// name and the miner's part of it, and the index of registered names with the rules that a
// registration must pass. The index is derived from the chain's blocks; nothing is stored.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/config.h"
#include "records/records.h"
#include "util/result.h"

namespace orv::protocols {

class BlockMarkers;

struct OnsRegistration {
  std::string name;   // normalised, "label.orv"
  std::string owner;  // address text as written in the marker, trimmed
  uint64_t output_index = 0;
  uint64_t value_atoms = 0;
  friend bool operator==(const OnsRegistration&, const OnsRegistration&) = default;
};

struct OnsMarker {
  std::string name;
  std::string owner;
  friend bool operator==(const OnsMarker&, const OnsMarker&) = default;
};

struct OnsRecord {
  std::string name;
  std::string owner;
  std::string protocol_address;
  chain::Hash32 txid{};  // all zero for reserved names
  uint64_t price_atoms = 0;
  uint32_t height = 0;
  friend bool operator==(const OnsRecord&, const OnsRecord&) = default;
};

// Entries are only ever added: the first registration of a name owns it for good.
using OnsIndex = std::unordered_map<std::string, OnsRecord>;

std::optional<OnsMarker> decode_ons_marker(std::span<const uint8_t> script,
                                           const config::Config& config);
std::vector<OnsRegistration> decode_ons_markers(std::span<const chain::TxOut> outputs,
                                                const config::Config& config);
// True when some output is framed as an ONS marker ("ONS1|..."), decodable or not.
bool has_ons_frame(std::span<const chain::TxOut> outputs);

Result<uint64_t> ons_registration_price(const config::Config& config, std::string_view name);
// The part of the prices of the transaction's registrations that must be left as miner fee.
Result<uint64_t> ons_miner_split_fee(const config::Config& config,
                                     std::span<const chain::TxOut> outputs, uint32_t height);
// What the protocol address must receive for a name of `price` at `height`.
uint64_t ons_protocol_share(const config::Config& config, uint64_t price, uint32_t height);

// The index before any block: the reserved names of the protocols.
Result<OnsIndex> reserved_ons_index(const config::Config& config);
// Adds the registrations of one block at `height`, the first of each name winning. The
// chain is trusted here: payments were checked when the block was accepted. `markers` and
// `txids`, when given, are the block's decoded markers and txids, read instead of decoding
// and hashing again.
Status index_ons_block(OnsIndex& index, const chain::Block& block, uint32_t height,
                       const config::Config& config, const BlockMarkers* markers = nullptr,
                       std::span<const chain::Hash32> txids = {});
// The index from the blocks of a chain in height order (block i at height i).
Result<OnsIndex> build_ons_index(const config::Config& config, std::span<const chain::Block> blocks);
void insert_ons_record(OnsIndex& index, const std::string& name, OnsRecord record);

// One transaction's registration against the index and the names of the block so far,
// which it extends.
Status validate_ons_registration(const chain::Transaction& tx, uint32_t height,
                                 const OnsIndex& index,
                                 std::unordered_set<std::string>& block_names,
                                 const config::Config& config);
// The mempool form against a given index (that of the tip).
Status check_ons_transaction_against(const chain::Transaction& tx, const OnsIndex& index,
                                     uint32_t height, const config::Config& config);
// The reference forms, which replay the chain.
Status check_ons_transaction(const chain::Transaction& tx, std::span<const chain::Block> chain,
                             uint32_t height, const config::Config& config);
Status validate_block_ons_rules(std::span<const chain::Transaction> transactions,
                                std::span<const chain::Block> prefix, uint32_t height,
                                const config::Config& config);
// The block rule against the index of the blocks below the block.
// `markers`: the block's markers when the caller decoded them (protocols/block_markers.h).
Status validate_block_ons_rules_against(std::span<const chain::Transaction> transactions,
                                        const OnsIndex& index, uint32_t height,
                                        const config::Config& config,
                                        const BlockMarkers* markers = nullptr);

}  // namespace orv::protocols
