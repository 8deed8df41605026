/*
 * Reads and changes the Library from the command line. The two read commands load the chain,
 * derive the Library state at its tip, drop deleted entries and print one JSON object. The five
 * write commands share run_library_action: each passes a callback that parses the fee and calls
 * its builder, and the transaction frame runs that callback with the chain and wallet. Once the
 * frame succeeds, the common report members are filled in, the command adds its own, and the JSON
 * is printed. An error before that point goes back to the caller with no report.
 */
#include "orvd/library_commands.h"

#include <fmt/format.h>

#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "builders/library_builders.h"
#include "config/config.h"
#include "orvd/tx_commands.h"
#include "records/amount.h"
#include "records/hashing.h"
#include "records/markers.h"
#include "storage/load_chain.h"
#include "util/text.h"

namespace orv::orvd {
namespace {

using nlohmann::json;

// Each write command names itself to the transaction frame with its own tag; the vote's tag ends
// in "action", not "vote".
constexpr std::string_view kEditOrigin = "cli-library-edit";
constexpr std::string_view kVoteOrigin = "cli-library-action";
constexpr std::string_view kCreateOrigin = "cli-library-create";
constexpr std::string_view kDeleteOrigin = "cli-library-delete";
constexpr std::string_view kCommentOrigin = "cli-library-comment";

// Library texts may hold any character: the JSON escapes control characters, and any text
// that is not UTF-8 is shown with replacement characters rather than failing the report.
void print_json(const json& object) {
  const std::string text = object.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Adds the command's own members to the report of a transaction that has left.
using ReportMembers = std::function<void(json& report, const SentTransaction& sent)>;

// One Library action through the transaction frame, then its report. The frame's result
// means the transaction is saved and out: from there the command only reports.
Status run_library_action(const config::Config& config, std::string_view origin,
                          const TransactionBuild& build, const ReportMembers& members = {},
                          const ActionLines& identify = {}) {
  // A failure in the frame, including one from the build callback, returns here, so a JSON report
  // on standard output means the transaction was sent.
  ORV_ASSIGN_OR_RETURN(const SentTransaction sent,
                       run_transaction_frame(config, origin, build, identify));
  json report = json::object();
  // The same value as "relayed_to_peers" below; a change to one has to be weighed for the other.
  report["acknowledged_by_peers"] = sent.acknowledged;
  report["local_mempooltx"] = sent.chain.mempool->size();
  report["relayed_to_peers"] = sent.acknowledged;
  report["txid"] = chain::hash32_to_hex(sent.txid);
  // Runs after the common members are set, so a callback that reuses one of their names would
  // overwrite it. Its place has no effect on the printed order, as the JSON object sorts its keys:
  // "comment_id" is added last but printed before "txid".
  if (members) members(report, sent);
  print_json(report);
  // Comes after the report has been flushed. The command still ends in success, because the
  // transaction is already out and an error here would invite the user to send it again.
  warn_about_delivery(sent, false);
  return {};
}

// A post or comment is known by the txid that made it.
ActionLines id_line(std::string_view key) {
  // The lambda keeps the view, not a copy of the text, so the key must outlive the returned
  // function. Both callers pass string literals, which do.
  return [key](const chain::Hash32& txid) {
    return std::vector<std::string>{fmt::format("{}: {}", key, chain::hash32_to_hex(txid))};
  };
}

Result<bool> parse_vote_direction(std::string_view text) {
  // Trimmed first, then lower-cased: " UP " becomes "up" and counts as an up vote, while "u" or an
  // empty text matches nothing and falls through to the usage error.
  const std::string word = protocols::ascii_lower(trim_white_space(text));
  if (word == "up" || word == "+") return true;
  if (word == "down" || word == "-") return false;
  // A vote cannot be taken back and costs a fee: a mistyped direction is not a down vote.
  return Error(std::string(kLibraryVoteUsage));
}

}  // namespace

Status run_library_list(const config::Config& config) {
  ORV_ASSIGN_OR_RETURN(const chain::ChainState chain, storage::load_chain(config));
  ORV_ASSIGN_OR_RETURN(const protocols::LibraryState state,
                       builders::tip_library_state(chain, config));
  json posts = json::array();
  for (const protocols::LibraryPost& post : state.posts) {
    // Deleted posts remain in the state with a flag set, so every reader has to filter them out
    // itself.
    if (!post.deleted) posts.push_back(protocols::library_post_json(post));
  }
  const config::LibrarySettings& library = config.library;
  json out = json::object();
  out["activation_height"] = library.activation_height;
  // Tested against the height of the next block, the first one a new action could enter. With an
  // activation height of 100, a next height of 99 gives false and 100 gives true; a disabled
  // Library is inactive at any height.
  out["active"] = library.enabled && chain::chain_next_height(chain) >= library.activation_height;
  out["posts"] = std::move(posts);
  print_json(out);
  return {};
}

Status run_library_read(const config::Config& config, std::string_view post_id) {
  ORV_ASSIGN_OR_RETURN(const chain::ChainState chain, storage::load_chain(config));
  ORV_ASSIGN_OR_RETURN(const protocols::LibraryState state,
                       builders::tip_library_state(chain, config));
  // Points into state.posts, so the state must stay alive and unchanged until the report has been
  // built from it.
  const protocols::LibraryPost* found = nullptr;
  for (const protocols::LibraryPost& post : state.posts) {
    // A deleted post is passed over like one that does not match, so reading it gives the same
    // "post not found" as an unknown id.
    if (post.id == post_id && !post.deleted) {
      found = &post;
      break;
    }
  }
  if (found == nullptr) return Error("post not found");
  json comments = json::array();
  for (const protocols::LibraryComment& comment : state.comments) {
    // Selected by post alone, in the order of the state: replies to other comments appear in the
    // same flat list, and a reply is kept even when the comment it answers is deleted.
    if (comment.post_id == found->id && !comment.deleted) comments.push_back(protocols::library_comment_json(comment));
  }
  json out = json::object();
  out["comments"] = std::move(comments);
  out["post"] = protocols::library_post_json(*found);
  print_json(out);
  return {};
}

Status run_library_edit(const config::Config& config, std::string_view target_kind,
                        std::string_view target_id, std::string_view title,
                        std::string_view category, std::string_view body, std::string_view fee) {
  // The lambda refers to this call's parameters instead of copying them. That holds because the
  // frame runs the build before this function returns; a frame that kept the callback for later
  // would read dead references.
  return run_library_action(
      config, kEditOrigin,
      [&](const chain::ChainState& chain,
          const wallet::WalletFile& wallet) -> Result<chain::Transaction> {
        // The fee is parsed inside the build, so a malformed fee surfaces as a build error, after
        // the frame has the chain and wallet in hand but before any transaction exists.
        ORV_ASSIGN_OR_RETURN(const uint64_t fee_atoms, chain::parse_amount(fee));
        return builders::build_library_edit_transaction(wallet, chain, config, target_kind,
                                                        target_id, title, category, body,
                                                        fee_atoms);
      });
}

Status run_library_vote(const config::Config& config, std::string_view target_kind,
                        std::string_view target_id, std::string_view direction,
                        std::string_view fee) {
  // Refused before the guard runs or anything is loaded, as a missing argument is.
  ORV_ASSIGN_OR_RETURN(const bool up, parse_vote_direction(direction));
  // Only the parsed direction enters the build; the fee is still checked inside it, so a vote with
  // both wrong reports the direction.
  return run_library_action(
      config, kVoteOrigin,
      [&](const chain::ChainState& chain,
          const wallet::WalletFile& wallet) -> Result<chain::Transaction> {
        ORV_ASSIGN_OR_RETURN(const uint64_t fee_atoms, chain::parse_amount(fee));
        return builders::build_library_vote_transaction(wallet, chain, config, target_kind,
                                                        target_id, up, fee_atoms);
      });
}

Status run_library_create(const config::Config& config, std::string_view title,
                          std::string_view category, std::string_view body, std::string_view fee) {
  // Shared by the two callbacks below: the build sets it and the report reads it. This relies on
  // run_library_action calling the report only after a successful build.
  uint64_t protocol_fee = 0;
  return run_library_action(
      config, kCreateOrigin,
      [&](const chain::ChainState& chain,
          const wallet::WalletFile& wallet) -> Result<chain::Transaction> {
        // Depends on the post's own texts and is worked out before the user's fee is parsed. It is
        // kept apart from that fee, which is the only amount handed to the builder.
        ORV_ASSIGN_OR_RETURN(protocol_fee,
                             builders::library_post_protocol_fee(config, title, category, body));
        // The report shows the fee as an amount; a fee no amount can be is refused before the
        // post leaves, not after.
        if (protocol_fee > chain::kMaxMoney) return Error("amount exceeds MAX_MONEY");
        ORV_ASSIGN_OR_RETURN(const uint64_t fee_atoms, chain::parse_amount(fee));
        return builders::build_library_post_transaction(wallet, chain, config, title, category,
                                                        body, fee_atoms);
      },
      [&](json& report, const SentTransaction& sent) {
        // The txid again, under the name the other commands take it by: this value is what
        // library-read expects as its post id.
        report["post_id"] = chain::hash32_to_hex(sent.txid);
        report["protocol_fee_to_miner_atoms"] = protocol_fee;
        report["protocol_fee_to_miner_orv"] = chain::format_orv_amount(protocol_fee);
      },
      id_line("post_id"));
}

Status run_library_delete(const config::Config& config, std::string_view target_kind,
                          std::string_view target_id, std::string_view fee) {
  // No id line is passed, as for edit and vote: these act on an existing target whose id the user
  // has just typed.
  return run_library_action(
      config, kDeleteOrigin,
      [&](const chain::ChainState& chain,
          const wallet::WalletFile& wallet) -> Result<chain::Transaction> {
        ORV_ASSIGN_OR_RETURN(const uint64_t fee_atoms, chain::parse_amount(fee));
        return builders::build_library_delete_transaction(wallet, chain, config, target_kind,
                                                          target_id, fee_atoms);
      },
      [](json& report, const SentTransaction&) { report["note"] = kLibraryDeleteNote; });
}

Status run_library_comment(const config::Config& config, std::string_view post_id,
                           std::string_view body, std::optional<std::string_view> parent,
                           std::string_view fee) {
  return run_library_action(
      config, kCommentOrigin,
      [&](const chain::ChainState& chain,
          const wallet::WalletFile& wallet) -> Result<chain::Transaction> {
        // Stays empty for a comment on the post itself. When set, it is a view into the caller's
        // text, so nothing is copied.
        std::optional<std::string_view> parent_id;
        if (parent) {
          const std::string_view trimmed = trim_white_space(*parent);
          // The "-" lets a user give a fee without a parent, since the fee is the later of the two
          // optional arguments. " - " is trimmed to "-" and leaves the parent unset, while " abc "
          // names the parent "abc".
          if (!trimmed.empty() && trimmed != "-") parent_id = trimmed;
        }
        ORV_ASSIGN_OR_RETURN(const uint64_t fee_atoms, chain::parse_amount(fee));
        return builders::build_library_comment_transaction(wallet, chain, config, post_id,
                                                           parent_id, body, fee_atoms);
      },
      [](json& report, const SentTransaction& sent) {
        report["comment_id"] = chain::hash32_to_hex(sent.txid);
      },
      id_line("comment_id"));
}

}  // namespace orv::orvd
