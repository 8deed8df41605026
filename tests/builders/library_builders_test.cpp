/*
 * Checks that the Library builders turn a wallet, a chain view and a config into signed
 * transactions whose leading outputs carry text markers, and that the chain reads those markers
 * and charges for them as the builders expect. The first tests run on an in-memory coin snapshot
 * and compare markers, fees and error texts exactly, so a change of wording or field order in a
 * builder shows up here. The last two mine a real chain, because whether a target exists and who
 * may edit it is judged at admission and not by the builders. The small limits set in
 * `library_config` are what the expected numbers rest on.
 */
#include "builders/library_builders.h"
#include "library_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mempool/admission.h"
#include "protocols/library/library_state.h"
#include "protocols/protocol_rules_provider.h"
#include "records/address.h"
#include "records/hashing.h"
#include "support/chain_builder.h"
#include "util/environment.h"
#include "util/text.h"
#include "wallet/coin_fixture.h"

namespace orv::builders {
namespace {

using wallet::testing::Snapshot;
using wallet::testing::wallet_of;

const test::TestKey& author() { return test::fixed_key(1); }
const test::TestKey& stranger() { return test::fixed_key(2); }

// Height of the snapshots' last block. A built transaction is judged for the block after it, which
// is why the checks below pass `kTip + 1`.
constexpr uint32_t kTip = 30;
// Well formed as an id, but no post with it is ever put in the snapshots. The builders accept it
// all the same, since they check only the form of an id.
const std::string kPostId(64, 'a');

std::string hex(std::string_view text) {
  return hex_encode(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}
// Markers are plain text written straight into the output script, so the script bytes can be
// compared as a string.
std::string script_text(const chain::TxOut& out) {
  return std::string(out.script_pubkey.begin(), out.script_pubkey.end());
}
std::string author_text() { return chain::address_to_string(author().address("orv")); }
// The complete error text, compared by equality below. A reworded builder message has to be
// changed here too.
std::string author_shortfall() {
  return "insufficient spendable balance on author address " + author_text() +
         ": a Library action pays from its author's address alone (the wallet's default key); "
         "send ORV there or wait for its pending txs to confirm";
}

// Titles of 12 bytes, categories of 8, pages of 8 (four to a post), comments of 10.
config::Config library_config() {
  // Library active from block 10, with each text limit at 8 before two are raised. Title (12),
  // comment (10) and category (8) then differ, so an error that quotes a number shows which limit
  // was applied. A post's whole body may take 4 pages of 8 bytes, which is 32.
  config::Config config = testing::library_test_config(10, 8);
  config.library.max_title_bytes = 12;
  config.library.max_comment_bytes = 10;
  return config;
}

// A page is filled up to the limit but never cuts a character. With pages of 3 bytes, "ab"
// followed by the two-byte é would need 4, so the first page ends after 2 bytes and é opens the
// next one.
TEST(SplitLibraryPages, EndOnCharacterBoundaries) {
  const std::string two = "\xc3\xa9";           // é
  const std::string four = "\xf0\x9f\x98\x80";  // 😀
  struct Case {
    std::string body;
    uint64_t page_bytes;
    // An empty body is not the same as an empty list here: it yields one page holding the empty
    // string, so its row is {""} and takes the success path below.
    std::vector<std::string> pages;  // empty: the character does not fit
  } cases[] = {
      {"", 8, {""}},
      {"12345678", 8, {"12345678"}},
      {"123456789", 8, {"12345678", "9"}},
      {"ab" + two, 3, {"ab", two}},
      {four, 3, {}},
      {four + "x", 4, {four, "x"}},
      {"a" + two + two, 4, {"a" + two, two}},
      {"abc", 0, {"a", "b", "c"}},  // a page size of 0 is taken as 1
      {two, 1, {}},
  };
  for (const Case& c : cases) {
    auto pages = split_library_pages(c.body, c.page_bytes);
    if (c.pages.empty()) {
      ASSERT_FALSE(pages.ok()) << c.body;
      EXPECT_EQ(pages.error().message(),
                "Library post contains a UTF-8 character larger than page size");
      continue;
    }
    ASSERT_TRUE(pages.ok()) << c.body;
    EXPECT_EQ(std::vector<std::string>(pages->begin(), pages->end()), c.pages) << c.body;
  }
}

class LibraryBuilderTest : public ::testing::Test {
 protected:
  // One coin is enough for every successful build in these tests, as the builds never spend from
  // the snapshot: each call selects from the same untouched coins.
  LibraryBuilderTest() { snap_.add_coin(author(), 10'000'000); }
  // Index 0 makes the only key the default one, and with it the author of each action. Passing
  // nullopt gives a wallet that holds the key but has no default, which the builders refuse.
  wallet::WalletFile wallet(std::optional<uint64_t> default_index = 0) {
    return wallet_of({&author()}, default_index);
  }
  // `fee` is the network fee alone. The builder adds the protocol fee for the post on top of it.
  Result<chain::Transaction> post(std::string_view title, std::string_view category,
                                  std::string_view body, uint64_t fee = 500) {
    return build_library_post_transaction(wallet(), snap_.chain(), config_, title, category, body,
                                          fee);
  }
  // Gives the whole amount left to the miner, network fee and protocol fee together, since the
  // protocol fee has no output of its own. The result is dereferenced without a check, so pass
  // only transactions whose inputs verify against `snap_`.
  uint64_t fee_of(const chain::Transaction& tx) {
    return *chain::verify_transaction_inputs(tx, *snap_.chain().utxos, kTip + 1, config_);
  }
  config::Config config_ = library_config();
  Snapshot snap_{kTip};
};

// The body is trimmed once before the split: white space at a page edge stays in its page,
// the pages join to the trimmed body, and the fee the builder leaves is the fee the chain
// asks for those pages.
TEST_F(LibraryBuilderTest, PostPagesKeepInnerSpacesAndPayWhatTheChainCharges) {
  // Trimmed, this is "abcdefg hijklmn   op". The cuts fall at bytes 8 and 16, inside the run of
  // three spaces: one space ends the second page and two begin the third. Trimming page by page
  // would lose them.
  const std::string body = "  abcdefg hijklmn   op  ";  // trimmed: 20 bytes, pages of 8
  auto tx = post(" Title ", "cat ", body);
  ASSERT_TRUE(tx.ok()) << tx.error().full_text();
  ASSERT_EQ(tx->outputs.size(), 4u);  // three pages and the change
  const std::vector<std::string> pages = {"abcdefg ", "hijklmn ", "  op"};
  for (size_t i = 0; i < pages.size(); ++i) {
    // The fields after the version are author, title, category, page index from 0, page count and
    // page text. Title, category and text are in hex, so a "|" inside them cannot be taken for a
    // separator.
    EXPECT_EQ(script_text(tx->outputs[i]),
              "LIB1|post|v1|" + author_text() + "|" + hex("Title") + "|" + hex("cat") + "|" +
                  std::to_string(i) + "|3|" + hex(pages[i]));
    EXPECT_EQ(tx->outputs[i].value, 1u);
  }
  EXPECT_EQ(tx->outputs[3].script_pubkey, author().p2pkh());  // change last, to the author
  const uint64_t charged = *protocols::check_library_fees(config_, tx->outputs, kTip + 1);
  // The base fee plus 10 atoms for each trimmed byte of title (5), category (3) and body (20):
  // 1000 + 280 = 1280. Bytes are counted before hex encoding, and the title and category once,
  // although each page repeats them.
  EXPECT_EQ(charged, 1'000u + 10u * (5 + 3 + 20));
  // The quote takes the untrimmed texts and has to trim them just as the builder does, or a caller
  // would be shown a different fee from the one paid.
  EXPECT_EQ(*library_post_protocol_fee(config_, " Title ", "cat ", body), charged);
  EXPECT_EQ(fee_of(*tx), 500u + charged);

  // A body of white space alone still makes a post: page 0 of 1, with nothing after the last
  // separator.
  auto empty = post("t", "c", "   ");
  ASSERT_TRUE(empty.ok()) << empty.error().full_text();
  EXPECT_EQ(script_text(empty->outputs[0]), "LIB1|post|v1|" + author_text() + "|" + hex("t") +
                                                "|" + hex("c") + "|0|1|");
}

TEST_F(LibraryBuilderTest, EveryActionWritesItsMarker) {
  const std::string kind_id = "|" + kPostId + "|" + author_text();
  // The builders have different signatures, so each row wraps its call in a function without
  // arguments that the loop can run.
  struct Case {
    const char* what;
    std::function<Result<chain::Transaction>()> build;
    std::string marker;
  } cases[] = {
      {"edit of a post",
       [&] {
         // Kind and id are normalised before they are written: " Post " becomes "post" and the
         // upper-case id becomes `kPostId`. The body is trimmed too, and goes whole into a single
         // marker instead of being split into pages.
         return build_library_edit_transaction(wallet(), snap_.chain(), config_, " Post ",
                                               std::string(64, 'A'), " T ", "c", " new body ", 7);
       },
       "LIB1|edit|v1|post" + kind_id + "|" + hex("T") + "|" + hex("c") + "|" + hex("new body")},
      {"comment on the post",
       [&] {
         return build_library_comment_transaction(wallet(), snap_.chain(), config_, kPostId,
                                                  std::nullopt, " hi ", 7);
       },
       "LIB1|comment|v1|" + kPostId + "|-|" + author_text() + "|" + hex("hi")},
      {"a parent of spaces is no parent",
       [&] {
         return build_library_comment_transaction(wallet(), snap_.chain(), config_, kPostId,
                                                  "   ", "hi", 7);
       },
       "LIB1|comment|v1|" + kPostId + "|-|" + author_text() + "|" + hex("hi")},
      {"reply",
       [&] {
         // The parent id is trimmed and put in lower case like a target id. It takes the place of
         // the "-" that marks a comment without a parent.
         return build_library_comment_transaction(wallet(), snap_.chain(), config_, kPostId,
                                                  " " + std::string(64, 'B') + " ", "hi", 7);
       },
       "LIB1|comment|v1|" + kPostId + "|" + std::string(64, 'b') + "|" + author_text() + "|" +
           hex("hi")},
      {"up vote",
       [&] {
         return build_library_vote_transaction(wallet(), snap_.chain(), config_, "post", kPostId,
                                               true, 7);
       },
       "LIB1|vote|v1|post" + kind_id + "|up"},
      {"down vote on a comment",
       [&] {
         return build_library_vote_transaction(wallet(), snap_.chain(), config_, "COMMENT",
                                               kPostId, false, 7);
       },
       "LIB1|vote|v1|comment" + kind_id + "|down"},
      {"delete",
       [&] {
         return build_library_delete_transaction(wallet(), snap_.chain(), config_, "POST",
                                                 kPostId, 7);
       },
       "LIB1|delete|v1|post" + kind_id},
  };
  for (const Case& c : cases) {
    auto tx = c.build();
    ASSERT_TRUE(tx.ok()) << c.what << ": " << tx.error().full_text();
    // The marker and the change; none of these actions needs a second marker.
    ASSERT_EQ(tx->outputs.size(), 2u) << c.what;
    EXPECT_EQ(script_text(tx->outputs[0]), c.marker) << c.what;
    EXPECT_EQ(tx->outputs[0].value, 1u) << c.what;
    EXPECT_EQ(fee_of(*tx), 7u) << c.what;  // no protocol fee beside a post
    // What the builder writes, the chain reads as the same action.
    EXPECT_TRUE(protocols::decode_library_marker(tx->outputs[0].script_pubkey, config_)) << c.what;
  }
}

TEST_F(LibraryBuilderTest, RefusesInItsOrder) {
  // One byte over the title limit of 12.
  const std::string long_title(13, 't');
  // The byte 0xff cannot occur anywhere in UTF-8.
  const std::string bad_utf8 = "ok\xff";
  // The returned lambda copies the strings, as the parameters are gone by the time the loop calls
  // it. It reaches `config_` through `this`, so it sees the config as changed for its case.
  auto post_with = [&](std::string title, std::string category, std::string body) {
    return [=, this] { return post(title, category, body); };
  };
  auto edit_with = [&](std::string kind, std::string body) {
    return [=, this] {
      return build_library_edit_transaction(wallet(), snap_.chain(), config_, kind, kPostId, "t",
                                            "c", body, 7);
    };
  };
  // The overflow rows each stop a different sum. A base fee at the maximum overflows when the byte
  // fee is added, and a byte fee at the maximum when multiplied by the 3 bytes of "t", "c" and
  // "b". With the marker value at the maximum, two pages ("123456789") overflow the marker total,
  // while one page ("b") still fits there and overflows only once fees are added. The "not yet
  // active" row uses height 32 because the next block is 31; a height of 31 would be active.
  struct Case {
    const char* what;
    // May be left empty, in which case the case runs on the fixture's config.
    std::function<void(config::Config&)> change;
    std::function<Result<chain::Transaction>()> build;
    // An empty text means the build must succeed. Those rows sit exactly on a limit, beside a row
    // that goes one byte over it.
    const char* error;
  } cases[] = {
      {"disabled", [](config::Config& c) { c.library.enabled = false; },
       post_with("t", "c", "b"), "Library activates at block #10"},
      {"not yet active", [](config::Config& c) { c.library.activation_height = kTip + 2; },
       edit_with("post", "b"), "Library activates at block #32"},
      {"more pages than allowed", {}, post_with("t", "c", std::string(33, 'b')),
       "Library post exceeds max 4 pages"},
      {"a character wider than a page", [](config::Config& c) { c.library.max_page_bytes = 1; },
       post_with("t", "c", "\xc3\xa9"), "Library post contains a UTF-8 character larger than page size"},
      {"post fee overflow", [](config::Config& c) { c.library.base_post_fee_atoms = UINT64_MAX; },
       post_with("t", "c", "b"), "Library post fee overflow"},
      {"byte fee overflow", [](config::Config& c) { c.library.byte_fee_atoms = UINT64_MAX; },
       post_with("t", "c", "b"), "Library byte fee overflow"},
      {"marker overflow", [](config::Config& c) { c.library.marker_output_atoms = UINT64_MAX; },
       post_with("t", "c", "123456789"), "Library marker overflow"},
      {"target overflow", [](config::Config& c) { c.library.marker_output_atoms = UINT64_MAX; },
       post_with("t", "c", "b"), "Library target overflow"},
      {"edit target overflow", [](config::Config& c) { c.library.marker_output_atoms = UINT64_MAX; },
       edit_with("post", "b"), "Library edit target overflow"},
      {"title", {}, post_with(long_title, "c", "b"), "Library title exceeds 12 bytes"},
      {"title trimmed fits", {}, post_with(" " + std::string(12, 't') + " ", "c", "b"), ""},
      {"category", {}, post_with("t", "categoryX", "b"), "Library category exceeds 8 bytes"},
      {"page of no UTF-8", {}, post_with("t", "c", bad_utf8), "Library page must be UTF-8"},
      {"title of no UTF-8", {}, post_with(bad_utf8.c_str(), "c", "b"), "Library title must be UTF-8"},
      {"edit body of a post", {}, edit_with("post", std::string(32, 'b')), ""},
      {"edit body of a post too long", {}, edit_with("post", std::string(33, 'b')),
       "Library edit body exceeds 32 bytes"},
      {"edit body of a comment", {}, edit_with("comment", std::string(11, 'b')),
       "Library edit body exceeds 10 bytes"},
      {"target kind", {}, edit_with("page", "b"), "Library target kind must be post or comment"},
      {"comment body", {},
       [&] {
         return build_library_comment_transaction(wallet(), snap_.chain(), config_, kPostId,
                                                  std::nullopt, std::string(11, 'b'), 7);
       },
       "Library comment exceeds 10 bytes"},
      {"comment post id", {},
       [&] {
         return build_library_comment_transaction(wallet(), snap_.chain(), config_, "abc",
                                                  std::nullopt, "b", 7);
       },
       "invalid Library post id"},
      {"comment parent id", {},
       [&] {
         // "-" is how a marker writes a missing parent, but it is not accepted as an argument: a
         // caller passes nullopt or blanks for that.
         return build_library_comment_transaction(wallet(), snap_.chain(), config_, kPostId, "-",
                                                  "b", 7);
       },
       "invalid Library parent comment id"},
      {"vote target id", {},
       [&] {
         // A blank target is an error, unlike a blank parent, because a vote must name what it is
         // for.
         return build_library_vote_transaction(wallet(), snap_.chain(), config_, "post", "",
                                               true, 7);
       },
       "invalid Library target id"},
      {"delete without a default key", {},
       [&] {
         return build_library_delete_transaction(wallet(std::nullopt), snap_.chain(), config_,
                                                 "post", kPostId, 7);
       },
       "wallet empty"},
      {"author of another network", [](config::Config& c) { c.network.address_prefix = "tst"; },
       post_with("t", "c", "b"), "address prefix mismatch"},
  };
  for (const Case& c : cases) {
    // The config is put back right after the build, before any check can leave the loop body, so
    // that one case's change does not reach the next.
    const config::Config saved = config_;
    if (c.change) c.change(config_);
    auto tx = c.build();
    config_ = saved;
    if (*c.error == '\0') {
      EXPECT_TRUE(tx.ok()) << c.what << ": " << tx.error().full_text();
      continue;
    }
    ASSERT_FALSE(tx.ok()) << c.what;
    EXPECT_EQ(tx.error().message(), c.error) << c.what;
  }
}

// Coins are chosen before the fields are checked: a poor wallet hears about its balance
// first, even when a field is also wrong.
TEST_F(LibraryBuilderTest, ThePoorHearOfTheirBalanceBeforeTheirFields) {
  // A snapshot without coins, so that any coin selection fails.
  Snapshot poor(kTip);
  const std::string balance = author_shortfall();
  auto long_post = build_library_post_transaction(wallet(), poor.chain(), config_,
                                                  std::string(13, 't'), "c", "b", 7);
  EXPECT_EQ(long_post.error().message(), balance);
  auto bad_delete = build_library_delete_transaction(wallet(), poor.chain(), config_, "post",
                                                     "not an id", 7);
  EXPECT_EQ(bad_delete.error().message(), balance);
}

// Every action's rule wants an input from the author (the default key): the coins of the
// wallet's other keys pay for none of them, even when they are the only ones or come first.
TEST_F(LibraryBuilderTest, OnlyTheAuthorsCoinsPay) {
  // The author is the second key and the default one, so a builder that took the first key instead
  // would be caught.
  const wallet::WalletFile both = wallet_of({&stranger(), &author()}, 1);
  // The stranger's 200 million atoms far exceed what a vote costs, so the refusal can only come
  // from whose coins they are.
  Snapshot strangers_only(kTip);
  for (int i = 0; i < 4; ++i) strangers_only.add_coin(stranger(), 50'000'000);
  auto refused = build_library_vote_transaction(both, strangers_only.chain(), config_, "post",
                                                kPostId, true, 7);
  ASSERT_FALSE(refused.ok());
  // The text names the address that pays, so that the wallet's coins on other keys do not
  // make it read as wrong.
  EXPECT_EQ(refused.error().full_text(), author_shortfall());

  // The author's coin lies between the stranger's and is smaller than each of them, so neither
  // taking the first or last coin nor taking the largest would pick it.
  Snapshot mixed(kTip);
  for (int i = 0; i < 4; ++i) mixed.add_coin(stranger(), 50'000'000);
  mixed.add_coin(author(), 10'000'000);
  for (int i = 0; i < 4; ++i) mixed.add_coin(stranger(), 50'000'000);
  auto comment = build_library_comment_transaction(both, mixed.chain(), config_, kPostId,
                                                   std::nullopt, "hi", 7);
  ASSERT_TRUE(comment.ok()) << comment.error().full_text();
  ASSERT_EQ(comment->inputs.size(), 1u);
  EXPECT_EQ(mixed.chain().utxos->at(comment->inputs[0].previous_output).tx_out.script_pubkey,
            author().p2pkh());
  // A post needs more than the comment does: 1 atom for its page, 1000 + 10 * 6 of protocol fee
  // and 7 of network fee, 1068 in all. It must still be paid from the author's coin.
  auto post = build_library_post_transaction(both, mixed.chain(), config_, "T", "c", "body", 7);
  ASSERT_TRUE(post.ok()) << post.error().full_text();
  for (const chain::TxIn& in : post->inputs) {
    EXPECT_EQ(mixed.chain().utxos->at(in.previous_output).tx_out.script_pubkey, author().p2pkh());
  }
  // Signed by the author's key although it is not the wallet's first.
  for (const chain::Transaction* tx : {&*comment, &*post}) {
    auto checked = chain::verify_transaction_inputs(*tx, *mixed.chain().utxos, kTip + 1, config_);
    EXPECT_TRUE(checked.ok()) << checked.error().full_text();
  }
}

// A post made by the builder on a real chain: admitted, mined under the block rule, and read
// back by the replay as one body; an edit by someone else is refused by admission.
TEST(LibraryBuilderChain, APostIsAdmittedMinedAndReadBackWhole) {
  // Installs the protocol rules that admission and mining consult. It is declared first and so
  // destroyed last, after the builder and chain that run under it.
  ScopedEnvironment env([](Environment& e) {
    e.protocol_rules = protocols::protocol_rules_provider();
    e.transaction_rules = protocols::protocol_transaction_rules_provider();
  });
  config::Config config = library_config();
  // The trimmed body below is 39 bytes and splits into five pages of at most 8, one more than the
  // fixture config allows.
  config.library.max_pages_per_post = 16;
  test::ChainBuilder builder(config);
  builder.pay_coinbase_to(author());
  ASSERT_TRUE(builder.mine_empty_blocks(12, author()).ok());
  // Gives the stranger a coin, needed later to pay for the edit of someone else's post. The 23
  // blocks in all also take the chain past activation at block 10.
  ASSERT_TRUE(builder.mine_empty_blocks(1, stranger()).ok());
  ASSERT_TRUE(builder.mine_empty_blocks(10, author()).ok());

  // Two-byte letters, a tab, a double space and a control character: the text must come back byte
  // for byte, apart from the blanks at its ends.
  const std::string body = " Grüße aus\tdem  Norden, \x01 zweite Seite ";
  chain::ChainState chain = test::in_memory_chain(builder);
  auto tx = build_library_post_transaction(wallet_of({&author()}), chain, config, " Hallo ",
                                           "misc", body, 1'000);
  ASSERT_TRUE(tx.ok()) << tx.error().full_text();
  auto admitted = mempool::admit_transaction_to_mempool(chain, *tx, config);
  ASSERT_TRUE(admitted.ok()) << admitted.error().full_text();
  builder.add_transaction(*tx);
  ASSERT_TRUE(builder.mine_block().ok());
  const chain::Block& block = builder.blocks().back();
  // The blocks before the one being judged, without the block itself; its height is therefore
  // `next_height() - 1`.
  const std::span<const chain::Block> below =
      std::span(builder.blocks()).first(builder.blocks().size() - 1);
  // `chain` still holds the state from before the block was mined, so the coin the post spends is
  // found in its UTXO set. Do not refresh it before this call.
  const Status rule = protocols::validate_block_library_rules(block, below, *chain.utxos,
                                                              builder.next_height() - 1, config);
  ASSERT_TRUE(rule.ok()) << rule.error().full_text();

  // The chain state is a separate copy and does not follow the builder, so it is made anew to
  // include the mined post.
  chain = test::in_memory_chain(builder);
  auto state = tip_library_state(chain, config);
  ASSERT_TRUE(state.ok()) << state.error().full_text();
  ASSERT_EQ(state->posts.size(), 1u);
  const protocols::LibraryPost& read = state->posts[0];
  // Admission returns the transaction id, and that id is also the id of the post.
  EXPECT_EQ(read.id, chain::hash32_to_hex(*admitted));
  EXPECT_EQ(read.body, std::string(trim_white_space(body)));
  EXPECT_EQ(read.title, "Hallo");
  EXPECT_EQ(read.author, author_text());

  // The build succeeds, since the builder does not compare the wallet's key with the post's
  // author. The refusal comes from admission, which knows the chain's Library state.
  auto foreign = build_library_edit_transaction(wallet_of({&stranger()}), chain, config, "post",
                                                read.id, "mine", "now", "taken", 1'000);
  ASSERT_TRUE(foreign.ok()) << foreign.error().full_text();
  auto refused = mempool::admit_transaction_to_mempool(chain, *foreign, config);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Library edit/delete author mismatch");
  // Likewise for a comment on a post that does not exist: it is built without complaint and
  // refused at admission.
  auto orphan = build_library_comment_transaction(wallet_of({&author()}), chain, config,
                                                  std::string(64, 'c'), std::nullopt, "hi", 1'000);
  ASSERT_TRUE(orphan.ok()) << orphan.error().full_text();
  refused = mempool::admit_transaction_to_mempool(chain, *orphan, config);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Library comment target post not found");
}

// The longest post and the longest edit that the built-in Library limits allow, built by the
// builders, pass admission with the dust rule on: the relay policy refuses no Library action.
TEST(LibraryBuilderChain, TheLongestPostAndEditOfTheBuiltInLimitsAreAdmitted) {
  ScopedEnvironment env([](Environment& e) {
    e.protocol_rules = protocols::protocol_rules_provider();
    e.transaction_rules = protocols::protocol_transaction_rules_provider();
  });
  config::Config config = test::regtest_test_config();
  config.network.address_prefix = "orv";
  // Replaces the test limits with the built-in ones and keeps only an early activation height, so
  // that a short chain reaches it.
  config.library = config::default_library_settings();
  config.library.activation_height = 10;
  config.mempool.min_relay_fee_atoms = 1000;
  // A reference into `config`, so the sizes below follow the built-in settings if those change.
  const config::LibrarySettings& limits = config.library;
  test::ChainBuilder builder(config);
  builder.pay_coinbase_to(author());
  ASSERT_TRUE(builder.mine_empty_blocks(22, author()).ok());

  // One-byte characters fill each page to its last byte, giving the largest number of pages at
  // their full size.
  const std::string body(limits.max_pages_per_post * limits.max_page_bytes, 'p');
  chain::ChainState chain = test::in_memory_chain(builder);
  auto post = build_library_post_transaction(
      wallet_of({&author()}), chain, config, std::string(limits.max_title_bytes, 't'),
      std::string(limits.max_category_bytes, 'c'), body, 1'000);
  ASSERT_TRUE(post.ok()) << post.error().full_text();
  // One output for each page, and the change.
  ASSERT_EQ(post->outputs.size(), limits.max_pages_per_post + 1);
  auto admitted = mempool::admit_transaction_to_mempool(chain, *post, config);
  ASSERT_TRUE(admitted.ok()) << admitted.error().full_text();
  builder.add_transaction(*post);
  ASSERT_TRUE(builder.mine_block().ok());

  // Taken again after mining, because the edit is admitted only if its target post is on the
  // chain.
  chain = test::in_memory_chain(builder);
  // An edit carries its whole body in one marker, two hex digits to the byte, so this makes a far
  // larger single output than a page of the post does. Title and category are at their limits too.
  auto edit = build_library_edit_transaction(
      wallet_of({&author()}), chain, config, "post", chain::hash32_to_hex(*admitted),
      std::string(limits.max_title_bytes, 'T'), std::string(limits.max_category_bytes, 'C'),
      std::string(body.size(), 'e'), 1'000);
  ASSERT_TRUE(edit.ok()) << edit.error().full_text();
  auto edited = mempool::admit_transaction_to_mempool(chain, *edit, config);
  EXPECT_TRUE(edited.ok()) << edited.error().full_text();
}

}  // namespace
}  // namespace orv::builders
