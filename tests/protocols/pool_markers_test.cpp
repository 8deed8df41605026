/*
 * Checks the text layer of pooled mining: how a pool name is cleaned and judged, which output
 * scripts decode as one of the four manager markers, and how the collectors gather them from a
 * transaction's outputs. Most tests are tables of a text and its expected answer, where an empty
 * optional means that the script is no marker at all and not an error. Decoding covers form and
 * address prefix; limits such as the largest commission are left to later rules.
 */
#include "protocols/pools/pool_markers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "marker_fixtures.h"
#include "pool_markers_fixture.h"
#include "records/address.h"
#include "records/hashing.h"

namespace orv::protocols {
namespace {

using test::bytes_of;
using test::name_hex;

// Built once on the first call and kept for the whole process, so the reference that prefix()
// takes into it stays valid.
const config::Config& config() {
  static const config::Config c = test::pools_config();
  return c;
}
const std::string& prefix() { return config().network.address_prefix; }
std::string manager() { return test::address_text(0x33, prefix()); }
// The 64 digits spell the same 32 bytes of 0xAA that pool_id() fills in, so the two must be
// changed together.
std::string pool_hex() { return std::string(64, 'a'); }
chain::Hash32 pool_id() {
  chain::Hash32 id;
  id.fill(0xAA);
  return id;
}

TEST(PoolName, TheRuleTrimsThenChecksBytesCharsAndCharactersInOrder) {
  struct Case {
    std::string name;
    std::string result;  // the name, or the error text
  };
  // White space is dropped at the ends, while a tab inside the name is refused. The name of 33
  // letters is only 33 bytes, within the 64, so it gets as far as the character limit of 32. The
  // 0x7f literal is split in two because a hex escape would otherwise take the b as one more
  // digit.
  const std::vector<Case> cases = {
      {"  Orvex Pool \t\n", "Orvex Pool"},
      {"\u3000pool\u2003", "pool"},  // ideographic and em spaces are Unicode white space
      {"   ", "pool name is empty"},
      {"", "pool name is empty"},
      // 40 two-byte characters break both limits: bytes are checked first.
      {[] {
         std::string s;
         for (int i = 0; i < 40; ++i) s += "\u00e9";
         return s;
       }(),
       "pool name too large; max 64 bytes"},
      {std::string(33, 'x'), "pool name too long; max 32 displayed chars"},
      {std::string(32, 'x'), std::string(32, 'x')},
      {"a\tb", "pool name cannot contain control characters"},
      {"a\u0085b", "pool name cannot contain control characters"},
      {"a\x7f" "b", "pool name cannot contain control characters"},
      {"zero\u200dwidth", "pool name cannot contain zero-width or bidi override characters"},
      {"rtl\u202eflip", "pool name cannot contain zero-width or bidi override characters"},
      {"\ufeffbom", "pool name cannot contain zero-width or bidi override characters"},
      {"word\u2060joiner", "pool name cannot contain zero-width or bidi override characters"},
      // The first offending character decides.
      {"a\u200bb\tc", "pool name cannot contain zero-width or bidi override characters"},
      {"two words", "two words"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = validate_pool_name(c.name, 32, 64);
    EXPECT_EQ(got.ok() ? *got : got.error().message(), c.result);
  }
}

TEST(PoolMarkers, CreateDecodesOnlyTheExactText) {
  const std::string m = manager();
  // The spaces are inside the encoded name, so getting "My Pool" back shows that the name is
  // trimmed after its hex is decoded.
  const std::string hex = name_hex(" My Pool ");
  struct Case {
    std::string script;
    std::optional<PoolCreateMarker> marker;
  };
  const PoolCreateMarker plain{"My Pool", m, 250, 16};
  // The accepted variants show the freedom each field has: upper-case hex, white space around the
  // manager, a plus sign and leading zeros in numbers. The numbers take no spaces, and the
  // commission must fit 16 bits, so 65535 decodes and 65536 does not. The field count is exact: a
  // missing field or one more separator at the end makes the script no marker.
  const std::vector<Case> cases = {
      {"POOLCREATE1|" + hex + "|" + m + "|250|16", plain},
      {"POOLCREATE1|" + test::upper(hex) + "|" + m + "|250|16", plain},
      {"POOLCREATE1|" + hex + "|  " + m + "\t|250|16", plain},
      {"POOLCREATE1|" + hex + "|" + m + "|+250|0016", plain},
      // No range rule while decoding: a commission above the maximum and zero slots decode.
      {"POOLCREATE1|" + hex + "|" + m + "|65535|0", PoolCreateMarker{"My Pool", m, 65535, 0}},
      {"POOLCREATE1|" + hex + "|" + m + "|65536|16", std::nullopt},
      {"POOLCREATE1|" + hex + "|" + m + "| 250|16", std::nullopt},
      {"POOLCREATE1|" + hex + "|" + m + "|250 |16", std::nullopt},
      {"POOLCREATE1|" + hex + "|" + m + "|-1|16", std::nullopt},
      {"POOLCREATE1|" + hex + "|" + m + "|250|", std::nullopt},
      {"POOLCREATE1|" + hex + "|" + m + "|250|16|", std::nullopt},
      {"POOLCREATE1|" + hex + "|" + m + "|250", std::nullopt},
      {"POOLCREATE1|" + hex.substr(1) + "|" + m + "|250|16", std::nullopt},
      {"POOLCREATE1|" + hex.substr(0, hex.size() - 1) + "g|" + m + "|250|16", std::nullopt},
      {"POOLCREATE1| " + hex + "|" + m + "|250|16", std::nullopt},  // the name is not trimmed
      {"POOLCREATE1|" + name_hex("   ") + "|" + m + "|250|16", std::nullopt},
      {"POOLCREATE1|" + name_hex("a\u200db") + "|" + m + "|250|16", std::nullopt},
      {"POOLCREATE1|" + name_hex("\xff\xfe") + "|" + m + "|250|16", std::nullopt},
      {"POOLCREATE1|" + hex + "|" + test::address_text(0x33, "orv") + "|250|16", std::nullopt},
      {"POOLCREATE1|" + hex + "|not-an-address|250|16", std::nullopt},
      {"POOLCREATE2|" + hex + "|" + m + "|250|16", std::nullopt},
      {"POOLCREATE1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(decode_pool_create_marker(bytes_of(c.script), config()), c.marker);
  }
  // A script that starts with the tag but is not UTF-8 as a whole is no marker.
  chain::Bytes broken = bytes_of("POOLCREATE1|" + hex + "|" + m + "|250|16");
  // 0xC3 opens a two-byte UTF-8 sequence that never gets its second byte. Without it this is the
  // first accepted text of the table above.
  broken.push_back(0xC3);
  EXPECT_EQ(decode_pool_create_marker(broken, config()), std::nullopt);
}

TEST(PoolMarkers, ManagerActionsDecodeTheirPoolIdManagerAndValue) {
  const std::string m = manager();
  const std::string id = pool_hex();
  EXPECT_EQ(decode_pool_top_up_marker(bytes_of("POOLTOPUP1|" + id + "|" + m + "|8"), prefix()),
            (PoolTopUpMarker{pool_id(), m, 8}));
  // Unlike the name field of a create, the pool id may have spaces around it. Zero slots decode
  // here too.
  EXPECT_EQ(decode_pool_top_up_marker(bytes_of("POOLTOPUP1| " + test::upper(id) + " |" + m + "|0"),
                                      prefix()),
            (PoolTopUpMarker{pool_id(), m, 0}));
  EXPECT_EQ(decode_pool_commission_marker(
                bytes_of("POOLCOMMISSION1|" + id + "|" + m + "|+100"), prefix()),
            (PoolCommissionMarker{pool_id(), m, 100}));
  EXPECT_EQ(decode_pool_rename_marker(
                bytes_of("POOLRENAME1|" + id + "|" + m + "|" + name_hex(" New ")), config()),
            (PoolRenameMarker{pool_id(), m, "New"}));

  // The ids are one byte short and one byte long, 62 and 66 digits. 4294967296 is one more than a
  // 32-bit slot count can hold, as 65536 is for the 16-bit commission.
  const std::vector<std::string> not_markers = {
      "POOLTOPUP1|" + id.substr(2) + "|" + m + "|8",
      "POOLTOPUP1|" + id + "aa|" + m + "|8",
      "POOLTOPUP1|" + id + "|" + m + "|4294967296",
      "POOLTOPUP1|" + id + "|" + m + "|8|",
      "POOLTOPUP1|" + id + "|" + m,
      "POOLCOMMISSION1|" + id + "|" + m + "|65536",
      "POOLCOMMISSION1|" + id + "|" + test::address_text(0x33, "orv") + "|1",
      "POOLRENAME1|" + id + "|" + m + "|" + name_hex("bad\tname"),
      "POOLRENAME1|" + id + "|" + m + "|",
  };
  // Each text goes through all three decoders, so a text broken for its own kind must not be taken
  // for another kind either.
  for (const std::string& text : not_markers) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(decode_pool_top_up_marker(bytes_of(text), prefix()));
    EXPECT_FALSE(decode_pool_commission_marker(bytes_of(text), prefix()));
    EXPECT_FALSE(decode_pool_rename_marker(bytes_of(text), config()));
  }
}

TEST(PoolMarkers, CollectorsKeepOutputOrderIndexAndValueAndTheCountAddsThemUp) {
  const std::string m = manager();
  const std::string create = pool_create_marker_text("Alpha", m, 0, 8);
  // The values differ from the indexes for most outputs, so a collector that mixed up the two
  // would show. The broken rename at index 4 has the right tag but does not decode, which leaves 2
  // + 1 + 1 + 1 = 5 actions.
  const std::vector<chain::TxOut> outputs = {
      {5, bytes_of("plain")},
      {1, bytes_of(create)},
      {7, bytes_of(pool_top_up_marker_text(pool_id(), m, 8))},
      {2, bytes_of(pool_create_marker_text("Beta", m, 10, 16))},
      {1, bytes_of("POOLRENAME1|broken")},
      {3, bytes_of(pool_rename_marker_text(pool_id(), m, "Gamma"))},
      {4, bytes_of(pool_commission_marker_text(pool_id(), m, 5))},
  };
  const auto creates = collect_pool_create_markers(outputs, config());
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[0], (CollectedPoolAction<PoolCreateMarker>{{"Alpha", m, 0, 8}, 1, 1}));
  // Beta sits at index 3 and carries 2 atoms: the index comes first in the record, then the value.
  EXPECT_EQ(creates[1], (CollectedPoolAction<PoolCreateMarker>{{"Beta", m, 10, 16}, 3, 2}));
  EXPECT_EQ(collect_pool_top_up_markers(outputs, prefix()).at(0).output_index, 2u);
  EXPECT_EQ(collect_pool_rename_markers(outputs, config()).at(0).value, 3u);
  EXPECT_EQ(collect_pool_commission_markers(outputs, prefix()).at(0).output_index, 6u);
  EXPECT_EQ(count_pool_actions(outputs, config()), 5u);
  // The writers' texts read back as written.
  EXPECT_EQ(create, "POOLCREATE1|" + name_hex("Alpha") + "|" + m + "|0|8");
}

}  // namespace
}  // namespace orv::protocols
