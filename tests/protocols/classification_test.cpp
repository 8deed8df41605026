/*
 * Checks which class number classify_marker_transaction gives a transaction, and which class wins
 * when several markers sit together. The helpers build inputs and one-atom text outputs, the case
 * table combines them, and one loop compares each result with the expected number. Lower numbers
 * win wherever two classes compete here, whatever the order of the outputs, and 16 is the result
 * when no class from 0 to 5 applies. The second test shows that the result also depends on the
 * configured address prefix.
 */
#include "protocols/classification.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "marker_fixtures.h"
#include "records/records.h"

namespace orv::protocols {
namespace {

using chain::Transaction;
using chain::TxIn;
using chain::TxOut;
using test::address_text;
using test::bytes_of;

// The two script bytes are not claim text, so a transaction built from this input is classed by
// its outputs alone.
TxIn plain_input(uint8_t b) {
  TxIn in;
  in.previous_output.txid.fill(b);
  in.signature_script = {0x21, 0x00};
  return in;
}
// A claim is carried in the input's signature script, not in an output, so the marker text
// replaces the two plain bytes.
TxIn claim_input() {
  TxIn in = plain_input(7);
  in.signature_script = bytes_of("BLAST1|claim|" + address_text(1) + "|Zoviz-Code_2026");
  return in;
}
TxOut marker(const std::string& text) { return TxOut{1, bytes_of(text)}; }

TEST(ClassifyMarkerTransaction, FirstMatchingKindWins) {
  const std::string a = address_text(2);
  const TxOut payment{1000, {0x76, 0xA9}};
  const TxOut sale = marker("VUKSWAP1|sale-buy|v1|" + a + "|0|1000000000000000000|1000000|500");
  const TxOut melt = marker("RIDIZA1|melt-orv|v1|" + a + "|100|0");
  const TxOut transfer = marker("VUK1|transfer|" + a + "|" + a + "|1|0|ORV");
  const TxOut conversion = marker("VUK1|convert-token|" + a + "|abcdEFGH12345678|1|0|VUK");
  const TxOut library = marker("LIB1|vote|v1|post|" + std::string(64, 'a') + "|" + a + "|up");
  const TxOut ons = marker("ONS1|name|" + a);
  const TxOut infuse = marker("RIDIZA1|infuse-vuk|v1|" + a + "|2100000000000000");
  const TxOut pool_action = marker("POOLCREATE1|pool|" + a + "|100|8");
  const TxOut governance = marker("VGOV1|vote|" + a);
  const TxOut vault = marker("BLAST1|vault|ORV|" + a + "|" + std::string(64, 'b') + "|100000|3");
  // Differs from claim_input in its address and in the code "short", which the claim rule refuses;
  // the transaction then falls through to its Library output and gets 5 instead of 4.
  TxIn bad_claim = claim_input();
  bad_claim.signature_script = bytes_of("BLAST1|claim|" + a + "|short");
  // The same vote as `library` except for "UP" in capitals, which is enough to stop it from
  // counting as a Library marker.
  const TxOut broken_library = marker("LIB1|vote|v1|post|" + std::string(64, 'a') + "|" + a + "|UP");
  TxIn null_input;
  null_input.previous_output = chain::OutPoint::null();

  // Each near miss changes one condition of a class. A null input with the share version gives 0
  // without outputs but 5 once a Library output is added, and a valid claim gives 4 as the sole
  // input but 16 beside a second one.
  struct Case {
    const char* name;
    Transaction tx;
    MarkerClass expected;
  } cases[] = {
      {"pool share", {chain::kPoolShareTxVersion, {null_input}, {}, 0}, 0},
      {"sale buy before everything else", {1, {plain_input(1)}, {library, transfer, sale}, 0}, 1},
      {"melt", {1, {plain_input(1)}, {payment, melt}, 0}, 2},
      {"infusion beside a transfer", {1, {plain_input(1)}, {transfer, infuse}, 0}, 2},
      {"claim beside a VUK transfer", {1, {claim_input()}, {payment, transfer}, 0}, 3},
      {"transfer", {1, {plain_input(1)}, {transfer, payment}, 0}, 3},
      {"conversion", {1, {plain_input(1)}, {conversion}, 0}, 3},
      {"transfer and Library post", {1, {plain_input(1)}, {library, transfer}, 0}, 3},
      {"claim beats a Library marker", {1, {claim_input()}, {payment, library}, 0}, 4},
      {"claim text beside a second input", {1, {claim_input(), plain_input(2)}, {payment}, 0}, 16},
      {"Library", {1, {plain_input(1)}, {payment, library}, 0}, 5},
      {"share shape with an output", {chain::kPoolShareTxVersion, {null_input}, {library}, 0}, 5},
      {"claim with a code the rule refuses", {1, {bad_claim}, {payment, library}, 0}, 5},
      {"name registration beside a Library marker", {1, {plain_input(1)}, {ons, library}, 0}, 5},
      {"name registration", {1, {plain_input(1)}, {ons, payment}, 0}, 16},
      {"pool action", {1, {plain_input(1)}, {pool_action, payment}, 0}, 16},
      {"governance action", {1, {plain_input(1)}, {governance}, 0}, 16},
      {"vault creation", {1, {plain_input(1)}, {vault, payment}, 0}, 16},
      {"malformed Library marker", {1, {plain_input(1)}, {broken_library}, 0}, 16},
      {"plain payment", {1, {plain_input(1)}, {payment}, 0}, 16},
  };
  const config::Config config = test::marker_config();
  for (const Case& c : cases) {
    EXPECT_EQ(classify_marker_transaction(config, c.tx), c.expected) << c.name;
  }
}

// A marker whose addresses carry another network's prefix is no marker at all: the same
// transaction drops from 3 to 16, with no error raised.
TEST(ClassifyMarkerTransaction, AddressesAreReadWithTheNetworkPrefix) {
  const Transaction tx{1, {plain_input(1)},
                       {marker("VUK1|transfer|" + address_text(2) + "|" + address_text(3) +
                               "|1|0|ORV")},
                       0};
  config::Config config = test::marker_config();
  EXPECT_EQ(classify_marker_transaction(config, tx), 3);
  config.network.address_prefix = "test";
  EXPECT_EQ(classify_marker_transaction(config, tx), 16);
}

}  // namespace
}  // namespace orv::protocols
