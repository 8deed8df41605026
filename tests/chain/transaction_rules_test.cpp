/*
 * Pins how transactions are classified, checked on their own, applied to the set of unspent coins
 * and ordered. Small builders make the inputs and outputs, with a null input marking both
 * coinbases and pool shares and the version telling them apart. The connect tests feed one call's
 * result into the next: outputs enter the set under the txid that compute_txid gives, and a later
 * transaction spends them by that outpoint. Failures are compared by their full text, so rewording
 * an error or changing which check comes first breaks these tests.
 */
#include "chain/transaction_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "chain/protocol_rules.h"
#include "protocols/protocol_rules_provider.h"
#include "records/address.h"
#include "records/hashing.h"
#include "util/environment.h"

namespace orv::chain {
namespace {

// The cap that holds whatever the configuration says: the table refuses kMax + 1 even with a
// configured maximum of twice kMax.
constexpr uint64_t kMax = 2'100'000'000'000'000ull;

Hash32 filled(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

// The repeated byte names the coin, so two spends are duplicates only if both the byte and vout
// agree. The signature script stays empty, since neither the sanity check nor connecting asks for
// a signature here.
TxIn spend(uint8_t txid_byte, uint32_t vout) { return TxIn{{filled(txid_byte), vout}, {}, 0}; }
TxIn null_input() { return TxIn{OutPoint::null(), {0x01, 0x02}, 0}; }
TxOut pay(uint64_t value) { return TxOut{value, {0x76, 0xA9}}; }

Transaction tx_with(uint32_t version, std::vector<TxIn> inputs, std::vector<TxOut> outputs) {
  return Transaction{version, std::move(inputs), std::move(outputs), 0};
}

// Being shaped like a pool share takes the version and the null input; being a pool share
// transaction also takes an empty output list. So the share with an output passes the first test
// and fails the second, and it is no coinbase either.
TEST(TransactionShapes, CoinbaseAndPoolShareAreTellApartByVersion) {
  const Transaction coinbase = tx_with(1, {null_input()}, {pay(5)});
  const Transaction share = tx_with(kPoolShareTxVersion, {null_input()}, {});
  const Transaction share_with_output = tx_with(kPoolShareTxVersion, {null_input()}, {pay(5)});
  const Transaction two_inputs = tx_with(1, {null_input(), spend(1, 0)}, {pay(5)});
  EXPECT_TRUE(is_coinbase_shaped(coinbase));
  EXPECT_FALSE(is_pool_share_shaped(coinbase));
  EXPECT_FALSE(is_coinbase_shaped(share));
  EXPECT_TRUE(is_pool_share_transaction(share));
  EXPECT_TRUE(is_pool_share_shaped(share_with_output));
  EXPECT_FALSE(is_pool_share_transaction(share_with_output));
  EXPECT_FALSE(is_coinbase_shaped(two_inputs));
  // The null outpoint needs both the zero txid and vout 0xFFFFFFFF.
  EXPECT_FALSE(is_coinbase_shaped(tx_with(1, {TxIn{{Hash32{}, 0}, {}, 0}}, {pay(5)})));
  EXPECT_FALSE(is_coinbase_shaped(tx_with(1, {spend(1, kNullOutPointVout)}, {pay(5)})));
}

TEST(TransactionSanity, TableOfRules) {
  // An ordinary spend may have 260 outputs and is refused at 261. The coinbase row uses 300 to
  // show that this limit does not apply to it.
  std::vector<TxOut> outputs_260(260, pay(1));
  std::vector<TxOut> outputs_261(261, pay(1));
  std::vector<TxOut> outputs_300(300, pay(1));
  // 8800 times kMax is about 1.848e19, just above 2^64 (about 1.845e19). A sum that wrapped would
  // end near 3.3e16 and slip under the UINT64_MAX limit of that row, so the overflow itself has to
  // be noticed.
  std::vector<TxOut> outputs_8800_max(8800, pay(kMax));
  struct Case {
    const char* name;
    Transaction tx;
    // The lower of this and the fixed cap applies, both to each output and to their total. Both
    // bounds are inclusive: with 1000, outputs of 600 and 400 pass, while a single 1001 is out of
    // range.
    uint64_t max_money;
    const char* error;  // nullptr: passes
  } cases[] = {
      {"coinbase without outputs", tx_with(1, {null_input()}, {}), kMax, nullptr},
      {"spend without outputs", tx_with(1, {spend(1, 0)}, {}), kMax,
       "tx must have inputs and outputs"},
      {"no inputs", tx_with(1, {}, {pay(1)}), kMax, "tx must have inputs and outputs"},
      {"pool share", tx_with(kPoolShareTxVersion, {null_input()}, {}), kMax, nullptr},
      {"pool share with a zero output", tx_with(kPoolShareTxVersion, {null_input()}, {pay(0)}),
       kMax, "amount out of range"},
      {"260 outputs", tx_with(1, {spend(1, 0)}, outputs_260), kMax, nullptr},
      {"261 outputs", tx_with(1, {spend(1, 0)}, outputs_261), kMax,
       "tx has too many outputs; max send/blast entries is 256"},
      {"coinbase with 300 outputs", tx_with(1, {null_input()}, outputs_300), kMax, nullptr},
      {"duplicate input", tx_with(1, {spend(1, 0), spend(2, 0), spend(1, 0)}, {pay(1)}), kMax,
       "duplicate input"},
      {"same txid, other vout", tx_with(1, {spend(1, 0), spend(1, 1)}, {pay(1)}), kMax, nullptr},
      {"zero output", tx_with(1, {spend(1, 0)}, {pay(1), pay(0)}), kMax, "amount out of range"},
      {"output at the cap", tx_with(1, {spend(1, 0)}, {pay(kMax)}), kMax, nullptr},
      {"output above the fixed cap", tx_with(1, {spend(1, 0)}, {pay(kMax + 1)}), kMax * 2,
       "amount out of range"},
      {"output above configured cap", tx_with(1, {spend(1, 0)}, {pay(1001)}), 1000,
       "amount out of range"},
      {"two outputs of the cap", tx_with(1, {spend(1, 0)}, {pay(kMax), pay(kMax)}), kMax,
       "output total exceeds max money"},
      {"total exactly the cap", tx_with(1, {spend(1, 0)}, {pay(600), pay(400)}), 1000, nullptr},
      // The range test of an output comes before its addition.
      {"range before total", tx_with(1, {spend(1, 0)}, {pay(1000), pay(0)}), 1000,
       "amount out of range"},
      // A coinbase has no output limit: past 2^64 the running total must not wrap.
      {"coinbase total beyond 64 bits", tx_with(1, {null_input()}, outputs_8800_max),
       UINT64_MAX, "output total exceeds max money"},
  };
  for (const Case& c : cases) {
    const Status status = check_transaction_sanity(c.tx, c.max_money);
    if (c.error == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a status that is ok.
      EXPECT_TRUE(status.ok()) << c.name << ": " << status.error().full_text();
    } else {
      // Stops the test before error() is read from a passing status; the rows after it are then
      // not run.
      ASSERT_FALSE(status.ok()) << c.name;
      EXPECT_EQ(status.error().full_text(), c.error) << c.name;
    }
  }
}

TEST(ConnectTransactionUtxos, SpendsInputsAndAddsOutputs) {
  UtxoSet utxos;
  const Transaction coinbase = tx_with(1, {null_input()}, {pay(50), pay(7)});
  // The height and the coinbase flag passed here are stored with each coin, as the record compared
  // below shows.
  ASSERT_TRUE(connect_transaction_utxos(coinbase, utxos, 3, true).ok());
  const Hash32 coinbase_id = compute_txid(coinbase);
  ASSERT_EQ(utxos.size(), 2u);
  EXPECT_EQ(utxos.at({coinbase_id, 1}), (CoinRecord{pay(7), 3, true}));

  // Spends only output 0 of the coinbase, so output 1 must survive. The set goes from 2 coins to 2
  // - 1 + 3 = 4.
  const Transaction payment =
      tx_with(1, {TxIn{{coinbase_id, 0}, {}, 0}}, {pay(20), pay(25), pay(4)});
  ASSERT_TRUE(connect_transaction_utxos(payment, utxos, 9, false).ok());
  const Hash32 payment_id = compute_txid(payment);
  EXPECT_EQ(utxos.count({coinbase_id, 0}), 0u);
  EXPECT_EQ(utxos.size(), 4u);
  EXPECT_EQ(utxos.at({payment_id, 2}), (CoinRecord{pay(4), 9, false}));
}

TEST(ConnectTransactionUtxos, Failures) {
  UtxoSet utxos;
  // The set is still empty, so no outpoint can be found in it.
  const Transaction missing = tx_with(1, {spend(9, 0)}, {pay(1)});
  const Status status = connect_transaction_utxos(missing, utxos, 1, false);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().full_text(), "missing UTXO during connect");

  // The same coinbase twice recreates the same outpoints.
  const Transaction coinbase = tx_with(1, {null_input()}, {pay(50)});
  ASSERT_TRUE(connect_transaction_utxos(coinbase, utxos, 1, true).ok());
  // The new height does not help: the txid comes from the transaction alone, so the outpoint is
  // the one already in the set.
  const Status again = connect_transaction_utxos(coinbase, utxos, 2, true);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().full_text(), "duplicate created outpoint");
}

TEST(ConnectTransactionUtxos, PoolShareLeavesTheSetAlone) {
  UtxoSet utxos;
  // One coin is present beforehand, so that a wrongly removed coin would show as well as a wrongly
  // added one.
  utxos[{filled(4), 0}] = CoinRecord{pay(10), 1, false};
  const UtxoSet before = utxos;
  ASSERT_TRUE(connect_transaction_utxos(tx_with(kPoolShareTxVersion, {null_input()}, {}), utxos,
                                        5, false)
                  .ok());
  EXPECT_EQ(utxos, before);
  // With an output it is an ordinary transaction: its null input is not a coin.
  const Status status = connect_transaction_utxos(
      tx_with(kPoolShareTxVersion, {null_input()}, {pay(1)}), utxos, 5, false);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().full_text(), "missing UTXO during connect");
}

