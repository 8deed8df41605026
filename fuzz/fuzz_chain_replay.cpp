// Chain replays over a chain of signed spends with the changes the input picks (which block,
// which transaction and input, what change): with one signature thread and with several,
// under the inactive protocols' provider and under the protocols' own (whose lane runs the
// transactions' input and fee checks beside the coin checks of later blocks), the replay and
// the validation of the blocks together onto the coins before them must answer as validating
// the blocks one by one does, also while the data directory's signature results are late.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "chain/mutated_spend_chains.h"
#include "chain/signature_check_queue.h"
#include "chain/validation.h"
#include "protocols/protocol_rules_provider.h"
#include "support/chain_builder.h"
#include "util/clock.h"
#include "util/environment.h"

namespace {

using namespace orv;
using namespace orv::chain;

// The choices of the changes, four bytes of the input at a time (zeros past its end).
class InputChoices {
 public:
  InputChoices(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint32_t operator()() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = value << 8 | (at_ < size_ ? data_[at_++] : 0);
    return value;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

std::string text_of(const Status& s) { return s.ok() ? "ok" : s.error().full_text(); }

void check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& chain = test_chains::spend_chain();
  const size_t first = test_chains::kFirstSpendHeight;
  InputChoices choices(data, size);
  std::vector<Block> blocks = chain.blocks();
  const uint32_t changes = 1 + choices() % 3;
  size_t lowest = blocks.size();
  for (uint32_t c = 0; c < changes; ++c) {
    const size_t h = first + 1 + choices() % (blocks.size() - first - 1);
    test_chains::mutate(blocks[h], choices);
    lowest = std::min(lowest, h);
  }
  test_chains::reseal_from(blocks, lowest);
  UtxoSet utxos;
  const std::string expected = test_chains::block_by_block_answer(blocks, utxos);
  // The blocks from the first spend validated together onto the coins before it, which a
  // passing run leaves as the chain's.
  auto run = [&] {
    UtxoSet coins = test_chains::sets_before()[first];
    const std::string answer =
        text_of(validate_and_connect_blocks(blocks, first, coins, chain.config(), unix_time_now()));
    check(answer != "ok" || coins == utxos);
    return answer;
  };
  for (unsigned threads : {1u, 4u}) {
    set_signature_check_threads(threads);
    check(text_of(validate_chain_from_genesis(blocks, utxos, chain.config(), unix_time_now())) ==
          expected);
    check(run() == expected);
    const ScopedEnvironment installed(
        [](Environment& e) { e.protocol_rules = protocols::protocol_rules_provider(); });
    check(text_of(validate_chain_from_genesis(blocks, utxos, chain.config(), unix_time_now())) ==
          expected);
    check(run() == expected);
    // The directory's signature results late: the lane holds its blocks' signature checks
    // until the block the input picks, or until the replay settles.
    const size_t ready_after = choices() % (blocks.size() + 1);
    size_t asked = 0;
    ChainReplay late(chain.config(), unix_time_now(), 0, true, [] {},
                     [&asked, ready_after] { return ++asked > ready_after; });
    check(text_of(late.finish(blocks, utxos)) == expected);
  }
  set_signature_check_threads(0);
  return 0;
}
