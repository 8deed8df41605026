#include "chain/prepared_block.h"

#include <algorithm>

namespace orv::chain {
namespace {

// A lookup that misses looks this far ahead before giving up, so that a block whose inputs
// are checked in another order costs a bounded search per input.
constexpr size_t kSearchAhead = 64;

}  // namespace

const PreparedInput* PreparedInputs::find(const TxIn& input) {
  const size_t end = std::min(inputs_.size(), next_ + kSearchAhead);
  for (size_t i = next_; i < end; ++i) {
    if (inputs_[i].input == &input) {
      next_ = i + 1;
      return &inputs_[i];
    }
  }
  return nullptr;
}

}  // namespace orv::chain
