#pragma once
// What the explorer's views look up beyond a chain's lists: every output a block created and
// every outpoint a block spent (a later creation or spend of the same outpoint wins), the
// outputs paid to each key hash, the first place of each txid and block hash, and the
// protocols' state at the tip. Two forms answer alike: the incremental index the server keeps
// per cached tip, and the whole-chain scan per request that it stands in for.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "chain/chain_state.h"
#include "explorer/explorer_views.h"
#include "records/hashing.h"
#include "records/records.h"
#include "util/result.h"

namespace orv::protocols {
struct ProtocolState;
}

namespace orv::explorer {

// An outpoint of any output index (an output's vout is 64-bit, an input's 32-bit).
struct OutKey {
  chain::Hash32 txid{};
  uint64_t vout = 0;
  friend bool operator==(const OutKey&, const OutKey&) = default;
};

struct IndexedOutput {
  chain::Hash32 txid{};
  chain::Hash32 block_hash{};
  std::optional<chain::Hash20> key_hash;  // pay-to-public-key-hash outputs only
  uint64_t vout = 0;
  uint64_t value = 0;
  uint32_t height = 0;
  bool coinbase = false;
};

struct OutputSpend {
  chain::Hash32 txid{};
  chain::Hash32 block_hash{};
  uint32_t height = 0;
};

// Where a transaction sits: its block's height and its position in that block.
struct TxPlace {
  uint32_t height = 0;
  uint32_t position = 0;
};

// "txid:vout", the txid in lowercase hexadecimal.
std::string outpoint_text(const chain::Hash32& txid, uint64_t vout);

// What the address view derives from an index for one address (its own file says what).
struct AddressRows;
struct ExplorerAnswer;

struct Hash20Hasher {
  size_t operator()(const chain::Hash20& hash) const noexcept;
};

// Derived answers kept with the index they came from: the index is fixed for its tip, so they
// stay right for as long as it lives and go with it when the tip moves.
class IndexMemo {
 public:
  std::shared_ptr<const AddressRows> address_rows(const chain::Hash20& key_hash) const;
  // The first one kept for the address wins, so that every request sees the same rows.
  std::shared_ptr<const AddressRows> keep_address_rows(const chain::Hash20& key_hash,
                                                       std::shared_ptr<const AddressRows> rows);

  // Whole answers of routes that only the chain's blocks decide, by route and segment.
  std::shared_ptr<const ExplorerAnswer> answer(const std::string& key) const;
  // Keeps `answer` while the kept texts stay within their budget; what is kept for `key`
  // (maybe an earlier answer), or null when over budget.
  std::shared_ptr<const ExplorerAnswer> keep_answer(const std::string& key,
                                                    std::shared_ptr<const ExplorerAnswer> answer,
                                                    size_t text_bytes);

  // The summary's members that the chain alone decides, made by `make` once per index: the
  // first caller makes them while the others wait, so a burst of summaries costs one pass
  // over the chain.
  std::shared_ptr<const nlohmann::json> summary(const std::function<nlohmann::json()>& make);

 private:
  std::mutex summary_mutex_;
  std::shared_ptr<const nlohmann::json> summary_;
  mutable std::mutex mutex_;
  std::unordered_map<chain::Hash20, std::shared_ptr<const AddressRows>, Hash20Hasher> addresses_;
  std::unordered_map<std::string, std::shared_ptr<const ExplorerAnswer>> answers_;
  size_t answer_bytes_ = 0;
};

struct ExplorerIndex {
  virtual ~ExplorerIndex() = default;

  virtual const IndexedOutput* output(const OutKey& key) const = 0;
  virtual const OutputSpend* spend(const OutKey& key) const = 0;
  // Every outpoint once created with a pay-to-public-key-hash script of `key_hash`; may name
  // an outpoint twice or one a later creation gave another script (callers check the record).
  virtual std::vector<OutKey> outputs_paid_to(const chain::Hash20& key_hash) const = 0;
  // The first transaction with this txid, from height 0 upward and in block order.
  virtual std::optional<TxPlace> find_transaction(const chain::Hash32& txid) const = 0;
  // The lowest block with this header hash.
  virtual std::optional<uint32_t> find_block(const chain::Hash32& hash) const = 0;

  // The protocols' state at the tip, or why it could not be had.
  std::shared_ptr<const protocols::ProtocolState> protocol_state;
  std::optional<Error> protocol_error;

  mutable IndexMemo memo;
};

// build_explorer_index with runs of at most `segment_entry_cap` entries (the server's cap is
// large; a small one lets a short chain show how runs are stacked and folded).
Result<std::shared_ptr<const ExplorerIndex>> build_explorer_index_capped(
    const chain::ChainState& chain, const config::Config& config,
    std::shared_ptr<const ExplorerIndex> previous, size_t segment_entry_cap);

// The answer of the whole-chain scan: every lookup walks the blocks as a per-request rebuild
// would, and the names come from a replay of the blocks. What the incremental index must
// match; the tests compare every view over both.
std::shared_ptr<const ExplorerIndex> scan_explorer_index(const chain::ChainState& chain,
                                                         const config::Config& config);

}  // namespace orv::explorer
