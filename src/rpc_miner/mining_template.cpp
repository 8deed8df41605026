/*
 * Turns the JSON of a template answer into MiningTemplate values with fixed-size byte arrays.
 * templates_from_answer picks the list or the bare job and passes each job to
 * read_mining_template, which uses the small field readers above it. One bad job fails the whole
 * answer, so callers get either a complete, non-empty list or an error.
 */
#include "rpc_miner/mining_template.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/text.h"

namespace orv::rpc_miner {
namespace {

const nlohmann::json* member(const nlohmann::json& job, const char* key) {
  if (!job.is_object()) return nullptr;
  auto it = job.find(key);
  return it == job.end() ? nullptr : &*it;
}

// The length is checked before the copy, which has no bound of its own and would overrun the array
// on longer input.
template <size_t N>
Result<std::array<uint8_t, N>> fixed_hex(const nlohmann::json& job, const char* key,
                                         const char* name) {
  const nlohmann::json* value = member(job, key);
  if (!value || !value->is_string()) return Error(fmt::format("template missing {}", key));
  auto bytes = hex_decode(value->get_ref<const std::string&>());
  if (!bytes.ok()) return Error(fmt::format("invalid {} hex", name)).caused_by(bytes.error());
  if (bytes->size() != N) return Error(fmt::format("{} must contain exactly {} bytes", name, N));
  std::array<uint8_t, N> out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// A non-negative integer within 64 bits; 12.0, -1 and "12" are not.
Result<uint64_t> whole_number(const nlohmann::json& job, const char* key) {
  const nlohmann::json* value = member(job, key);
  // The unsigned test comes first because a value above the int64_t range, such as
  // 18446744073709551615, would turn negative in the signed test and be refused.
  const bool whole = value && (value->is_number_unsigned() ||
                               (value->is_number_integer() && value->get<int64_t>() >= 0));
  if (!whole) return Error(fmt::format("template missing {}", key));
  return value->get<uint64_t>();
}

// A missing value or one of another type gives the fallback, so the descriptive fields read this
// way cannot fail a job.
std::string text_or(const nlohmann::json& job, const char* key, std::string fallback) {
  const nlohmann::json* value = member(job, key);
  return value && value->is_string() ? value->get<std::string>() : std::move(fallback);
}

}  // namespace

Result<MiningTemplate> read_mining_template(const nlohmann::json& job) {
  MiningTemplate t;
  ORV_ASSIGN_OR_RETURN(t.header_prefix,
                       (fixed_hex<kHeaderPrefixBytes>(job, "header_prefix_hex", "header prefix")));
  ORV_ASSIGN_OR_RETURN(t.target, (fixed_hex<kTargetBytes>(job, "target_hex", "target")));
  const nlohmann::json* job_id = member(job, "job_id");
  if (!job_id || !job_id->is_string()) return Error("template missing job_id");
  t.job_id = job_id->get<std::string>();
  ORV_ASSIGN_OR_RETURN(uint64_t height, whole_number(job, "height"));
  // A height of 4294967301 becomes 5; the submission is unaffected, as it names the job and nonce
  // only.
  t.height = static_cast<uint32_t>(height);
  ORV_ASSIGN_OR_RETURN(t.expires_at_unix, whole_number(job, "expires_at_unix"));
  t.mode = text_or(job, "mode", "unknown");
  t.payout_label = text_or(job, "payout_label", "");
  return t;
}

Result<std::vector<MiningTemplate>> templates_from_answer(const nlohmann::json& answer) {
  std::vector<MiningTemplate> out;
  // When "templates" is absent or no array, the answer itself is read as a job, and the error then
  // names the first job field it lacks.
  const nlohmann::json* list = answer.is_object() && !answer.empty() ? member(answer, "templates")
                                                                     : nullptr;
  if (list && list->is_array()) {
    out.reserve(list->size());
    for (const nlohmann::json& job : *list) {
      ORV_ASSIGN_OR_RETURN(MiningTemplate t, read_mining_template(job));
      out.push_back(std::move(t));
    }
  } else {
    ORV_ASSIGN_OR_RETURN(MiningTemplate t, read_mining_template(answer));
    out.push_back(std::move(t));
  }
  // Reached with nothing only for an empty "templates" array; mine_round relies on this check when
  // it takes the first job.
  if (out.empty()) return Error("RPC returned no mining templates");
  return out;
}

}  // namespace orv::rpc_miner
