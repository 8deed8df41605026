/*
 * Derives script size limits from the configured text limits and holds a transaction to them and
 * to a dust threshold. The bounds are computed with arithmetic that stops at the largest value, so
 * a huge setting gives a loose limit and not a small wrapped one. The check reads only the
 * transaction and the configuration, needs no chain state, and returns the first breach it finds.
 */
#include "mempool/relay_policy.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "protocols/classification.h"
#include "protocols/zoviz/zoviz.h"

namespace orv::mempool {
namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Compares with the room left above `a`, so the test itself cannot overflow.
uint64_t add(uint64_t a, uint64_t b) { return b > kU64Max - a ? kU64Max : a + b; }
uint64_t mul(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? kU64Max : product;
}

// Tags, action words, ids, numbers, separators and the author's address around the
// hexadecimal text fields, which take two characters per byte.
constexpr uint64_t kMarkerFrameBytes = 512;

// `text_bytes` counts raw bytes, before hexadecimal doubles them: 100 bytes with a 4-byte prefix
// give 512 + 8 + 200 = 720.
uint64_t marker_bound(const config::Config& config, uint64_t text_bytes) {
  return add(add(kMarkerFrameBytes, 2 * config.network.address_prefix.size()), mul(2, text_bytes));
}

uint64_t library_page_marker_bytes(const config::Config& config) {
  const config::LibrarySettings& l = config.library;
  return marker_bound(config, add(add(l.max_title_bytes, l.max_category_bytes), l.max_page_bytes));
}

uint64_t longest_marker_bytes(const config::Config& config) {
  const config::LibrarySettings& l = config.library;
  // The single page is listed separately so that a setting of zero pages per post still leaves
  // room for one.
  const uint64_t body =
      std::max({mul(l.max_pages_per_post, l.max_page_bytes), l.max_page_bytes, l.max_comment_bytes});
  const uint64_t library =
      marker_bound(config, add(add(l.max_title_bytes, l.max_category_bytes), body));
  const config::VerifiedGovernanceSettings& g = config.verified_governance;
  // Name and avatar reference are summed as parts of one marker, while evidence stands alone: 64 +
  // 128 against 256 gives 256.
  const uint64_t governance = marker_bound(
      config, std::max(add(g.max_display_name_bytes, g.max_avatar_ref_bytes), g.max_evidence_ref_bytes));
  return std::max(library, governance);
}

}  // namespace

uint64_t policy_max_output_script_bytes(const config::Config& config) {
  return std::max(kPolicyMinOutputScriptBytes, longest_marker_bytes(config));
}

uint64_t policy_max_output_script_total_bytes(const config::Config& config) {
  // Title and category are counted again for every page; the extra frame is the room for change.
  const uint64_t post = add(mul(config.library.max_pages_per_post, library_page_marker_bytes(config)),
                            kMarkerFrameBytes);
  // Including the single-script limit keeps the total from refusing one output that the per-script
  // limit allows.
  return std::max({kPolicyMinOutputScriptTotalBytes, post, policy_max_output_script_bytes(config)});
}

uint64_t policy_dust_threshold_atoms(const config::Config& config) {
  // With a fee setting of zero no output counts as dust.
  return config.mempool.min_relay_fee_atoms;
}

Status check_relay_policy(const chain::Transaction& tx, const config::Config& config) {
  for (size_t i = 0; i < tx.inputs.size(); ++i) {
    const size_t size = tx.inputs[i].signature_script.size();
    // Limits are inclusive: 1024 bytes pass, 1025 do not.
    if (size > kPolicyMaxSignatureScriptBytes) {
      return Error(fmt::format(
          "input {} signature script of {} bytes exceeds the relay policy's maximum of {} bytes", i,
          size, kPolicyMaxSignatureScriptBytes));
    }
  }
  const uint64_t max_script = policy_max_output_script_bytes(config);
  uint64_t total = 0;
  for (size_t i = 0; i < tx.outputs.size(); ++i) {
    const size_t size = tx.outputs[i].script_pubkey.size();
    if (size > max_script) {
      return Error(fmt::format(
          "output {} script of {} bytes exceeds the relay policy's maximum of {} bytes", i, size,
          max_script));
    }
    total = add(total, size);
  }
  const uint64_t max_total = policy_max_output_script_total_bytes(config);
  if (total > max_total) {
    return Error(fmt::format(
        "output scripts of {} bytes exceed the relay policy's maximum of {} bytes per transaction",
        total, max_total));
  }
  const uint64_t dust = policy_dust_threshold_atoms(config);
  // Placed after the size checks, so a claim skips only the dust rule.
  if (protocols::has_blast_claim_marker(tx.inputs, config.network.address_prefix)) return {};
  for (size_t i = 0; i < tx.outputs.size(); ++i) {
    const chain::TxOut& out = tx.outputs[i];
    // The value is tested first, so only small outputs need the marker lookup. At a threshold of
    // 1000, 1000 atoms pass outright and 999 pass only in a marker.
    if (out.value >= dust || protocols::is_protocol_marker_script(config, out.script_pubkey)) continue;
    return Error(fmt::format(
        "output {} of {} atoms is below the relay policy's dust threshold of {} atoms", i,
        out.value, dust));
  }
  return {};
}

}  // namespace orv::mempool
