/*
 * Checks the rules for spending coins: a transaction is verified against a set of unspent outputs
 * at a given height, and the result is either the fee or one exact error text. A fixture supplies
 * keys, coins and signed spends, and failure cases mostly change one thing in a valid setup, so
 * the expected text also shows which check speaks first. The second half covers vault outputs,
 * created by a signed spend, and claims, which open a vault with a code instead of a signature.
 * Those tests need the protocol rules in the environment before the verifier runs, which their
 * fixture takes care of.
 */
#include "chain/script.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "chain/protocol_rules.h"
#include "chain/test_keys.h"
#include "protocols/protocol_rules_provider.h"
#include "protocols/zoviz/zoviz.h"
#include "records/address.h"
#include "records/hashing.h"
#include "util/environment.h"

namespace orv::chain {
namespace {

using test::TestKey;

constexpr uint64_t kMax = 2'100'000'000'000'000ull;
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// The address prefix stays the same whatever network name is passed, so ActivationHeightsByNetwork
// can switch networks while the owner and claimant addresses remain valid.
config::Config test_config(const std::string& network = "regtest") {
  config::Config config;
  config.network.name = network;
  config.network.address_prefix = "orv";
  config.consensus.max_money_atoms = kMax;
  config.consensus.coinbase_maturity = 100;
  return config;
}

// A repeated byte makes the hash easy to spot in messages: filled(0x22) prints as 64 twos in the
// missing UTXO text.
Hash32 filled(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Two keys, each owning one plain coin, and key1 owning a coinbase output of height 50.
struct SpendFixture {
  // Fixed seeds give each fixture the same keys. FailureTable depends on this when it checks a
  // transaction signed in one fixture against the coins of another.
  TestKey key1 = TestKey::from_seed(1);
  TestKey key2 = TestKey::from_seed(2);
  OutPoint coin1{filled(0x11), 0};
  OutPoint coin2{filled(0x22), 3};
  OutPoint coinbase_coin{filled(0x33), 0};
  UtxoSet utxos;
  config::Config config = test_config();

  SpendFixture() {
    // coin1 and coin2 hold 3000 atoms together, and the fees expected for the two-input spend are
    // that sum minus the amount paid.
    utxos[coin1] = CoinRecord{TxOut{1000, key1.p2pkh()}, 5, false};
    utxos[coin2] = CoinRecord{TxOut{2000, key2.p2pkh()}, 6, false};
    utxos[coinbase_coin] = CoinRecord{TxOut{5000, key1.p2pkh()}, 50, true};
  }

  // Spends coin1 and coin2 to one output of `paid` atoms, signed.
  Transaction two_input_spend(uint64_t paid) const {
    Transaction tx{1, {TxIn{coin1, {}, 0xFFFFFFFF}, TxIn{coin2, {}, 0xFFFFFFFF}},
                   {TxOut{paid, key2.p2pkh()}}, 0};
    // Input 0 is signed while the script of input 1 is still empty, and verified after that script
    // is filled in. This works because the signed hash does not cover the signature scripts of
    // other inputs. Outputs and locktime must be final before this point.
    test::sign_input(tx, 0, key1, key1.p2pkh());
    test::sign_input(tx, 1, key2, key2.p2pkh());
    return tx;
  }
  Transaction one_input_spend(const OutPoint& from, const TestKey& key, uint64_t paid) const {
    Transaction tx{1, {TxIn{from, {}, 0xFFFFFFFF}}, {TxOut{paid, key2.p2pkh()}}, 0};
    // The signature covers the script of the coin being spent, so it is read from the set and
    // follows a change a test made there earlier.
    test::sign_input(tx, 0, key, utxos.at(from).tx_out.script_pubkey);
    return tx;
  }
};

TEST(VerifyTransactionInputs, SignedSpendsGiveTheFee) {
  SpendFixture f;
  auto fee = verify_transaction_inputs(f.two_input_spend(2500), f.utxos, 10, f.config);
  ASSERT_TRUE(fee.ok()) << fee.error().full_text();
  EXPECT_EQ(*fee, 500u);
  // Inputs exactly equal to the outputs: fee 0. The set is only read.
  const UtxoSet before = f.utxos;
  auto zero = verify_transaction_inputs(f.two_input_spend(3000), f.utxos, 10, f.config);
  ASSERT_TRUE(zero.ok()) << zero.error().full_text();
  EXPECT_EQ(*zero, 0u);
  EXPECT_EQ(f.utxos, before);
}

TEST(VerifyTransactionInputs, CoinbaseMaturityBoundary) {
  SpendFixture f;
  const Transaction tx = f.one_input_spend(f.coinbase_coin, f.key1, 4000);
  // The coin dates from height 50 and maturity is 100: at 149 its age is 99 and it is refused, at
  // 150 its age is exactly 100 and it passes.
  auto early = verify_transaction_inputs(tx, f.utxos, 149, f.config);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().full_text(), "premature coinbase spend");
  auto ripe = verify_transaction_inputs(tx, f.utxos, 150, f.config);
  ASSERT_TRUE(ripe.ok()) << ripe.error().full_text();
  EXPECT_EQ(*ripe, 1000u);
  // A coin from the future counts as age 0.
  EXPECT_FALSE(verify_transaction_inputs(tx, f.utxos, 10, f.config).ok());
  // A plain coin is spendable at its own height.
  EXPECT_TRUE(
      verify_transaction_inputs(f.one_input_spend(f.coin1, f.key1, 900), f.utxos, 5, f.config)
          .ok());
}

TEST(VerifyTransactionInputs, ExemptShapesNeedNoCoins) {
  const config::Config config = test_config();
  const UtxoSet empty;
  // A coinbase shape is exempt whatever its outputs would fail as a spend.
  Transaction coinbase{1, {TxIn{OutPoint::null(), {1, 2, 3}, 0}},
                       {TxOut{kMax - 7, {0x01}}, TxOut{7, text_bytes("BLAST1|vault|")}}, 0};
  // The outputs add up to exactly kMax, and the second starts like a vault text but is incomplete.
  // No coin is looked up, so an empty set is enough and the fee is 0.
  auto fee = verify_transaction_inputs(coinbase, empty, 1, config);
  ASSERT_TRUE(fee.ok()) << fee.error().full_text();
  EXPECT_EQ(*fee, 0u);
  Transaction share{kPoolShareTxVersion, {TxIn{OutPoint::null(), {9}, 0}}, {}, 0};
  ASSERT_TRUE(verify_transaction_inputs(share, empty, 1, config).ok());
  // With an output the share shape is an ordinary spend of a coin that cannot exist.
  share.outputs.push_back(TxOut{1, {0x01}});
  // The null outpoint is now looked up like the outpoint of an ordinary coin, and the error names
  // it by its zero hash and index 4294967295.
  auto refused = verify_transaction_inputs(share, empty, 1, config);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().full_text(), "missing UTXO " + std::string(64, '0') + ":4294967295");
}

// Every failure of an ordinary spend, each from a signed two-input spend with one change.
TEST(VerifyTransactionInputs, FailureTable) {
  using Mutation = std::function<void(SpendFixture&, Transaction&)>;
  // Makes a mutation that replaces the whole script of one input. The script is captured by value
  // because the mutation runs later, in the case loop.
  const auto set_script = [](size_t input, Bytes script) {
    return [input, script](SpendFixture&, Transaction& tx) {
      tx.inputs[input].signature_script = script;
    };
  };
  SpendFixture base;
  const Transaction good = base.two_input_spend(2500);
  // A genuine signature for input 0 lets the script cases keep one part valid and break only the
  // key, a length or the encoding.
  const Hash32 sighash0 = signature_hash(good, 0, base.key1.p2pkh()).value();
  const std::vector<uint8_t> sig0 = base.key1.sign_der(sighash0);
  const std::vector<uint8_t> key1(base.key1.public_key.begin(), base.key1.public_key.end());

  // Where a change breaks several rules, the expected text shows which one is reported: clearing
  // the outputs also spoils the signatures, yet the shape error is given. A key of length 0 passes
  // the length checks and fails only when its hash is compared.
  struct Case {
    const char* name;
    Mutation mutate;
    std::string error;
  } cases[] = {
      {"sanity comes first", [](SpendFixture&, Transaction& tx) { tx.outputs.clear(); },
       "tx must have inputs and outputs"},
      {"missing coin",
       [](SpendFixture& f, Transaction&) { f.utxos.erase(f.coin2); },
       "missing UTXO " + std::string(64, '2') + ":3"},
      {"null outpoint beside another input",
       [](SpendFixture&, Transaction& tx) { tx.inputs[0].previous_output = OutPoint::null(); },
       "missing UTXO " + std::string(64, '0') + ":4294967295"},
      {"marker output is not spendable",
       [](SpendFixture& f, Transaction&) {
         // The coin is now locked by a text and not by a key hash, so it is refused for its script
         // before the old signature matters.
         f.utxos[f.coin1].tx_out.script_pubkey = text_bytes("LIB1|post|v1|x");
       },
       "unsupported script_pubkey"},
      {"24-byte script",
       [](SpendFixture& f, Transaction&) { f.utxos[f.coin1].tx_out.script_pubkey.pop_back(); },
       "unsupported script_pubkey"},
      {"wrong template byte",
       [](SpendFixture& f, Transaction&) { f.utxos[f.coin1].tx_out.script_pubkey[24] = 0xAD; },
       "unsupported script_pubkey"},
      {"3-byte script", set_script(0, {0x21, 0x00, 0x01}), "signature script too short"},
      {"key length 40, 30 bytes follow", set_script(0, [] {
         // The first two bytes are the key length, low byte first, here 40. Resizing to 32 leaves
         // only 30 bytes after them, fewer than the length promises.
         Bytes s{40, 0};
         s.resize(32, 0x02);
         return s;
       }()),
       "bad public key length"},
      {"one trailing byte", [](SpendFixture&, Transaction& tx) {
         // The signature must end exactly where the script ends; the added byte leaves one more
         // than the stored signature length states.
         tx.inputs[0].signature_script.push_back(0);
       },
       "bad signature length"},
      {"key length 0", set_script(0, test::raw_signature_script({}, sig0)),
       "pubkey hash mismatch"},
      {"other key's hash", set_script(0, test::raw_signature_script(
                                             std::vector<uint8_t>(base.key2.public_key.begin(),
                                                                  base.key2.public_key.end()),
                                             sig0)),
       "pubkey hash mismatch"},
      {"empty signature", set_script(0, test::raw_signature_script(key1, {})),
       "signature verification failed"},
      {"high S", set_script(0, test::raw_signature_script(key1, test::high_s_variant(sig0))),
       "signature verification failed"},
      {"signed by another key",
       set_script(0, test::raw_signature_script(key1, base.key2.sign_der(sighash0))),
       "signature verification failed"},
      {"signature over other bytes",
       [](SpendFixture&, Transaction& tx) { tx.locktime = 1; },
       "signature verification failed"},
      {"second input's signature is checked too",
       [](SpendFixture&, Transaction& tx) { tx.inputs[1].signature_script.back() ^= 1; },
       "signature verification failed"},
      {"non-DER signature bytes", set_script(0, test::raw_signature_script(key1, Bytes(64, 1))),
       "signature verification failed"},
      {"overspend by one atom",
       [](SpendFixture& f, Transaction& tx) {
         // Built and signed anew, because changing the amount in the old transaction would fail on
         // the signature first. The inputs bring 3000, one less than 3001.
         tx = f.two_input_spend(3001);
       },
       "insufficient input value"},
  };
  for (const Case& c : cases) {
    // Mutations may edit the coin set as well as the transaction, so each case starts with its own
    // fixture and its own copy of the good spend.
    SpendFixture f;
    Transaction tx = good;
    c.mutate(f, tx);
    auto result = verify_transaction_inputs(tx, f.utxos, 10, f.config);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().full_text(), c.error) << c.name;
  }
}

