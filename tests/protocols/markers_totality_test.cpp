// Every marker decoder is a total function of its bytes: a well-formed marker decodes, and any
// break of the frame (an extra or a missing piece, bytes that are not UTF-8, a number past its
// width, a tag in the wrong case) is "no action", never an exception or a half-read record.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "marker_fixtures.h"
#include "protocols/library/library_markers.h"
#include "protocols/ons/ons.h"
#include "protocols/pools/pool_share.h"
#include "protocols/protocol_rules_provider.h"
#include "protocols/vuk/infusion_markers.h"
#include "protocols/vuk/sale_markers.h"
#include "protocols/vuk/vuk_markers.h"
#include "protocols/zoviz/zoviz.h"
#include "chain/script.h"
#include "chain/transaction_rules.h"
#include "records/markers.h"
#include "util/text.h"

namespace orv::protocols {
namespace {

using test::address_text;
using test::bytes_of;

using Decodes = std::function<bool(const chain::Bytes&)>;

// A numeric piece at `index` whose widest value is `widest`; `beyond` is one more.
struct NumericPiece {
  // Counted from 0 with the tag as piece 0, so it indexes DecoderCase::pieces directly.
  size_t index;
  std::string widest;
  std::string beyond;
};

// One marker that its decoder accepts, kept as separate pieces so that a test can change a single
// piece and join the rest unaltered. `numbers` stays empty for markers without a numeric piece.
struct DecoderCase {
  const char* name;
  // Decoders return different record types; this reduces each to whether it produced a record.
  Decodes decodes;
  std::vector<std::string> pieces;
  std::vector<NumericPiece> numbers;
};

// Puts the separators back between the pieces. Empty pieces are kept, so n pieces give n - 1 pipes
// and the count survives the round trip.
std::string join(const std::vector<std::string>& pieces) {
  std::string text;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i != 0) text += '|';
    text += pieces[i];
  }
  return text;
}

// Each pair is the largest value of a width and the number after it, such as 2^32 - 1 and 2^32.
// They are held as text because the second does not fit the type it is meant to overflow.
const std::string kU32Max = "4294967295";
const std::string kU32Beyond = "4294967296";
const std::string kU64Max = "18446744073709551615";
const std::string kU64Beyond = "18446744073709551616";
const std::string kU128Max = "340282366920938463463374607431768211455";
const std::string kU128Beyond = "340282366920938463463374607431768211456";

