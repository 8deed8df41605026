#include "chain/kept_protocol_states.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "records/hashing.h"

namespace orv::chain {
namespace {

// A state that records which blocks were applied to it, in order.
struct TrailState final : ProtocolStateBase {
  // Holds one hash for each block, starting at height 0, so a state for height h has h + 1
  // entries.
  std::vector<Hash32> applied;
  std::unique_ptr<ProtocolStateBase> clone() const override {
    // Copies the whole list, so blocks applied to the clone leave the original state as it was.
    return std::make_unique<TrailState>(*this);
  }
};

// Rules whose state is the trail of applied blocks, counting the blocks they apply.
class TrailRules final : public ProtocolRules {
 public:
  // Mutable because blocks are applied through a const method. Tests reset it after their setup,
  // which applies blocks too.
  mutable size_t applied = 0;

  Result<std::unique_ptr<ProtocolStateBase>> initial_protocol_state(
      const config::Config&) const override {
    // The trail starts empty, so a derivation from scratch applies the block at height 0 as well.
    return std::unique_ptr<ProtocolStateBase>(std::make_unique<TrailState>());
  }
  Status apply_protocol_block(ProtocolStateBase& state, const Block& block, std::span<const Block>,
                              uint32_t,
                              const config::Config&) const override {
    ++applied;
    // The cast to a reference throws if the state is of another type, so a mix-up cannot pass
    // silently.
    dynamic_cast<TrailState&>(state).applied.push_back(block_header_hash(block.header));
    return {};
  }
  // This and the remaining overrides answer a zero fee or success, so no rule can refuse a block
  // in these tests.
  Result<uint64_t> check_infusion_marker_rule(const config::Config&, std::span<const TxOut>,
                                              uint32_t) const override { return uint64_t{0}; }
  Result<uint64_t> ons_miner_split_fee(const config::Config&, std::span<const TxOut>,
                                       uint32_t) const override { return uint64_t{0}; }
  Result<uint64_t> check_library_fees(const config::Config&, std::span<const TxOut>,
                                      uint32_t) const override { return uint64_t{0}; }
  Result<uint64_t> vuk_swap_protocol_fee(const config::Config&, std::span<const TxOut>,
                                         uint32_t) const override { return uint64_t{0}; }
  Status validate_block_ons_rules(std::span<const Transaction>, const ProtocolStateBase&,
                                  uint32_t, const config::Config&) const override { return {}; }
  Status validate_block_vuk_rules(std::span<const Transaction>, std::span<const Block>,
                                  const ProtocolStateBase&,
                                  const UtxoSet&, uint32_t,
                                  const config::Config&) const override { return {}; }
  Status validate_block_vuk_sale_rules(std::span<const Transaction>, const ProtocolStateBase&,
                                       const UtxoSet&, uint32_t,
                                       const config::Config&) const override { return {}; }
  Status validate_block_pool_rules(std::span<const Transaction>, std::span<const Block>,
                                   const ProtocolStateBase&,
                                   const UtxoSet&, uint32_t,
                                   const config::Config&) const override { return {}; }
  Status validate_block_library_rules(const Block&, const ProtocolStateBase&, const UtxoSet&,
                                      uint32_t, const config::Config&) const override {
    return {};
  }
  Status validate_block_governance_rules(std::span<const Transaction>, const ProtocolStateBase&,
                                         const UtxoSet&, uint32_t,
                                         const config::Config&) const override { return {}; }
};

// Blocks told apart by their time; `branch` changes every block from `from` on.
std::vector<Block> blocks_of(size_t count, size_t from = 0, uint32_t branch = 0) {
  std::vector<Block> blocks(count);
  for (size_t h = 0; h < count; ++h) {
    // With a count of 10, a fork at 8 and a branch of 100, blocks 0 to 7 keep the times 1000 to
    // 1007, while blocks 8 and 9 get 1108 and 1109. The headers are not linked, so the time alone
    // gives each block its own hash.
    blocks[h].header.time = static_cast<uint32_t>(1000 + h + (h >= from ? branch : 0));
  }
  return blocks;
}

// The trail that a correct state for these blocks must hold, in height order.
std::vector<Hash32> hashes_of(const std::vector<Block>& blocks) {
  std::vector<Hash32> out;
  for (const Block& block : blocks) out.push_back(block_header_hash(block.header));
  return out;
}

ChainState chain_of(std::vector<Block> blocks) {
  ChainState chain;
  chain.blocks = std::make_shared<std::vector<Block>>(std::move(blocks));
  return chain;
}

// Returns a reference into the state, so the caller's shared pointer must outlive its use.
const std::vector<Hash32>& trail(const std::shared_ptr<const ProtocolStateBase>& state) {
  return dynamic_cast<const TrailState&>(*state).applied;
}

// A chain of 10 blocks whose tip state, and the four below it, were kept block by block.
ChainState kept_chain(const std::shared_ptr<const TrailRules>& rules, const config::Config& c) {
  std::vector<Block> all = blocks_of(10);
  // Starts with blocks 0 to 4, so the first state kept is the one for height 4 and nothing is kept
  // below it.
  ChainState chain = chain_of({all.begin(), all.begin() + 5});
  EXPECT_TRUE(keep_tip_protocol_state(chain, c, rules).ok());
  for (size_t h = 5; h < all.size(); ++h) {
    // The state is kept after every single block, which leaves one for each height from 5 to 9 as
    // well.
    chain.mutable_blocks().push_back(all[h]);
    EXPECT_TRUE(keep_tip_protocol_state(chain, c, rules).ok());
  }
  return chain;
}

TEST(KeptProtocolStates, EachStateIsDerivedFromTheNearestKeptOneOnItsOwnChain) {
  const config::Config c;
  struct Case {
    std::string name;
    std::function<ChainState(const ChainState&)> change;
    size_t expected_applied;  // blocks the derivation applies
  };
  const std::vector<Case> cases = {
      {"the tip's state is kept", [](const ChainState& kept) { return kept; }, 0},
      {"two blocks added without their states",
       [](const ChainState& kept) {
         // The copy brings the kept states along, and the first ten of the new blocks equal the
         // old ones. The state at height 9 therefore still fits, and only blocks 10 and 11 are
         // applied.
         ChainState longer = kept;
         std::vector<Block> blocks = blocks_of(12);
         longer.blocks = std::make_shared<std::vector<Block>>(blocks);
         return longer;
       },
       2},
      // The kept states above the fork belong to the other branch and are passed over.
      {"another branch of the same height from block 8",
       [](const ChainState& kept) {
         ChainState other = kept;
         // The states at 8 and 9 hold blocks of the old branch, so the one at 7 is the nearest
         // that fits, and the new blocks 8 and 9 are applied to it.
         other.blocks = std::make_shared<std::vector<Block>>(blocks_of(10, 8, 100));
         return other;
       },
       2},
      {"a branch from below every kept state",
       [](const ChainState& kept) {
         ChainState other = kept;
         // The fork at 2 lies below the lowest kept state at 4, so none fits and all ten blocks
         // are applied from the initial state.
         other.blocks = std::make_shared<std::vector<Block>>(blocks_of(10, 2, 100));
         return other;
       },
       10},
      {"states of other rules",
       [](const ChainState& kept) {
         ChainState other = kept;
         // Works on a copy, because the kept states may be shared with the chain they came from.
         // The new rules object has the same type as the old one, so the case shows that kept
         // states count only for the very object that made them.
         auto foreign = std::make_shared<KeptProtocolStates>(*kept.protocol_states);
         foreign->rules = std::make_shared<TrailRules>();
         other.protocol_states = foreign;
         return other;
       },
       10},
  };
  for (const Case& test : cases) {
    auto rules = std::make_shared<TrailRules>();
    const ChainState changed = test.change(kept_chain(rules, c));
    // Building the chain has already applied blocks, and only those of the derivation below should
    // be counted.
    rules->applied = 0;
    auto state = chain_protocol_state(changed, c, *rules);
    ASSERT_TRUE(state.ok()) << test.name;
    // Both checks are needed: a wrong kept state could give a low count, and a full replay would
    // give the right trail.
    EXPECT_EQ(trail(*state), hashes_of(*changed.blocks)) << test.name;
    EXPECT_EQ(rules->applied, test.expected_applied) << test.name;
  }
}

TEST(KeptProtocolStates, TheTipAndFiveBelowItAreKept) {
  const config::Config c;
  auto rules = std::make_shared<TrailRules>();
  const ChainState chain = kept_chain(rules, c);
  ASSERT_TRUE(chain.protocol_states);
  std::vector<uint32_t> heights;
  for (const KeptProtocolState& kept : chain.protocol_states->states) heights.push_back(kept.height);
  EXPECT_EQ(heights, (std::vector<uint32_t>{4, 5, 6, 7, 8, 9}));
  // A state asked below the tip comes from the kept one there, not from the tip's.
  rules->applied = 0;
  // Height 7 means the eight blocks 0 to 7. No block is applied, since a state was kept at that
  // very height.
  auto at_seven = chain_protocol_state_at(chain, 7, c, *rules);
  ASSERT_TRUE(at_seven.ok());
  EXPECT_EQ(trail(*at_seven).size(), 8u);
  EXPECT_EQ(rules->applied, 0u);
  // The tip is at height 9, so 10 is the first height without a block and the request fails.
  EXPECT_FALSE(chain_protocol_state_at(chain, 10, c, *rules).ok());
}

}  // namespace
}  // namespace orv::chain