TEST(VerifyTransactionInputs, UncompressedKeyWithItsOwnHash) {
  SpendFixture f;
  const Hash20 long_hash = hash160(f.key1.uncompressed_key);
  // The lock has to be replaced before signing, since the signature covers this script. The key
  // hash is taken over the key bytes as they are sent, so the long form needs its own lock.
  f.utxos[f.coin1].tx_out.script_pubkey = p2pkh_script(long_hash);
  Transaction tx{1, {TxIn{f.coin1, {}, 0}}, {TxOut{999, f.key2.p2pkh()}}, 0};
  const Hash32 sighash = signature_hash(tx, 0, p2pkh_script(long_hash)).value();
  tx.inputs[0].signature_script =
      test::raw_signature_script(f.key1.uncompressed_key, f.key1.sign_der(sighash));
  auto fee = verify_transaction_inputs(tx, f.utxos, 10, f.config);
  ASSERT_TRUE(fee.ok()) << fee.error().full_text();
  EXPECT_EQ(*fee, 1u);
  // The compressed form of the same key hashes differently.
  tx.inputs[0].signature_script = build_signature_script(f.key1.public_key, f.key1.sign_der(sighash)).value();
  // The signature still belongs to the same key pair, but the hash of the shorter key bytes no
  // longer equals the one in the coin, and that is reported.
  auto mismatch = verify_transaction_inputs(tx, f.utxos, 10, f.config);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().full_text(), "pubkey hash mismatch");
}

