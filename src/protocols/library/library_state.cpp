/*
 * Keeps the state of Library posts, comments and votes that arises from marker outputs in blocks,
 * and judges and prices transactions that carry such markers. Markers are decoded from a
 * transaction's outputs, checked one by one and then as a set, and applied to a state. The
 * checking and applying templates run over interchangeable backends: plain lists that are scanned,
 * a ledger with indexes, and an overlay that leaves the ledger untouched. Within a block each
 * transaction is checked before it is applied, so a later one sees what the earlier ones did. Vote
 * counts, comment counts and the final order are worked out when a full state is produced, not
 * while actions are applied.
 */
#include "protocols/library/library_state.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "chain/validation.h"
#include "protocols/auth/spends_from_address.h"
#include "protocols/block/block_coins.h"
#include "protocols/block/block_marker_view.h"
#include "records/hashing.h"

namespace orv::protocols {
namespace {

// The refusal text in validate_transaction_against spells this number out, so the two have to
// change together.
constexpr size_t kMaxLibraryActions = 256;
// The largest value a uint32_t holds, which is the width of the vote counters in the finished
// records.
constexpr uint32_t kMaxVoteCount = 4'294'967'295u;

// The activation height itself counts as active: with activation at 100, block 99 is inactive and
// block 100 active. A disabled library is inactive at every height.
bool library_active_at(const config::LibrarySettings& library, uint32_t height) {
  return library.enabled && height >= library.activation_height;
}

// Finds deleted records as well, which the apply step relies on when it edits or deletes during a
// replay. The pointer leads into the vector, so it must not be kept across an append, which may
// move the records.
template <typename Record>
Record* first_with_id(std::vector<Record>& records, const std::string& id) {
  auto it = std::find_if(records.begin(), records.end(),
                         [&](const Record& record) { return record.id == id; });
  return it == records.end() ? nullptr : &*it;
}

// "Found" in the rules for new transactions: the first record with the id that is not deleted.
template <typename Record>
const Record* first_live_with_id(const std::vector<Record>& records, const std::string& id) {
  // The deleted test belongs inside the search: a deleted record is passed over and the scan goes
  // on to a later live one with the same id, if there is one.
  auto it = std::find_if(records.begin(), records.end(), [&](const Record& record) {
    return record.id == id && !record.deleted;
  });
  return it == records.end() ? nullptr : &*it;
}

// A lookup that fails passes its own error on, while `refusal` is used when the lookup succeeds
// but finds no spend from the address. Callers can therefore tell an unreadable input from a
// missing authorisation.
Status require_spend(const chain::Transaction& tx, const chain::UtxoView& utxos,
                     const std::string& address, const config::Config& config,
                     const char* refusal) {
  ORV_ASSIGN_OR_RETURN(const bool spends,
                       spends_from_address_text(tx.inputs, utxos, address,
                                                config.network.address_prefix));
  if (!spends) return Error(refusal);
  return {};
}

Status check_marker_value(const LibraryMarker& marker, const config::LibrarySettings& library) {
  // The value must match exactly; a larger output is refused just like a smaller one.
  if (marker.value_atoms != library.marker_output_atoms) {
    return Error(fmt::format("Library marker output must be exactly {} atom(s)",
                             library.marker_output_atoms));
  }
  return {};
}

using VoteKey = std::tuple<std::string, std::string, std::string>;  // kind, target, voter
using VoteMap = std::map<VoteKey, bool>;

// Lookups of the reference state: the first record with an id, by scanning the lists.
struct ScannedLibraryView {
  // Borrowed, not owned: the state has to outlive the view.
  const LibraryState* state;
  const LibraryPost* live_post(const std::string& id) const {
    return first_live_with_id(state->posts, id);
  }
  const LibraryComment* live_comment(const std::string& id) const {
    return first_live_with_id(state->comments, id);
  }
};

// The reference state as the apply step changes it; votes are kept apart, for the tally at
// the end of a replay (none are kept where no tally follows).
struct ScannedLibrary : ScannedLibraryView {
  // Both pointers lead to the same state, the base's for reading and `mutable_state` for changes.
  // A null `votes` switches vote keeping off.
  ScannedLibrary(LibraryState& state, VoteMap* votes)
      : ScannedLibraryView{&state}, mutable_state(&state), votes(votes) {}
  // The members are const although they change the state, because they write through a pointer.
  // That lets the templates take every backend by const reference, temporaries included.
  LibraryPost* post(const std::string& id) const { return first_with_id(mutable_state->posts, id); }
  LibraryComment* comment(const std::string& id) const {
    return first_with_id(mutable_state->comments, id);
  }
  void add_post(LibraryPost post) const { mutable_state->posts.push_back(std::move(post)); }
  void add_comment(LibraryComment comment) const {
    mutable_state->comments.push_back(std::move(comment));
  }
  // Nothing to keep here, since build_library_state counts the live comments from the finished
  // list.
  void comment_deleted(const LibraryComment&) const {}
  void record_vote(const LibraryVoteAction& vote) const {
    // Assignment replaces an earlier entry of the same kind, target and voter, so a voter who goes
    // from up to down leaves a single down vote.
    if (votes != nullptr) (*votes)[VoteKey{vote.target_kind, vote.target_id, vote.voter}] = vote.up;
  }
  LibraryState* mutable_state;
  VoteMap* votes;
};

// Judges one marker by itself: its value, then the rules of its kind against the live records, and
// last the proof that the named address spends an input. Whether several markers fit together is
// left to validate_transaction_against. `Library` needs only live_post and live_comment.
template <typename Library>
Status check_one_action(const chain::Transaction& tx, const LibraryMarker& marker,
                        const Library& state, const chain::UtxoView& utxos,
                        const config::Config& config) {
  const config::LibrarySettings& library = config.library;
  ORV_TRY(check_marker_value(marker, library));
  if (const auto* post = std::get_if<LibraryPostAction>(&marker.action)) {
    // Indexes start at 0, so with a page total of 3 the indexes 0, 1 and 2 pass and 3 is refused.
    // check_post_pages builds on this range when it decides that no page is absent.
    if (post->page_total < 1 || post->page_total > library.max_pages_per_post) {
      return Error("Library post page count out of range");
    }
    if (post->page_index >= post->page_total) return Error("Library post page index out of range");
    return require_spend(tx, utxos, post->author, config,
                         "Library post author must sign/spend from author address");
  }
  if (const auto* comment = std::get_if<LibraryCommentAction>(&marker.action)) {
    if (state.live_post(comment->post_id) == nullptr) {
      return Error("Library comment target post not found");
    }
    if (comment->parent_comment_id) {
      const LibraryComment* parent = state.live_comment(*comment->parent_comment_id);
      if (parent == nullptr) return Error("Library parent comment not found");
      // The parent's own post decides, so a reply cannot tie a thread of one post to another.
      if (parent->post_id != comment->post_id) {
        return Error("Library parent comment belongs to a different post");
      }
      // Top-level comments have depth 0. With a limit of 3, a reply to a comment at depth 2 gets
      // depth 3 and passes, while a reply to one at depth 3 would get 4 and is refused.
      if (parent->depth + 1 > library.max_comment_depth) {
        return Error(fmt::format("Library comment nesting exceeds {}", library.max_comment_depth));
      }
    }
    return require_spend(tx, utxos, comment->author, config,
                         "Library comment author must sign/spend from author address");
  }
  if (const auto* vote = std::get_if<LibraryVoteAction>(&marker.action)) {
    // Any kind other than "post" is looked up among the comments; edits and deletions below follow
    // the same rule.
    if (vote->target_kind == "post") {
      if (state.live_post(vote->target_id) == nullptr) {
        return Error("Library vote target post not found");
      }
    } else if (state.live_comment(vote->target_id) == nullptr) {
      return Error("Library vote target comment not found");
    }
    return require_spend(tx, utxos, vote->voter, config,
                         "Library vote author must sign/spend from author address");
  }
  // Edits and deletions share their rules, so both are reduced to the same three views. The views
  // point into the strings of `marker`, which outlives this call.
  std::string_view kind;
  std::string_view target_id;
  std::string_view author;
  if (const auto* edit = std::get_if<LibraryEditAction>(&marker.action)) {
    std::tie(kind, target_id, author) = std::tie(edit->target_kind, edit->target_id, edit->author);
  } else {
    const auto& erase = std::get<LibraryDeleteAction>(marker.action);
    std::tie(kind, target_id, author) =
        std::tie(erase.target_kind, erase.target_id, erase.author);
  }
  // The lookups take a std::string, so the view has to be copied once.
  const std::string id(target_id);
  const std::string* target_author = nullptr;
  if (kind == "post") {
    if (const LibraryPost* post = state.live_post(id)) target_author = &post->author;
  } else if (const LibraryComment* comment = state.live_comment(id)) {
    target_author = &comment->author;
  }
  // Still null if the id is unknown or if its record is deleted, so a second deletion or an edit
  // after a deletion ends here.
  if (target_author == nullptr) return Error("Library edit/delete target not found");
  // Compared as texts, as the markers carry them.
  if (*target_author != author) return Error("Library edit/delete author mismatch");
  // The spend is required as well as the text match above: a marker can name any author, and only
  // an input from that address proves the claim.
  return require_spend(tx, utxos, std::string(author), config,
                       "Library edit/delete author must sign/spend from author address");
}

// The fee is base plus bytes times the byte fee: a base of 100, a byte fee of 2 and 50 bytes give
// 200. Both steps are checked, since a wrapped result would come out as a very small fee.
Result<uint64_t> fee_of_post_bytes(uint64_t base_post_fee_atoms, uint64_t byte_fee_atoms,
                                   uint64_t bytes) {
  uint64_t byte_fee = 0;
  if (__builtin_mul_overflow(bytes, byte_fee_atoms, &byte_fee)) {
    return Error("Library byte fee overflow");
  }
  uint64_t fee = 0;
  if (__builtin_add_overflow(base_post_fee_atoms, byte_fee, &fee)) {
    return Error("Library post fee overflow");
  }
  return fee;
}

// Needs a non-empty set whose first action is a post, because `first` is used without a null
// check. The caller ensures both and has already run check_one_action on each marker.
Status check_post_pages(std::span<const LibraryMarker> actions) {
  const auto* first = std::get_if<LibraryPostAction>(&actions.front().action);
  std::unordered_set<uint32_t> indexes;
  for (const LibraryMarker& marker : actions) {
    const auto* page = std::get_if<LibraryPostAction>(&marker.action);
    if (page == nullptr) return Error("Library post tx cannot mix actions");
    if (page->author != first->author || page->title != first->title ||
        page->category != first->category) {
      return Error("Library post pages must share author/title/category");
    }
    if (page->page_total != first->page_total) {
      return Error("Library post pages must share page_total");
    }
    // insert reports false for an index already seen, so outputs may hold the pages in any order
    // but none twice.
    if (!indexes.insert(page->page_index).second) return Error("duplicate Library post page");
  }
  // The indexes are distinct and each lies below the shared total, so an equal count proves that
  // none is absent: with a total of 3, three pages can only be 0, 1 and 2.
  if (actions.size() != first->page_total) {
    return Error("Library post tx must include every page exactly once");
  }
  return {};
}

uint32_t saturated_count(uint64_t count) {
  // The minimum is taken in 64 bits before the cast. A count of 4294967296 thus becomes
  // 4294967295, where a bare cast would give 0.
  return static_cast<uint32_t>(std::min<uint64_t>(count, kMaxVoteCount));
}

// Posts newest first, comments oldest first, ties by id; both stable.
void order_library_state(LibraryState& state) {
  // The swapped operands make the whole order descending, so among posts of equal height the
  // greater id comes first. Comments ascend in both height and id.
  std::stable_sort(state.posts.begin(), state.posts.end(), [](const auto& a, const auto& b) {
    return std::tie(b.created_height, b.id) < std::tie(a.created_height, a.id);
  });
  std::stable_sort(state.comments.begin(), state.comments.end(), [](const auto& a, const auto& b) {
    return std::tie(a.created_height, a.id) < std::tie(b.created_height, b.id);
  });
}

}  // namespace

// Outputs that do not decode are skipped without an error, so ordinary payments may stand beside
// markers. The results keep output order, and each carries its output's index and value for later
// checks.
std::vector<LibraryMarker> collect_library_markers(std::span<const chain::TxOut> outputs,
                                                   const config::Config& config) {
  std::vector<LibraryMarker> out;
  for (size_t i = 0; i < outputs.size(); ++i) {
    auto action = decode_library_marker(outputs[i].script_pubkey, config);
    if (action) out.push_back(LibraryMarker{std::move(*action), i, outputs[i].value});
  }
  return out;
}

namespace {

// Turns the actions of one transaction into changes of `state`: one new post joined from its
// pages, or a single comment, vote, edit or deletion. It checks only the shape of the set and the
// nesting depth; marker value, spending, target and author are the business of check_one_action.
template <typename Library>
Status apply_action_set(const Library& state, const std::string& txid, uint32_t height,
                        uint32_t time, std::span<const LibraryMarker> actions,
                        const config::Config& config) {
  if (actions.empty()) return {};
  for (const LibraryMarker& marker : actions) {
    // The last vote of a voter on a target is the one that counts.
    if (const auto* vote = std::get_if<LibraryVoteAction>(&marker.action)) state.record_vote(*vote);
  }
  // The first action decides how the set is read: as pages of one post, or as exactly one other
  // action.
  const auto* first_post = std::get_if<LibraryPostAction>(&actions.front().action);
  if (first_post == nullptr) {
    if (actions.size() != 1) return Error("Library non-post tx must contain exactly one action");
    const LibraryAction& action = actions.front().action;
    if (const auto* comment = std::get_if<LibraryCommentAction>(&action)) {
      uint64_t depth = 0;
      if (comment->parent_comment_id) {
        // live_comment hides deleted comments, so a reply whose parent was deleted also lands at
        // depth 1, whatever depth the parent had. On the block rule's path check_one_action has
        // refused such a reply beforehand.
        const LibraryComment* parent = state.live_comment(*comment->parent_comment_id);
        // A parent the replay does not know counts as top level: the reply is at depth 1.
        depth = parent == nullptr ? 1 : parent->depth + 1;
      }
      if (depth > config.library.max_comment_depth) {
        return Error(
            fmt::format("Library comment nesting exceeds {}", config.library.max_comment_depth));
      }
      // The transaction id becomes the comment's id, which is what later replies, votes, edits and
      // deletions name. Vote counts start at 0 and are filled in when the tallies are.
      state.add_comment(LibraryComment{txid, comment->post_id, comment->parent_comment_id,
                                       comment->author, comment->body, depth, height, time,
                                       std::nullopt, std::nullopt, false, 0, 0});
    } else if (const auto* edit = std::get_if<LibraryEditAction>(&action)) {
      // The replay edits deleted records too; new transactions cannot (the rules refuse).
      if (edit->target_kind == "post") {
        if (LibraryPost* post = state.post(edit->target_id)) {
          post->title = edit->title;
          post->category = edit->category;
          post->body = edit->body;
          post->edited_height = height;
          post->edited_time = time;
        }
      } else if (LibraryComment* comment = state.comment(edit->target_id)) {
        // Comments have no title or category, so those two fields of the edit are not used here.
        comment->body = edit->body;
        comment->edited_height = height;
        comment->edited_time = time;
      }
    } else if (const auto* erase = std::get_if<LibraryDeleteAction>(&action)) {
      if (erase->target_kind == "post") {
        if (LibraryPost* post = state.post(erase->target_id)) post->deleted = true;
      } else if (LibraryComment* comment = state.comment(erase->target_id)) {
        // Reports a comment's deletion just once. The ledger lowers a running count on that
        // report, and a repeated deletion in a replay would lower it twice. Posts have no such
        // count, so their flag is simply set.
        if (!comment->deleted) {
          comment->deleted = true;
          state.comment_deleted(*comment);
        }
      }
    }
    return {};
  }
  // Pointers into `actions` are sorted instead of the markers, so the page texts are not copied
  // before they are joined.
  std::vector<const LibraryPostAction*> pages;
  pages.reserve(actions.size());
  for (const LibraryMarker& marker : actions) {
    const auto* page = std::get_if<LibraryPostAction>(&marker.action);
    if (page == nullptr) return Error("Library post tx cannot mix actions");
    if (page->author != first_post->author || page->title != first_post->title ||
        page->category != first_post->category || page->page_total != first_post->page_total) {
      return Error("Library post pages must share metadata");
    }
    pages.push_back(page);
  }
  // The body follows the page index, not the output order: page 1 "lo" ahead of page 0 "hel" still
  // gives "hello". Gaps and repeated indexes are not looked for here; check_post_pages does that
  // for blocks under the block rule.
  std::stable_sort(pages.begin(), pages.end(),
                   [](const auto* a, const auto* b) { return a->page_index < b->page_index; });
  std::string body;
  for (const LibraryPostAction* page : pages) body += page->page;
  // All pages together make one post under the transaction id, so a transaction creates at most
  // one post.
  state.add_post(LibraryPost{txid, first_post->author, first_post->title, first_post->category,
                             std::move(body), height, time, std::nullopt, std::nullopt, false, 0,
                             0, 0});
  return {};
}

// A replay's step: the actions of every transaction after the coinbase, unchecked.
template <typename Library>
Status apply_block_actions(const Library& library, const chain::Block& block, uint32_t height,
                           const config::Config& config, const BlockMarkers* markers = nullptr,
                           std::span<const chain::Hash32> txids = {}) {
  // Markers below the activation height are passed over in a replay, whereas
  // validate_transaction_against refuses them.
  if (!library_active_at(config.library, height)) return {};
  std::vector<LibraryMarker> collected;
  // Starts at 1 to leave out the coinbase. `markers` and `txids`, when given, are read at this
  // same index, so they must line up with the block's transactions.
  for (size_t t = 1; t < block.transactions.size(); ++t) {
    const chain::Transaction& tx = block.transactions[t];
    if (markers == nullptr) collected = collect_library_markers(tx.outputs, config);
    const std::vector<LibraryMarker>& actions =
        markers != nullptr ? markers->library(t) : collected;
    if (actions.empty()) continue;
    // Reached only for transactions with actions, so without `txids` the others are not hashed.
    const chain::Hash32 txid = txids.empty() ? chain::compute_txid(tx) : txids[t];
    ORV_TRY(apply_action_set(library, chain::hash32_to_hex(txid), height, block.header.time,
                             actions, config));
  }
  return {};
}

// The rules for one transaction against a given state, which it leaves unchanged. Cheap refusals
// come first, then each marker alone, then the set, so a bad single marker is reported ahead of a
// bad mix.
template <typename Library>
Status validate_transaction_against(const chain::Transaction& tx,
                                    std::span<const LibraryMarker> actions, const Library& state,
                                    const chain::UtxoView& utxos, uint32_t height,
                                    const config::Config& config) {
  // Transactions without markers pass at any height, even before activation.
  if (actions.empty()) return {};
  if (!library_active_at(config.library, height)) {
    return Error(fmt::format("Library activates at block #{}", config.library.activation_height));
  }
  if (acts_as_coinbase(tx)) return Error("coinbase cannot contain Library actions");
  if (actions.size() > kMaxLibraryActions) return Error("Library action count exceeds 256");
  for (const LibraryMarker& marker : actions) {
    ORV_TRY(check_one_action(tx, marker, state, utxos, config));
  }
  // Only the front is tested: a set led by a post must consist of posts, which check_post_pages
  // enforces, and any other set must have a single member.
  if (std::holds_alternative<LibraryPostAction>(actions.front().action)) {
    return check_post_pages(actions);
  }
  if (actions.size() > 1) return Error("Library non-post tx must contain exactly one action");
  return {};
}

bool block_carries_library_actions(const chain::Block& block, const config::Config& config) {
  const auto& transactions = block.transactions;
  // The minimum keeps the start of the range within bounds for a block without transactions;
  // otherwise it steps over the coinbase.
  return std::any_of(transactions.begin() + std::min<size_t>(1, transactions.size()),
                     transactions.end(), [&](const chain::Transaction& tx) {
                       return !collect_library_markers(tx.outputs, config).empty();
                     });
}

// The block rule: each transaction is judged against the state that the block's earlier
// transactions left, and may be authorised by coins they created. The coins it reads are
// those the block spends or creates, copied once: a lookup in them answers as one in a full
// copy of the set would, at the cost of the block instead of the set.
template <typename Library>
Status connect_block_actions(const Library& state, const chain::Block& block,
                             const chain::UtxoSet& utxos, uint32_t height,
                             const config::Config& config,
                             const chain::BlockInputChecks* checks = nullptr,
                             const BlockMarkers* markers = nullptr) {
  const auto& transactions = block.transactions;
  BlockCoins coins(transactions, utxos, checks);
  std::vector<LibraryMarker> collected;
  // The order inside the loop matters: a transaction is judged before its own actions are applied,
  // so it cannot refer to what it creates. A comment on a post made by the previous transaction
  // passes, while the reverse order in the block is refused.
  for (size_t t = 1; t < transactions.size(); ++t) {
    const chain::Transaction& tx = transactions[t];
    if (markers == nullptr) collected = collect_library_markers(tx.outputs, config);
    const std::vector<LibraryMarker>& actions =
        markers != nullptr ? markers->library(t) : collected;
    ORV_TRY(validate_transaction_against(tx, actions, state, coins.coins_for(t), height, config));
    // Only the apply step depends on there being actions. The coins below are connected for every
    // transaction, since a later one may be authorised by outputs of a transaction that carries no
    // marker.
    if (!actions.empty()) {
      ORV_TRY(apply_action_set(state, chain::hash32_to_hex(coins.txid(t)), height,
                               block.header.time, actions, config));
    }
    // A spending error here is reported by the other block rules.
    (void)coins.connect(t, height);
  }
  return {};
}

}  // namespace

// Changes `state` as it checks, and keeps no votes. Activation height, marker value and spending
// are not looked at.
Status check_library_action_set(LibraryState& state, const std::string& txid, uint32_t height,
                                uint32_t time, std::span<const LibraryMarker> actions,
                                const config::Config& config) {
  return apply_action_set(ScannedLibrary(state, nullptr), txid, height, time, actions, config);
}

// Replays the blocks into a fresh state, then fills in votes and comment counts and sorts. The
// position of a block serves as its height, so `blocks` must start at height 0 and have no gaps.
Result<LibraryState> build_library_state(const config::Config& config,
                                         std::span<const chain::Block> blocks) {
  LibraryState state;
  VoteMap votes;
  const ScannedLibrary library(state, &votes);
  for (size_t h = 0; h < blocks.size(); ++h) {
    ORV_TRY(apply_block_actions(library, blocks[h], static_cast<uint32_t>(h), config));
  }
  // Keyed by kind and target id, with up votes first and down votes second. `votes` holds one
  // entry per voter and target, so two voters up and one down give 2 and 1.
  std::map<std::pair<std::string, std::string>, std::pair<uint64_t, uint64_t>> tallies;
  for (const auto& [key, up] : votes) {
    auto& [ups, downs] = tallies[{std::get<0>(key), std::get<1>(key)}];
    ++(up ? ups : downs);
  }
  for (const auto& [target, counts] : tallies) {
    const auto& [kind, id] = target;
    // Targets are resolved after the whole replay, and deleted records are found too, so they keep
    // their counts.
    uint32_t* up_count = nullptr;
    uint32_t* down_count = nullptr;
    if (kind == "post") {
      if (LibraryPost* post = library.post(id)) {
        up_count = &post->upvotes;
        down_count = &post->downvotes;
      }
    } else if (LibraryComment* comment = library.comment(id)) {
      up_count = &comment->upvotes;
      down_count = &comment->downvotes;
    }
    if (up_count == nullptr) continue;  // a vote whose target is unknown is ignored
    *up_count = saturated_count(counts.first);
    *down_count = saturated_count(counts.second);
  }
  std::unordered_map<std::string, uint64_t> live_comments;
  for (const LibraryComment& comment : state.comments) {
    if (!comment.deleted) ++live_comments[comment.post_id];
  }
  for (LibraryPost& post : state.posts) {
    auto it = live_comments.find(post.id);
    post.comment_count = it == live_comments.end() ? 0 : it->second;
  }
  // Sorting comes last because lookups take the first record with an id, and during the replay
  // that means the earliest one applied.
  order_library_state(state);
  return state;
}

namespace {

// An absent value is written as null, so the key is present in every object.
nlohmann::json optional_number(const std::optional<uint32_t>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

// A deleted post is written out in full: deletion only sets a flag, and title and body stay in the
// record. Readers have to look at "deleted".
nlohmann::json library_post_json(const LibraryPost& post) {
  // An object keeps its members sorted by key.
  nlohmann::json out = nlohmann::json::object();
  out["author"] = post.author;
  out["body"] = post.body;
  out["category"] = post.category;
  out["comment_count"] = post.comment_count;
  out["created_height"] = post.created_height;
  out["created_time"] = post.created_time;
  out["deleted"] = post.deleted;
  out["downvotes"] = post.downvotes;
  out["edited_height"] = optional_number(post.edited_height);
  out["edited_time"] = optional_number(post.edited_time);
  out["id"] = post.id;
  out["title"] = post.title;
  out["upvotes"] = post.upvotes;
  return out;
}

nlohmann::json library_comment_json(const LibraryComment& comment) {
  nlohmann::json out = nlohmann::json::object();  // members sorted by key
  out["author"] = comment.author;
  out["body"] = comment.body;
  out["created_height"] = comment.created_height;
  out["created_time"] = comment.created_time;
  out["deleted"] = comment.deleted;
  out["depth"] = comment.depth;
  out["downvotes"] = comment.downvotes;
  out["edited_height"] = optional_number(comment.edited_height);
  out["edited_time"] = optional_number(comment.edited_time);
  out["id"] = comment.id;
  // Null marks a top-level comment, whose depth is 0.
  out["parent_comment_id"] = comment.parent_comment_id ? nlohmann::json(*comment.parent_comment_id)
                                                       : nlohmann::json(nullptr);
  out["post_id"] = comment.post_id;
  out["upvotes"] = comment.upvotes;
  return out;
}

// `state` has to be the one the blocks below `height` left, since targets and authors are looked
// up in it as it stands.
Status validate_library_transaction(const chain::Transaction& tx, const LibraryState& state,
                                    const chain::UtxoView& utxos, uint32_t height,
                                    const config::Config& config) {
  return validate_transaction_against(tx, collect_library_markers(tx.outputs, config),
                                      ScannedLibraryView{&state}, utxos, height, config);
}

// Gives the fee the markers in these outputs call for: 0 without markers or with only non-post
// actions, otherwise the post fee. It looks at activation and marker values but not at whether the
// pages belong together or are complete.
Result<uint64_t> check_library_fees(const config::Config& config,
                                    std::span<const chain::TxOut> outputs, uint32_t height) {
  const std::vector<LibraryMarker> actions = collect_library_markers(outputs, config);
  if (actions.empty()) return uint64_t{0};
  const config::LibrarySettings& library = config.library;
  if (!library_active_at(library, height)) {
    return Error(fmt::format("Library activates at block #{}", library.activation_height));
  }
  for (const LibraryMarker& marker : actions) ORV_TRY(check_marker_value(marker, library));
  uint64_t bytes = 0;
  bool any_post = false;
  for (const LibraryMarker& marker : actions) {
    const auto* post = std::get_if<LibraryPostAction>(&marker.action);
    if (post == nullptr) continue;
    // Title and category are repeated on every page but charged once, from the first post marker.
    // A title of 5 bytes, a category of 3 and pages of 10 and 12 bytes make 30; with a base of
    // 1000 and a byte fee of 2 the result is 1060.
    if (!any_post) {
      any_post = true;
      if (__builtin_add_overflow(post->title.size(), post->category.size(), &bytes)) {
        return Error("Library fee overflow");
      }
    }
    if (__builtin_add_overflow(bytes, post->page.size(), &bytes)) {
      return Error("Library fee overflow");
    }
  }
  if (!any_post) return uint64_t{0};
  return fee_of_post_bytes(library.base_post_fee_atoms, library.byte_fee_atoms, bytes);
}

// Prices a post from its sizes alone, before any marker exists. Equal sizes and rates give the
// same fee as check_library_fees, as both end in fee_of_post_bytes.
Result<uint64_t> library_post_fee(uint64_t base_post_fee_atoms, uint64_t byte_fee_atoms,
                                  uint64_t title_bytes, uint64_t category_bytes,
                                  uint64_t body_bytes) {
  uint64_t bytes = 0;
  if (__builtin_add_overflow(title_bytes, category_bytes, &bytes) ||
      __builtin_add_overflow(bytes, body_bytes, &bytes)) {
    return Error("Library price overflow");
  }
  return fee_of_post_bytes(base_post_fee_atoms, byte_fee_atoms, bytes);
}

Status check_library_transaction(const chain::Transaction& tx, std::span<const chain::Block> chain,
                                 const chain::UtxoView& utxos, uint32_t height,
                                 const config::Config& config) {
  // Leaves early because the next step replays the whole chain, which is wasted on a transaction
  // without markers.
  if (collect_library_markers(tx.outputs, config).empty()) return {};
  ORV_ASSIGN_OR_RETURN(const LibraryState state, build_library_state(config, chain));
  return validate_library_transaction(tx, state, utxos, height, config);
}

// The state is rebuilt from `prefix` and belongs to this call, so the changes the block makes to
// it vanish on return.
Status validate_block_library_rules(const chain::Block& block, std::span<const chain::Block> prefix,
                                    const chain::UtxoSet& utxos, uint32_t height,
                                    const config::Config& config) {
  if (!block_carries_library_actions(block, config)) return {};
  ORV_ASSIGN_OR_RETURN(LibraryState state, build_library_state(config, prefix));
  return connect_block_actions(ScannedLibrary(state, nullptr), block, utxos, height, config);
}

// The ledger as the rules see it, and as the apply step changes it.
struct LedgerLibraryView {
  const LibraryLedger* ledger;
  // The record of `id` in `records` (const or not), through its index.
  template <typename Records>
  static auto at(Records& records, const std::unordered_map<std::string, size_t>& index,
                 const std::string& id) -> decltype(&records[0]) {
    auto it = index.find(id);
    // The index stores positions, so records may only be appended to the lists: erasing or sorting
    // them would make ids point at the wrong records.
    return it == index.end() ? nullptr : &records[it->second];
  }
  // Ids are txids, so a list holds at most one record of an id.
  const LibraryPost* live_post(const std::string& id) const {
    const LibraryPost* found = at(ledger->posts_, ledger->post_at_, id);
    return found != nullptr && !found->deleted ? found : nullptr;
  }
  const LibraryComment* live_comment(const std::string& id) const {
    const LibraryComment* found = at(ledger->comments_, ledger->comment_at_, id);
    return found != nullptr && !found->deleted ? found : nullptr;
  }
};

struct LedgerLibrary : LedgerLibraryView {
  // The base gets a const view of the same ledger, so what is written through `mutable_ledger` is
  // at once visible to the live lookups.
  explicit LedgerLibrary(LibraryLedger& ledger) : LedgerLibraryView{&ledger}, mutable_ledger(&ledger) {}
  LibraryPost* post(const std::string& id) const {
    return at(mutable_ledger->posts_, mutable_ledger->post_at_, id);
  }
  LibraryComment* comment(const std::string& id) const {
    return at(mutable_ledger->comments_, mutable_ledger->comment_at_, id);
  }
  LibraryLedger* mutable_ledger;
  void add_post(LibraryPost post) const {
    // The size before the append is the position the new record will take. The id is read before
    // the move on the next line empties the post. If an id is already indexed, try_emplace keeps
    // the earlier position.
    mutable_ledger->post_at_.try_emplace(post.id, mutable_ledger->posts_.size());
    mutable_ledger->posts_.push_back(std::move(post));
  }
  void add_comment(LibraryComment comment) const {
    mutable_ledger->comment_at_.try_emplace(comment.id, mutable_ledger->comments_.size());
    // Running count of comments that are not deleted, per post, so state() need not go through the
    // comments to count them.
    ++mutable_ledger->live_comments_[comment.post_id];
    mutable_ledger->comments_.push_back(std::move(comment));
  }
  void comment_deleted(const LibraryComment& comment) const {
    // apply_action_set calls this only when a comment passes from live to deleted, so each
    // increment is taken back at most once.
    --mutable_ledger->live_comments_[comment.post_id];
  }
  void record_vote(const LibraryVoteAction& vote) const {
    auto& tallies = vote.target_kind == "post" ? mutable_ledger->post_tallies_ : mutable_ledger->comment_tallies_;
    LibraryLedger::Tally& tally = tallies[vote.target_id];
    // Leaves an existing vote untouched and returns it, which shows how this voter stood before.
    auto [it, inserted] =
        mutable_ledger->votes_.try_emplace({vote.target_kind, vote.target_id, vote.voter}, vote.up);
    if (!inserted) {
      // A repeated vote in the same direction changes nothing, so it is counted once.
      if (it->second == vote.up) return;
      // A changed vote is first taken out of its old side. If a voter goes from up to down on a
      // tally of 5 up and 2 down, this line makes it 4 and 2, and the last line makes it 4 and 3.
      --(it->second ? tally.up : tally.down);
      it->second = vote.up;
    }
    ++(vote.up ? tally.up : tally.down);
  }
};

// Checks the block and applies it to the ledger in one pass. When a later transaction is refused,
// the ledger keeps what the earlier ones changed, as nothing here rolls it back; validate_block
// gives the same judgement without touching the ledger.
Status LibraryLedger::connect_block(const chain::Block& block, const chain::UtxoSet& utxos,
                                    uint32_t height, const config::Config& config,
                                    const chain::BlockInputChecks* checks,
                                    const BlockMarkers* markers) {
  // Markers decoded beforehand answer this directly; without them the outputs are decoded here. A
  // block without actions skips the copying of coins.
  if (markers != nullptr ? !markers->any_library() : !block_carries_library_actions(block, config)) {
    return {};
  }
  return connect_block_actions(LedgerLibrary(*this), block, utxos, height, config, checks,
                               markers);
}

// The ledger of the blocks below a block, with the records the block's earlier transactions
// made or changed held apart: the rule sees the state they left without the ledger changing.
struct LedgerOverlay {
  const LibraryLedger* ledger;
  // Mutable because the templates hold the backend by const reference, yet the apply step has to
  // write into it.
  mutable std::unordered_map<std::string, LibraryPost> posts;
  mutable std::unordered_map<std::string, LibraryComment> comments;

  template <typename Record>
  static const Record* live(const Record* record) {
    return record != nullptr && !record->deleted ? record : nullptr;
  }
  const LibraryPost* live_post(const std::string& id) const {
    // The overlay is asked first, and its answer is final. A post deleted earlier in this block is
    // found here as deleted and counts as absent, although the ledger still holds it live.
    auto it = posts.find(id);
    return live(it != posts.end() ? &it->second
                                  : LedgerLibraryView::at(ledger->posts_, ledger->post_at_, id));
  }
  const LibraryComment* live_comment(const std::string& id) const {
    auto it = comments.find(id);
    return live(it != comments.end() ? &it->second
                                     : LedgerLibraryView::at(ledger->comments_, ledger->comment_at_, id));
  }
  // A record of the ledger is copied into the overlay before it changes.
  LibraryPost* post(const std::string& id) const {
    auto it = posts.find(id);
    if (it != posts.end()) return &it->second;
    const LibraryPost* base = LedgerLibraryView::at(ledger->posts_, ledger->post_at_, id);
    // Later calls find this copy first, so several changes in one block build on each other.
    // Pointers to elements of an unordered_map stay valid when it grows.
    return base == nullptr ? nullptr : &posts.emplace(id, *base).first->second;
  }
  LibraryComment* comment(const std::string& id) const {
    auto it = comments.find(id);
    if (it != comments.end()) return &it->second;
    const LibraryComment* base =
        LedgerLibraryView::at(ledger->comments_, ledger->comment_at_, id);
    return base == nullptr ? nullptr : &comments.emplace(id, *base).first->second;
  }
  // The first record of an id is the one found, as in the ledger.
  void add_post(LibraryPost post) const {
    if (ledger->post_at_.contains(post.id)) return;
    posts.try_emplace(post.id, std::move(post));
  }
  void add_comment(LibraryComment comment) const {
    if (ledger->comment_at_.contains(comment.id)) return;
    comments.try_emplace(comment.id, std::move(comment));
  }
  // Counts and tallies are not read by the rules.
  void comment_deleted(const LibraryComment&) const {}
  void record_vote(const LibraryVoteAction&) const {}
};

Status LibraryLedger::validate_block(const chain::Block& block, const chain::UtxoSet& utxos,
                                     uint32_t height, const config::Config& config,
                                     const chain::BlockInputChecks* checks,
                                     const BlockMarkers* markers) const {
  if (markers != nullptr ? !markers->any_library() : !block_carries_library_actions(block, config)) {
    return {};
  }
  // The overlay is a temporary that starts empty and is dropped after the call, and the ledger is
  // only read through it, so this method can be const.
  return connect_block_actions(LedgerOverlay{this, {}, {}}, block, utxos, height, config, checks,
                               markers);
}

// Applies a block without judging it: spending, authors and targets are not checked, so it suits
// blocks that have already passed the rules. Errors about the shape of a set or the nesting depth
// can still come back.
Status LibraryLedger::apply_block(const chain::Block& block, uint32_t height,
                                  const config::Config& config, const BlockMarkers* markers,
                                  std::span<const chain::Hash32> txids) {
  return apply_block_actions(LedgerLibrary(*this), block, height, config, markers, txids);
}

// Uses the read-only view, as a single transaction is judged without being applied.
Status LibraryLedger::validate_transaction(const chain::Transaction& tx,
                                           const chain::UtxoView& utxos, uint32_t height,
                                           const config::Config& config) const {
  return validate_transaction_against(tx, collect_library_markers(tx.outputs, config),
                                      LedgerLibraryView{this}, utxos, height, config);
}

LibraryState LibraryLedger::state() const {
  // Works on copies: the sort below would break the positions kept in the ledger's indexes if it
  // ran on the ledger's own lists.
  LibraryState state{posts_, comments_};
  auto apply_tally = [](const std::unordered_map<std::string, Tally>& tallies, auto& record) {
    auto it = tallies.find(record.id);
    // Records without votes keep the zeros they were created with. Tallies for ids that have no
    // record are never looked up, so votes on unknown targets drop out, as they do in
    // build_library_state.
    if (it == tallies.end()) return;
    record.upvotes = saturated_count(it->second.up);
    record.downvotes = saturated_count(it->second.down);
  };
  for (LibraryPost& post : state.posts) {
    apply_tally(post_tallies_, post);
    auto it = live_comments_.find(post.id);
    post.comment_count = it == live_comments_.end() ? 0 : it->second;
  }
  for (LibraryComment& comment : state.comments) apply_tally(comment_tallies_, comment);
  order_library_state(state);
  return state;
}

}  // namespace orv::protocols
