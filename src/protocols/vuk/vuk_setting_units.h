#pragma once
// VUK unit settings ([vuk_swap] sale sizes, the moderator bond) are texts that the block rules
// would parse again for every action that reads them. The answers for the last few texts a
// thread read are kept with those texts, so a changed setting is read afresh.

#include <string>
#include <string_view>
#include <vector>

#include "records/vuk_units.h"
#include "util/result.h"

namespace orv::protocols {

// parse_vuk_units(text), errors included.
inline Result<u128> vuk_setting_units(std::string_view text) {
  struct Kept {
    std::string text;
    Result<u128> units;
  };
  constexpr size_t kKept = 8;
  thread_local std::vector<Kept> kept;
  for (const Kept& k : kept) {
    if (k.text == text) return k.units;
  }
  Result<u128> units = parse_vuk_units(text);
  if (kept.size() == kKept) kept.erase(kept.begin());
  kept.push_back(Kept{std::string(text), units});
  return units;
}

}  // namespace orv::protocols
