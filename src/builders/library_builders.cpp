/*
 * Turns a Library action into a signed transaction whose outputs carry the action as `LIB1|...`
 * text. Each builder checks that the Library is open, finds the author's address and adds up a
 * target amount; fund_and_sign then selects coins, asks a callback for the marker outputs, adds
 * change and signs. Posts make one marker per page and call that frame directly, while edits,
 * comments, votes and deletions make a single marker and go through build_single_action. Nothing
 * is kept between calls: chain, wallet and configuration are only read, and a refusal comes back
 * as an Error.
 */
#include "builders/library_builders.h"

#include <fmt/format.h>

#include <functional>
#include <span>

#include "records/address.h"
#include "protocols/protocol_rules_provider.h"
#include "records/amount.h"
#include "records/markers.h"
#include "util/text.h"
#include "wallet/coin_selection.h"
#include "wallet/signing.h"

namespace orv::builders {
namespace {

// The height compared is that of the next block, the earliest that could hold the transaction:
// with activation at 100, a next height of 99 is refused and 100 passes. A disabled Library gives
// the same message.
Status check_library_open(const chain::ChainState& chain, const config::Config& config) {
  const config::LibrarySettings& library = config.library;
  if (!library.enabled || chain::chain_next_height(chain) < library.activation_height) {
    return Error(fmt::format("Library activates at block #{}", library.activation_height));
  }
  return {};
}

// The default key's address in its canonical text, as every marker names the author.
Result<std::string> author_address(const wallet::WalletFile& wallet, const config::Config& config) {
  // The index may be absent or point past the key list, so both are tested before the list is
  // indexed; either case reads as an empty wallet.
  if (!wallet.default_index || *wallet.default_index >= wallet.keys.size()) {
    return Error("wallet empty");
  }
  ORV_ASSIGN_OR_RETURN(const chain::Address address,
                       chain::parse_address(wallet.keys[*wallet.default_index].address));
  // An address of another network can parse well, so the prefix is compared before the text may
  // enter a marker.
  if (address.hrp != config.network.address_prefix) return Error("address prefix mismatch");
  return chain::address_to_string(address);
}

// The builtin reports a wrap instead of leaving a small sum behind, so a huge fee cannot become a
// low target. The caller's wording tells which action overflowed.
Result<uint64_t> checked_sum(uint64_t a, uint64_t b, std::string_view overflow) {
  uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return Error(std::string(overflow));
  return sum;
}

// A text field as the marker carries it: within its limit, hexadecimal. Text that is not
// UTF-8 would make the marker no action, its fee and value lost without a trace, so it is
// refused here with the decoder's own words.
Result<std::string> marker_text_untrimmed(std::string_view text, uint64_t limit,
                                          std::string_view label) {
  // The limit counts the text's own bytes, before hexadecimal doubles them: with a limit of 4,
  // "abcd" passes and becomes eight digits.
  if (text.size() > limit) return Error(fmt::format("Library {} exceeds {} bytes", label, limit));
  if (!is_valid_utf8(text)) return Error(fmt::format("Library {} must be UTF-8", label));
  return hex_encode(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The same with surrounding white space removed first.
Result<std::string> marker_text(std::string_view text, uint64_t limit, std::string_view label) {
  const std::string_view trimmed = trim_white_space(text);
  return marker_text_untrimmed(trimmed, limit, label);
}

// The marker's characters become the output's script as they are. Each marker holds the same
// configured amount, so a target needs that amount once per marker.
chain::TxOut marker_output(const config::Config& config, const std::string& marker) {
  return chain::TxOut{config.library.marker_output_atoms, chain::Bytes(marker.begin(), marker.end())};
}

using MarkerMaker = std::function<Result<std::vector<chain::TxOut>>()>;

// The frame every action shares once its target is known: coins for the target, the
// markers (whose field checks come after the selection), change to the author, signatures.
// The coins are the author's alone: every action's rule wants an input from the author's
// address, and a coin of another key would make a transaction the Library refuses. A wallet
// whose other keys hold coin would read the plain balance text as a wrong one, so a shortfall
// names the address that has to pay.
Result<chain::Transaction> fund_and_sign(const wallet::WalletFile& wallet,
                                         const chain::ChainState& chain,
                                         const config::Config& config, const std::string& author,
                                         uint64_t target, const MarkerMaker& markers) {
  // The span below takes the address of this key, so the index is tested here as well and does not
  // lean on author_address having run.
  if (!wallet.default_index || *wallet.default_index >= wallet.keys.size()) {
    return Error("wallet empty");
  }
  // This is a view into the wallet's own list, not a copy, so that list has to stay in place until
  // signing is done.
  const std::span<const wallet::WalletKey> author_key(&wallet.keys[*wallet.default_index], 1);
  Result<wallet::CoinSelection> selected = wallet::select_spendable_coins(
      author_key, chain, config.consensus.coinbase_maturity, target, std::nullopt);
  // A shortfall is recognised only by how its message begins; if the coin selection worded it
  // differently, the plain text would come through. Other errors are passed on unchanged by the
  // next step.
  if (!selected.ok() && selected.error().message().starts_with("insufficient")) {
    return Error(fmt::format(
        "insufficient spendable balance on author address {}: a Library action pays from its "
        "author's address alone (the wallet's default key); send ORV there or wait for its "
        "pending txs to confirm",
        author));
  }
  ORV_ASSIGN_OR_RETURN(const wallet::CoinSelection selection, std::move(selected));
  // Tested before the markers are built, since marker_output puts the configured amount into an
  // output without a check of its own.
  if (config.library.marker_output_atoms > chain::kMaxMoney) {
    return Error("amount exceeds MAX_MONEY");
  }
  chain::Transaction tx;
  tx.version = 1;
  tx.locktime = 0;
  // Markers come first, change last. Fees are part of the target but get no output, which is how
  // they reach the miner: with coins of 500 and a target of 110 (fee 100, one marker of 10),
  // change is 390, and the 400 paid out leaves 100.
  ORV_ASSIGN_OR_RETURN(tx.outputs, markers());
  ORV_TRY(wallet::append_default_key_change_output(tx.outputs, wallet, config,
                                                   selection.total - target));
  // The inputs come from the same coins that signing receives below; the two must stay in step,
  // and the outputs have to be complete before anything is signed.
  tx.inputs = wallet::txins_from_selected_coins(selection.coins);
  // The coins' key indexes point into the author's one-key list they were selected from.
  return wallet::sign_transaction_inputs(std::move(tx), selection.coins, author_key);
}

// Votes, edits and deletions name their target the same way.
struct Target {
  std::string kind;
  std::string id;
};

// The kind is judged before the id, so a wrong kind is the error seen when both are bad. The chain
// is not consulted, and the parsed texts, not the caller's, go into the marker.
Result<Target> parse_target(std::string_view kind, std::string_view id) {
  ORV_ASSIGN_OR_RETURN(std::string parsed_kind, protocols::parse_library_target_kind(kind));
  ORV_ASSIGN_OR_RETURN(std::string parsed_id, protocols::parse_hex64_id(id, "target"));
  return Target{std::move(parsed_kind), std::move(parsed_id)};
}

// The single-marker actions: target overflow, then the shared frame around one marker.
Result<chain::Transaction> build_single_action(const wallet::WalletFile& wallet,
                                               const chain::ChainState& chain,
                                               const config::Config& config, uint64_t fee,
                                               std::string_view overflow,
                                               const std::function<Result<std::string>(
                                                   const std::string& author)>& marker) {
  // The order decides which refusal is seen: closed Library, author, overflow, coins, and last the
  // marker's own fields, because `marker` runs inside fund_and_sign. A malformed id in a wallet
  // short of coin is therefore reported as the shortfall.
  ORV_TRY(check_library_open(chain, config));
  ORV_ASSIGN_OR_RETURN(const std::string author, author_address(wallet, config));
  ORV_ASSIGN_OR_RETURN(const uint64_t target,
                       checked_sum(fee, config.library.marker_output_atoms, overflow));
  // The lambda captures locals by reference, which holds because fund_and_sign calls it before
  // returning and does not store it.
  return fund_and_sign(wallet, chain, config, author, target,
                       [&]() -> Result<std::vector<chain::TxOut>> {
                         ORV_ASSIGN_OR_RETURN(const std::string text, marker(author));
                         return std::vector<chain::TxOut>{marker_output(config, text)};
                       });
}

// Continuation bytes have the top bits 10: 0xA9 masked with 0xC0 gives 0x80 and matches, while 'A'
// (0x41) gives 0x40 and a lead byte such as 0xC3 gives 0xC0.
bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

Result<protocols::LibraryState> tip_library_state(const chain::ChainState& chain,
                                                  const config::Config& config) {
  ORV_ASSIGN_OR_RETURN(const std::shared_ptr<const protocols::ProtocolState> state,
                       protocols::tip_protocol_state(chain, config));
  return state->library.state();
}

// The pages are views into `body`, so its storage must outlive them. Joined in order they give
// back the body exactly. With pages of 2 bytes, "aé" (61 C3 A9) is first cut at 2, inside the é,
// moves back to 1, and yields "a" and "é".
Result<std::vector<std::string_view>> split_library_pages(std::string_view body,
                                                          uint64_t max_page_bytes) {
  // A size of 0 would leave `end` at `start` on the first round and refuse even plain ASCII.
  const uint64_t page_size = max_page_bytes == 0 ? 1 : max_page_bytes;
  std::vector<std::string_view> pages;
  // The loop below would give no page for an empty body, and a post without pages would have no
  // marker at all.
  if (body.empty()) return std::vector<std::string_view>{body};
  size_t start = 0;
  while (start < body.size()) {
    const size_t rest = body.size() - start;
    // Comparing with what is left, rather than adding first, keeps a very large page size from
    // overflowing `start + page_size`.
    size_t end = page_size >= rest ? body.size() : start + static_cast<size_t>(page_size);
    while (end < body.size() && end > start && is_utf8_continuation(body[end])) --end;
    // No boundary was found within the page, as with "é" and a size of 1. Going on would add empty
    // pages forever, since `start` would not move.
    if (end == start) {
      return Error("Library post contains a UTF-8 character larger than page size");
    }
    pages.push_back(body.substr(start, end - start));
    start = end;
  }
  return pages;
}

// The lengths are those of the plain texts, not of their hexadecimal form. Title and category are
// counted once, although each page's marker repeats them.
Result<uint64_t> library_post_protocol_fee(const config::Config& config, std::string_view title,
                                           std::string_view category, std::string_view body) {
  // The markers carry the trimmed texts, and the chain charges exactly what they carry.
  return protocols::library_post_fee(config.library.base_post_fee_atoms,
                                     config.library.byte_fee_atoms, trim_white_space(title).size(),
                                     trim_white_space(category).size(),
                                     trim_white_space(body).size());
}

Result<chain::Transaction> build_library_post_transaction(const wallet::WalletFile& wallet,
                                                          const chain::ChainState& chain,
                                                          const config::Config& config,
                                                          std::string_view title,
                                                          std::string_view category,
                                                          std::string_view body, uint64_t fee) {
  const config::LibrarySettings& library = config.library;
  ORV_TRY(check_library_open(chain, config));
  ORV_ASSIGN_OR_RETURN(const std::string author, author_address(wallet, config));
  // The body is trimmed once, before the split: the reader joins the pages without a
  // separator, so white space at a page edge belongs to the text and stays in it.
  ORV_ASSIGN_OR_RETURN(const std::vector<std::string_view> pages,
                       split_library_pages(trim_white_space(body), library.max_page_bytes));
  // Refused before coins are selected; the count also bounds how many outputs the marker loop
  // makes.
  if (pages.size() > library.max_pages_per_post) {
    return Error(fmt::format("Library post exceeds max {} pages", library.max_pages_per_post));
  }
  ORV_ASSIGN_OR_RETURN(const uint64_t post_fee,
                       library_post_protocol_fee(config, title, category, body));
  // For 3 pages at 1000 atoms a marker this is 3000. With a fee of 500 and a post fee of 200 the
  // target becomes 3700, of which the markers carry 3000 and 700 is left to the miner.
  uint64_t markers_total = 0;
  if (__builtin_mul_overflow(library.marker_output_atoms, uint64_t{pages.size()}, &markers_total)) {
    return Error("Library marker overflow");
  }
  ORV_ASSIGN_OR_RETURN(uint64_t target, checked_sum(fee, markers_total, "Library target overflow"));
  ORV_ASSIGN_OR_RETURN(target, checked_sum(target, post_fee, "Library target overflow"));
  return fund_and_sign(
      wallet, chain, config, author, target, [&]() -> Result<std::vector<chain::TxOut>> {
        std::vector<chain::TxOut> outputs;
        for (size_t i = 0; i < pages.size(); ++i) {
          // Title and category are encoded again for each page, so each marker can be read with
          // its author and headings without the others.
          ORV_ASSIGN_OR_RETURN(const std::string title_hex,
                               marker_text(title, library.max_title_bytes, "title"));
          ORV_ASSIGN_OR_RETURN(const std::string category_hex,
                               marker_text(category, library.max_category_bytes, "category"));
          // The post fee was counted on the whole trimmed body; trimming a page here would carry
          // fewer bytes than were paid for.
          ORV_ASSIGN_OR_RETURN(const std::string page_hex,
                               marker_text_untrimmed(pages[i], library.max_page_bytes, "page"));
          // Page numbers start at 0 and stand before the page count, so a two-page post has 0|2
          // and 1|2. Hexadecimal text cannot contain the separator, so a `|` typed in a title does
          // not shift the fields.
          outputs.push_back(marker_output(
              config, fmt::format("LIB1|post|v1|{}|{}|{}|{}|{}|{}", author, title_hex,
                                  category_hex, i, pages.size(), page_hex)));
        }
        return outputs;
      });
}

Result<chain::Transaction> build_library_edit_transaction(
    const wallet::WalletFile& wallet, const chain::ChainState& chain, const config::Config& config,
    std::string_view target_kind, std::string_view target_id, std::string_view title,
    std::string_view category, std::string_view body, uint64_t fee) {
  const config::LibrarySettings& library = config.library;
  // An edit's target holds only `fee` and one marker amount; no post fee is added. The new body
  // travels whole in that one marker instead of being split into pages.
  return build_single_action(
      wallet, chain, config, fee, "Library edit target overflow",
      [&](const std::string& author) -> Result<std::string> {
        ORV_ASSIGN_OR_RETURN(const Target target, parse_target(target_kind, target_id));
        ORV_ASSIGN_OR_RETURN(const std::string title_hex,
                             marker_text(title, library.max_title_bytes, "title"));
        ORV_ASSIGN_OR_RETURN(const std::string category_hex,
                             marker_text(category, library.max_category_bytes, "category"));
        // The largest body a post could have: 4 pages of 1000 bytes allow 4000. A product that
        // does not fit becomes the largest number, as the wrapped value could refuse ordinary
        // edits.
        uint64_t post_limit = 0;
        if (__builtin_mul_overflow(library.max_pages_per_post, library.max_page_bytes,
                                   &post_limit)) {
          post_limit = UINT64_MAX;
        }
        // The parsed kind is compared, not the caller's text. Whatever is not "post" falls under
        // the comment limit.
        const uint64_t body_limit = target.kind == "post" ? post_limit : library.max_comment_bytes;
        ORV_ASSIGN_OR_RETURN(const std::string body_hex, marker_text(body, body_limit, "edit body"));
        return fmt::format("LIB1|edit|v1|{}|{}|{}|{}|{}|{}", target.kind, target.id, author,
                           title_hex, category_hex, body_hex);
      });
}

Result<chain::Transaction> build_library_comment_transaction(
    const wallet::WalletFile& wallet, const chain::ChainState& chain, const config::Config& config,
    std::string_view post_id, std::optional<std::string_view> parent_comment_id,
    std::string_view body, uint64_t fee) {
  return build_single_action(
      wallet, chain, config, fee, "Library comment target overflow",
      [&](const std::string& author) -> Result<std::string> {
        ORV_ASSIGN_OR_RETURN(const std::string post, protocols::parse_hex64_id(post_id, "post"));
        // The dash holds the parent's place, so a comment on the post itself has as many fields as
        // a reply.
        std::string parent = "-";
        // Absence is tested first because the optional may not be read when empty. Text that is
        // not blank has to parse, so a mistyped parent is an error and not a comment on the post.
        if (parent_comment_id && !trim_white_space(*parent_comment_id).empty()) {
          ORV_ASSIGN_OR_RETURN(parent, protocols::parse_hex64_id(*parent_comment_id, "parent comment"));
        }
        ORV_ASSIGN_OR_RETURN(const std::string body_hex,
                             marker_text(body, config.library.max_comment_bytes, "comment"));
        return fmt::format("LIB1|comment|v1|{}|{}|{}|{}", post, parent, author, body_hex);
      });
}

Result<chain::Transaction> build_library_vote_transaction(
    const wallet::WalletFile& wallet, const chain::ChainState& chain, const config::Config& config,
    std::string_view target_kind, std::string_view target_id, bool up, uint64_t fee) {
  return build_single_action(wallet, chain, config, fee, "Library vote target overflow",
                             [&](const std::string& author) -> Result<std::string> {
                               ORV_ASSIGN_OR_RETURN(const Target target,
                                                    parse_target(target_kind, target_id));
                               // The direction is written as a word at the end, after kind, id and
                               // author.
                               return fmt::format("LIB1|vote|v1|{}|{}|{}|{}", target.kind,
                                                  target.id, author, up ? "up" : "down");
                             });
}

Result<chain::Transaction> build_library_delete_transaction(
    const wallet::WalletFile& wallet, const chain::ChainState& chain, const config::Config& config,
    std::string_view target_kind, std::string_view target_id, uint64_t fee) {
  return build_single_action(wallet, chain, config, fee, "Library delete target overflow",
                             [&](const std::string& author) -> Result<std::string> {
                               ORV_ASSIGN_OR_RETURN(const Target target,
                                                    parse_target(target_kind, target_id));
                               // No text is carried, so no length limit applies; kind, id and
                               // author say everything.
                               return fmt::format("LIB1|delete|v1|{}|{}|{}", target.kind,
                                                  target.id, author);
                             });
}

}  // namespace orv::builders