TEST(VerifyTransactionInputs, TotalsAreKeptBeyond64Bits) {
  SpendFixture f;
  // Far above max_money_atoms, and the spend below still passes: the amounts of coins in the set
  // are not held to that cap here.
  f.utxos[f.coin1].tx_out.value = kU64Max;
  f.utxos[f.coin2].tx_out.value = 1;
  // 2^64 in, 1 out: a 64-bit sum would wrap to 0 and refuse the spend.
  auto fee = verify_transaction_inputs(f.two_input_spend(1), f.utxos, 10, f.config);
  ASSERT_TRUE(fee.ok()) << fee.error().full_text();
  EXPECT_EQ(*fee, kU64Max);
  // A fee that does not fit the result is refused, not truncated.
  f.utxos[f.coin2].tx_out.value = 2;
  // Now 2^64 + 1 atoms go in and 1 comes out. The fee would be 2^64, one more than 64 bits can
  // hold.
  auto overflow = verify_transaction_inputs(f.two_input_spend(1), f.utxos, 10, f.config);
  ASSERT_FALSE(overflow.ok());
  EXPECT_EQ(overflow.error().full_text(), "fee overflow");
}

TEST(VerifyTransactionInputs, AcceptsAnyUtxoView) {
  // A view that hides one coin of the base set, as an overlay of spent coins would.
  struct HidingView final : UtxoView {
    // Only a reference is kept, so the set must outlive the view. The pointers returned by
    // find_coin point into that same set.
    const UtxoSet& base;
    OutPoint hidden;
    HidingView(const UtxoSet& b, OutPoint h) : base(b), hidden(h) {}
    const CoinRecord* find_coin(const OutPoint& o) const override {
      // A null pointer means the coin is absent, and the verifier turns it into the missing UTXO
      // error.
      if (o == hidden) return nullptr;
      auto it = base.find(o);
      return it == base.end() ? nullptr : &it->second;
    }
  };
  SpendFixture f;
  const Transaction tx = f.two_input_spend(2500);
  EXPECT_TRUE(verify_transaction_inputs(tx, UtxoSetView(f.utxos), 10, f.config).ok());
  auto hidden = verify_transaction_inputs(tx, HidingView(f.utxos, f.coin1), 10, f.config);
  ASSERT_FALSE(hidden.ok());
  EXPECT_EQ(hidden.error().full_text(), "missing UTXO " + std::string(64, '1') + ":0");
}