TEST(UtxoSetEquality, IgnoresInsertionOrderButNotRecords) {
  UtxoSet a, b;
  a[{filled(1), 0}] = CoinRecord{pay(1), 1, false};
  a[{filled(2), 0}] = CoinRecord{pay(2), 2, true};
  b[{filled(2), 0}] = CoinRecord{pay(2), 2, true};
  b[{filled(1), 0}] = CoinRecord{pay(1), 1, false};
  EXPECT_EQ(a, b);
  // The outpoints and the number of coins still agree; only one flag differs, so equality has to
  // look inside the records.
  b[{filled(2), 0}].is_coinbase = false;
  EXPECT_NE(a, b);
}

TEST(TransactionSortKey, ShareThenLibraryActionThenPaymentsByTxid) {
  // The protocols' rules are installed before any sort key is computed and stay for the whole
  // test; the vote gets its rank of 5 under them.
  ScopedEnvironment env(
      [](Environment& e) { e.protocol_rules = protocols::protocol_rules_provider(); });
  config::Config config;
  config.network.name = "regtest";
  config.network.address_prefix = "orv";
  // The voter's prefix is the same as the configured network's address prefix, and the address is
  // written into the marker as text.
  Address voter{"orv", {}};
  voter.payload.fill(0x42);
  // The marker's fields are separated by bars, with 64 hex digits naming the post. It becomes the
  // whole script of an output of value 1.
  const std::string vote = "LIB1|vote|v1|post|" + std::string(64, 'a') + "|" +
                           address_to_string(voter) + "|up";
  const Transaction share = tx_with(kPoolShareTxVersion, {null_input()}, {});
  const Transaction library =
      tx_with(1, {spend(3, 0)}, {TxOut{1, Bytes(vote.begin(), vote.end())}});
  const Transaction pay_a = tx_with(1, {spend(1, 0)}, {pay(1)});
  const Transaction pay_b = tx_with(1, {spend(2, 0)}, {pay(1)});
  std::vector<std::pair<TransactionSortKey, const Transaction*>> keyed;
  // The transactions go in out of order, with the share third, so the sort has to move it to the
  // front.
  for (const Transaction* tx : {&pay_a, &library, &share, &pay_b}) {
    keyed.emplace_back(transaction_sort_key(config, *tx), tx);
  }
  // Compares the keys only. Comparing whole pairs would let pointer values decide between equal
  // keys.
  std::sort(keyed.begin(), keyed.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  EXPECT_EQ(keyed[0].second, &share);
  // The first half of the key is a rank and the lower one sorts first: 0 for the share, 5 for the
  // library action, 16 for plain payments.
  EXPECT_EQ(keyed[0].first.first, 0);
  EXPECT_EQ(keyed[1].second, &library);
  EXPECT_EQ(keyed[1].first.first, 5);
  EXPECT_EQ(keyed[2].first.first, 16);
  // Within a rank the txid in hex decides. Which payment has the smaller one depends on the hash,
  // so the test takes whichever came third and does not expect pay_a.
  EXPECT_EQ(keyed[2].first.second, hash32_to_hex(compute_txid(*keyed[2].second)));
  EXPECT_LT(keyed[2].first.second, keyed[3].first.second);
}

}  // namespace
}  // namespace orv::chain
