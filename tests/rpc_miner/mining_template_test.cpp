/*
 * Checks how a node's JSON answer becomes the templates the miner works from. Most cases start
 * from one complete job and change or remove fields before handing it to the reader, then compare
 * the values read or the exact error text. Single jobs come first, then whole answers, which may
 * hold a list of jobs or be a job themselves. The last test starts from raw text and goes through
 * the JSON tree reader as well.
 */
#include "rpc_miner/mining_template.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "rpc_miner/rpc_client.h"
#include "util/text.h"

namespace orv::rpc_miner {
namespace {

// Byte i of the prefix has the value i, so a lost or shifted byte shows up as a mismatch at its
// index.
const std::string kPrefixHex = [] {
  std::string hex;
  for (int i = 0; i < 76; ++i) hex += hex_encode(std::vector<uint8_t>{static_cast<uint8_t>(i)});
  return hex;
}();

// Holds every field the reader needs and several it does not, among them a nested object. The
// target is 62 zeros and FF, that is 31 zero bytes followed by 255.
nlohmann::json job(std::string id = "job-1") {
  return {{"job_id", id},
          {"mode", "solo"},
          {"payout_label", "rorv1owner"},
          {"height", 12},
          {"expires_at_unix", 1900000000},
          {"header_prefix_hex", kPrefixHex},
          {"target_hex", std::string(62, '0') + "FF"},
          {"parent_hash", std::string(64, 'a')},
          {"coinbase_txid", std::string(64, 'b')},
          {"nonce_offset", 76},
          {"extra", {{"nested", {1, 2, 3}}}}};
}

// The job is taken by value, so the caller's copy keeps its fields and calls can be nested to
// change several at once. A missing key is added, an existing one overwritten.
nlohmann::json with(nlohmann::json j, const std::string& key, nlohmann::json value) {
  j[key] = std::move(value);
  return j;
}

nlohmann::json without(nlohmann::json j, const std::string& key) {
  j.erase(key);
  return j;
}

TEST(MiningTemplate, ReadsTheFieldsTheMinerUsesAndIgnoresTheRest) {
  auto got = read_mining_template(job());
  ASSERT_TRUE(got.ok()) << got.error().full_text();
  EXPECT_EQ(got->job_id, "job-1");
  EXPECT_EQ(got->mode, "solo");
  EXPECT_EQ(got->payout_label, "rorv1owner");
  EXPECT_EQ(got->height, 12u);
  EXPECT_EQ(got->expires_at_unix, 1900000000u);
  for (size_t i = 0; i < kHeaderPrefixBytes; ++i) EXPECT_EQ(got->header_prefix[i], i);
  // The last two digits of the text land in the last byte: the target is stored in the order it is
  // written, without reversal.
  EXPECT_EQ(got->target[31], 0xFF);
  EXPECT_EQ(got->target[0], 0);

  // 4294967297 is 2^32 + 1, and only its low 32 bits are kept, which gives a height of 1. An
  // absent mode reads as "unknown" and an absent label as empty.
  auto bare = read_mining_template(without(without(with(job(), "height", 4294967297ull), "payout_label"), "mode"));
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->height, 1u);
  EXPECT_EQ(bare->mode, "unknown");
  EXPECT_EQ(bare->payout_label, "");
  // For these two descriptive fields a value of the wrong type counts as absent. The fields needed
  // for mining fail in that case, as the next test shows.
  auto null_mode = read_mining_template(with(with(job(), "mode", nullptr), "payout_label", 3));
  ASSERT_TRUE(null_mode.ok());
  EXPECT_EQ(null_mode->mode, "unknown");
  EXPECT_EQ(null_mode->payout_label, "");
}

TEST(MiningTemplate, NamesTheFirstFieldThatIsMissingOrMalformed) {
  // One extra digit makes 153, an odd number, while dropping two leaves 75 whole bytes, so digit
  // faults and length faults give different texts. The "0x" case replaces the first two digits and
  // keeps the length at 152, which leaves the x as the only fault. Numbers must be JSON integers:
  // 12.0 and 1.9e9 are refused although their values are whole.
  const std::pair<nlohmann::json, std::string> cases[] = {
      {nlohmann::json::array(), "template missing header_prefix_hex"},
      {"text", "template missing header_prefix_hex"},
      {without(job(), "header_prefix_hex"), "template missing header_prefix_hex"},
      {with(job(), "header_prefix_hex", 5), "template missing header_prefix_hex"},
      {with(job(), "header_prefix_hex", kPrefixHex + "0"),
       "invalid header prefix hex: Odd number of digits"},
      {with(job(), "header_prefix_hex", kPrefixHex.substr(2)),
       "header prefix must contain exactly 76 bytes"},
      {with(job(), "header_prefix_hex", std::string("0x").append(kPrefixHex, 2)),
       "invalid header prefix hex: Invalid character 'x' at position 1"},
      // The first failure ends the reading: a bad prefix hides a missing job_id.
      {without(with(job(), "header_prefix_hex", ""), "job_id"), "header prefix must contain exactly 76 bytes"},
      {without(job(), "target_hex"), "template missing target_hex"},
      {with(job(), "target_hex", std::string(64, 'g')),
       "invalid target hex: Invalid character 'g' at position 0"},
      {with(job(), "target_hex", std::string(66, 'f')), "target must contain exactly 32 bytes"},
      {without(job(), "job_id"), "template missing job_id"},
      {with(job(), "job_id", 7), "template missing job_id"},
      {with(job(), "height", 12.0), "template missing height"},
      {with(job(), "height", -1), "template missing height"},
      {with(job(), "height", "12"), "template missing height"},
      {without(job(), "height"), "template missing height"},
      {with(job(), "expires_at_unix", nullptr), "template missing expires_at_unix"},
      {with(job(), "expires_at_unix", 1.9e9), "template missing expires_at_unix"},
  };
  for (const auto& [value, message] : cases) {
    auto got = read_mining_template(value);
    ASSERT_FALSE(got.ok()) << value.dump();
    EXPECT_EQ(got.error().full_text(), message) << value.dump();
  }
}

TEST(MiningTemplate, ABatchIsItsTemplatesArrayOrOneBareJob) {
  // The jobs keep the order of the array, which is checked through their ids.
  auto batch = templates_from_answer({{"ok", true}, {"count", 2}, {"templates", {job("a"), job("b")}}});
  ASSERT_TRUE(batch.ok()) << batch.error().full_text();
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ((*batch)[0].job_id, "a");
  EXPECT_EQ((*batch)[1].job_id, "b");

  // Without a templates key the whole answer is read as one job.
  auto bare = templates_from_answer(job("solo"));
  ASSERT_TRUE(bare.ok());
  ASSERT_EQ(bare->size(), 1u);
  EXPECT_EQ((*bare)[0].job_id, "solo");

  // An empty array has an error of its own. A templates value that is not an array is passed over,
  // and the answer fails as a bare job on the first field read. One bad job fails the whole batch,
  // even after a good one.
  const std::pair<nlohmann::json, std::string> failures[] = {
      {{{"templates", nlohmann::json::array()}}, "RPC returned no mining templates"},
      {{{"templates", "none"}}, "template missing header_prefix_hex"},
      {nlohmann::json::object(), "template missing header_prefix_hex"},
      {nullptr, "template missing header_prefix_hex"},
      {{{"templates", {job("a"), without(job("b"), "target_hex")}}}, "template missing target_hex"},
  };
  for (const auto& [answer, message] : failures) {
    auto got = templates_from_answer(answer);
    ASSERT_FALSE(got.ok()) << answer.dump();
    EXPECT_EQ(got.error().full_text(), message) << answer.dump();
  }
}

TEST(MiningTemplate, AnAnswerTextReadsThroughTheTreeReader) {
  // Upper-case target digits are accepted.
  const std::string text = "{\"templates\":[" + job().dump() + "]}";
  // The depth limit given here is the one named for RPC answers; the sample's nested extra object
  // has to fit within it.
  auto tree = read_json_tree(text, kMaxRpcAnswerDepth);
  ASSERT_TRUE(tree.ok());
  auto got = templates_from_answer(*tree);
  ASSERT_TRUE(got.ok()) << got.error().full_text();
  EXPECT_EQ((*got)[0].target[31], 0xFF);
}

}  // namespace
}  // namespace orv::rpc_miner
