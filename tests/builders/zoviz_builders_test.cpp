/*
 * Builds Zoviz vaults and the claims that take slices from them, and checks outputs, scripts and
 * refusal texts. A vault is an output whose script is marker text with the hash of a code; a claim
 * spends it by giving the code itself, pays one slice to the claimant and puts the rest into a new
 * vault with one claim fewer. In the fixture, claim builds such a spend, verify checks a
 * transaction at the next height and keeps its fee, and confirm applies it to the snapshot's
 * coins. A chain of claims needs confirm after each step, so that the next claim can find the
 * moved vault.
 */
#include "builders/zoviz_builders.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "chain/script.h"
#include "protocols/protocol_rules_provider.h"
#include "protocols/zoviz/zoviz.h"
#include "records/amount.h"
#include "records/hashing.h"
#include "util/environment.h"
#include "wallet/coin_fixture.h"

namespace orv::builders {
namespace {

using wallet::testing::Snapshot;
using wallet::testing::wallet_of;

// Makes the vaults: this address stands in each vault marker the tests expect or plant, and it
// receives the change.
const test::TestKey& owner() { return test::fixed_key(1); }
// No test gives this key a coin of its own beforehand, so its claims are paid for by the vault
// alone.
const test::TestKey& claimant() { return test::fixed_key(2); }
const test::TestKey& stranger() { return test::fixed_key(3); }

// On regtest Zoviz is open from the first block after tip 0, so at this height the tests are not
// held up by activation.
constexpr uint32_t kTip = 30;
constexpr const char* kCode = "Zoviz-Code_2026";
// A valid code that no vault here uses, so it passes the format checks and fails only when it is
// looked up.
constexpr const char* kOtherCode = "Another-Code_77";

std::string text_of(const chain::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
// Turns marker text into a script, which lets a test plant a vault without going through the
// builder.
chain::Bytes bytes_of(const std::string& text) { return chain::Bytes(text.begin(), text.end()); }
std::string address_text(const test::TestKey& key) {
  return chain::address_to_string(key.address("orv"));
}
// A vault shows only this hash; the code itself appears first in a claim. The result is read
// without a check, so the code passed in has to be a valid one.
std::string code_hash(const char* code) { return *protocols::blast_code_hash(code); }

// Serves both as the expected script of a built vault and as the script of a planted one. Planted
// vaults may have a coin value that differs from per_claim * claims, which the builder itself
// would refuse.
std::string vault_text(const std::string& asset, u128 per_claim, uint32_t claims,
                       const char* code = kCode) {
  return *protocols::format_blast_vault_marker(asset, owner().address("orv"), code_hash(code),
                                               per_claim, claims);
}

// The vault and claim rules are the protocols' own, reached through the installed rules, as
// the daemon installs them.
class ZovizBuilderTest : public ::testing::Test {
 protected:
  // Sets no Zoviz height, because activation follows the network's name, as the activation test
  // shows.
  ZovizBuilderTest() {
    config_ = test::regtest_test_config();
    config_.network.address_prefix = "orv";
  }
  // Writes fee_ only on success, so a test should read it after asserting that the result is ok;
  // otherwise it sees the value of an earlier call.
  Status verify(const chain::Transaction& tx, Snapshot& snap) {
    auto fee = chain::verify_transaction_inputs(tx, *snap.chain().utxos,
                                                chain::chain_next_height(snap.chain()), config_);
    if (!fee.ok()) return fee.error();
    fee_ = *fee;
    return {};
  }
  // What a block holding `tx` does to the UTXO set.
  static void confirm(Snapshot& snap, const chain::Transaction& tx) {
    // Changes the snapshot's coins in place, while its tip stays where it is, so later claims are
    // still built and verified for the same next height.
    chain::UtxoSet& utxos = snap.chain().mutable_utxos();
    for (const chain::TxIn& in : tx.inputs) utxos.erase(in.previous_output);
    // New coins are filed under the transaction's real id, since the next claim must name them by
    // that outpoint.
    const chain::Hash32 txid = chain::compute_txid(tx);
    for (uint32_t i = 0; i < tx.outputs.size(); ++i) {
      utxos[chain::OutPoint{txid, i}] = chain::CoinRecord{tx.outputs[i], kTip, false};
    }
  }
  // Puts the text together by hand, so a test can name an outpoint that is spent, is a plain coin
  // or does not exist at all.
  static std::string claim_code(const chain::OutPoint& vault, const char* code = kCode) {
    return "VOZEDAVA1|" + chain::hash32_to_hex(vault.txid) + "|" + std::to_string(vault.vout) +
           "|" + code;
  }
  // Without an address in `to`, the wallet's default key receives the slice. An empty
  // default_index gives a wallet with no default key, which works only when `to` is set.
  Result<chain::Transaction> claim(Snapshot& snap, const std::string& code_text,
                                   std::optional<chain::Address> to = std::nullopt,
                                   std::optional<uint64_t> default_index = 0) {
    return build_blast_claim_transaction(wallet_of({&claimant()}, default_index), snap.chain(),
                                         config_, code_text, to);
  }

  ScopedEnvironment rules_{
      [](Environment& e) { e.protocol_rules = protocols::protocol_rules_provider(); }};
  config::Config config_;
  uint64_t fee_ = 0;
};

TEST_F(ZovizBuilderTest, VaultLocksTheTotalAtOutputZeroWithChangeToTheOwner) {
  Snapshot snap(kTip);
  snap.add_coin(stranger(), 500'000);  // another key of the wallet pays too
  // The wallet's default key is the owner, but the only coin belongs to the stranger. The vault
  // must name the owner and the change must go to the owner too: 500,000 - 300,000 - 1,000 =
  // 199,000. The blanks around the code must not enter its hash.
  auto tx = build_blast_vault_transaction(wallet_of({&owner(), &stranger()}), snap.chain(),
                                          config_, 300'000, 100'000, 3, "  Zoviz-Code_2026 ",
                                          1'000);
  ASSERT_TRUE(tx.ok()) << tx.error().full_text();
  EXPECT_EQ(tx->version, 1u);
  EXPECT_EQ(tx->locktime, 0u);
  ASSERT_EQ(tx->outputs.size(), 2u);
  EXPECT_EQ(tx->outputs[0].value, 300'000u);
  EXPECT_EQ(text_of(tx->outputs[0].script_pubkey),
            "BLAST1|vault|ORV|" + address_text(owner()) + "|" + code_hash(kCode) + "|100000|3");
  EXPECT_EQ(tx->outputs[1], (chain::TxOut{199'000, owner().p2pkh()}));
  ASSERT_EQ(tx->inputs.size(), 1u);
  EXPECT_EQ(tx->inputs[0].sequence, 0xFFFFFFFFu);
  ASSERT_TRUE(verify(*tx, snap).ok());
  EXPECT_EQ(fee_, 1'000u);

  // Coins that pay exactly total and fee need no change.
  Snapshot exact(kTip);
  exact.add_coin(owner(), 301'000);
  tx = build_blast_vault_transaction(wallet_of({&owner()}), exact.chain(), config_, 300'000,
                                     100'000, 3, kCode, 1'000);
  ASSERT_TRUE(tx.ok()) << tx.error().full_text();
  EXPECT_EQ(tx->outputs.size(), 1u);
}

// Many cases use the code x, which is too short as well. That they report amounts, claims or the
// wallet shows that the code is checked after those. Only the cases from the short code onward get
// that far.
TEST_F(ZovizBuilderTest, VaultRefusalsInOrder) {
  // kMax / 2 + 1 is 2^63, so two claims of it make 2^64, one more than 64 bits can hold. In the
  // later case kMax fits as a total, and adding the fee of 1 is what overflows.
  const uint64_t kMax = ~uint64_t{0};
  struct Case {
    const char* name;
    uint64_t total, per_claim;
    uint32_t claims;
    std::string code;
    uint64_t fee;
    std::optional<uint64_t> default_index;
    std::string error;
  } cases[] = {
      {"zero total", 0, 1, 1, "x", 0, 0, "Zoviz total/per-claim amounts must be non-zero"},
      {"zero per claim", 3, 0, 3, "x", 0, 0, "Zoviz total/per-claim amounts must be non-zero"},
      {"no claims", 3, 1, 0, "x", 0, 0, "Zoviz max_claims must be 1..256"},
      {"257 claims", 257, 1, 257, "x", 0, 0, "Zoviz max_claims must be 1..256"},
      {"product beyond 64 bits", 2, kMax / 2 + 1, 2, "x", 0, 0, "Zoviz amount overflow"},
      {"total one short", 299'999, 100'000, 3, "x", 0, 0,
       "Zoviz total must equal per_claim * max_claims in v1.4.8"},
      {"no default key", 3, 1, 3, "x", 0, std::nullopt, "wallet empty"},
      {"default index past the keys", 3, 1, 3, "x", 0, 5, "wallet empty"},
      {"short code", 3, 1, 3, "abcdefghijk", 0, 0, "Zoviz code must be 12..128 characters"},
      {"code with a full stop", 3, 1, 3, "abcdef.ghijkl", 0, 0,
       "Zoviz code may contain only letters, digits, '-' and '_'"},
      {"total and fee beyond 64 bits", kMax, kMax, 1, kCode, 1, 0, "Zoviz target overflow"},
      {"more than the wallet holds", 2'000'000, 1'000'000, 2, kCode, 0, 0,
       "insufficient spendable balance; wait for pending txs to confirm or lower the amount"},
  };
  for (const Case& c : cases) {
    Snapshot snap(kTip);
    // Covers the totals of the small cases, so a shortage of coins can decide only the case that
    // asks for 2,000,000 atoms.
    snap.add_coin(owner(), 1'000'000);
    auto tx = build_blast_vault_transaction(wallet_of({&owner()}, c.default_index), snap.chain(),
                                            config_, c.total, c.per_claim, c.claims, c.code, c.fee);
    ASSERT_FALSE(tx.ok()) << c.name;
    EXPECT_EQ(tx.error().full_text(), c.error) << c.name;
  }
}

TEST_F(ZovizBuilderTest, OwnerOfAnotherNetworkIsRefused) {
  Snapshot snap(kTip);
  snap.add_coin(owner(), 1'000'000);
  wallet::WalletFile wallet = wallet_of({&owner()});
  // The key stays the same and only its address text changes, so the builder must check the prefix
  // of the address stored in the wallet.
  wallet.keys[0].address = chain::address_to_string(owner().address("test"));
  EXPECT_EQ(build_blast_vault_transaction(wallet, snap.chain(), config_, 3, 1, 3, kCode, 0)
                .error()
                .full_text(),
            "address prefix mismatch");
}

TEST_F(ZovizBuilderTest, ActivationHeightOfTheNextBlock) {
  // The tip is one below the block being built: mainnet tip 10599 leads to block 10600, the first
  // one open, and tip 10598 is one too early. Testnet opens in the same way at 3420.
  struct Case {
    const char* network;
    uint32_t tip;
    bool allowed;
  } cases[] = {{"mainnet", 10598, false}, {"mainnet", 10599, true}, {"testnet", 3418, false},
               {"testnet", 3419, true},   {"regtest", 0, true}};
  for (const Case& c : cases) {
    config_.network.name = c.network;
    Snapshot snap(c.tip);
    snap.add_coin(owner(), 1'000'000);
    // A planted vault lets the claim be tried at heights where the vault builder still refuses, so
    // both builders are tested at the same boundary.
    const chain::OutPoint vault = snap.add_script_coin(bytes_of(vault_text("ORV", 1, 3)), 3);
    auto made = build_blast_vault_transaction(wallet_of({&owner()}), snap.chain(), config_, 3, 1,
                                              3, kCode, 0);
    auto claimed = claim(snap, claim_code(vault));
    // Used only for refusals; the regtest case is open, so the testnet height put in for it is not
    // compared.
    const std::string text = std::string("Zoviz activates at block #") +
                             (std::string(c.network) == "mainnet" ? "10600" : "3420");
    SCOPED_TRACE(std::string(c.network) + " " + std::to_string(c.tip));
    EXPECT_EQ(made.ok(), c.allowed);
    EXPECT_EQ(claimed.ok(), c.allowed);
    if (!c.allowed) {
      EXPECT_EQ(made.error().full_text(), text);
      EXPECT_EQ(claimed.error().full_text(), text);
    }
  }
}

// Three claims of 100,000 atoms from a vault that the vault builder made; each is valid
// against the set the previous one left, the last has one output, and then nothing is left.
TEST_F(ZovizBuilderTest, ClaimsSliceTheVaultUntilItIsEmpty) {
  Snapshot snap(kTip);
  snap.add_coin(owner(), 1'000'000);
  auto vault_tx = build_blast_vault_transaction(wallet_of({&owner()}), snap.chain(), config_,
                                                300'000, 100'000, 3, kCode, 1'000);
  ASSERT_TRUE(vault_tx.ok()) << vault_tx.error().full_text();
  confirm(snap, *vault_tx);
  // Takes only the transaction id and the code, because the builder places the vault at output 0.
  auto code = protocols::format_blast_claim_code(chain::compute_txid(*vault_tx), kCode);
  ASSERT_TRUE(code.ok());

  struct Step {
    uint64_t rest;            // value of the new vault, 0 for none
    uint32_t claims_left;
  } steps[] = {{200'000, 2}, {100'000, 1}, {0, 0}};
  // 300,000 atoms go down by 100,000 for each claim, while the claims left go 3, 2, 1, 0. Value
  // and count run out together, because the builder insists on total = per_claim * claims.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.claims_left);
    // The code names the first outpoint throughout: later claims find the moved vault.
    auto tx = claim(snap, *code);
    ASSERT_TRUE(tx.ok()) << tx.error().full_text();
    ASSERT_EQ(tx->inputs.size(), 1u);
    // The claim shows the code in plain text where a signature would stand, and names the address
    // that is to be paid.
    EXPECT_EQ(text_of(tx->inputs[0].signature_script),
              "BLAST1|claim|" + address_text(claimant()) + "|" + kCode);
    EXPECT_EQ(tx->inputs[0].sequence, 0xFFFFFFFFu);
    EXPECT_EQ(tx->outputs[0], (chain::TxOut{100'000, claimant().p2pkh()}));
    if (step.rest == 0) {
      EXPECT_EQ(tx->outputs.size(), 1u);
    } else {
      ASSERT_EQ(tx->outputs.size(), 2u);
      EXPECT_EQ(tx->outputs[1].value, step.rest);
      EXPECT_EQ(text_of(tx->outputs[1].script_pubkey), vault_text("ORV", 100'000, step.claims_left));
    }
    ASSERT_TRUE(verify(*tx, snap).ok());
    // The slice and the new vault add up to the old vault's value, so nothing is left for a fee.
    EXPECT_EQ(fee_, 0u);
    // Removes the spent vault and adds the new one; without this the next round would claim from
    // the first vault again.
    confirm(snap, *tx);
  }
  EXPECT_EQ(claim(snap, *code).error().full_text(),
            "active Zoviz vault output not found in canonical chain, or it is already pending in "
            "local mempool");
}

// One claim left, or a vault worth one slice: the claim has no second output either way.
TEST_F(ZovizBuilderTest, LastClaimHasOneOutput) {
  // With {1, 10} the claims run out although the value exceeds one slice of 5. With {3, 5} the
  // marker still counts two more claims, but 5 - 5 leaves nothing to lock.
  struct Case {
    uint32_t claims;
    uint64_t value;
  } cases[] = {{1, 10}, {3, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.claims);
    Snapshot snap(kTip);
    const chain::OutPoint vault =
        snap.add_script_coin(bytes_of(vault_text("ORV", 5, c.claims)), c.value);
    auto tx = claim(snap, claim_code(vault));
    ASSERT_TRUE(tx.ok()) << tx.error().full_text();
    EXPECT_EQ(tx->outputs.size(), 1u);
    EXPECT_TRUE(verify(*tx, snap).ok());
  }
}

TEST_F(ZovizBuilderTest, ClaimForAGivenAddress) {
  Snapshot snap(kTip);
  const chain::OutPoint vault = snap.add_script_coin(bytes_of(vault_text("ORV", 5, 2)), 10);
  // The wallet has no default key here, so the given address alone must be enough to build the
  // claim.
  auto tx = claim(snap, claim_code(vault), stranger().address("orv"), std::nullopt);
  ASSERT_TRUE(tx.ok()) << tx.error().full_text();
  EXPECT_EQ(tx->outputs[0], (chain::TxOut{5, stranger().p2pkh()}));
  EXPECT_TRUE(verify(*tx, snap).ok());
}

// Which vault a code claims from, when vaults are pending, shared or of another kind. Every
// refusal leaves the private code out of its text.
TEST_F(ZovizBuilderTest, FindingTheVault) {
  const std::string not_found =
      "active Zoviz vault output not found in canonical chain, or it is already pending in "
      "local mempool";
  const std::string multiple =
      "multiple active Zoviz vaults use this code; use a unique Zoviz code";
  struct Vaults {
    chain::OutPoint first, second;
  };
  struct Case {
    const char* name;
    // Fills the snapshot; gives the claim code text and the outpoint expected to be claimed.
    std::function<std::pair<std::string, std::optional<chain::OutPoint>>(Snapshot&)> setup;
    // An empty text means that the claim must succeed and spend the outpoint that setup returned.
    std::string error;
  } cases[] = {
      {"named vault",
       [](Snapshot& s) {
         auto v = s.add_script_coin(bytes_of(vault_text("ORV", 5, 2)), 10);
         return std::pair{claim_code(v), std::optional(v)};
       },
       ""},
      {"wrong code",
       [](Snapshot& s) {
         auto v = s.add_script_coin(bytes_of(vault_text("ORV", 5, 2)), 10);
         return std::pair{claim_code(v, kOtherCode), std::optional<chain::OutPoint>()};
       },
       not_found},
      {"code differing in letter case",
       [](Snapshot& s) {
         // Differs from kCode in its first letter only. The hash is taken over the code as
         // written, so another letter case is another code.
         auto v = s.add_script_coin(bytes_of(vault_text("ORV", 5, 2)), 10);
         return std::pair{claim_code(v, "zoviz-Code_2026"), std::optional<chain::OutPoint>()};
       },
       not_found},
      {"vault pending in the mempool",
       [](Snapshot& s) {
         auto v = s.add_script_coin(bytes_of(vault_text("ORV", 5, 2)), 10);
         // The coin stays in the UTXO set, but a waiting transaction already spends it, so it no
         // longer counts as active.
         s.spend_in_mempool(v);
         return std::pair{claim_code(v), std::optional<chain::OutPoint>()};
       },
       not_found},
      {"pending vault, another active one with the code",
       [](Snapshot& s) {
         auto v = s.add_script_coin(bytes_of(vault_text("ORV", 5, 2)), 10);
         // The named vault is taken, so the search falls back to other vaults with the same code
         // hash and finds exactly one. Different slices, 5 and 7, keep the two markers apart.
         auto w = s.add_script_coin(bytes_of(vault_text("ORV", 7, 1)), 7);
         s.spend_in_mempool(v);
         return std::pair{claim_code(v), std::optional(w)};
       },
       ""},
      {"two vaults, one named",
       [](Snapshot& s) {
         s.add_script_coin(bytes_of(vault_text("ORV", 5, 2)), 10);
         auto w = s.add_script_coin(bytes_of(vault_text("ORV", 7, 1)), 7);
         // Two vaults share the code, but the named outpoint is one of them, so the name settles
         // the choice and there is no ambiguity.
         return std::pair{claim_code(w), std::optional(w)};
       },
       ""},
      {"two vaults, neither named",
       [](Snapshot& s) {
         s.add_script_coin(bytes_of(vault_text("ORV", 5, 2)), 10);
         s.add_script_coin(bytes_of(vault_text("ORV", 7, 1)), 7);
         // A default outpoint matches no coin, so the search goes by code alone. With two matches
         // the claim is refused and none is picked.
         return std::pair{claim_code(chain::OutPoint{}), std::optional<chain::OutPoint>()};
       },
       multiple},
      {"named outpoint is a plain coin",
       [](Snapshot& s) {
         auto plain = s.add_coin(owner(), 10);
         auto v = s.add_script_coin(bytes_of(vault_text("ORV", 5, 2)), 10);
         // The outpoint exists but its script is not a vault, which must count as not found and
         // lead to the search by code.
         return std::pair{claim_code(plain), std::optional(v)};
       },
       ""},
      {"VUK vault never matches",
       [](Snapshot& s) {
         auto v = s.add_script_coin(bytes_of(vault_text("VUK", 5, 2)), 10);
         return std::pair{claim_code(v), std::optional<chain::OutPoint>()};
       },
       not_found},
      {"per claim beyond 64 bits",
       [](Snapshot& s) {
         // The marker's amount is a u128 and can hold 2^64, but an output value has 64 bits, so
         // the slice has to be checked before it is narrowed.
         auto v = s.add_script_coin(bytes_of(vault_text("ORV", u128{1} << 64, 2)), 10);
         return std::pair{claim_code(v), std::optional<chain::OutPoint>()};
       },
       "Zoviz ORV amount too large"},
      {"vault worth less than a slice",
       [](Snapshot& s) {
         // The coin holds 10 atoms and one slice is 11, so even the first claim cannot be paid.
         auto v = s.add_script_coin(bytes_of(vault_text("ORV", 11, 2)), 10);
         return std::pair{claim_code(v), std::optional<chain::OutPoint>()};
       },
       "Zoviz vault has insufficient remaining ORV"},
      {"slice above MAX_MONEY",
       [](Snapshot& s) {
         // The single slice is one atom above the limit and is the whole value, so the claimant's
         // output is what breaks the rule.
         const uint64_t per = chain::kMaxMoney + 1;
         auto v = s.add_script_coin(bytes_of(vault_text("ORV", per, 1)), per);
         return std::pair{claim_code(v), std::optional<chain::OutPoint>()};
       },
       "amount exceeds MAX_MONEY"},
      {"rest above MAX_MONEY",
       [](Snapshot& s) {
         // The slice of 1 is fine, but kMaxMoney + 1 would go into the new vault, so the second
         // output needs the same check.
         const uint64_t value = chain::kMaxMoney + 2;
         auto v = s.add_script_coin(bytes_of(vault_text("ORV", 1, 2)), value);
         return std::pair{claim_code(v), std::optional<chain::OutPoint>()};
       },
       "amount exceeds MAX_MONEY"},
      {"code text with a trailing bar",
       [](Snapshot& s) {
         auto v = s.add_script_coin(bytes_of(vault_text("ORV", 5, 2)), 10);
         // The extra bar makes a fifth, empty field, which is refused and not ignored.
         return std::pair{claim_code(v) + "|", std::optional<chain::OutPoint>()};
       },
       "Zoviz code has extra fields"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot snap(kTip);
    auto [text, expected] = c.setup(snap);
    auto tx = claim(snap, text);
    if (c.error.empty()) {
      ASSERT_TRUE(tx.ok()) << tx.error().full_text();
      // Guards the read of the optional below, in case a success case forgets to name its
      // outpoint.
      ASSERT_TRUE(expected.has_value());
      EXPECT_EQ(tx->inputs[0].previous_output, *expected);
      EXPECT_TRUE(verify(*tx, snap).ok());
    } else {
      ASSERT_FALSE(tx.ok());
      EXPECT_EQ(tx.error().full_text(), c.error);
      EXPECT_EQ(tx.error().full_text().find(kCode), std::string::npos);
      EXPECT_EQ(tx.error().full_text().find(kOtherCode), std::string::npos);
    }
  }
}

TEST_F(ZovizBuilderTest, ClaimantRefusals) {
  Snapshot snap(kTip);
  const chain::OutPoint vault = snap.add_script_coin(bytes_of(vault_text("ORV", 5, 2)), 10);
  // An address given by the caller has its own refusal text. The wallet's own address, checked
  // further down, gives the general prefix error.
  EXPECT_EQ(claim(snap, claim_code(vault), claimant().address("test")).error().full_text(),
            "Zoviz claimant address network mismatch");
  // With neither an address nor a default key there is nobody to pay, although the vault itself is
  // valid.
  EXPECT_EQ(claim(snap, claim_code(vault), std::nullopt, std::nullopt).error().full_text(),
            "wallet empty");
  wallet::WalletFile wallet = wallet_of({&claimant()});
  wallet.keys[0].address = chain::address_to_string(claimant().address("test"));
  EXPECT_EQ(build_blast_claim_transaction(wallet, snap.chain(), config_, claim_code(vault),
                                          std::nullopt)
                .error()
                .full_text(),
            "address prefix mismatch");
}

}  // namespace
}  // namespace orv::builders
