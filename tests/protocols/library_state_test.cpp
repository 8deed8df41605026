/*
 * Checks the Library's state and rules on small chains: what a replay of the blocks yields, which
 * new transactions are refused and with which message, and what a post costs. The chain tests mine
 * valid blocks through the fixture, then read the replayed state or ask for a refusal at the next
 * height. Blocks pushed straight into `blocks` bypass the block rule, which is how the replay
 * meets actions that `mine` would report as failures. The remaining tests need no chain and call
 * the address check, the fee functions and the JSON writer directly.
 */
#include "protocols/library/library_state.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chain/script.h"
#include "library_fixture.h"
#include "marker_fixtures.h"
#include "protocols/auth/spends_from_address.h"
#include "records/hashing.h"
#include "util/text.h"

namespace orv::protocols {
namespace {

using namespace testing::library;
using test::address_of;
using test::address_text;
using test::bytes_of;

// The pages are written in the order 2, 0, 1 and must still join as "ABC". Voters 5 and 6 both
// vote up, then voter 5 turns, which leaves one vote each way.
TEST_F(LibraryChain, ReplayJoinsPagesTalliesLastVotesAndOrders) {
  const auto posts = mine({tx_by(1, {lib(page(1, 2, 3, "C")), lib(page(1, 0, 3, "A")),
                                     lib(page(1, 1, 3, "B"))}),
                           tx_by(2, {lib(page(2, 0, 1, "other"))})});
  const std::string p = posts[0];
  const auto c = mine({tx_by(3, {lib(comment(3, p, ""))})});
  const auto reply = mine({tx_by(4, {lib(comment(4, p, c[0]))})});
  mine({tx_by(5, {lib(vote(5, "post", p, true))}), tx_by(6, {lib(vote(6, "post", p, true))})});
  mine({tx_by(5, {lib(vote(5, "post", p, false))}),         // replaces voter 5's up vote
        tx_by(7, {lib(vote(7, "comment", c[0], true))})});
  mine({tx_by(3, {lib(erase(3, "comment", c[0]))})});

  const LibraryState s = state();
  // An ASSERT, because the lines below index into the list and must not run on a shorter one.
  ASSERT_EQ(s.posts.size(), 2u);
  // Same block: ordered by id descending.
  EXPECT_GT(s.posts[0].id, s.posts[1].id);
  // The order of the two posts depends on their transaction hashes, so the post under test is
  // picked by id and not by position.
  const LibraryPost& post = s.posts[0].id == p ? s.posts[0] : s.posts[1];
  EXPECT_EQ(post.body, "ABC");
  EXPECT_EQ(post.title, "title");
  EXPECT_EQ(post.author, address_text(1));
  EXPECT_EQ(post.created_height, kActivation);
  // The fixture stamps a block with 1,000 plus its height, so the post's block at height 2 has
  // time 1,002.
  EXPECT_EQ(post.created_time, 1'000u + kActivation);
  EXPECT_EQ(post.upvotes, 1u);
  EXPECT_EQ(post.downvotes, 1u);
  EXPECT_EQ(post.comment_count, 1u);  // the deleted comment no longer counts
  // A deleted comment stays in the list with its votes, and the reply below it keeps depth 1.
  ASSERT_EQ(s.comments.size(), 2u);
  EXPECT_EQ(s.comments[0].id, c[0]);  // oldest first
  EXPECT_TRUE(s.comments[0].deleted);
  EXPECT_EQ(s.comments[0].upvotes, 1u);
  EXPECT_EQ(s.comments[1].depth, 1u);
  EXPECT_EQ(s.comments[1].id, reply[0]);
}

// Blocks already in the chain are replayed more leniently than new transactions are judged: the
// edit and the vote below would be refused today because their post is deleted, yet the replay
// applies both.
TEST_F(LibraryChain, ReplayToleratesWhatNewTransactionsCannotDo) {
  const auto p = mine({tx_by(1, {lib(page(1, 0, 1, "body"))})});
  mine({tx_by(1, {lib(erase(1, "post", p[0]))})});
  // Written into blocks without the block rule: an edit of a deleted post, a vote on it, and
  // a comment-kind vote naming a post id.
  blocks.push_back(block_of({tx_by(1, {lib(edit(1, "post", p[0], "new"))}),
                             tx_by(2, {lib(vote(2, "post", p[0], true))}),
                             tx_by(3, {lib(vote(3, "comment", p[0], true))})}));
  const LibraryState s = state();
  ASSERT_EQ(s.posts.size(), 1u);
  EXPECT_EQ(s.posts[0].body, "new");
  EXPECT_EQ(s.posts[0].title, "t2");
  // The pushed block is now the tip, one below `height()`. The post is at height 2, its deletion
  // at 3 and the edit at 4.
  EXPECT_EQ(s.posts[0].edited_height, height() - 1);
  EXPECT_TRUE(s.posts[0].deleted);
  // Only voter 2 counts here; the vote of voter 3 names the same id but as a comment, so it does
  // not reach the post.
  EXPECT_EQ(s.posts[0].upvotes, 1u);

  // The blocks still hold all the actions, but with the Library disabled the replay gives an empty
  // state.
  config.library.enabled = false;
  EXPECT_EQ(state(), LibraryState{});
}

// Each row expects one exact message, so a transaction that breaks several rules also fixes which
// rule is judged first. For example, a page total of 0 beside a vote is refused for its total,
// while a valid page beside a vote is refused for mixing.
TEST_F(LibraryChain, NewTransactionsAreRefusedInTheRulesOrder) {
  const auto p = mine({tx_by(1, {lib(page(1, 0, 1, "body"))})});
  const auto gone = mine({tx_by(2, {lib(page(2, 0, 1, "gone"))})});
  mine({tx_by(2, {lib(erase(2, "post", gone[0]))})});
  // `c1` has depth 0 and `c2` depth 1, the limit, so a reply to `c1` is accepted and a reply to
  // `c2` is not.
  const auto c1 = mine({tx_by(3, {lib(comment(3, p[0], ""))})});
  const auto c2 = mine({tx_by(3, {lib(comment(3, p[0], c1[0]))})});
  const auto other = mine({tx_by(4, {lib(page(4, 0, 1, "x"))})});
  // A comment that exists but hangs on another post, for the row where parent and post do not
  // belong together.
  const auto on_other = mine({tx_by(4, {lib(comment(4, other[0], ""))})});
  std::vector<chain::TxOut> many_comments;
  // 256 actions is the largest count allowed, so this list passes the count check and fails only
  // because a transaction without a post must hold exactly one action. The list with one more
  // fails on the count itself.
  for (int i = 0; i < 256; ++i) many_comments.push_back(lib(comment(3, p[0], "")));
  std::vector<chain::TxOut> too_many = many_comments;
  too_many.push_back(lib(comment(3, p[0], "")));
  // A well-formed id that nothing on the chain has, so the lookup fails and not the decoding.
  const std::string missing(64, 'e');

  // The actor given to `tx_by` is the one who spends, and the number in the marker is the author
  // it claims. An edit spent and claimed by 5 fails because 1 wrote the post; one spent by 5 but
  // claiming 1 passes that comparison and fails on the spent coin.
  struct Case {
    const char* what;
    chain::Transaction tx;
    const char* error;  // "" when accepted
  } cases[] = {
      {"a comment", tx_by(5, {lib(comment(5, p[0], ""))}), ""},
      {"reply at the depth limit", tx_by(5, {lib(comment(5, p[0], c1[0]))}), ""},
      {"reply too deep", tx_by(5, {lib(comment(5, p[0], c2[0]))}), "Library comment nesting exceeds 1"},
      {"marker value", tx_by(5, {lib(comment(5, p[0], ""), 2)}),
       "Library marker output must be exactly 1 atom(s)"},
      {"not signed by the author", tx_by(6, {lib(comment(5, p[0], ""))}),
       "Library comment author must sign/spend from author address"},
      {"comment on a deleted post", tx_by(5, {lib(comment(5, gone[0], ""))}),
       "Library comment target post not found"},
      {"parent missing", tx_by(5, {lib(comment(5, p[0], missing))}), "Library parent comment not found"},
      {"parent of another post", tx_by(5, {lib(comment(5, p[0], on_other[0]))}),
       "Library parent comment belongs to a different post"},
      {"256 comments", tx_by(3, many_comments), "Library non-post tx must contain exactly one action"},
      {"257 actions", tx_by(3, too_many), "Library action count exceeds 256"},
      {"vote on a missing post", tx_by(5, {lib(vote(5, "post", missing, true))}),
       "Library vote target post not found"},
      {"vote on a missing comment", tx_by(5, {lib(vote(5, "comment", p[0], true))}),
       "Library vote target comment not found"},
      {"vote by another", tx_by(6, {lib(vote(5, "post", p[0], true))}),
       "Library vote author must sign/spend from author address"},
      {"edit by the author", tx_by(1, {lib(edit(1, "post", p[0], "new"))}), ""},
      {"edit of a deleted post", tx_by(2, {lib(edit(2, "post", gone[0], "new"))}),
       "Library edit/delete target not found"},
      {"edit by someone else", tx_by(5, {lib(edit(5, "post", p[0], "new"))}),
       "Library edit/delete author mismatch"},
      {"edit with the author's text, other key", tx_by(5, {lib(edit(1, "post", p[0], "new"))}),
       "Library edit/delete author must sign/spend from author address"},
      {"delete a comment", tx_by(3, {lib(erase(3, "comment", c1[0]))}), ""},
      {"pages 0, 1, 1", tx_by(1, {lib(page(1, 0, 3, "a")), lib(page(1, 1, 3, "b")), lib(page(1, 1, 3, "c"))}),
       "duplicate Library post page"},
      {"pages 0, 1 of 3", tx_by(1, {lib(page(1, 0, 3, "a")), lib(page(1, 1, 3, "b"))}),
       "Library post tx must include every page exactly once"},
      {"page total 0", tx_by(1, {lib(page(1, 0, 0, "a")), lib(vote(1, "post", p[0], true))}),
       "Library post page count out of range"},
      {"page total 4", tx_by(1, {lib(page(1, 0, 4, "a"))}), "Library post page count out of range"},
      {"page index 1 of 1", tx_by(1, {lib(page(1, 1, 1, "a"))}), "Library post page index out of range"},
      {"post with a vote", tx_by(1, {lib(page(1, 0, 1, "a")), lib(vote(1, "post", p[0], true))}),
       "Library post tx cannot mix actions"},
      {"pages of two titles", tx_by(1, {lib(page(1, 0, 2, "a")), lib(page(1, 1, 2, "b", "other"))}),
       "Library post pages must share author/title/category"},
      {"pages of two totals", tx_by(1, {lib(page(1, 0, 2, "a")), lib(page(1, 1, 3, "b"))}),
       "Library post pages must share page_total"},
  };
  // No case is mined, so all rows are judged against the same chain and can be reordered or
  // extended freely.
  for (const Case& c : cases) EXPECT_EQ(refusal(c.tx), c.error) << c.what;

  chain::Transaction from_coinbase = tx_by(1, {lib(page(1, 0, 1, "a"))});
  // A single input with the null outpoint marks a coinbase. The outputs stay a valid post, so the
  // refusal comes from the input alone.
  from_coinbase.inputs[0].previous_output = chain::OutPoint::null();
  EXPECT_EQ(refusal(from_coinbase), "coinbase cannot contain Library actions");
}

TEST_F(LibraryChain, BeforeActivationAndTheBlockRuleWithinABlock) {
  // The next block has height 2, so moving the activation to 3 puts it one block too early.
  config.library.activation_height = kActivation + 1;
  EXPECT_EQ(refusal(tx_by(1, {lib(page(1, 0, 1, "a"))})), "Library activates at block #3");
  config.library.activation_height = kActivation;
  // A comment may answer a post of an earlier transaction of the same block.
  chain::Transaction post = tx_by(1, {lib(page(1, 0, 1, "a"))});
  // The id is computed before mining, since the comment in the same block has to name it.
  const std::string id = chain::hash32_to_hex(chain::compute_txid(post));
  mine({post, tx_by(2, {lib(comment(2, id, ""))})});
  EXPECT_EQ(state().comments.size(), 1u);
  // ... but not the other way round.
  chain::Transaction later_post = tx_by(1, {lib(page(1, 0, 1, "b"))});
  const std::string later = chain::hash32_to_hex(chain::compute_txid(later_post));
  // The same pair in reverse order. The block is only validated, not mined, because a refusal is
  // expected.
  const chain::Block block = block_of({tx_by(2, {lib(comment(2, later, ""))}), later_post});
  const Status status = validate_block_library_rules(block, blocks, utxos, height(), config);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "Library comment target post not found");
}

// The address check looks up the coins that the inputs spend; one coin of the address among them
// is enough.
TEST(SpendsFromAddress, NeedsACoinOfTheAddressInTheView) {
  chain::UtxoSet utxos;
  chain::OutPoint mine_coin{chain::Hash32{}, 0};
  mine_coin.txid.fill(1);
  chain::OutPoint other_coin{chain::Hash32{}, 1};
  other_coin.txid.fill(2);
  utxos[mine_coin] = {chain::TxOut{5, chain::p2pkh_script(address_of(1).payload)}, 0, false};
  utxos[other_coin] = {chain::TxOut{5, chain::p2pkh_script(address_of(2).payload)}, 0, false};
  const chain::UtxoSetView view(utxos);
  const chain::OutPoint missing{chain::Hash32{}, 7};
  // The foreign coin comes first, so the check has to look past the first input to find the match.
  const std::vector<chain::TxIn> both{{other_coin, {}, 0}, {mine_coin, {}, 0}};
  // An input whose coin is not in the view does not count as a match.
  const std::vector<chain::TxIn> others{{other_coin, {}, 0}, {missing, {}, 0}};
  EXPECT_TRUE(spends_from_address(both, view, address_of(1)));
  EXPECT_FALSE(spends_from_address(others, view, address_of(1)));
  EXPECT_FALSE(spends_from_address({}, view, address_of(1)));
  // Without the coins in the view, the same inputs prove nothing.
  EXPECT_FALSE(spends_from_address(both, chain::UtxoSetView(chain::UtxoSet{}), address_of(1)));
  // The text form accepts a space before the address. It gives an error, not false, for a wrong
  // prefix or a text that is no address.
  EXPECT_TRUE(*spends_from_address_text(both, view, " " + address_text(1), "orv"));
  EXPECT_EQ(spends_from_address_text(both, view, address_text(1, "tst"), "orv").error().message(),
            "address prefix mismatch");
  EXPECT_FALSE(spends_from_address_text(both, view, "nonsense", "orv").ok());
}

TEST(LibraryFees, ChargeThePostsBytes) {
  config::Config config = library_config();
  // The fixture's limits of 8, 4 and 16 bytes would refuse this post's title, category and pages,
  // so they are raised first.
  config.library.max_title_bytes = 100;
  config.library.max_category_bytes = 100;
  config.library.max_page_bytes = 1'000;
  auto post_page = [&](uint32_t index, size_t bytes) {
    return lib("LIB1|post|v1|" + address_text(1) + "|" + hex(std::string(10, 't')) + "|" +
               hex(std::string(5, 'c')) + "|" + std::to_string(index) + "|2|" +
               hex(std::string(bytes, 'p')));
  };
  const std::vector<chain::TxOut> post{post_page(0, 1'000), post_page(1, 200)};
  const auto fee = check_library_fees(config, post, kActivation);
  ASSERT_TRUE(fee.ok()) << fee.error().full_text();
  // Title and category are charged once although both pages repeat them: 10 + 5 + 1,000 + 200 =
  // 1,215 bytes, and 100 + 1,215 x 2 = 2,530 atoms.
  EXPECT_EQ(*fee, 100u + 1'215u * 2);
  EXPECT_EQ(*library_post_fee(100, 2, 10, 5, 1'200), 100u + 1'215u * 2);
  const std::vector<chain::TxOut> a_vote{lib(vote(1, "post", std::string(64, 'a'), true))};
  EXPECT_EQ(*check_library_fees(config, a_vote, kActivation), 0u);
  // A vote costs no fee, but its height and marker value are still checked.
  EXPECT_EQ(check_library_fees(config, a_vote, kActivation - 1).error().message(),
            "Library activates at block #2");
  const std::vector<chain::TxOut> heavy_vote{lib(vote(1, "post", std::string(64, 'a'), true), 3)};
  EXPECT_EQ(check_library_fees(config, heavy_vote, kActivation).error().message(),
            "Library marker output must be exactly 1 atom(s)");
  config.library.byte_fee_atoms = UINT64_MAX;
  // Here multiplying the 1,215 bytes by the byte fee no longer fits in 64 bits.
  EXPECT_EQ(check_library_fees(config, post, kActivation).error().message(),
            "Library byte fee overflow");
  // The byte part is only 3 x 1 = 3, so it is adding the base fee that overflows.
  EXPECT_EQ(library_post_fee(UINT64_MAX, 1, 1, 1, 1).error().message(), "Library post fee overflow");
  // Both fees are 0, yet the call fails because the byte count itself, UINT64_MAX + 1, overflows
  // before any price is applied.
  EXPECT_EQ(library_post_fee(0, 0, UINT64_MAX, 1, 0).error().message(), "Library price overflow");
}

// Compares the whole dumped text, so a missing, renamed or reordered member fails.
TEST(LibraryPostJson, HasEveryMemberInKeyOrder) {
  // The values are given by position: height 5, time 77, two unset edit fields, not deleted, then
  // 1 up vote, 2 down votes and 3 comments. A new member in the struct can shift them.
  LibraryPost post{"id", "author", "title", "cat", "body", 5, 77, std::nullopt, std::nullopt,
                   false, 1, 2, 3};
  // Unset edit fields appear as null and are not left out.
  EXPECT_EQ(library_post_json(post).dump(),
            R"({"author":"author","body":"body","category":"cat","comment_count":3,)"
            R"("created_height":5,"created_time":77,"deleted":false,"downvotes":2,)"
            R"("edited_height":null,"edited_time":null,"id":"id","title":"title","upvotes":1})");
  post.edited_height = 6;
  post.edited_time = 78;
  EXPECT_EQ(library_post_json(post)["edited_time"], 78);
}

}  // namespace
}  // namespace orv::protocols
