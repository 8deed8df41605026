#pragma once
// The balances a VUK rule changes. A book either writes straight into a whole ledger (a replay,
// a block applied to the carried state) or keeps its changes beside a base it only reads (a
// block rule or an admission judging against a state it must leave alone), so that judging
// one transaction costs the entries it touches instead of a copy of every balance.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "protocols/vuk/vuk_amounts.h"
#include "util/result.h"
#include "util/text.h"

namespace orv::protocols {

class VukBook {
 public:
  // Changes go into `whole`, which must outlive the book.
  explicit VukBook(VukLedger& whole) : target_(&whole) {}
  // Changes stay in the book; `base` must outlive it and is never changed through it.
  static VukBook over(const VukLedger& base);
  static VukBook over(const VukBook& below);
  // The same with the changes kept in `changes` (read first, written to), which the caller
  // keeps beyond the book; both must outlive it.
  static VukBook over(const VukLedger& base, VukLedger& changes);

  VukBook(VukBook&&) = default;
  VukBook& operator=(VukBook&&) = default;
  VukBook(const VukBook&) = delete;
  VukBook& operator=(const VukBook&) = delete;

  // The balance of an entry, or nothing when the ledger has none (which reads as 0).
  std::optional<u128> entry(std::string_view address) const;
  u128 balance(std::string_view address) const { return entry(address).value_or(0); }

  // The ledger's two operations with their texts; a failure changes nothing.
  Status credit(std::string_view address, u128 units);
  Status debit(std::string_view address, u128 units);

  // The entries a book over a base changed; for a book over a whole ledger, that ledger.
  const VukLedger& changes() const { return *target_; }
  // Moves an overlay's changes into `target` (the book or ledger it was made over).
  void commit_to(VukBook& target) &&;
  void commit_to(VukLedger& target) &&;

 private:
  VukBook() = default;
  static VukBook overlay(const VukLedger* base, const VukBook* below, VukLedger* changes);
  void store(std::string_view address, u128 units);

  std::unique_ptr<VukLedger> own_;  // the changes of an overlay that keeps its own
  VukLedger* target_ = nullptr;     // where writes go, read first
  const VukLedger* base_ = nullptr;
  const VukBook* below_ = nullptr;
};

}  // namespace orv::protocols
