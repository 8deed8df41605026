// The relay policy through admission over a real regtest chain: every limit at its value
// passes and one past it is refused with the limit named; marker outputs and Zoviz claims
// keep the small values their protocols fix.
#include "mempool/relay_policy.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mempool/admission.h"
#include "mempool/mempool_fixture.h"
#include "records/address.h"

namespace orv::mempool::testing {
namespace {

chain::Bytes text_bytes(const std::string& text) { return chain::Bytes(text.begin(), text.end()); }

// A Library vote marker: decodes whatever the Library's switch says.
chain::Bytes vote_marker() {
  return text_bytes("LIB1|vote|v1|post|" + std::string(64, 'a') + "|" +
                    chain::address_to_string(test::fixed_key(2).address("orvrt")) + "|up");
}

class RelayPolicyTest : public MempoolTest {
 protected:
  // The rules of the protocols stand aside: what is judged here is the policy alone.
  ScopedBlockRules block_rules_{std::make_shared<BurningRules>(0)};
  ScopedTxRules tx_rules_{std::make_shared<StandInTxRules>()};
};

TEST_F(RelayPolicyTest, EachLimitAtItsValuePassesAndOnePastItIsRefused) {
  ASSERT_EQ(policy_dust_threshold_atoms(config_), 1000u);
  const uint64_t max_script = policy_max_output_script_bytes(config_);
  const uint64_t max_total = policy_max_output_script_total_bytes(config_);
  // The built-in Library limits: an edit of a whole post (16 pages of 2048 bytes), hex coded.
  ASSERT_GT(max_script, 2u * 16 * 2048);
  ASSERT_EQ(max_total, kPolicyMinOutputScriptTotalBytes);
  const chain::Bytes change_script = test::fixed_key(2).p2pkh();  // 25 bytes

  struct Case {
    const char* what;
    std::vector<chain::TxOut> outputs;  // the change output follows them
    size_t signature_script = 0;        // bytes of a replaced signature script; 0 keeps it
    std::string error;                  // empty: admitted
  } cases[] = {
      {"script at the maximum", {{1000, chain::Bytes(max_script, 'x')}}, 0, ""},
      {"script one byte over",
       {{1000, chain::Bytes(max_script + 1, 'x')}},
       0,
       "output 0 script of " + std::to_string(max_script + 1) +
           " bytes exceeds the relay policy's maximum of " + std::to_string(max_script) +
           " bytes"},
      {"scripts at the total",
       {{1000, chain::Bytes(50'000, 'x')}, {1000, chain::Bytes(max_total - 50'025, 'y')}},
       0,
       ""},
      {"scripts one byte over the total",
       {{1000, chain::Bytes(50'000, 'x')}, {1000, chain::Bytes(max_total - 50'024, 'y')}},
       0,
       "output scripts of " + std::to_string(max_total + 1) +
           " bytes exceed the relay policy's maximum of " + std::to_string(max_total) +
           " bytes per transaction"},
      {"payment at the dust threshold", {{1000, test::fixed_key(3).p2pkh()}}, 0, ""},
      {"payment below the dust threshold",
       {{5000, test::fixed_key(3).p2pkh()}, {999, test::fixed_key(3).p2pkh()}},
       0,
       "output 1 of 999 atoms is below the relay policy's dust threshold of 1000 atoms"},
      {"marker output of one atom", {{1, vote_marker()}}, 0, ""},
      {"marker-like script that is no marker",
       {{1, text_bytes("LIB1|vote|v1|")}},
       0,
       "output 0 of 1 atoms is below the relay policy's dust threshold of 1000 atoms"},
      {"signature script over its maximum",
       {{1000, test::fixed_key(3).p2pkh()}},
       kPolicyMaxSignatureScriptBytes + 1,
       "input 0 signature script of 1025 bytes exceeds the relay policy's maximum of 1024 "
       "bytes"},
  };
  for (const Case& c : cases) {
    chain::ChainState chain = chain_from(builder_);
    chain::Transaction tx = spend(1000);
    const uint64_t input = 100'000'000;
    uint64_t paid = 0;
    for (const chain::TxOut& out : c.outputs) paid += out.value;
    tx.outputs = c.outputs;
    tx.outputs.push_back({input - paid - 5000, change_script});
    test::sign_input(tx, 0, test::fixed_key(2), test::fixed_key(2).p2pkh());
    if (c.signature_script != 0) tx.inputs[0].signature_script = chain::Bytes(c.signature_script, 1);
    auto admitted = admit_transaction_to_mempool(chain, tx, config_);
    if (c.error.empty()) {
      EXPECT_TRUE(admitted.ok()) << c.what << ": " << admitted.error().full_text();
      EXPECT_EQ(chain.mempool->size(), 1u) << c.what;
    } else {
      ASSERT_FALSE(admitted.ok()) << c.what;
      EXPECT_EQ(admitted.error().full_text(), c.error) << c.what;
      EXPECT_TRUE(chain.mempool->empty()) << c.what;
    }
  }
}

// A claim pays the slice its vault fixes, which may be a single atom; the same output in any
// other transaction is dust.
TEST(RelayPolicy, AZovizClaimKeepsTheSliceItsVaultFixes) {
  config::Config config = test::regtest_test_config();
  config.mempool.min_relay_fee_atoms = 1000;
  const std::string claimant = chain::address_to_string(test::fixed_key(3).address("orvrt"));
  chain::Transaction claim;
  claim.version = 1;
  claim.inputs.push_back({chain::OutPoint{chain::Hash32{1}, 0},
                          text_bytes("BLAST1|claim|" + claimant + "|abcdefghijkl-0123"), 0xFFFFFFFF});
  claim.outputs.push_back({1, test::fixed_key(3).p2pkh()});
  EXPECT_TRUE(check_relay_policy(claim, config).ok());

  chain::Transaction payment = claim;
  payment.inputs[0].signature_script = chain::Bytes(107, 1);
  const Status refused = check_relay_policy(payment, config);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().full_text(),
            "output 0 of 1 atoms is below the relay policy's dust threshold of 1000 atoms");
}

// Limits that follow the configured protocol texts, so that raising a Library or governance
// limit never makes its own longest marker unrelayable.
TEST(RelayPolicy, OutputLimitsGrowWithTheConfiguredMarkerTexts) {
  config::Config config = test::regtest_test_config();
  config.library.max_title_bytes = 0;
  config.library.max_category_bytes = 0;
  config.library.max_page_bytes = 0;
  config.library.max_pages_per_post = 0;
  config.library.max_comment_bytes = 0;
  config.verified_governance.max_display_name_bytes = 0;
  config.verified_governance.max_avatar_ref_bytes = 0;
  config.verified_governance.max_evidence_ref_bytes = 0;
  EXPECT_EQ(policy_max_output_script_bytes(config), kPolicyMinOutputScriptBytes);
  EXPECT_EQ(policy_max_output_script_total_bytes(config), kPolicyMinOutputScriptTotalBytes);

  config.library.max_pages_per_post = 64;
  config.library.max_page_bytes = 8192;
  EXPECT_GT(policy_max_output_script_bytes(config), 2u * 64 * 8192);
  EXPECT_GT(policy_max_output_script_total_bytes(config), 64u * 2 * 8192);

  config = test::regtest_test_config();
  config.verified_governance.max_evidence_ref_bytes = 100'000;
  EXPECT_GT(policy_max_output_script_bytes(config), 200'000u);
  config.library.max_pages_per_post = UINT64_MAX;  // saturates
  EXPECT_EQ(policy_max_output_script_total_bytes(config), UINT64_MAX);
}

}  // namespace
}  // namespace orv::mempool::testing
