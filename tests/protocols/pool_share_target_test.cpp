/*
 * Runs a table of texts through parse_share_target_bits and compares either the parsed 32-bit
 * value or the exact error text.
 */
#include "protocols/pools/pool_share_target.h"

#include <gtest/gtest.h>

namespace orv::protocols {
namespace {

// Outer whitespace and one plus sign, even after "0x", are accepted, while an inner space or "0X"
// is an invalid digit. 0xffffffff still fits; 4294967296, one more, is too large.
TEST(ParseShareTargetBits, ReadsLikeTheConfigurationNumbers) {
  struct Case {
    const char* text;
    bool ok;
    // Compared only when ok is true; failing rows just hold 0.
    uint32_t want;
    const char* error;
  } cases[] = {
      {"0x1e00ffff", true, 503382015, ""},
      {" 0x1e00ffff\t", true, 503382015, ""},
      {"503382015", true, 503382015, ""},
      {"+503382015", true, 503382015, ""},
      {"0x+1e00ffff", true, 503382015, ""},
      {"0x001e00ff", true, 0x1e00ff, ""},
      {"0xffffffff", true, 0xffffffffu, ""},
      {"0", true, 0, ""},
      {"0x", false, 0, "cannot parse integer from empty string"},
      {"", false, 0, "cannot parse integer from empty string"},
      {"0X1e00ffff", false, 0, "invalid digit found in string"},
      {"-1", false, 0, "invalid digit found in string"},
      {"0x1e 00ffff", false, 0, "invalid digit found in string"},
      {"0x+", false, 0, "invalid digit found in string"},
      {"0x100000000", false, 0, "number too large to fit in target type"},
      {"4294967296", false, 0, "number too large to fit in target type"},
  };
  for (const Case& c : cases) {
    auto r = parse_share_target_bits(c.text);
    // Must be fatal: the branches below read the value or the error according to c.ok, so r has to
    // agree with it first.
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.text;
    } else {
      EXPECT_EQ(r.error().full_text(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace orv::protocols
