/*
 * Turns chains mined by the builder into the JSON texts the tests read or serve. A tip record
 * takes two steps, tip_of to fill the fields and tip_json to write them, so a test can alter a
 * field in between. tail_json works out consistent heights and hash and hands them to
 * tail_json_raw, which checks nothing and so can also write contradictory records. Full snapshots
 * go through the storage serializer instead of being written by hand here.
 */
#include "official_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "chain/records_json.h"
#include "records/hashing.h"
#include "storage/persisted_chain.h"
#include "util/clock.h"
#include "util/json_writer.h"

namespace orv::test {

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "orv-sync-test-XXXXXX").string();
  // mkdtemp replaces the six X's inside the buffer, so the path is copied only after the call.
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal through ec instead of throwing a filesystem
  // error out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

config::Config official_test_config(std::string_view network) {
  config::Config c = regtest_test_config();
  c.network.name = std::string(network);
  return c;
}

std::string tip_json(const TipFields& tip) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("network");
  w.value_string(tip.network);
  w.key("height");
  w.value_uint(tip.height);
  w.key("tip_hash");
  w.value_string(tip.tip_hash);
  w.key("chain_sha256");
  // An empty optional is written as null, so the key is present either way.
  if (tip.chain_sha256) w.value_string(*tip.chain_sha256); else w.value_null();
  w.key("published_at_unix");
  if (tip.published_at_unix) w.value_uint(*tip.published_at_unix); else w.value_null();
  w.end_object();
  return out;
}

TipFields tip_of(std::string_view network, const std::vector<chain::Block>& blocks,
                 const std::string* snapshot) {
  TipFields tip;
  tip.network = std::string(network);
  // Index 0 is genesis, so four blocks give height 3. The list must not be empty.
  tip.height = static_cast<uint32_t>(blocks.size() - 1);
  tip.tip_hash = tip_hex(blocks);
  // The digest covers the exact bytes of the string, so it matches only if that same text is
  // served.
  if (snapshot) tip.chain_sha256 = sha256_hex(*snapshot);
  tip.published_at_unix = static_cast<uint64_t>(wall_clock()->now_unix_secs());
  return tip;
}

std::string tail_json_raw(std::string_view network, uint32_t start_height, uint32_t tip_height,
                          std::string_view tip_hash, const std::vector<chain::Block>& blocks) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("network");
  w.value_string(network);
  w.key("start_height");
  w.value_uint(start_height);
  w.key("tip_height");
  w.value_uint(tip_height);
  w.key("tip_hash");
  w.value_string(tip_hash);
  w.key("blocks");
  w.begin_array();
  for (const chain::Block& b : blocks) chain::write_json(w, b);
  w.end_array();
  w.end_object();
  return out;
}

std::string tail_json(std::string_view network, const std::vector<chain::Block>& blocks,
                      size_t from) {
  // `from` is both index and start height and must not exceed the block count; equal to it, the
  // tail is empty while the tip still describes the whole chain.
  std::vector<chain::Block> tail(blocks.begin() + static_cast<std::ptrdiff_t>(from), blocks.end());
  return tail_json_raw(network, static_cast<uint32_t>(from),
                       static_cast<uint32_t>(blocks.size() - 1), tip_hex(blocks), tail);
}

std::string snapshot_json(std::string_view network, const ChainBuilder& builder) {
  storage::PersistedChainState state;
  state.network = std::string(network);
  state.blocks = builder.blocks();
  for (const auto& [outpoint, coin] : builder.utxos()) state.utxos.push_back({outpoint, coin});
  return storage::serialize_persisted_chain_state(state);
}

std::string sha256_hex(std::string_view bytes) {
  return chain::hash32_to_hex(chain::sha256_once(
      chain::ByteSpan(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
}

std::string tip_hex(const std::vector<chain::Block>& blocks) {
  return chain::hash32_to_hex(chain::block_header_hash(blocks.back().header));
}

}  // namespace orv::test