TEST(P2pkhScript, TemplateAndKeyHash) {
  Hash20 hash;
  for (size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<uint8_t>(i);
  const Bytes script = p2pkh_script(hash);
  // Three template bytes, the 20 hash bytes and two closing template bytes. The third byte, 0x14,
  // is the length of the hash.
  ASSERT_EQ(script.size(), 25u);
  EXPECT_EQ(script[0], 0x76);
  EXPECT_EQ(script[2], 0x14);
  EXPECT_EQ(script[24], 0xAC);
  EXPECT_EQ(p2pkh_key_hash(script), hash);
  Bytes longer = script;
  longer.push_back(0);
  EXPECT_FALSE(p2pkh_key_hash(longer).has_value());
  Bytes bad = script;
  // Index 23 is the first byte after the hash, 3 + 20, so it belongs to the template and must
  // match even when the total length is right.
  bad[23] = 0x87;
  EXPECT_FALSE(p2pkh_key_hash(bad).has_value());
}

// ---- Zoviz vaults and claims ----

const char* kCode = "Zoviz-Code_2026";
// The claim tests need kCode to open a vault that stores this value, so the two must change
// together. It has 64 lower-case digits, and both the length and the case matter to tests below.
const char* kCodeHash = "f7f376d0e79eda4506fd73d3379be0f0fcb73e652022af7650c54fac18251ac7";

// Seven fields separated by bars. Amount and count are passed as strings so that a test can write
// numbers too wide for 64 bits, such as 2^64.
std::string vault_text(const std::string& asset, const std::string& owner,
                       const std::string& hash, const std::string& per_claim,
                       const std::string& claims) {
  return "BLAST1|vault|" + asset + "|" + owner + "|" + hash + "|" + per_claim + "|" + claims;
}

// The vault and claim rules are the protocols' own, reached through the installed rules.
struct WithProtocolRules {
  // The callback places the provider in the environment while the fixture is being built, so the
  // rules are there before a test calls the verifier.
  ScopedEnvironment env{
      [](Environment& e) { e.protocol_rules = protocols::protocol_rules_provider(); }};
};

struct ZovizFixture : SpendFixture {
  WithProtocolRules rules;
  // The base fixture is built first, so the keys exist when these texts are made. key1 owns the
  // vault and key2 claims from it.
  std::string owner = address_to_string(key1.address("orv"));
  std::string claimant = address_to_string(key2.address("orv"));
  OutPoint vault_coin{filled(0x44), 0};

  // Start state: 300000 atoms for 3 claims of 100000. A valid first claim pays out 100000 and
  // leaves 200000 with 2 claims.
  ZovizFixture() { put_vault(300000, "ORV", "100000", "3"); }

  // Writes to the same outpoint, so another call replaces the vault. The funding rules are not
  // run, which lets tests store vaults that those rules would refuse.
  void put_vault(uint64_t value, const std::string& asset, const std::string& per_claim,
                 const std::string& claims, const std::string& owner_text = "") {
    utxos[vault_coin] = CoinRecord{
        TxOut{value, text_bytes(vault_text(asset, owner_text.empty() ? owner : owner_text,
                                           kCodeHash, per_claim, claims))},
        20, false};
  }

  // Funding transaction: coin1 (1000 atoms) pays the vault output and nothing else.
  Transaction funding(std::vector<TxOut> outputs) const {
    Transaction tx{1, {TxIn{coin1, {}, 0}}, std::move(outputs), 0};
    test::sign_input(tx, 0, key1, key1.p2pkh());
    return tx;
  }

  Transaction claim(std::vector<TxOut> outputs, const std::string& code = kCode) const {
    // The claim text takes the place of a signature script and nothing is signed; the code opens
    // the vault. The text is built from claimant at the time of the call, so a test must change
    // that member first.
    return Transaction{
        1, {TxIn{vault_coin, text_bytes("BLAST1|claim|" + claimant + "|" + code), 0}},
        std::move(outputs), 0};
  }
  TxOut to_claimant(uint64_t value) const { return TxOut{value, key2.p2pkh()}; }
  TxOut remaining(uint64_t value, const std::string& claims, const std::string& asset = "ORV",
                  const std::string& hash = kCodeHash) const {
    // The amount per claim is fixed at 100000, so a vault with another amount per claim needs its
    // text built separately.
    return TxOut{value, text_bytes(vault_text(asset, owner, hash, "100000", claims))};
  }
};

TEST(ZovizVaultOutputs, RulesOfTheFundingTransaction) {
  ZovizFixture f;
  const std::string o = f.owner;
  const std::string h = kCodeHash;
  auto vault = [&](uint64_t value, const std::string& asset, const std::string& per,
                   const std::string& claims) {
    return TxOut{value, text_bytes(vault_text(asset, o, h, per, claims))};
  };
  // Each bad case breaks one rule. 257 claims of 1 atom hold exactly 257 atoms, so only the count
  // is wrong; 2^63 taken twice is 2^64 and no longer fits; 299 is one short of 3 * 100. A VUK
  // vault of 1 atom passes even with a 21-digit amount per claim.
  struct Case {
    const char* name;
    std::vector<TxOut> outputs;
    const char* error;  // nullptr: valid, fee checked against 1000 in
  } cases[] = {
      {"3 x 100 ORV vault", {vault(300, "ORV", "100", "3")}, nullptr},
      {"VUK vault value is free", {vault(1, "vuk", "999999999999999999999", "256")}, nullptr},
      {"two vaults", {vault(300, "ORV", "100", "3"), vault(100, "ORV", "100", "1")},
       "only one Zoviz vault output per tx is allowed in v1.4.8"},
      {"257 claims", {vault(257, "ORV", "1", "257")}, "Zoviz entries exceed 256"},
      {"per claim 2^64", {vault(1, "ORV", "18446744073709551616", "1")},
       "Zoviz per-claim amount too large"},
      {"total beyond 64 bits", {vault(1, "ORV", "9223372036854775808", "2")},
       "Zoviz total overflow"},
      {"value below the total", {vault(299, "ORV", "100", "3")},
       "Zoviz ORV vault output must equal per_claim * claims"},
      // Not a vault: the rules ignore it (its value is simply burned).
      {"63-digit hash", {TxOut{5, text_bytes(vault_text("ORV", o, h.substr(1), "100", "3"))}},
       nullptr},
      {"zero claims", {vault(5, "ORV", "100", "0")}, nullptr},
      {"other network's owner",
       {TxOut{5, text_bytes(vault_text("ORV", address_to_string(f.key1.address("test")), h,
                                       "100", "3"))}},
       nullptr},
  };
  for (const Case& c : cases) {
    auto result = verify_transaction_inputs(f.funding(c.outputs), f.utxos, 10, f.config);
    if (c.error == nullptr) {
      EXPECT_TRUE(result.ok()) << c.name << ": " << result.error().full_text();
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error().full_text(), c.error) << c.name;
    }
  }
}

