// Known answers of the Library, written out by hand from the rules' own examples: the post fee,
// how deep replies may nest, and how votes are tallied. Each chain is judged twice, by the
// replay from genesis and by the state carried block by block, and both must give the figures
// written here.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library_fixture.h"
#include "protocols/protocol_state.h"

namespace orv::protocols {
namespace {

using namespace testing::library;

// Title 10 bytes, category 5, two pages of 1,000 and 200 bytes: 1,215 bytes.
TEST(LibraryPostFee, WorkedExample) {
  config::Config c = library_config();
  c.library.max_title_bytes = 10;
  c.library.max_category_bytes = 5;
  c.library.max_page_bytes = 1'000;
  c.library.max_pages_per_post = 2;
  c.library.base_post_fee_atoms = 100'000;
  c.library.byte_fee_atoms = 10;
  const std::string head = "LIB1|post|v1|" + address_text(1) + "|" + hex("0123456789") + "|" +
                           hex("abcde") + "|";
  const std::vector<chain::TxOut> pages = {
      lib(head + "0|2|" + hex(std::string(1'000, 'x'))),
      lib(head + "1|2|" + hex(std::string(200, 'y')))};
  const Result<uint64_t> fee = check_library_fees(c, pages, kActivation);
  ASSERT_TRUE(fee.ok()) << fee.error().full_text();
  EXPECT_EQ(*fee, 112'150u);  // 100,000 + 1,215 x 10
  EXPECT_EQ(*library_post_fee(100'000, 10, 10, 5, 1'200), 112'150u);
  // Comments and votes cost only their marker.
  const std::vector<chain::TxOut> reply = {lib(comment(1, std::string(64, 'a'), ""))};
  EXPECT_EQ(*check_library_fees(c, reply, kActivation), 0u);
}

class LibraryKnownAnswers : public LibraryChain {
 protected:
  LibraryKnownAnswers() {
    config.library.max_comment_depth = 3;
    carried_ = *initial_protocol_state(config);
    for (uint32_t h = 0; h < blocks.size(); ++h) {
      EXPECT_TRUE(apply_protocol_block(carried_, blocks[h], std::span(blocks).first(h), h, config)
                      .ok());
    }
  }

  // Both block rules accept the block; both states take it. Gives its transactions' ids.
  std::vector<std::string> accept(std::vector<chain::Transaction> txs) {
    const Status carried =
        connect_protocol_block(carried_, block_of(txs), blocks, utxos, height(), config);
    EXPECT_TRUE(carried.ok()) << carried.error().full_text();
    return mine(std::move(txs));
  }
  // The refusal of `tx` in the mempool and in a block, by the replay and by the carried state;
  // all four must agree.
  std::string refused(const chain::Transaction& tx) {
    const std::string replayed = refusal(tx);
    const Status carried =
        carried_.library.validate_transaction(tx, chain::UtxoSetView(utxos), height(), config);
    EXPECT_EQ(carried.ok() ? "" : carried.error().message(), replayed);
    const chain::Block block = block_of({tx});
    const Status replayed_block =
        validate_block_library_rules(block, blocks, utxos, height(), config);
    EXPECT_EQ(replayed_block.ok() ? "" : replayed_block.error().message(), replayed);
    const Status carried_block =
        validate_protocol_block(carried_, block, blocks, utxos, height(), config);
    EXPECT_EQ(carried_block.ok() ? "" : carried_block.error().message(), replayed);
    return replayed;
  }
  const LibraryComment& comment_of(const LibraryState& s, const std::string& id) {
    for (const LibraryComment& c : s.comments) {
      if (c.id == id) return c;
    }
    ADD_FAILURE() << "no comment " << id;
    return s.comments.front();
  }
  // The depth of each of `ids` and the post's tallies in both states, as one text.
  std::string figures(const std::vector<std::string>& ids) {
    const auto text = [&](const LibraryState& s) {
      std::string out;
      for (const std::string& id : ids) out += std::to_string(comment_of(s, id).depth) + " ";
      const LibraryPost& post = s.posts.front();
      return out + "up " + std::to_string(post.upvotes) + " down " +
             std::to_string(post.downvotes) + " comments " + std::to_string(post.comment_count);
    };
    const std::string replayed = text(state());
    EXPECT_EQ(text(carried_.library.state()), replayed);
    return replayed;
  }

  ProtocolState carried_;
};

// With max_comment_depth 3, a reply to a comment of depth 2 is accepted and one to depth 3 is
// not; each voter counts once per target with their last direction.
TEST_F(LibraryKnownAnswers, ReplyDepthAndVoteTallies) {
  const std::string post = accept({tx_by(1, {lib(page(1, 0, 1, "body"))})})[0];
  std::vector<std::string> thread = accept({tx_by(2, {lib(comment(2, post, ""))})});
  for (uint8_t author = 3; author <= 5; ++author) {
    thread.push_back(accept({tx_by(author, {lib(comment(author, post, thread.back()))})})[0]);
  }
  EXPECT_EQ(figures(thread), "0 1 2 3 up 0 down 0 comments 4");
  EXPECT_EQ(refused(tx_by(6, {lib(comment(6, post, thread[3]))})),
            "Library comment nesting exceeds 3");
  EXPECT_EQ(refused(tx_by(6, {lib(comment(6, post, thread[2]))})), "");

  accept({tx_by(2, {lib(vote(2, "post", post, true))}),
          tx_by(3, {lib(vote(3, "post", post, true))})});
  EXPECT_EQ(figures(thread), "0 1 2 3 up 2 down 0 comments 4");
  accept({tx_by(2, {lib(vote(2, "post", post, false))})});  // voter 2 turns
  EXPECT_EQ(figures(thread), "0 1 2 3 up 1 down 1 comments 4");
  accept({tx_by(2, {lib(vote(2, "post", post, false))})});  // the same vote again counts once
  EXPECT_EQ(figures(thread), "0 1 2 3 up 1 down 1 comments 4");

  // A deleted reply leaves the count and cannot be answered; votes on a deleted post count.
  accept({tx_by(5, {lib(erase(5, "comment", thread[3]))})});
  EXPECT_EQ(figures(thread), "0 1 2 3 up 1 down 1 comments 3");
  EXPECT_EQ(refused(tx_by(6, {lib(comment(6, post, thread[3]))})),
            "Library parent comment not found");
  accept({tx_by(1, {lib(erase(1, "post", post))})});
  EXPECT_EQ(refused(tx_by(4, {lib(vote(4, "post", post, true))})),
            "Library vote target post not found");
  EXPECT_EQ(figures(thread), "0 1 2 3 up 1 down 1 comments 3");
}

// With max_comment_depth 1 a reply to a reply is refused, naming 1.
TEST_F(LibraryKnownAnswers, ReplyToAReplyBeyondDepthOne) {
  config.library.max_comment_depth = 1;
  const std::string post = accept({tx_by(1, {lib(page(1, 0, 1, "body"))})})[0];
  const std::string top = accept({tx_by(2, {lib(comment(2, post, ""))})})[0];
  const std::string reply = accept({tx_by(3, {lib(comment(3, post, top))})})[0];
  EXPECT_EQ(figures({top, reply}), "0 1 up 0 down 0 comments 2");
  EXPECT_EQ(refused(tx_by(4, {lib(comment(4, post, reply))})), "Library comment nesting exceeds 1");
}

}  // namespace
}  // namespace orv::protocols
