#include "storage/persisted_chain.h"

#include <array>

#include <fmt/format.h>
#include <simdjson.h>

#include "chain/records_json_simd.h"
#include "util/json_errors.h"

namespace orv::storage {
namespace {

using Element = simdjson::dom::element;

constexpr std::array<std::string_view, 4> kFields = {"network", "blocks", "utxos", "mempool"};

template <typename R>
Status read_list(Element v, std::vector<R>& out) {
  simdjson::dom::array array;
  if (v.get_array().get(array) != simdjson::SUCCESS)
    return Error(json_invalid_type(chain::describe_json_value(v), "a sequence"));
  out.clear();
  for (Element e : array) {
    ORV_ASSIGN_OR_RETURN(auto record, chain::record_from_simdjson<R>(e));
    out.push_back(std::move(record));
  }
  return {};
}

Status read_field(size_t i, Element v, PersistedChainState& r) {
  switch (i) {
    case 0: {
      std::string_view s;
      if (v.get_string().get(s) != simdjson::SUCCESS)
        return Error(json_invalid_type(chain::describe_json_value(v), "a string"));
      r.network.assign(s);
      return {};
    }
    case 1: return read_list(v, r.blocks);
    case 2: return read_list(v, r.utxos);
    default: return read_list(v, r.mempool);
  }
}

Status read_record(Element v, PersistedChainState& r) {
  if (v.type() == simdjson::dom::element_type::OBJECT) {
    uint32_t seen = 0;
    const simdjson::dom::object object = v.get_object().value_unsafe();
    for (simdjson::dom::key_value_pair kv : object) {
      size_t i = 0;
      while (i < kFields.size() && kFields[i] != kv.key) ++i;
      if (i == kFields.size()) continue;
      if (seen & (1u << i)) return Error(json_duplicate_field(kFields[i]));
      seen |= 1u << i;
      ORV_TRY(read_field(i, kv.value, r));
    }
    for (size_t i = 0; i < kFields.size(); ++i) {
      if (!(seen & (1u << i))) return Error(json_missing_field(kFields[i]));
    }
    return {};
  }
  if (v.type() == simdjson::dom::element_type::ARRAY) {
    size_t count = 0;
    const simdjson::dom::array array = v.get_array().value_unsafe();
    for (Element e : array) {
      const size_t i = count++;
      if (i >= kFields.size()) return Error("trailing characters");
      ORV_TRY(read_field(i, e, r));
    }
    if (count != kFields.size())
      return Error(json_invalid_length(count, "struct PersistedChainState with 4 elements"));
    return {};
  }
  return Error(json_invalid_type(chain::describe_json_value(v), "struct PersistedChainState"));
}

}  // namespace

Result<PersistedChainState> read_persisted_chain_state(std::string_view bytes) {
  // The parser would skip a byte-order mark; a chain file never starts with one.
  if (bytes.starts_with("\xEF\xBB\xBF")) return Error("expected value");
  simdjson::padded_string padded(bytes);
  simdjson::dom::parser parser;
  Element root;
  if (auto code = parser.parse(padded).get(root); code != simdjson::SUCCESS)
    return Error(fmt::format("invalid JSON: {}", simdjson::error_message(code)));
  PersistedChainState out;
  ORV_TRY(read_record(root, out));
  return out;
}

}  // namespace orv::storage