TEST(ZovizVaultOutputs, ActivationHeightsByNetwork) {
  struct Case {
    const char* network;
    // First height at which vaults and claims are accepted. Network names are compared exactly, so
    // Mainnet with a capital letter gets 1, the same as regtest.
    uint32_t activation;
  } cases[] = {{"mainnet", 10600}, {"testnet", 3420}, {"regtest", 1}, {"Mainnet", 1}};
  for (const Case& c : cases) {
    ZovizFixture f;
    f.config = test_config(c.network);
    const std::string text = std::string("Zoviz activates at block #") +
                             std::to_string(c.activation);
    // The vault itself is consistent, 3 * 100000 = 300000, but coin1 brings in only 1000 atoms.
    // Below activation the height is reported first; from activation on, only the totals are left
    // to fail.
    const Transaction funding = f.funding({f.remaining(300000, "3")});
    auto below = verify_transaction_inputs(funding, f.utxos, c.activation - 1, f.config);
    ASSERT_FALSE(below.ok()) << c.network;
    EXPECT_EQ(below.error().full_text(), text);
    // At the activation height the vault rules apply (here: the value rule).
    auto at = verify_transaction_inputs(funding, f.utxos, c.activation, f.config);
    ASSERT_FALSE(at.ok()) << c.network;
    EXPECT_EQ(at.error().full_text(), "insufficient input value") << c.network;
    // Below activation the activation text also wins over the two-vault rule.
    auto two = verify_transaction_inputs(
        f.funding({f.remaining(100000, "1"), f.remaining(100000, "1")}), f.utxos,
        c.activation - 1, f.config);
    ASSERT_FALSE(two.ok());
    EXPECT_EQ(two.error().full_text(), text);
    // A claim has the same boundary.
    auto claim = verify_transaction_inputs(
        f.claim({f.to_claimant(100000), f.remaining(200000, "2")}), f.utxos, c.activation - 1,
        f.config);
    ASSERT_FALSE(claim.ok());
    EXPECT_EQ(claim.error().full_text(), text);
    // On regtest this runs at height 1 although the vault coin is recorded at height 20, which is
    // fine because maturity concerns coinbase coins only.
    EXPECT_TRUE(verify_transaction_inputs(f.claim({f.to_claimant(100000),
                                                   f.remaining(200000, "2")}),
                                          f.utxos, c.activation, f.config)
                    .ok());
  }
}

