/*
 * Asks a Matrixchain node for one storage record and turns it into the four displayed figures.
 * `query_vuk_token_figures` sends the same request body to one endpoint after another, and the
 * first answer with a non-empty string result ends the search, whatever the decoder finds in it.
 * The decoder does not follow the record's layout: it reads numbers at every byte offset and picks
 * the supply and the infusion by range.
 */
#include "desktop/external/matrixchain_query.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/base/detached.h"
#include "desktop/base/formatters.h"
#include "desktop/external/blake2b.h"
#include "util/json_tree_reader.h"

namespace orv::desktop {
namespace {

// The token's place on Matrixchain: collection 4423, token 1.
constexpr u128 kVukTokenCollectionId = 4423;
constexpr u128 kVukTokenItemId = 1;
// Substrate's hashes of the pallet name and of the token storage item's name.
constexpr std::string_view kTokenMapPrefix = "fa7484c926e764ee2a64df96876c814599971b5749ac43e0235e41b0d3786918";
// Telemetry requests are cheap to repeat; a slow endpoint is given up well before the next.
constexpr int kMatrixchainRequestSeconds = 8;

// The supply range ends below 105,000,000 and the infusion range starts at 10^15, so no candidate
// can count as both.
constexpr u128 kSupplyLow = 1'000'000;
constexpr u128 kInfusionLow = 1'000'000'000'000'000ULL;       // 0.001 ENJ
constexpr u128 kInfusionHigh = 1'000'000'000'000'000'000ULL;  // 1 ENJ

constexpr u128 kU128Max = ~u128{0};

// The hash is followed by the id itself: 16 + 16 bytes, 64 hex digits. Id 4423 is 0x1147, so its
// plain part starts with `4711` and goes on with zeros.
std::string blake2_128_concat(u128 id) {
  uint8_t bytes[16];
  for (size_t i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(id >> (8 * i));
  const std::vector<uint8_t> hash = blake2b(bytes, sizeof bytes, 16);
  return hex_encode(hash) + hex_encode(bytes, sizeof bytes);
}

// The caller checks that `at + count` stays within the bytes and that `count` is at most 16. Going
// from the last byte down, 47 11 gives 0x11 and then 0x1147 = 4423.
u128 read_le(const std::vector<uint8_t>& bytes, size_t at, size_t count) {
  u128 value = 0;
  for (size_t i = count; i > 0; --i) value = (value << 8) | bytes[at + i - 1];
  return value;
}

// Every reading of the bytes at `p` the token record could hold a number in.
void candidates_at(const std::vector<uint8_t>& bytes, size_t p, std::vector<u128>& out) {
  const size_t n = bytes.size();
  const uint8_t b = bytes[p];
  // This is SCALE's compact form: the low two bits of the first byte choose the width, and
  // dividing by 4 removes them. The bytes 1D 45 are 0x451D = 17,693; 0x1D % 4 is 1, so two bytes
  // are read and 17,693 / 4 gives 4423.
  switch (b % 4) {
    case 0:
      out.push_back(b / 4);
      break;
    case 1:
      if (p + 2 <= n) out.push_back(read_le(bytes, p, 2) / 4);
      break;
    case 2:
      if (p + 4 <= n) out.push_back(read_le(bytes, p, 4) / 4);
      break;
    default: {
      // The upper six bits hold the byte count less 4: for 0x13 that is 19 / 4 + 4 = 8 bytes after
      // the first. The count can reach 67, but more than 16 bytes do not fit a `u128`.
      const size_t count = b / 4 + 4;
      if (count <= 16 && p + 1 + count <= n) out.push_back(read_le(bytes, p + 1, count));
      break;
    }
  }
  // The same offset may also hold a plain 16-byte integer, so this reading is added beside the
  // compact one.
  if (p + 16 <= n) out.push_back(read_le(bytes, p, 16));
}

u128 saturating_mul(u128 a, u128 b) {
  // Dividing instead of multiplying finds the overflow before it happens; the test for 0 protects
  // the division.
  if (a != 0 && b > kU128Max / a) return kU128Max;
  return a * b;
}

Result<std::string> read_storage_answer(std::string_view url, const nlohmann::json& answer) {
  if (answer.is_object()) {
    // An `error` member decides the outcome even if a `result` stands beside it.
    if (auto error = answer.find("error"); error != answer.end()) {
      return Error(fmt::format("{} returned error: {}", url, compact_json(*error)));
    }
    if (auto result = answer.find("result"); result != answer.end() && result->is_string()) {
      const std::string& text = result->get_ref<const std::string&>();
      // "0x" is a storage value of no bytes. A `result` that is not a string, such as null for an
      // absent key, falls through to the "no result" text.
      if (trim_white_space(text).empty() || text == "0x") {
        return Error(fmt::format("{} returned empty VUK token storage", url));
      }
      return text;
    }
  }
  return Error(fmt::format("{} returned no result", url));
}

}  // namespace

const std::array<std::string_view, 2>& matrixchain_rpc_endpoints() {
  static const std::array<std::string_view, 2> endpoints = {
      "https://rpc.matrix.blockchain.enjin.io",
      "https://archive.matrix.blockchain.enjin.io",
  };
  return endpoints;
}

std::string matrixchain_storage_key(u128 collection_id, u128 item_id) {
  return fmt::format("0x{}{}{}", kTokenMapPrefix, blake2_128_concat(collection_id), blake2_128_concat(item_id));
}

const std::string& vuk_token_storage_key() {
  static const std::string key = matrixchain_storage_key(kVukTokenCollectionId, kVukTokenItemId);
  return key;
}

VukTokenStorage decode_vuk_token_storage(std::string_view storage_text) {
  std::string_view digits = trim_white_space(storage_text);
  while (digits.starts_with("0x")) digits.remove_prefix(2);
  std::vector<uint8_t> bytes;
  bytes.reserve(digits.size() / 2);
  // A bad pair is dropped whole and the pairing goes on unshifted: `0g12` yields the single byte
  // 0x12.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    const int high = hex_digit_value(static_cast<unsigned char>(digits[i]));
    const int low = hex_digit_value(static_cast<unsigned char>(digits[i + 1]));
    if (high >= 0 && low >= 0) bytes.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  std::vector<u128> candidates;
  for (size_t p = 0; p < bytes.size(); ++p) candidates_at(bytes, p, candidates);
  VukTokenStorage storage;
  std::optional<u128> supply;
  // Among the readings in range the supply is the largest and the infusion the smallest.
  // Candidates 2,000,000 and 104,000,000 give a supply of 104,000,000.
  for (u128 c : candidates) {
    if (c >= kSupplyLow && c < kVukTokenInitialSupply && (!supply || c > *supply)) supply = c;
    if (c >= kInfusionLow && c <= kInfusionHigh &&
        (!storage.infusion_per_token || c < *storage.infusion_per_token)) {
      storage.infusion_per_token = c;
    }
  }
  // Without a candidate the struct's default stays, which is the initial supply, and the melted
  // figure becomes 0.
  if (supply) storage.supply = *supply;
  return storage;
}

MatrixchainFigures vuk_token_figures(const VukTokenStorage& storage, Instant now) {
  // The comparison keeps the unsigned subtraction from wrapping. A supply of 104,000,000 leaves
  // 1,000,000 melted.
  const u128 melted = storage.supply < kVukTokenInitialSupply ? kVukTokenInitialSupply - storage.supply : 0;
  const u128 total = storage.infusion_per_token ? saturating_mul(storage.supply, *storage.infusion_per_token) : 0;
  MatrixchainFigures figures;
  figures.texts[0] = format_u128_grouped(melted) + " VUK";
  figures.texts[1] = format_u128_grouped(storage.supply) + " VUK";
  figures.texts[2] = format_enj_amount(total);
  figures.texts[3] = storage.infusion_per_token ? format_enj_amount(*storage.infusion_per_token) + "/VUK" : "0 ENJ/VUK";
  // On success this field carries a status line, so a text here does not by itself mean failure.
  figures.error = "Matrixchain RPC fetched directly; decoded VUK Token supply and per-token ENJ infusion";
  figures.fetched_at = now;
  return figures;
}

WorkerOutcome<MatrixchainFigures> query_vuk_token_figures(const std::vector<std::string>& endpoints,
                                                          const JsonRunnerLimits& limits) {
  // Members in this order, as the node's examples write them.
  const std::string body =
      fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"state_getStorage","params":["{}"]}})", vuk_token_storage_key());
  // Reported as it stands when the endpoint list is empty.
  std::string last_failure = "no endpoint";
  for (const std::string& url : endpoints) {
    // curl gives up after 8 seconds by itself; `limits` is the outer bound on the child and starts
    // anew for each endpoint.
    Result<nlohmann::json> answer =
        run_powershell_json(https_json_post(url, body, kMatrixchainRequestSeconds), {}, limits);
    if (!answer.ok()) {
      last_failure = fmt::format("{} failed: {}", url, answer.error().full_text());
      continue;
    }
    Result<std::string> storage = read_storage_answer(url, *answer);
    if (!storage.ok()) {
      last_failure = storage.error().full_text();
      continue;
    }
    return vuk_token_figures(decode_vuk_token_storage(*storage), Clock::now());
  }
  return WorkerFailure{last_failure};
}

void run_enjin_token_query(Sender<WorkerOutcome<MatrixchainFigures>> sender) {
  std::vector<std::string> endpoints(matrixchain_rpc_endpoints().begin(), matrixchain_rpc_endpoints().end());
  (void)sender.send(query_vuk_token_figures(endpoints));
}

}  // namespace orv::desktop
