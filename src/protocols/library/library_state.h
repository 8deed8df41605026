#pragma once
// The Library's posts and comments as the chain's LIB1 markers leave them, and the rules a
// transaction's Library actions must pass. The state is derived from the blocks; nothing is
// stored.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "chain/block_input_checks.h"
#include "chain/transaction_rules.h"
#include "config/config.h"
#include "protocols/library/library_markers.h"
#include "records/records.h"
#include "util/result.h"

namespace orv::protocols {

class BlockMarkers;

// One decoded marker of a transaction with its output's place and value.
struct LibraryMarker {
  LibraryAction action;
  uint64_t output_index = 0;
  uint64_t value_atoms = 0;
  friend bool operator==(const LibraryMarker&, const LibraryMarker&) = default;
};

struct LibraryPost {
  std::string id;  // txid of the post transaction, 64 lowercase hexadecimal digits
  std::string author;
  std::string title;
  std::string category;
  std::string body;  // the pages joined in page order
  uint32_t created_height = 0;
  uint32_t created_time = 0;
  std::optional<uint32_t> edited_height;
  std::optional<uint32_t> edited_time;
  bool deleted = false;
  uint32_t upvotes = 0;
  uint32_t downvotes = 0;
  uint64_t comment_count = 0;  // comments on the post that are not deleted
  friend bool operator==(const LibraryPost&, const LibraryPost&) = default;
};

struct LibraryComment {
  std::string id;
  std::string post_id;
  std::optional<std::string> parent_comment_id;
  std::string author;
  std::string body;
  uint64_t depth = 0;
  uint32_t created_height = 0;
  uint32_t created_time = 0;
  std::optional<uint32_t> edited_height;
  std::optional<uint32_t> edited_time;
  bool deleted = false;
  uint32_t upvotes = 0;
  uint32_t downvotes = 0;
  friend bool operator==(const LibraryComment&, const LibraryComment&) = default;
};

struct LibraryState {
  std::vector<LibraryPost> posts;        // newest first once a replay has ended
  std::vector<LibraryComment> comments;  // oldest first once a replay has ended
  friend bool operator==(const LibraryState&, const LibraryState&) = default;
};

std::vector<LibraryMarker> collect_library_markers(std::span<const chain::TxOut> outputs,
                                                   const config::Config& config);

// Every Library action of the chain replayed (block i at height i), votes tallied (the last
// vote of a voter on a target counts), posts newest first, comments oldest first.
Result<LibraryState> build_library_state(const config::Config& config,
                                         std::span<const chain::Block> blocks);

// Checks one transaction's action set and applies it: a post of pages, or one comment,
// edit or deletion (votes are tallied at the end of a replay).
Status check_library_action_set(LibraryState& state, const std::string& txid, uint32_t height,
                                uint32_t time, std::span<const LibraryMarker> actions,
                                const config::Config& config);

// Members in byte order of their keys.
nlohmann::json library_post_json(const LibraryPost& post);
nlohmann::json library_comment_json(const LibraryComment& comment);

// The consensus check of one transaction against the state before it; `height` is that of
// the block that will hold it.
Status validate_library_transaction(const chain::Transaction& tx, const LibraryState& state,
                                    const chain::UtxoView& utxos, uint32_t height,
                                    const config::Config& config);
// The fee the transaction must leave to the miner for its post (0 without one).
Result<uint64_t> check_library_fees(const config::Config& config,
                                    std::span<const chain::TxOut> outputs, uint32_t height);
// The command line's quote for a post of these sizes.
Result<uint64_t> library_post_fee(uint64_t base_post_fee_atoms, uint64_t byte_fee_atoms,
                                  uint64_t title_bytes, uint64_t category_bytes,
                                  uint64_t body_bytes);
// The mempool check, which replays the chain.
Status check_library_transaction(const chain::Transaction& tx, std::span<const chain::Block> chain,
                                 const chain::UtxoView& utxos, uint32_t height,
                                 const config::Config& config);
// The block rule, which replays the blocks below the block; `utxos` is the set before it.
Status validate_block_library_rules(const chain::Block& block, std::span<const chain::Block> prefix,
                                    const chain::UtxoSet& utxos, uint32_t height,
                                    const config::Config& config);

// The Library state carried from block to block: the records a replay gives, with lookups
// by id and the vote tallies kept as votes arrive, so that a block costs its own actions
// instead of the whole chain. `state()` equals `build_library_state` of the same blocks.
class LibraryLedger {
 public:
  // The block rule against this ledger, which holds the state of the blocks below the
  // block, and the block applied: on success the ledger holds the state after the block;
  // on failure it is left part-changed and the caller discards it. `checks`: what the
  // block's own input checks found, when they ran (see protocols/block/block_coins.h); `markers`:
  // the block's markers when the caller decoded them (protocols/block_markers.h).
  Status connect_block(const chain::Block& block, const chain::UtxoSet& utxos, uint32_t height,
                       const config::Config& config,
                       const chain::BlockInputChecks* checks = nullptr,
                       const BlockMarkers* markers = nullptr);
  // The block rule against this ledger (the state of the blocks below the block), which it
  // leaves unchanged: the block's earlier transactions are applied to a working view of the
  // records they touch.
  Status validate_block(const chain::Block& block, const chain::UtxoSet& utxos, uint32_t height,
                        const config::Config& config,
                        const chain::BlockInputChecks* checks = nullptr,
                        const BlockMarkers* markers = nullptr) const;
  // Applies the actions of a block that passed the rule, as a replay does (no check).
  // `markers` and `txids`, when given, are the block's decoded markers and txids.
  Status apply_block(const chain::Block& block, uint32_t height, const config::Config& config,
                     const BlockMarkers* markers = nullptr,
                     std::span<const chain::Hash32> txids = {});
  // The mempool check against the state this ledger holds.
  Status validate_transaction(const chain::Transaction& tx, const chain::UtxoView& utxos,
                              uint32_t height, const config::Config& config) const;
  LibraryState state() const;
  size_t post_count() const { return posts_.size(); }

  friend bool operator==(const LibraryLedger&, const LibraryLedger&) = default;

 private:
  friend struct LedgerLibraryView;
  friend struct LedgerLibrary;
  friend struct LedgerOverlay;
  struct Tally {
    uint64_t up = 0;
    uint64_t down = 0;
    friend bool operator==(const Tally&, const Tally&) = default;
  };
  std::vector<LibraryPost> posts_;  // in the order they were made
  std::vector<LibraryComment> comments_;
  std::unordered_map<std::string, size_t> post_at_;  // the first record of each id
  std::unordered_map<std::string, size_t> comment_at_;
  // (kind, target, voter) to the direction of the voter's last vote.
  std::map<std::tuple<std::string, std::string, std::string>, bool> votes_;
  std::unordered_map<std::string, Tally> post_tallies_;
  std::unordered_map<std::string, Tally> comment_tallies_;
  std::unordered_map<std::string, uint64_t> live_comments_;  // by post id
};

}  // namespace orv::protocols