TEST(ZovizClaims, ThreeClaimsEmptyTheVault) {
  ZovizFixture f;
  auto first = verify_transaction_inputs(f.claim({f.to_claimant(100000), f.remaining(200000, "2")}),
                                         f.utxos, 10, f.config);
  ASSERT_TRUE(first.ok()) << first.error().full_text();
  EXPECT_EQ(*first, 0u);
  // The verifier only reads the set, so the state after each claim is written by hand: one claim
  // and 100000 atoms less every time.
  f.put_vault(200000, "ORV", "100000", "2");
  EXPECT_TRUE(verify_transaction_inputs(f.claim({f.to_claimant(100000), f.remaining(100000, "1")}),
                                        f.utxos, 10, f.config)
                  .ok());
  f.put_vault(100000, "ORV", "100000", "1");
  // With the last claim both the count and the value reach zero, so no vault is written back and
  // the claimant output stands alone.
  auto last = verify_transaction_inputs(f.claim({f.to_claimant(100000)}), f.utxos, 10, f.config);
  ASSERT_TRUE(last.ok()) << last.error().full_text();
  EXPECT_EQ(*last, 0u);
}

TEST(ZovizClaims, RemainingVaultUsesTheCanonicalOwnerText) {
  ZovizFixture f;
  std::string upper_owner = f.owner;
  // The three prefix letters and the character after them keep their form. The cast to unsigned
  // char is needed because toupper is undefined for negative values.
  for (size_t i = 4; i < upper_owner.size(); ++i) {
    upper_owner[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper_owner[i])));
  }
  f.put_vault(300000, "ORV", "100000", "3", " " + upper_owner + " ");
  // The stored owner text has upper-case letters and outer spaces, while remaining() writes the
  // address in its normal form. The verifier therefore has to build the expected vault from the
  // decoded owner and not copy the stored text.
  EXPECT_TRUE(verify_transaction_inputs(f.claim({f.to_claimant(100000), f.remaining(200000, "2")}),
                                        f.utxos, 10, f.config)
                  .ok());
}

