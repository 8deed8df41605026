/*
 * Reads a persisted chain record from JSON and turns it into a ChainState. Parsing tries simdjson
 * first and falls back to the strict reader, whose verdict is final. Two converters then take the
 * record by value and move its collections out: chain_from_persisted_state replays the blocks from
 * genesis, while verify_network_genesis compares a bounded set of hashes instead. Both rebuild the
 * UTXO set from the stored list and refuse an outpoint listed twice.
 */
#include "storage/persisted_chain.h"

#include <algorithm>

#include <fmt/format.h>

#include "chain/epochs.h"
#include "chain/genesis.h"
#include "chain/validation.h"
#include "records/hashing.h"
#include "storage/persisted_chain_json.h"
#include "storage/record_reader_simd.h"
#include "util/clock.h"

namespace orv::storage {
namespace {

using namespace json_read;

// The fast path's member list, which must name the table's members in the table's order.
constexpr std::array<std::string_view, 4> kFastFields = {"network", "blocks", "utxos", "mempool"};
// read_record below picks a member by its index in kFastFields, so a reordered or renamed table
// entry stops the build here instead of making the two readers disagree.
static_assert([] {
  const auto& table = JsonRecord<PersistedChainState>::kFields;
  if (table.size() != kFastFields.size()) return false;
  for (size_t i = 0; i < table.size(); ++i) {
    if (table[i].name != kFastFields[i]) return false;
  }
  return true;
}());

Status read_record(Element v, PersistedChainState& r) {
  return json_read::read_record(v, "PersistedChainState", kFastFields, [&](size_t i, Element e) {
    switch (i) {
      case 0: return read_string(e, r.network);
      case 1: return read_chain_list(e, r.blocks);
      case 2: return read_chain_list(e, r.utxos);
      default: return read_chain_list(e, r.mempool);
    }
  });
}

}  // namespace

Result<PersistedChainState> read_persisted_chain_state(std::string_view bytes) {
  // The fast parser would skip a byte-order mark; a chain file never starts with one, and the
  // strict reader refuses it at line 1 column 1.
  if (!bytes.starts_with("\xEF\xBB\xBF")) {
    // simdjson may read past the end of its input, hence the padded copy. root points into the
    // parser's storage, so parser must outlive it.
    simdjson::padded_string padded(bytes);
    simdjson::dom::parser parser;
    Element root;
    if (parser.parse(padded).get(root) == simdjson::SUCCESS) {
      // Local to this attempt: when read_record stops halfway, the partly filled record is dropped
      // and the strict reader starts again from the bytes.
      PersistedChainState out;
      if (read_record(root, out).ok()) return out;
    }
  }
  // Refused or beyond the fast parser's depth: the strict reader gives the value or the
  // exact text with its position.
  return read_json_document<PersistedChainState>(bytes);
}

std::string serialize_persisted_chain_state(const PersistedChainState& state) {
  std::string out;
  JsonWriter w(out);
  write_json_record(w, state);
  return out;
}

Result<chain::ChainState> chain_from_persisted_state(PersistedChainState persisted,
                                                     const config::Config& config) {
  if (persisted.network != config.network.name) return Error("network mismatch");
  auto utxos = std::make_shared<chain::UtxoSet>();
  utxos->reserve(persisted.utxos.size());
  for (auto& entry : persisted.utxos) {
    if (!utxos->emplace(entry.outpoint, std::move(entry.coin)).second)
      return Error("duplicate persisted UTXO");
  }
  chain::ChainState chain;
  chain.network = std::move(persisted.network);
  chain.blocks = std::make_shared<std::vector<chain::Block>>(std::move(persisted.blocks));
  chain.utxos = std::move(utxos);
  chain.mempool = std::make_shared<std::vector<chain::Transaction>>(std::move(persisted.mempool));
  // Runs on the collections chain already owns; an error drops them all. The mempool takes no part
  // in the replay and is kept as stored.
  ORV_TRY(chain::validate_chain_from_genesis(*chain.blocks, *chain.utxos, config, unix_time_now()));
  return chain;
}

Result<chain::ChainState> verify_network_genesis(PersistedChainState persisted,
                                                 const config::Config& config) {
  using namespace chain;
  if (persisted.network != config.network.name) return Error("network mismatch");
  if (persisted.blocks.empty()) return Error("empty persisted chain");
  ORV_ASSIGN_OR_RETURN(const Block genesis, build_genesis_block(config));
  if (persisted.blocks.front() != genesis) return Error("genesis mismatch");

  const std::vector<Block>& blocks = persisted.blocks;
  const size_t n = blocks.size();
  // Strictly greater, because index kForkSafetyCheckpointHeight exists only when the chain has at
  // least one block more than that number; shorter chains skip the check.
  if (config.network.name == "mainnet" && n > kForkSafetyCheckpointHeight) {
    const std::string got =
        hash32_to_hex(block_header_hash(blocks[kForkSafetyCheckpointHeight].header));
    const std::string expected = fork_safety_checkpoint_hash();
    if (got != expected) {
      return Error(fmt::format("fork-safety checkpoint mismatch at #{}: expected {}, got {}",
                               kForkSafetyCheckpointHeight, expected, got));
    }
  }

  // With 100 blocks this starts at 4 and checks links 4 to 99, 96 in all; with 50 it starts at 1
  // and checks 49. The ternary keeps the unsigned subtraction from wrapping, and the floor of 1
  // keeps i - 1 valid.
  const size_t first_link =
      std::max<size_t>(n > kRecentLinksChecked ? n - kRecentLinksChecked : 0, 1);
  for (size_t i = first_link; i < n; ++i) {
    if (block_header_hash(blocks[i - 1].header) != blocks[i].header.prev_block_hash) {
      return Error(fmt::format("recent chain link mismatch at #{}", i));
    }
  }

  auto utxos = std::make_shared<UtxoSet>();
  utxos->reserve(persisted.utxos.size());
  for (PersistedUtxo& entry : persisted.utxos) {
    if (!utxos->emplace(entry.outpoint, std::move(entry.coin)).second) {
      return Error("duplicate persisted UTXO");
    }
  }

  chain::ChainState chain;
  chain.network = std::move(persisted.network);
  // Empties the vector that blocks refers to, so the link and checkpoint checks have to come
  // before it.
  chain.blocks = std::make_shared<std::vector<Block>>(std::move(persisted.blocks));
  chain.utxos = std::move(utxos);
  chain.mempool = std::make_shared<std::vector<Transaction>>(std::move(persisted.mempool));
  return chain;
}

}  // namespace orv::storage
