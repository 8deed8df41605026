#pragma once
// The limits this node keeps beside consensus for the transactions it admits, relays and
// puts into templates: how large a script may be, how many script bytes one transaction may
// add to the coin set, and how small an output may be. Blocks from peers are judged by
// consensus alone; these limits only keep a small fee from buying a large amount of state.

#include <cstdint>

#include "config/config.h"
#include "records/records.h"
#include "util/result.h"

namespace orv::mempool {

// Every input's signature script: signatures, share markers and Zoviz claims are a few
// hundred bytes at most.
inline constexpr uint64_t kPolicyMaxSignatureScriptBytes = 1024;
// Floors of the two output limits, which grow with the configured protocol text limits.
inline constexpr uint64_t kPolicyMinOutputScriptBytes = 4096;
inline constexpr uint64_t kPolicyMinOutputScriptTotalBytes = 100000;

// The largest output script: the longest marker the configured Library and governance text
// limits allow (a Library edit of a whole post, by default), at least the floor.
uint64_t policy_max_output_script_bytes(const config::Config& config);
// The most output script bytes of one transaction: a Library post of the most pages of the
// longest page with room for its change, at least the floor.
uint64_t policy_max_output_script_total_bytes(const config::Config& config);
// Outputs below it are refused unless they are protocol markers, whose value the protocol
// fixes: an output worth less than the fee of the transaction that spends it is never spent.
uint64_t policy_dust_threshold_atoms(const config::Config& config);

// Each limit above, in that order: "input {} signature script of {} bytes exceeds the relay
// policy's maximum of {} bytes", "output {} script of {} bytes exceeds the relay policy's
// maximum of {} bytes", "output scripts of {} bytes exceed the relay policy's maximum of {}
// bytes per transaction", "output {} of {} atoms is below the relay policy's dust threshold
// of {} atoms". A Zoviz claim pays the slice its vault fixes and is not held to the dust rule.
Status check_relay_policy(const chain::Transaction& tx, const config::Config& config);

}  // namespace orv::mempool