std::string hex_of(const std::string& text) {
  return hex_encode(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Builds one accepted marker for each decoder or action under test. The Library texts must fit the
// small limits of marker_config: "title" takes 5 of 8 bytes and "cat" 3 of 4, counted before the
// hex encoding. The cases are used by three properties below: broken frames, number widths and the
// provider's filter.
std::vector<DecoderCase> decoder_cases(const config::Config& config) {
  const std::string a = address_text(2);
  const std::string b = address_text(3);
  const std::string id(64, 'a');
  const std::string prefix = config.network.address_prefix;
  // Adapts decoders that take a script and an address prefix. The prefix is captured by value, so
  // these closures do not depend on `config`.
  auto with_prefix = [prefix](auto decode) {
    return [prefix, decode](const chain::Bytes& s) { return decode(s, prefix).has_value(); };
  };
  // Adapts decoders that take the whole configuration. It is captured by reference, so `config`
  // must outlive the returned cases; the callers keep it in a local declared before them.
  auto with_config = [&config](auto decode) {
    return [&config, decode](const chain::Bytes& s) { return decode(s, config).has_value(); };
  };
  // The share decoder reads the signature script of a share transaction's null input.
  const Decodes share = [](const chain::Bytes& s) {
    // This decoder takes a transaction and not a script, so the bytes are wrapped in the shape it
    // reads: the pool share version, one null input and no outputs.
    chain::TxIn input;
    input.previous_output = chain::OutPoint::null();
    input.signature_script = s;
    const chain::Transaction tx{chain::kPoolShareTxVersion, {input}, {}, 0};
    return decode_pool_share_marker(tx).has_value();
  };
  // Several decoders serve more than one action. The edit of a comment leaves its title and
  // category pieces empty, and those empty pieces still count towards the frame.
  return {
      {"ONS registration", with_config(decode_ons_marker), {"ONS1", "alice", a}, {}},
      {"Library post",
       with_config(decode_library_marker),
       {"LIB1", "post", "v1", a, hex_of("title"), hex_of("cat"), "0", "1", hex_of("page")},
       {{6, kU32Max, kU32Beyond}, {7, kU32Max, kU32Beyond}}},
      {"Library comment",
       with_config(decode_library_marker),
       {"LIB1", "comment", "v1", id, "-", a, hex_of("hi")},
       {}},
      {"Library vote", with_config(decode_library_marker), {"LIB1", "vote", "v1", "post", id, a, "up"}, {}},
      {"Library edit",
       with_config(decode_library_marker),
       {"LIB1", "edit", "v1", "comment", id, a, "", "", hex_of("new")},
       {}},
      {"Library delete", with_config(decode_library_marker), {"LIB1", "delete", "v1", "post", id, a}, {}},
      {"Zoviz vault",
       with_prefix(decode_blast_vault_marker),
       {"BLAST1", "vault", "ORV", a, id, "100000", "3"},
       {{5, kU128Max, kU128Beyond}, {6, kU32Max, kU32Beyond}}},
      {"Zoviz claim", with_prefix(decode_blast_claim_input), {"BLAST1", "claim", a, "Zoviz-Code_2026"}, {}},
      {"VUK transfer",
       with_prefix(decode_vuk_transfer_marker),
       {"VUK1", "transfer", a, b, "5", "1", "VUK"},
       {{4, kU128Max, kU128Beyond}, {5, kU128Max, kU128Beyond}}},
      {"VUK conversion",
       with_prefix(decode_vuk_conversion_marker),
       {"VUK1", "convert-token", a, "abcdEFGH12345678", "5", "0", "ORV"},
       {{4, kU128Max, kU128Beyond}, {5, kU128Max, kU128Beyond}}},
      {"infusion",
       with_prefix(decode_infusion_marker),
       {"RIDIZA1", "infuse-vuk", "v1", a, "2100000000000000"},
       {{4, kU128Max, kU128Beyond}}},
      {"melt",
       with_prefix(decode_infusion_marker),
       {"RIDIZA1", "melt-orv", "v1", a, "100", "0"},
       {{4, kU64Max, kU64Beyond}, {5, kU128Max, kU128Beyond}}},
      {"sale buy",
       with_prefix(decode_vuk_sale_buy_marker),
       {"VUKSWAP1", "sale-buy", "v1", a, "0", "1000000000000000000", "1000000", "500"},
       {{4, kU32Max, kU32Beyond},
        {5, kU128Max, kU128Beyond},
        {6, kU64Max, kU64Beyond},
        {7, kU64Max, kU64Beyond}}},
      {"pool share",
       share,
       {"POOLSHARE1", id, a, "7", std::string(64, 'b'), "9", "02ab", "3044"},
       {{3, kU32Max, kU32Beyond}, {5, kU64Max, kU64Beyond}}},
  };
}

config::Config totality_config() {
  config::Config config = test::marker_config();
  // marker_config sets only the Library limits and the network, so the label limit that the name
  // decoder needs is added here.
  config.ons.max_label_chars = 32;
  return config;
}

TEST(MarkerDecoders, EveryBreakOfTheFrameIsNoAction) {
  const config::Config config = totality_config();
  for (const DecoderCase& c : decoder_cases(config)) {
    SCOPED_TRACE(c.name);
    const std::string good = join(c.pieces);
    // The intact marker must decode first; otherwise the refusals below would prove nothing about
    // the break that was made.
    ASSERT_TRUE(c.decodes(bytes_of(good))) << good;

    // Each entry changes the good text in one way. The pipe inside the last piece splits off its
    // final character: "up" becomes "u|p", and a one-character piece such as "3" becomes an empty
    // piece and "3". C0 A0 is a space spelled in two bytes, which UTF-8 forbids.
    std::vector<std::pair<const char*, std::string>> broken = {
        {"trailing pipe", good + "|"},
        {"extra piece", good + "|x"},
        {"pipe inside the last piece", good.substr(0, good.size() - 1) + "|" + good.back()},
        {"tag in lower case", ascii_lower(c.pieces[0]) + good.substr(c.pieces[0].size())},
        {"tag without separator", c.pieces[0]},
        {"tag and separator only", c.pieces[0] + "|"},
        {"invalid UTF-8 byte at the end", good + "\xFF"},
        {"truncated UTF-8 sequence", good + "\xE2\x82"},
        {"surrogate in the first field", c.pieces[0] + "|\xED\xA0\x80" + good.substr(c.pieces[0].size() + 1)},
        {"overlong space", good + "\xC0\xA0"},
        {"empty script", ""},
    };
    // Dropping a piece can produce the count of a sibling action. A melt has six pieces and an
    // infusion five under the same tag, so a shortened melt must still fail on its action name.
    std::vector<std::string> fewer(c.pieces.begin(), c.pieces.end() - 1);
    broken.emplace_back("missing last piece", join(fewer));
    for (const auto& [what, text] : broken) {
      EXPECT_FALSE(c.decodes(bytes_of(text))) << what << ": " << text;
    }

    for (const NumericPiece& n : c.numbers) {
      // A fresh copy for each numeric piece, so only one piece differs from the good marker at a
      // time.
      std::vector<std::string> pieces = c.pieces;
      pieces[n.index] = n.widest;
      // Decoding checks the width of a number, not its sense: a Library post with 4294967295 in
      // piece 7 still decodes although the configuration allows 3 pages. Such limits are not this
      // property's concern.
      EXPECT_TRUE(c.decodes(bytes_of(join(pieces)))) << "widest value in piece " << n.index;
      // Besides the overflow, these are the spellings a looser number reader might take: a sign,
      // blanks on either side, nothing at all, a hex prefix, an exponent and a plus without
      // digits.
      for (const std::string& bad : std::vector<std::string>{n.beyond, "-1", " 1", "1 ", "", "0x1", "1e3", "+"}) {
        pieces[n.index] = bad;
        EXPECT_FALSE(c.decodes(bytes_of(join(pieces))))
            << "piece " << n.index << " holding \"" << bad << "\"";
      }
      // The one tolerated variation: "+5" reads like "5", so two different scripts can carry the
      // same number.
      pieces[n.index] = "+" + c.pieces[n.index];
      EXPECT_TRUE(c.decodes(bytes_of(join(pieces)))) << "leading plus in piece " << n.index;
    }
  }
}

// A text field may not smuggle a second marker past the frame: bytes after a NUL or a line
// break still belong to the one script, and the script as a whole is judged.
TEST(MarkerDecoders, ControlBytesInPlainFieldsAreNoAction) {
  const config::Config config = totality_config();
  const std::string a = address_text(2);
  // Each text breaks one plain field: a line feed in a label, a NUL after an address, a tab in a
  // code and a line feed after an amount. The NUL is built with an explicit length, because a
  // plain literal would end before it.
  for (const std::string& text : {
           "ONS1|ali\nce|" + a,
           "ONS1|alice|" + a + std::string("\0", 1),
           "BLAST1|claim|" + a + "|Zoviz-Code\t2026",
           "VUK1|transfer|" + a + "|" + a + "|5\n|0|ORV",
       }) {
    const chain::Bytes script = bytes_of(text);
    // All three decoders see each text. Two refuse it for its tag, and the one that owns the tag
    // has to refuse it for the control byte.
    EXPECT_FALSE(decode_ons_marker(script, config).has_value()) << text;
    EXPECT_FALSE(decode_blast_claim_input(script, "orv").has_value()) << text;
    EXPECT_FALSE(decode_vuk_transfer_marker(script, "orv").has_value()) << text;
  }
}

// Block validation takes 0 from every per-transaction rule without asking when the provider
// sees no framed script in a transaction: every marker any decoder reads, in an output or
// in an input, must therefore make its transaction one the rules are asked about.
TEST(MarkerDecoders, EveryDecodedMarkerKeepsItsTransactionBeforeTheRules) {
  const config::Config config = totality_config();
  const auto rules = protocol_rules_provider();
  for (const DecoderCase& c : decoder_cases(config)) {
    SCOPED_TRACE(c.name);
    const chain::Bytes script = bytes_of(join(c.pieces));
    // The property is an implication, decoded means asked about, so it has meaning only if the
    // script really decodes.
    ASSERT_TRUE(c.decodes(script));
    // The marker sits in the output alone here and in the input alone below, so neither place can
    // hide a filter that overlooks the other.
    chain::Transaction in_output{1, {chain::TxIn{}}, {chain::TxOut{1, script}}, 0};
    EXPECT_TRUE(rules->may_act_on_transaction(in_output));
    chain::TxIn claiming;
    claiming.signature_script = script;
    const chain::Transaction in_input{1, {claiming}, {chain::TxOut{1, {}}}, 0};
    EXPECT_TRUE(rules->may_act_on_transaction(in_input));
  }
}

// With every protocol active, each per-transaction rule answers 0 (and no Zoviz claim) for
// the transactions the provider lets validation skip, and the common spend is one of them.
TEST(MarkerDecoders, TransactionsWithoutFramedScriptsOweTheRulesNothing) {
  config::Config config = totality_config();
  // With a rule switched off, a zero answer would say nothing about the transaction, hence the
  // activation from block 0.
  test::activate_transaction_rules(config);
  const auto rules = protocol_rules_provider();
  chain::Hash20 key_hash{};
  // A fixed fill keeps the byte of '|', 0x7C, out of the pay-to-key-hash script, so it holds no
  // separator by chance.
  key_hash.fill(0x11);
  const chain::Bytes p2pkh = chain::p2pkh_script(key_hash);
  chain::TxIn signed_input;
  signed_input.previous_output.txid.fill(0x42);
  // 108 equal bytes, none of them a separator, so the input gives the filter no reason to keep the
  // transaction.
  signed_input.signature_script = chain::Bytes(4 + 33 + 71, 0x30);
  struct Case {
    const char* name;
    std::vector<chain::Bytes> outputs;
    // True when the provider lets validation pass over the transaction without asking the rules.
    bool skipped;
  };
  // The filter goes by where the first separator stands and not by the tag. "POOLCOMMISSION1X" has
  // 16 characters, which puts the pipe too far along, and "|VUK1" puts it at the very start.
  // Unknown and lower-case tags are still passed to the rules, which then answer 0 themselves;
  // asking needlessly costs time, while skipping wrongly would lose a check.
  const std::vector<Case> cases = {
      {"one pay-to-key-hash output", {p2pkh}, true},
      {"payment and change", {p2pkh, p2pkh}, true},
      {"empty script", {{}}, true},
      {"text without a separator", {bytes_of("VUK1 transfer")}, true},
      {"separator after the longest tag", {bytes_of("POOLCOMMISSION1X|a|b")}, true},
      {"separator first", {bytes_of("|VUK1|transfer")}, true},
      {"no tag the rules know", {bytes_of("NOTAG|x|y")}, false},
      {"tag in lower case", {bytes_of("vuk1|transfer|a|b|5|1|VUK")}, false},
  };
  for (const char* network : {"regtest", "mainnet"}) {
    config.network.name = network;
    // Block 1 and block 10,600 are where Zoviz opens on regtest and on the main network. The rules
    // are thus tried before, at and after an opening.
    for (uint32_t height : {1u, 10'600u, 20'000u}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(network) + " #" + std::to_string(height) + ": " + c.name);
        chain::Transaction tx{1, {signed_input}, {}, 0};
        for (const chain::Bytes& script : c.outputs) tx.outputs.push_back({1000, script});
        EXPECT_EQ(!rules->may_act_on_transaction(tx), c.skipped);
        // The set is empty, so the coin that the input spends is unknown. The Zoviz rule must
        // still answer without an error.
        const chain::UtxoSet none;
        auto claim = rules->check_zoviz_rules(tx, chain::UtxoSetView(none), height, config);
        ASSERT_TRUE(claim.ok()) << claim.error().full_text();
        // No value means that the transaction is no claim, which is different from a claim whose
        // value is 0.
        EXPECT_FALSE(claim->has_value());
        // These four rules share one signature, so pointers to members let a single loop ask them
        // all with the same outputs and height.
        for (auto rule : {&chain::ProtocolRules::check_infusion_marker_rule,
                          &chain::ProtocolRules::ons_miner_split_fee,
                          &chain::ProtocolRules::check_library_fees,
                          &chain::ProtocolRules::vuk_swap_protocol_fee}) {
          auto answer = ((*rules).*rule)(config, tx.outputs, height);
          ASSERT_TRUE(answer.ok()) << answer.error().full_text();
          EXPECT_EQ(*answer, 0u);
        }
      }
    }
  }
}

}  // namespace
}  // namespace orv::protocols
