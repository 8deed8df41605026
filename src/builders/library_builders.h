#pragma once
// The Library as the wallet acts on it: the state at the chain's tip, and signed posts,
// edits, comments, votes and deletions whose author is the wallet's default key. Pure:
// nothing is admitted, stored or sent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chain/chain_state.h"
#include "config/config.h"
#include "protocols/library/library_state.h"
#include "records/records.h"
#include "util/result.h"
#include "wallet/wallet_file.h"

namespace orv::builders {

// The posts and comments after the chain's last block. Every reader of the Library outside
// the block rules takes the state from here.
Result<protocols::LibraryState> tip_library_state(const chain::ChainState& chain,
                                                  const config::Config& config);

// The body cut into pages of at most `max_page_bytes` bytes (1 when that is 0), each ending
// on a character boundary; an empty body is one empty page.
Result<std::vector<std::string_view>> split_library_pages(std::string_view body,
                                                          uint64_t max_page_bytes);

// The fee a post of these texts leaves to the miner: counted on the bytes its markers carry,
// which are the texts with surrounding white space removed.
Result<uint64_t> library_post_protocol_fee(const config::Config& config, std::string_view title,
                                           std::string_view category, std::string_view body);

// One marker per page, then change to the author; the transaction's fee is `fee` plus the
// post's protocol fee, plus change too small to be an output (wallet/coin_selection.h).
Result<chain::Transaction> build_library_post_transaction(const wallet::WalletFile& wallet,
                                                          const chain::ChainState& chain,
                                                          const config::Config& config,
                                                          std::string_view title,
                                                          std::string_view category,
                                                          std::string_view body, uint64_t fee);

Result<chain::Transaction> build_library_edit_transaction(
    const wallet::WalletFile& wallet, const chain::ChainState& chain, const config::Config& config,
    std::string_view target_kind, std::string_view target_id, std::string_view title,
    std::string_view category, std::string_view body, uint64_t fee);

// A parent that is absent or only white space makes a comment on the post itself.
Result<chain::Transaction> build_library_comment_transaction(
    const wallet::WalletFile& wallet, const chain::ChainState& chain, const config::Config& config,
    std::string_view post_id, std::optional<std::string_view> parent_comment_id,
    std::string_view body, uint64_t fee);

Result<chain::Transaction> build_library_vote_transaction(
    const wallet::WalletFile& wallet, const chain::ChainState& chain, const config::Config& config,
    std::string_view target_kind, std::string_view target_id, bool up, uint64_t fee);

Result<chain::Transaction> build_library_delete_transaction(
    const wallet::WalletFile& wallet, const chain::ChainState& chain, const config::Config& config,
    std::string_view target_kind, std::string_view target_id, uint64_t fee);

}  // namespace orv::builders
