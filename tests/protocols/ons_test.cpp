/*
 * Follows an ONS registration from marker text to index entry: decoding, pricing, the split with
 * the miner, the checks on one transaction, the checks on a block, and the replay of a chain into
 * an index. Small builders make outputs, transactions and chains in memory, with no signatures or
 * mining, so each test controls exactly the field it is about. Nearly all amounts rest on
 * ons_config, where a 32-character label costs 1,000 atoms. Heights come from the length of the
 * chain passed in, so a chain must hold as many blocks as the height being judged.
 */
#include "protocols/ons/ons.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain/script.h"
#include "marker_fixtures.h"
#include "records/hashing.h"

namespace orv::protocols {
namespace {

using test::address_of;
using test::address_text;
using test::bytes_of;

// The two heights lie apart so that heights 5 to 9 have registration active with the full price
// still going to the protocol, and 10 starts the split.
constexpr uint32_t kActivation = 5;
constexpr uint32_t kSplit = 10;

// Base price 0 and coefficient 1,000 keep prices easy to work out by hand. The pools name and
// address are filled in here too, but they reserve nothing until a test switches pools on.
config::Config ons_config() {
  config::Config config = test::marker_config();
  config.ons.enabled = true;
  config.ons.activation_height = kActivation;
  config.ons.miner_split_activation_height = kSplit;
  config.ons.max_label_chars = 32;
  config.ons.marker_output_atoms = 1;
  config.ons.base_registration_atoms = 0;
  config.ons.price_coefficient_atoms = 1'000;
  config.ons.protocol_address = address_text(0xA0);
  config.ons.protocol_name = "ons.orv";
  config.pools.protocol_name = "pools.orv";
  config.pools.protocol_address = address_text(0xB0);
  return config;
}

// The default value of 1 equals marker_output_atoms, the exact amount the rules demand on a marker
// output.
chain::TxOut marker(const std::string& text, uint64_t value = 1) {
  return chain::TxOut{value, bytes_of(text)};
}

// The default fill is the one ons_config uses for the ONS protocol address, so a plain call pays
// the protocol and any other fill pays somebody else.
chain::TxOut pay_protocol(uint64_t value, uint8_t fill = 0xA0) {
  return chain::TxOut{value, chain::p2pkh_script(address_of(fill).payload)};
}

// The salt fills the txid being spent. Two registrations with the same outputs but different salts
// therefore have different txids, which lets a test tell which of them the index kept.
chain::Transaction spend(std::vector<chain::TxOut> outputs, uint8_t salt = 1) {
  chain::Transaction tx;
  tx.version = 1;
  chain::TxIn in;
  in.previous_output.txid.fill(salt);
  in.previous_output.vout = 0;
  tx.inputs.push_back(in);
  tx.outputs = std::move(outputs);
  return tx;
}

chain::Transaction coinbase(std::vector<chain::TxOut> outputs = {}) {
  chain::Transaction tx;
  tx.version = 1;
  chain::TxIn in;
  // The null outpoint is what makes this a coinbase; with an ordinary one the rules would treat it
  // as a normal spend.
  in.previous_output = chain::OutPoint::null();
  tx.inputs.push_back(in);
  tx.outputs = std::move(outputs);
  return tx;
}

// A 32-character label costs 1,000 atoms with this configuration.
std::string long_label(char c = 'a') { return std::string(32, c); }

std::string registration(const std::string& name, uint8_t owner = 0x11) {
  return "ONS1|" + name + "|" + address_text(owner);
}

// Name and owner are treated differently: the name is normalised as a whole, while the owner only
// loses its outer white space and must carry this network's prefix. The tag must match exactly,
// including its case, and exactly three pieces are allowed.
TEST(OnsMarker, DecodesTheNormalisedNameAndTheTrimmedOwner) {
  const config::Config config = ons_config();
  const std::string owner = address_text(0x11);
  struct Case {
    std::string script;
    std::optional<OnsMarker> want;
  } cases[] = {
      {"ONS1|alice|" + owner, OnsMarker{"alice.orv", owner}},
      {"ONS1|Alice.ORV.|  " + owner + " ", OnsMarker{"alice.orv", owner}},
      {"ONS1|alice|" + address_text(0x11, "tst"), std::nullopt},  // another network
      {"ONS1|alice|" + owner + "|", std::nullopt},                // a fourth piece
      {"ONS1|alice", std::nullopt},
      {"ONS1|al-ice|" + owner, std::nullopt},
      {"ons1|alice|" + owner, std::nullopt},
      {"ONS1alice|" + owner, std::nullopt},
      {std::string("ONS1|alic\xC3|") + owner, std::nullopt},  // invalid UTF-8
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_ons_marker(bytes_of(c.script), config), c.want) << c.script;
  }
  // The payment comes first on purpose: it yields no registration but still takes index 0. The
  // markers are therefore reported at outputs 1 and 2, with their own values 7 and 1.
  const std::vector<chain::TxOut> outputs{pay_protocol(5), marker(cases[0].script, 7),
                                          marker("ONS1|bob|" + owner, 1)};
  const auto decoded = decode_ons_markers(outputs, config);
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_EQ(decoded[0], (OnsRegistration{"alice.orv", owner, 1, 7}));
  EXPECT_EQ(decoded[1], (OnsRegistration{"bob.orv", owner, 2, 1}));
}

// The price is base + coefficient * (33 - length)^2 for a limit of 32. Length 32 gives 1 * 1,000,
// length 30 gives 9 * 1,000, and "x.orv" counts as length 1 and gives 32^2 * 1,000 = 1,024,000.
TEST(OnsPrice, FallsWithTheSquareOfTheLabelLength) {
  config::Config config = ons_config();
  EXPECT_EQ(*ons_registration_price(config, long_label()), 1'000u);
  EXPECT_EQ(*ons_registration_price(config, std::string(30, 'b')), 9'000u);
  EXPECT_EQ(*ons_registration_price(config, "x.orv"), 1'024'000u);
  EXPECT_EQ(ons_registration_price(config, "a-b").error().message(),
            "ONS accepts only latin letters a-z and digits 0-9");
  config.ons.base_registration_atoms = 7;
  EXPECT_EQ(*ons_registration_price(config, long_label()), 1'007u);
  // Overflow is provoked at both steps: here the product with 1,024 no longer fits in 64 bits, and
  // below the product is 1 but adding it to the largest base does not fit.
  config.ons.price_coefficient_atoms = UINT64_MAX / 2;
  EXPECT_EQ(ons_registration_price(config, "x").error().message(), "ONS price overflow");
  config.ons.price_coefficient_atoms = 1;
  config.ons.base_registration_atoms = UINT64_MAX;
  EXPECT_EQ(ons_registration_price(config, long_label()).error().message(), "ONS price overflow");
}

// An odd price shows where the spare atom goes: 1,001 splits into 500 for the protocol and 501 for
// the miner. Below the split height the miner's part is 0 and the protocol keeps all 1,001.
TEST(OnsMinerSplit, GivesTheMinerTheLargerHalfFromTheSplitHeight) {
  config::Config config = ons_config();
  config.ons.base_registration_atoms = 1;  // a 32-character label: 1,001 atoms
  const std::vector<chain::TxOut> one{marker(registration(long_label()))};
  EXPECT_EQ(*ons_miner_split_fee(config, one, kSplit - 1), 0u);
  EXPECT_EQ(*ons_miner_split_fee(config, one, kSplit), 501u);
  EXPECT_EQ(ons_protocol_share(config, 1'001, kSplit - 1), 1'001u);
  EXPECT_EQ(ons_protocol_share(config, 1'001, kSplit), 500u);
  // Two registrations sum here, although the registration rule refuses the transaction.
  const std::vector<chain::TxOut> two{marker(registration(long_label())),
                                      marker(registration(long_label('b')))};
  // Each registration is halved by itself, so two of them give 501 + 501 = 1,002. Halving the sum
  // of 2,002 would give 1,001.
  EXPECT_EQ(*ons_miner_split_fee(config, two, kSplit), 1'002u);
  EXPECT_EQ(*ons_miner_split_fee(config, std::vector<chain::TxOut>{pay_protocol(9)}, kSplit), 0u);
}

// Holds a configuration that tests may change, and helpers that build a chain, a paid registration
// and a verdict. The helpers read the configuration at the time of the call, so a change must come
// before the check it should affect.
class OnsRules : public ::testing::Test {
 protected:
  // Blocks 0..n-1: each only a coinbase, so the chain has n blocks and the next height is n.
  std::vector<chain::Block> chain_of(size_t n) {
    std::vector<chain::Block> blocks(n);
    for (auto& block : blocks) block.transactions.push_back(coinbase());
    return blocks;
  }
  // A paid registration of `name`, full price below the split height.
  chain::Transaction paid(const std::string& name, uint8_t salt = 1, uint64_t payment = 1'000) {
    // The payment is not worked out from the name. The default of 1,000 covers just a 32-character
    // label; a shorter name needs its price passed in, unless the test wants it underpaid or
    // refused earlier.
    return spend({pay_protocol(payment), marker(registration(name))}, salt);
  }
  Status check_at(const chain::Transaction& tx, uint32_t height,
                  const std::vector<chain::Block>& chain) {
    return check_ons_transaction(tx, chain, height, config);
  }
  // GoogleTest builds a new fixture object for each test, so edits to this member do not leak into
  // the next one.
  config::Config config = ons_config();
};

// Most rows break one rule, and the message shows which check answered. "ONS" breaks two: three
// letters would cost 30^2 * 1,000 = 900,000 atoms and only 1,000 are paid, yet the answer is the
// taken name, so that check comes before payment. Payments to the protocol are added up, 600 + 400
// meeting 1,000, and after the split 500 is enough.
TEST_F(OnsRules, RefuseInTheirOrder) {
  struct Case {
    const char* what;
    chain::Transaction tx;
    uint32_t height;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"at activation", paid(long_label()), kActivation, nullptr},
      {"before activation", paid(long_label()), kActivation - 1,
       "ONS transaction before activation height 5"},
      {"coinbase", coinbase({pay_protocol(1'000), marker(registration(long_label()))}),
       kActivation, "coinbase cannot register ONS names"},
      {"two names",
       spend({pay_protocol(2'000), marker(registration(long_label())),
              marker(registration(long_label('b')))}),
       kActivation, "a transaction may register exactly one ONS name"},
      {"marker value", spend({pay_protocol(1'000), marker(registration(long_label()), 2)}),
       kActivation, "ONS marker output must be exactly 1 atom(s)"},
      {"reserved name any case", paid("ONS"), kActivation, "ONS name already registered: ons.orv"},
      {"underpaid", paid(long_label(), 1, 999), kActivation,
       "ONS underpayment for aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.orv: need 0.00001 ORV to protocol, "
       "paid 0.00000999 ORV"},
      {"paid to another address",
       spend({pay_protocol(1'000, 0xA1), marker(registration(long_label()))}), kActivation,
       "ONS underpayment for aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.orv: need 0.00001 ORV to protocol, "
       "paid 0 ORV"},
      {"two payments count", spend({pay_protocol(600), pay_protocol(400),
                                    marker(registration(long_label()))}),
       kActivation, nullptr},
      {"half after the split", paid(long_label(), 1, 500), kSplit, nullptr},
      {"overpaid", paid(long_label(), 1, 5'000), kActivation, nullptr},
      {"for any owner", spend({pay_protocol(1'000), marker(registration(long_label(), 0x77))}),
       kActivation, nullptr},
      {"a Library marker beside it",
       spend({pay_protocol(1'000), marker(registration(long_label())),
              marker("LIB1|post|v1|x")}),
       kActivation, nullptr},
      {"no registration", spend({pay_protocol(1)}), 0, nullptr},
  };
  for (const Case& c : cases) {
    // The chain gets as many blocks as the height under test, so the transaction is judged as part
    // of the next block. For height 0 that is an empty chain.
    const Status status = check_at(c.tx, c.height, chain_of(c.height));
    if (c.error == nullptr) {
      EXPECT_TRUE(status.ok()) << c.what << ": " << status.error().full_text();
    } else {
      ASSERT_FALSE(status.ok()) << c.what;
      EXPECT_EQ(status.error().message(), c.error) << c.what;
    }
  }
}

// The transaction is the one accepted at activation above; only the configured address changes, so
// the refusal must come from the configuration and not from the registration.
TEST_F(OnsRules, TheProtocolAddressMustBeOfThisNetwork) {
  config.ons.protocol_address = address_text(0xA0, "tst");
  const Status status = check_at(paid(long_label()), kActivation, chain_of(kActivation));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "address prefix mismatch");
}

TEST_F(OnsRules, ThePoolsNameIsReservedOnlyWithPools) {
  const auto chain = chain_of(kActivation);
  // A label of five letters costs 28^2 * 1,000 = 784,000 atoms. Paying it in full rules out
  // underpayment as the reason for the second answer.
  const uint64_t price = *ons_registration_price(config, "pools");
  const Status free = check_at(paid("pools", 1, price), kActivation, chain);
  EXPECT_TRUE(free.ok()) << free.error().full_text();
  // Both switches are set before asking again about an identical registration, so they alone turn
  // the accepted name into a reserved one.
  config.pools.enabled = true;
  config.features.pooled_mining_enabled = true;
  const Status status = check_at(paid("pools", 1, price), kActivation, chain);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "ONS name already registered: pools.orv");
  // The index is kept in a local value because the reference taken from it below has to stay valid
  // until the end of the test.
  const OnsIndex index = *build_ons_index(config, chain);
  const OnsRecord& pools = index.at("pools.orv");
  EXPECT_EQ(pools.owner, config.pools.protocol_address);
  EXPECT_EQ(pools.protocol_address, config.pools.protocol_address);
  // A reserved name has no registering transaction behind it, hence height 0 and a default txid.
  EXPECT_EQ(pools.height, 0u);
  EXPECT_EQ(pools.txid, chain::Hash32{});
}

TEST_F(OnsRules, TheFirstRegistrationOfANameKeepsItAcrossAndWithinBlocks) {
  auto chain = chain_of(kActivation);
  chain::Block block;
  // The two registrations differ just in the input they spend, so the refusal is about the
  // repeated name and not about a repeated transaction.
  block.transactions = {coinbase(), paid(long_label(), 1), paid(long_label(), 2)};
  Status status = validate_block_ons_rules(block.transactions, chain, kActivation, config);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(),
            "duplicate ONS name in block: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.orv");

  block.transactions.pop_back();
  // Validate before appending: the chain passed in must end below the block. Were the block
  // already in it, its own name would count as registered.
  ASSERT_TRUE(validate_block_ons_rules(block.transactions, chain, kActivation, config).ok());
  chain.push_back(block);
  const OnsIndex index = *build_ons_index(config, chain);
  const OnsRecord& record = index.at(long_label() + ".orv");
  EXPECT_EQ(record.owner, address_text(0x11));
  EXPECT_EQ(record.txid, chain::compute_txid(block.transactions[1]));
  EXPECT_EQ(record.price_atoms, 1'000u);
  EXPECT_EQ(record.height, kActivation);

  // The block is now part of the chain, so the same name meets the index instead of the in-block
  // check and gets a different message.
  status = check_at(paid(long_label(), 3), kActivation + 1, chain);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(),
            "ONS name already registered: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.orv");
}

// Building the index does not repeat the payment checks; it takes the blocks as already accepted.
// What it does apply is the activation height, the skipping of coinbases and first come, first
// kept.
TEST_F(OnsRules, TheReplayTrustsTheChainAndSkipsWhatCameBeforeActivation) {
  // Four blocks take heights 0 to 3, which puts the next two at 4 and 5, one on each side of
  // activation.
  auto chain = chain_of(kActivation - 1);
  chain::Block early;
  early.transactions = {coinbase(), paid("early")};
  chain.push_back(early);  // height 4, below activation: not indexed
  chain::Block later;
  // Underpaid and doubled: the replay indexes the first registration of each name anyway.
  later.transactions = {coinbase({marker(registration("cb"))}), paid("bob", 1, 0),
                        paid("bob", 2), paid("early", 3)};
  chain.push_back(later);
  const OnsIndex index = *build_ons_index(config, chain);
  EXPECT_FALSE(index.contains("cb.orv"));  // the coinbase is not replayed
  // The first "bob" pays nothing and still wins over the second; the salts 1 and 2 make their
  // txids differ, so this comparison can tell them apart.
  EXPECT_EQ(index.at("bob.orv").txid, chain::compute_txid(later.transactions[1]));
  // Height 5 shows that the registration at height 4 did not claim the name; otherwise the later
  // one would have been ignored as a repeat.
  EXPECT_EQ(index.at("early.orv").height, kActivation);
  EXPECT_TRUE(index.contains("ons.orv"));
  // With ONS off even the reserved ons.orv entry disappears, so an empty index is the expected
  // result and not an error.
  config.ons.enabled = false;
  EXPECT_TRUE(build_ons_index(config, chain)->empty());
}

}  // namespace
}  // namespace orv::protocols
