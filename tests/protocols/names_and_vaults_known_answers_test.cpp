// Known answers of the name service and of Zoviz vaults, written out by hand from the rules'
// own examples: name prices and the miner's half, name forms, activation heights, code hashes
// (SHA-256 figures taken from outside the code) and the slices of a vault.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "chain/script.h"
#include "protocols/ons/ons.h"
#include "protocols/zoviz/zoviz.h"
#include "protocols/zoviz/zoviz_rules.h"
#include "records/address.h"
#include "records/hashing.h"
#include "records/ons_name.h"
#include "support/chain_builder.h"

namespace orv::protocols {
namespace {

// Flattens a result into one string so that a table can hold either the expected value or "error:
// " and the message. The choice is made with if constexpr because std::to_string does not accept a
// string, so that branch must not be compiled for one.
template <typename T>
std::string text_of(const Result<T>& r) {
  if (!r.ok()) return "error: " + r.error().full_text();
  if constexpr (std::is_same_v<T, std::string>) {
    return *r;
  } else {
    return std::to_string(*r);
  }
}

// Only the two price figures vary between tests. Names open at block 1 and the miner split at
// block 50, so heights 49 and 50 lie on either side of the split with names already active.
config::Config names_config(uint64_t base, uint64_t coefficient) {
  config::Config c = orv::test::regtest_test_config();
  c.ons.enabled = true;
  c.ons.activation_height = 1;
  c.ons.miner_split_activation_height = 50;
  c.ons.max_label_chars = 32;
  c.ons.marker_output_atoms = 1;
  c.ons.base_registration_atoms = base;
  c.ons.price_coefficient_atoms = coefficient;
  c.ons.protocol_address =
      chain::address_to_string(orv::test::fixed_key(9).address(c.network.address_prefix));
  c.ons.protocol_name = "ons";
  return c;
}

// With 32 characters at most, base 0 and coefficient 1,000: 32 characters cost 1,000 atoms, 30
// characters 9 times that, one character 1,024 times that.
TEST(NamesKnownAnswers, PricesAndTheMinersHalf) {
  // The prices follow base + coefficient * (33 - length)^2. For "ab" that is 31 * 31 * 1,000 =
  // 961,000, and for 31 characters 2 * 2 * 1,000 = 4,000. The ".orv" ending does not count towards
  // the length, as the third row shows.
  const config::Config c = names_config(0, 1'000);
  const struct {
    std::string name;
    const char* price;
  } prices[] = {
      {std::string(32, 'a'), "1000"},
      {std::string(30, 'a'), "9000"},
      {std::string(31, 'a') + ".orv", "4000"},
      {"a", "1024000"},
      {"ab", "961000"},
      {std::string(33, 'a'), "error: ONS label too long; max 32 chars"},
  };
  for (const auto& p : prices) {
    EXPECT_EQ(text_of(ons_registration_price(c, p.name)), p.price) << p.name;
  }
  // The base is added once: 500 + 1,000 * 1 = 1,500.
  EXPECT_EQ(text_of(ons_registration_price(names_config(500, 1'000), std::string(32, 'a'))),
            "1500");

  // A price of 1,001 atoms: 501 to the miner and 500 to the protocol from the split height,
  // all 1,001 to the protocol before it.
  const config::Config odd = names_config(1, 1'000);
  const std::string owner =
      chain::address_to_string(orv::test::fixed_key(2).address(c.network.address_prefix));
  const std::string marker = "ONS1|" + std::string(32, 'a') + "|" + owner;
  // The outputs hold only the marker. The miner's fee is worked out from the name found there,
  // without any payment to the protocol being present.
  const std::vector<chain::TxOut> outputs = {
      chain::TxOut{1, chain::Bytes(marker.begin(), marker.end())}};
  EXPECT_EQ(text_of(ons_registration_price(odd, std::string(32, 'a'))), "1001");
  // The odd price shows which side gets the leftover atom: the protocol's half is rounded down and
  // the miner takes the rest, so both parts add up to 1,001. The split height itself already
  // counts as split.
  EXPECT_EQ(text_of(ons_miner_split_fee(odd, outputs, 50)), "501");
  EXPECT_EQ(text_of(ons_miner_split_fee(odd, outputs, 49)), "0");
  EXPECT_EQ(ons_protocol_share(odd, 1'001, 50), 500u);
  EXPECT_EQ(ons_protocol_share(odd, 1'001, 49), 1'001u);
}

TEST(NamesKnownAnswers, NameForms) {
  // Blanks around the text, letter case and a final dot are dropped, and ".orv" is added when
  // absent. Only one ending is taken off: "alice.orv.orv" leaves "alice.orv", whose inner dot is
  // then refused as a character.
  const struct {
    const char* text;
    const char* name;
  } forms[] = {
      {"  Alice.ORV.  ", "alice.orv"},
      {"alice", "alice.orv"},
      {"ALICE.orv", "alice.orv"},
      {"...", "error: ONS name is empty"},
      {"", "error: ONS name is empty"},
      {".orv", "error: ONS name is empty"},
      {"alice.orv.orv", "error: ONS accepts only latin letters a-z and digits 0-9"},
      {"al-ice", "error: ONS accepts only latin letters a-z and digits 0-9"},
      {"al ice", "error: ONS accepts only latin letters a-z and digits 0-9"},
  };
  for (const auto& f : forms) EXPECT_EQ(text_of(normalize_ons_name(f.text, 32)), f.name) << f.text;
}

TEST(VaultKnownAnswers, ActivationHeightsAndCodeHashes) {
  EXPECT_EQ(blast_activation_height("mainnet"), 10600u);
  EXPECT_EQ(blast_activation_height("testnet"), 3420u);
  EXPECT_EQ(blast_activation_height("regtest"), 1u);
  const struct {
    std::string code;
    // Null where only the length of the digest is checked; that row is there to show that 128
    // characters are still accepted.
    const char* hash;
  } codes[] = {
      {"abcdefghijkl", "d682ed4ca4d989c134ec94f1551e1ec580dd6d5a6ecde9f3d35e6e4a717fbde4"},
      {"  abcdefghijkl\t", "d682ed4ca4d989c134ec94f1551e1ec580dd6d5a6ecde9f3d35e6e4a717fbde4"},
      {"Zoviz-code_2024", "0a58073ec095de1b911f46500f54e6182d7c0b3e082b693fb4506e0a4959e8d4"},
      {"zoviz-code_2024", "a888b283efd8440e22c8e73ef77b39d236ac378b8f43c45936186da8de7759e1"},
      {"abcdefghijk", "error: Zoviz code must be 12..128 characters"},
      {std::string(128, 'z'), nullptr},
      {std::string(129, 'z'), "error: Zoviz code must be 12..128 characters"},
      {"abcdefghijk.", "error: Zoviz code may contain only letters, digits, '-' and '_'"},
  };
  // The code is trimmed before hashing, so the first two rows agree, but its case is kept, so
  // "Zoviz" and "zoviz" give different hashes. "abcdefghijk." has 12 characters, so it passes the
  // length check and fails on the dot.
  for (const auto& k : codes) {
    const std::string hash = text_of(blast_code_hash(k.code));
    if (k.hash == nullptr) {
      EXPECT_EQ(hash.size(), 64u) << k.code;
    } else {
      EXPECT_EQ(hash, k.hash) << k.code;
    }
  }
  chain::Hash32 txid{};
  // With all bytes equal, the expected text is the same whichever end of the id is printed first.
  txid.fill(0xAB);
  std::string txid_text;
  for (int i = 0; i < 32; ++i) txid_text += "ab";
  EXPECT_EQ(text_of(format_blast_claim_code(txid, " abcdefghijkl ")),
            "VOZEDAVA1|" + txid_text + "|0|abcdefghijkl");
}

// A vault of 3 claims of 100,000 atoms holds 300,000; each claim pays one slice and leaves the
// rest in a vault with one claim less, and the last claim leaves none.
TEST(VaultKnownAnswers, SlicesOfAVault) {
  const config::Config c = orv::test::regtest_test_config();
  // The hash of "abcdefghijkl", the code that the claims below present; the two must stay in step.
  const std::string hash = "d682ed4ca4d989c134ec94f1551e1ec580dd6d5a6ecde9f3d35e6e4a717fbde4";
  const std::string owner =
      chain::address_to_string(orv::test::fixed_key(1).address(c.network.address_prefix));
  const std::string claimant =
      chain::address_to_string(orv::test::fixed_key(2).address(c.network.address_prefix));
  // The vault text is spelled out by hand, so the comparison with format_blast_vault_marker tests
  // the formatter against an independent text.
  const auto vault_script = [&](int claims) {
    const std::string text =
        "BLAST1|vault|ORV|" + owner + "|" + hash + "|100000|" + std::to_string(claims);
    return chain::Bytes(text.begin(), text.end());
  };
  const chain::Bytes three = vault_script(3);
  const chain::Address owner_address = orv::test::fixed_key(1).address(c.network.address_prefix);
  EXPECT_EQ(text_of(format_blast_vault_marker("orv", owner_address, hash, 100'000, 3)),
            std::string(three.begin(), three.end()));

  chain::UtxoSet utxos;
  chain::OutPoint vault{};
  vault.txid.fill(0x42);
  utxos[vault] = chain::CoinRecord{chain::TxOut{300'000, vault_script(3)}, 1, false};
  const std::string claim_text = "BLAST1|claim|" + claimant + "|abcdefghijkl";
  // What a vault holds must equal its claims times 100,000: 300,000 for 3 claims, then 200,000 for
  // 2 and 100,000 for 1.
  const struct {
    uint64_t held;
    int claims_left;  // after the claim; 0: no vault output
  } steps[] = {{300'000, 2}, {200'000, 1}, {100'000, 0}};
  for (const auto& step : steps) {
    chain::Transaction claim;
    claim.version = 1;
    // The claim text stands in the input's script where an ordinary spend has its signature, so
    // this transaction is not signed.
    claim.inputs.push_back(
        chain::TxIn{vault, chain::Bytes(claim_text.begin(), claim_text.end()), 0xFFFFFFFF});
    // The slice goes to key 2, the claimant named in the claim text. It is the first output, which
    // leaves index 1 for the remaining vault.
    claim.outputs.push_back(chain::TxOut{100'000, orv::test::fixed_key(2).p2pkh()});
    if (step.claims_left > 0) {
      claim.outputs.push_back(chain::TxOut{step.held - 100'000, vault_script(step.claims_left)});
    }
    const auto checked = check_zoviz_transaction(claim, chain::UtxoSetView(utxos), 5, c);
    ASSERT_TRUE(checked.ok()) << step.held << ": " << checked.error().full_text();
    // A value, even 0, marks the transaction as a claim. Nothing is left over in any step: 300,000
    // in gives 100,000 + 200,000 out.
    EXPECT_EQ(*checked, std::optional<uint64_t>(0)) << step.held;
    // The check above needs the vault's coin, so it is removed only afterwards, and before `vault`
    // is pointed at its successor.
    utxos.erase(vault);
    if (step.claims_left > 0) {
      // The next claim spends output 1 of this one, so the id is computed once the transaction is
      // complete.
      vault = chain::OutPoint{chain::compute_txid(claim), 1};
      utxos[vault] = chain::CoinRecord{claim.outputs[1], 2, false};
    }
  }
}

}  // namespace
}  // namespace orv::protocols