TEST(ZovizClaims, FailureTable) {
  using Setup = std::function<Transaction(ZovizFixture&)>;
  struct Case {
    const char* name;
    Setup setup;
    const char* error;
  } cases[] = {
      {"three outputs",
       [](ZovizFixture& f) {
         // The first two outputs would be a valid claim; the third alone breaks the limit of two.
         return f.claim({f.to_claimant(100000), f.remaining(200000, "2"), f.to_claimant(1)});
       },
       "Zoviz claim must have claimant output and optional remaining vault output"},
      {"empty view",
       [](ZovizFixture& f) {
         // A claim whose coin is absent gets its own error text, not the missing UTXO text of an
         // ordinary spend.
         f.utxos.clear();
         return f.claim({f.to_claimant(100000), f.remaining(200000, "2")});
       },
       "missing Zoviz vault input"},
      {"claimed coin is a plain coin",
       [](ZovizFixture& f) {
         f.utxos[f.vault_coin].tx_out.script_pubkey = f.key1.p2pkh();
         return f.claim({f.to_claimant(100000), f.remaining(200000, "2")});
       },
       "Zoviz claim input is not a vault"},
      {"VUK vault",
       [](ZovizFixture& f) {
         // Such a vault may be funded, as the funding table shows, but claiming from it is
         // refused.
         f.put_vault(300000, "VUK", "100000", "3");
         return f.claim({f.to_claimant(100000), f.remaining(200000, "2")});
       },
       "only ORV Zoviz claims are supported in v1.4.8"},
      {"wrong code",
       [](ZovizFixture& f) {
         // Only the case of the first letter differs, so the code must match exactly.
         return f.claim({f.to_claimant(100000), f.remaining(200000, "2")}, "zoviz-Code_2026");
       },
       "invalid Zoviz code"},
      {"per claim 2^64 in the set",
       [](ZovizFixture& f) {
         // The amount is read again from the text in the coin, so a number too wide for 64 bits
         // has to be caught here as well as at funding.
         f.put_vault(300000, "ORV", "18446744073709551616", "3");
         return f.claim({f.to_claimant(100000), f.remaining(200000, "2")});
       },
       "Zoviz claim amount too large"},
      {"coin worth less than a claim",
       [](ZovizFixture& f) {
         f.put_vault(99999, "ORV", "100000", "3");
         return f.claim({f.to_claimant(100000), f.remaining(200000, "2")});
       },
       "Zoviz vault insufficient value"},
      {"claimant paid too little",
       [](ZovizFixture& f) { return f.claim({f.to_claimant(99999), f.remaining(200000, "2")}); },
       "Zoviz claimant output amount mismatch"},
      {"claimant output to the owner",
       [](ZovizFixture& f) {
         // The amount is right and only the receiver is wrong: the output pays key1, while the
         // claim text names key2.
         return f.claim({TxOut{100000, f.key1.p2pkh()}, f.remaining(200000, "2")});
       },
       "Zoviz claimant output address mismatch"},
      {"last claim recreates the vault",
       [](ZovizFixture& f) {
         // One claim was left, so none remain even though 100000 atoms are still in the coin. A
         // second output is then refused whatever it holds.
         f.put_vault(200000, "ORV", "100000", "1");
         return f.claim({f.to_claimant(100000), f.to_claimant(100000)});
       },
       "Zoviz fully-claimed tx must not recreate vault"},
      {"value of one claim left",
       [](ZovizFixture& f) {
         // The opposite case: two claims would remain, but the value is used up. Either one
         // reaching zero counts as fully claimed.
         f.put_vault(100000, "ORV", "100000", "3");
         return f.claim({f.to_claimant(100000), TxOut{1, {0x6A}}});
       },
       "Zoviz fully-claimed tx must not recreate vault"},
      {"no remaining vault",
       [](ZovizFixture& f) { return f.claim({f.to_claimant(100000)}); },
       "Zoviz claim must recreate remaining vault"},
      {"remaining vault short",
       [](ZovizFixture& f) { return f.claim({f.to_claimant(100000), TxOut{199999, {0x6A}}}); },
       "Zoviz remaining vault amount mismatch"},
      {"remaining vault keeps the claims",
       [](ZovizFixture& f) { return f.claim({f.to_claimant(100000), TxOut{200000, {0x6A}}}); },
       "Zoviz remaining vault script mismatch"},
      {"remaining vault asset in lower case",
       [](ZovizFixture& f) {
         // The remaining vault script is compared byte for byte, so an asset in lower case fails
         // although the amount is right.
         TxOut out = f.remaining(200000, "2", "orv");
         return f.claim({f.to_claimant(100000), out});
       },
       "Zoviz remaining vault script mismatch"},
      {"remaining vault hash in upper case",
       [](ZovizFixture& f) {
         std::string upper = kCodeHash;
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return f.claim({f.to_claimant(100000), f.remaining(200000, "2", "ORV", upper)});
       },
       "Zoviz remaining vault script mismatch"},
      {"258 claims left cannot be written again",
       [](ZovizFixture& f) {
         // 258 * 100000 = 25800000, and after one claim 257 remain, above the limit of 256. The
         // count is reported before the script comparison, which the single byte 0x6A would fail
         // too.
         f.put_vault(25800000, "ORV", "100000", "258");
         return f.claim({f.to_claimant(100000), TxOut{25700000, {0x6A}}});
       },
       "Zoviz remaining claims must be 1..256"},
      {"claim text in a two-input transaction is a signature script",
       [](ZovizFixture& f) {
         // A claim has exactly one input. With a second one the transaction is checked as an
         // ordinary spend, where the vault text is not a key-hash script.
         Transaction tx = f.claim({f.to_claimant(100000), f.remaining(200000, "2")});
         tx.inputs.push_back(TxIn{f.coin1, {}, 0});
         return tx;
       },
       "unsupported script_pubkey"},
      {"claimant of another network is no claim",
       [](ZovizFixture& f) {
         // The prefix does not match the configured one, so the text is not recognised as a claim
         // and the ordinary spend rules refuse the vault coin.
         f.claimant = address_to_string(f.key2.address("test"));
         return f.claim({f.to_claimant(100000), f.remaining(200000, "2")});
       },
       "unsupported script_pubkey"},
  };
  for (const Case& c : cases) {
    ZovizFixture f;
    // Setup must finish before verification because it may edit the set or the claimant. Height 10
    // is past the regtest activation, so no case here fails on height.
    const Transaction tx = c.setup(f);
    auto result = verify_transaction_inputs(tx, f.utxos, 10, f.config);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().full_text(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace orv::chain
