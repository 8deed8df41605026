#pragma once
// One coin chosen for spending, apart from the selection so that signing can name it.

#include <cstddef>
#include <cstdint>

#include "records/records.h"

namespace orv::wallet {

// One coin to spend. It names its owner by position in the key list the selection was
// given (the wallet's keys in file order), so that no copy of a secret travels with it.
struct SelectedCoin {
  chain::OutPoint outpoint;
  chain::Bytes script_pubkey;
  uint64_t value = 0;
  uint32_t height = 0;
  bool is_coinbase = false;
  size_t key_index = 0;
  friend bool operator==(const SelectedCoin&, const SelectedCoin&) = default;
};

}  // namespace orv::wallet
