/*
 * Decodes a block's markers in one pass, inside the constructor, and stores them by transaction
 * index for the accessors to read. For each transaction tags_of turns the output tags into a bit
 * mask, and only collectors whose bit is set are run. The block-wide flags then gather what was
 * really decoded.
 */
#include "protocols/block_markers.h"

#include <string_view>

#include "protocols/block/marker_tag.h"

namespace orv::protocols {
namespace {

// The protocols whose tags frame some output of a transaction: a collector finds nothing in a
// transaction without its tag, so only those of the tags present are run.
enum TagBit : unsigned {
  kVukTags = 1u << 0,  // transfers, conversions, sale buys, infusions
  kOnsTag = 1u << 1,
  kLibraryTag = 1u << 2,
  kPoolTags = 1u << 3,
  kGovernanceTag = 1u << 4,
};

// Outputs tagged VUK1 and LIB1 give 1 | 4 = 5; unknown tags add nothing.
unsigned tags_of(const std::vector<chain::TxOut>& outputs) {
  unsigned tags = 0;
  for (const chain::TxOut& output : outputs) {
    const std::string_view tag = marker_tag(output.script_pubkey);
    // Empty means no '|' within the first 16 bytes, or a script that begins with one.
    if (tag.empty()) continue;
    if (tag == "VUK1" || tag == "VUKSWAP1" || tag == "RIDIZA1") {
      tags |= kVukTags;
    } else if (tag == "ONS1") {
      tags |= kOnsTag;
    } else if (tag == "LIB1") {
      tags |= kLibraryTag;
    } else if (tag == "VGOV1") {
      tags |= kGovernanceTag;
    } else if (tag == "POOLCREATE1" || tag == "POOLTOPUP1" || tag == "POOLCOMMISSION1" ||
               tag == "POOLRENAME1") {
      tags |= kPoolTags;
    }
  }
  return tags;
}

}  // namespace

DecodedBlockMarkers::DecodedBlockMarkers(std::span<const chain::Transaction> transactions,
                                         const config::Config& config)
    : markers_(transactions.size()) {
  const std::string& prefix = config.network.address_prefix;
  for (size_t t = 1; t < transactions.size(); ++t) {
    const std::vector<chain::TxOut>& outputs = transactions[t].outputs;
    const unsigned tags = tags_of(outputs);
    // The entry keeps its default value, so the accessors need no special case for it.
    if (tags == 0) continue;
    TransactionMarkers& m = markers_[t];
    if (tags & kVukTags) m.vuk = collect_vuk_transaction_markers(outputs, prefix);
    if (tags & kOnsTag) m.names = decode_ons_markers(outputs, config);
    if (tags & kLibraryTag) m.library = collect_library_markers(outputs, config);
    if (tags & kPoolTags) m.pools = collect_pool_transaction_markers(outputs, config);
    if (tags & kGovernanceTag) m.governance = collect_governance_markers(outputs, config);
    // The flags follow the decoded lists, not the mask: a known tag may frame fields that do not
    // decode, and then the list stays empty.
    any_vuk_ = any_vuk_ || m.vuk.any();
    any_sale_buys_ = any_sale_buys_ || !m.vuk.sale_buys.empty();
    any_names_ = any_names_ || !m.names.empty();
    any_library_ = any_library_ || !m.library.empty();
    any_governance_ = any_governance_ || !m.governance.empty();
  }
}

}  // namespace orv::protocols
