#pragma once
// The reading rules that turn a parsed TOML document into a Config: exact key matching,
// unknown keys ignored, keys taken in file order, sections as tables or arrays, and
// errors that point at the offending place in the file. Nothing here forces, parses or
// validates values; that happens after reading.

#include "config/config.h"
#include "config/toml_document.h"
#include "util/result.h"

namespace orv::config {

Result<Config> deserialize_config(const TomlDocument& doc);

// The whole record as TOML text that deserialize_config reads back to the same record: every
// section in declaration order, each with every key of its table in table order (keys a file
// may leave out included). Fails only for an unsigned value above what a TOML integer holds.
Result<std::string> serialize_config_toml(const Config& config);

// One reader per section record. `value` is the section's value inside `doc` (a table or
// an array read by position); errors are rendered against `doc.source`.
Result<NetworkSettings> read_network_settings(const TomlDocument& doc, const TomlValue& value);
Result<NodeSettings> read_node_settings(const TomlDocument& doc, const TomlValue& value);
Result<P2PSettings> read_p2p_settings(const TomlDocument& doc, const TomlValue& value);
Result<RpcSettings> read_rpc_settings(const TomlDocument& doc, const TomlValue& value);
Result<MempoolSettings> read_mempool_settings(const TomlDocument& doc, const TomlValue& value);
Result<MiningSettings> read_mining_settings(const TomlDocument& doc, const TomlValue& value);
Result<WalletSettings> read_wallet_settings(const TomlDocument& doc, const TomlValue& value);
Result<ConsensusSettings> read_consensus_settings(const TomlDocument& doc,
                                                  const TomlValue& value);
Result<FeatureSettings> read_feature_settings(const TomlDocument& doc, const TomlValue& value);
Result<OnsSettings> read_ons_settings(const TomlDocument& doc, const TomlValue& value);
Result<VukSettings> read_vuk_settings(const TomlDocument& doc, const TomlValue& value);
Result<VukSwapSettings> read_vuk_swap_settings(const TomlDocument& doc, const TomlValue& value);
Result<PoolsSettings> read_pools_settings(const TomlDocument& doc, const TomlValue& value);
Result<LibrarySettings> read_library_settings(const TomlDocument& doc, const TomlValue& value);
Result<VerifiedGovernanceSettings> read_verified_governance_settings(const TomlDocument& doc,
                                                                     const TomlValue& value);

}  // namespace orv::config
