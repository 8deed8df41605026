/*
 * Checks normalize_ons_name through two tables: names that must come out as one lower-case label
 * plus ".orv", and names that must be refused with an exact message. Each row carries its own
 * label limit, so the length rule is tested at its edge without a configuration. The rows of the
 * second table also fix which refusal wins when a name breaks more than one rule.
 */
#include "records/ons_name.h"

#include <gtest/gtest.h>

#include <string>

namespace orv::protocols {
namespace {

// Outer white space, trailing dots and one suffix go before the label is judged, so "
// Pools.ORV..\n" ends as "pools.orv". "x.orv.orv" keeps "x.orv", whose dot is no label character.
TEST(NormalizeOnsName, GivesTheCanonicalLabelDotOrv) {
  struct Case {
    const char* name;
    size_t limit;
    const char* want;
  } cases[] = {
      {"pools.orv", 32, "pools.orv"},
      {"pools", 32, "pools.orv"},
      {"  Pools.ORV..\n", 32, "pools.orv"},
      {"ons.orv.", 32, "ons.orv"},
      {"orv", 32, "orv.orv"},           // a label may itself read "orv"
      {"a1b2", 4, "a1b2.orv"},           // exactly the limit
      {"abcd.orv", 4, "abcd.orv"},       // the suffix does not count
      {"x.orv.orv", 32, nullptr},        // only one suffix is removed
  };
  for (const Case& c : cases) {
    auto r = normalize_ons_name(c.name, c.limit);
    // A null want marks a refusal; it has to be handled before the result is dereferenced below.
    if (c.want == nullptr) {
      EXPECT_FALSE(r.ok()) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().full_text();
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

// The empty check sees what is left after trimming, which is why ".ORV." counts as empty. Length
// is counted in bytes: the accented sample has 2 + 1 + 2 = 5, so limit 5 lets it reach the
// character check and limit 4 stops it earlier.
TEST(NormalizeOnsName, RefusesInTheOrderEmptyLengthCharacters) {
  struct Case {
    const char* name;
    size_t limit;
    const char* error;
  } cases[] = {
      {"", 32, "ONS name is empty"},
      {" .. ", 32, "ONS name is empty"},
      {".orv", 32, "ONS name is empty"},
      {".ORV.", 32, "ONS name is empty"},
      {"abcde", 4, "ONS label too long; max 4 chars"},
      {"pools", 0, "ONS label too long; max 0 chars"},
      {"a-b-c-d-e", 4, "ONS label too long; max 4 chars"},  // length before characters
      {"my-pool", 32, "ONS accepts only latin letters a-z and digits 0-9"},
      {"my pool", 32, "ONS accepts only latin letters a-z and digits 0-9"},
      {"x.orv.orv", 32, "ONS accepts only latin letters a-z and digits 0-9"},
      {"caf\xc3\xa9", 32, "ONS accepts only latin letters a-z and digits 0-9"},
      {"\xc3\x89t\xc3\xa9", 5, "ONS accepts only latin letters a-z and digits 0-9"},
      {"\xc3\x89t\xc3\xa9", 4, "ONS label too long; max 4 chars"},  // bytes, not characters
  };
  for (const Case& c : cases) {
    auto r = normalize_ons_name(c.name, c.limit);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().full_text(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace orv::protocols
