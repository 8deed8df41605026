/*
 * Feeds marker texts, as raw script bytes, to the decoders for transfers, conversions, infusions,
 * melts and sale purchases. Each decoder splits its text on bars and yields either a typed marker
 * or an empty optional, so a malformed script is simply no marker and raises no error. The tables
 * pair accepted spellings with near misses that break one rule. The last test covers the search
 * over a transaction's outputs, which relies on those same rules. No ledger or chain state is
 * involved.
 */
#include "protocols/vuk/vuk_markers.h"

#include <gtest/gtest.h>

#include <string>

#include "marker_fixtures.h"
#include "protocols/vuk/infusion_markers.h"
#include "protocols/vuk/sale_markers.h"

namespace orv::protocols {
namespace {

using test::address_text;
using test::bytes_of;

// Strictness differs by field: the fee asset is trimmed and upper-cased, while a number may carry
// a plus sign but no space, so "+1" reads as 1 and " 5" refuses the marker. A trailing bar counts
// as an extra, empty field and is refused too.
TEST(DecodeVukTransferMarker, FieldRules) {
  const std::string a = address_text(1);
  const std::string b = address_text(2);
  // The prefix stays lower case and the rest goes upper case, giving a mixed-case address that
  // must come back unchanged from a transfer.
  const std::string b_upper = "orv1" + test::upper(b.substr(4));
  struct Case {
    const char* name;
    std::string script;
    std::optional<VukTransferMarker> expected;
  } cases[] = {
      {"transfer", "VUK1|transfer|" + a + "|" + b + "|5|1|ORV",
       VukTransferMarker{5, 1, a, b, "ORV"}},
      {"fee asset trimmed and upper-cased", "VUK1|transfer|" + a + "|" + b + "|5|+1| vuk ",
       VukTransferMarker{5, 1, a, b, "VUK"}},
      {"addresses kept as written", "VUK1|transfer| " + a + "|" + b_upper + "|0|0|ORV",
       VukTransferMarker{0, 0, a, b_upper, "ORV"}},
      {"amount with a space", "VUK1|transfer|" + a + "|" + b + "| 5|1|ORV", std::nullopt},
      {"other fee asset", "VUK1|transfer|" + a + "|" + b + "|5|1|BTC", std::nullopt},
      {"other network", "VUK1|transfer|" + address_text(1, "test") + "|" + b + "|5|1|ORV",
       std::nullopt},
      {"eighth field", "VUK1|transfer|" + a + "|" + b + "|5|1|ORV|", std::nullopt},
      {"conversion is no transfer", "VUK1|convert-token|" + a + "|" + b + "|5|1|ORV",
       std::nullopt},
  };
  // Comparing whole optionals checks both outcomes at once: a refused script must equal nullopt,
  // an accepted one the full expected marker.
  for (const Case& c : cases) {
    EXPECT_EQ(decode_vuk_transfer_marker(bytes_of(c.script), "orv"), c.expected) << c.name;
  }
}

TEST(DecodeVukConversionMarker, MatrixchainAddressRule) {
  const std::string a = address_text(1);
  const std::string dest16 = "abcdEFGH12345678";
  EXPECT_EQ(decode_vuk_conversion_marker(
                bytes_of("VUK1|convert-token|" + a + "| " + dest16 + " |7|0|vuk"), "orv"),
            (VukConversionMarker{7, 0, a, dest16, "VUK"}));
  // Dropping one character leaves 15, one below the 16 accepted above, which pins the lower length
  // limit.
  EXPECT_FALSE(decode_vuk_conversion_marker(
                   bytes_of("VUK1|convert-token|" + a + "|" + dest16.substr(1) + "|7|0|ORV"), "orv")
                   .has_value());
  // With the hyphen the text has 17 characters, a permitted length, so the refusal comes from the
  // character rule.
  EXPECT_FALSE(decode_vuk_conversion_marker(
                   bytes_of("VUK1|convert-token|" + a + "|abcd-EFGH12345678|7|0|ORV"), "orv")
                   .has_value());

  // The upper limit is inclusive: 128 characters pass and 129 do not.
  EXPECT_EQ(validate_matrixchain_address(std::string(128, 'z')).value(), std::string(128, 'z'));
  EXPECT_EQ(validate_matrixchain_address(std::string(129, 'z')).error().full_text(),
            "invalid Matrixchain address length");
  EXPECT_EQ(validate_matrixchain_address("abcd-EFGH12345678").error().full_text(),
            "Matrixchain address may contain only latin letters and digits");
}

TEST(DecodeInfusionMarker, InfuseAndMelt) {
  const std::string a = address_text(3);
  // Unlike a transfer, an infusion marker stores its source trimmed and in lower case, so this
  // padded, upper-cased form must decode to plain `a`.
  const std::string a_upper = " orv1" + test::upper(a.substr(4)) + " ";
  struct Case {
    const char* name;
    std::string script;
    std::optional<InfusionMarker> expected;
  } cases[] = {
      {"infuse, source made canonical", "RIDIZA1|infuse-vuk|v1|" + a_upper + "|2100000000000000",
       InfuseMarker{a, 2100000000000000u}},
      {"melt", "RIDIZA1|melt-orv|v1|" + a + "|100000000|+0", MeltMarker{a, 100000000u, 0}},
      {"melt atoms beyond 64 bits", "RIDIZA1|melt-orv|v1|" + a + "|18446744073709551616|0",
       std::nullopt},
      {"version v2", "RIDIZA1|infuse-vuk|v2|" + a + "|1", std::nullopt},
      {"action upper case", "RIDIZA1|INFUSE-VUK|v1|" + a + "|1", std::nullopt},
      {"infuse with a melt's fields", "RIDIZA1|infuse-vuk|v1|" + a + "|1|1", std::nullopt},
      {"melt missing its minimum", "RIDIZA1|melt-orv|v1|" + a + "|1", std::nullopt},
      {"frame only", "RIDIZA1|", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_infusion_marker(bytes_of(c.script), "orv"), c.expected) << c.name;
  }
}

TEST(DecodeVukSaleBuyMarker, FieldRules) {
  const std::string a = address_text(4);
  const std::string a_upper = "orv1" + test::upper(a.substr(4));
  auto decoded =
      decode_vuk_sale_buy_marker(bytes_of("VUKSWAP1|sale-buy|v1| " + a_upper + "|3|"
                                          "2000000000000000000|2600000|1300"),
                                 "orv");
  // Stops the test here on a refusal, since the lines below dereference the optional.
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->buyer, a);
  EXPECT_EQ(decoded->listing_id, 3u);
  EXPECT_EQ(decoded->units, static_cast<u128>(2000000000000000000ull));
  EXPECT_EQ(decoded->price_atoms, 2600000u);
  EXPECT_EQ(decoded->protocol_fee_atoms, 1300u);
  // Each entry breaks one rule of an otherwise valid purchase. 4294967296 is 2^32, one past the
  // largest 32-bit listing id; the space before the last 3 is refused although the buyer address
  // above may have one.
  for (const std::string& bad : {
           "VUKSWAP1|sale-buy|v1|" + a + "|3|1|2|3|",        // ninth field
           "VUKSWAP1|sale-buy|v2|" + a + "|3|1|2|3",         // version
           "VUKSWAP1|sale-sell|v1|" + a + "|3|1|2|3",        // action
           "VUKSWAP1|sale-buy|v1|" + a + "|4294967296|1|2|3",  // listing id beyond 32 bits
           "VUKSWAP1|sale-buy|v1|" + a + "|3|1|2| 3",        // untrimmed number
       }) {
    EXPECT_FALSE(decode_vuk_sale_buy_marker(bytes_of(bad), "orv").has_value()) << bad;
  }
}

TEST(HasVukMarker, AnyOfTheFourKinds) {
  const std::string a = address_text(5);
  const std::vector<std::string> vuk_scripts = {
      "VUKSWAP1|sale-buy|v1|" + a + "|0|1|2|3",
      "RIDIZA1|infuse-vuk|v1|" + a + "|1",
      "VUK1|transfer|" + a + "|" + a + "|1|0|ORV",
      "VUK1|convert-token|" + a + "|abcdEFGH12345678|1|0|ORV",
  };
  for (const std::string& script : vuk_scripts) {
    // The marker sits in the second output, behind a one-byte script that is no marker, so a
    // search that stopped at the first output would fail.
    const std::vector<chain::TxOut> outputs = {chain::TxOut{1, {0x76}},
                                               chain::TxOut{1, bytes_of(script)}};
    EXPECT_TRUE(has_vuk_marker(outputs, "orv")) << script;
  }
  // A known prefix and action are not enough: the fields must decode as well.
  EXPECT_FALSE(has_vuk_marker({chain::TxOut{1, bytes_of("VUK1|transfer|x")}}, "orv"));
  EXPECT_FALSE(has_vuk_marker({}, "orv"));
}

}  // namespace
}  // namespace orv::protocols
