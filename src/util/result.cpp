/*
 * Joins an error's messages into one string; an empty chain gives "".
 */
#include "util/result.h"

namespace orv {

std::string Error::full_text() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

}  // namespace orv
