/*
 * Reads and writes balances through a stack of layers: a book looks in its own changes first, then
 * in the book or ledger beneath it. Writes go only to the top layer, so an overlay that keeps its
 * own changes can simply be dropped. Credits and debits check before they store, and a commit
 * hands the finished balances on.
 */
#include "protocols/vuk/vuk_book.h"

namespace orv::protocols {

VukBook VukBook::overlay(const VukLedger* base, const VukBook* below, VukLedger* changes) {
  VukBook book;
  if (changes == nullptr) {
    // On the heap, so target_ still points at it after the book is moved.
    book.own_ = std::make_unique<VukLedger>();
    changes = book.own_.get();
  }
  book.target_ = changes;
  book.base_ = base;
  book.below_ = below;
  return book;
}

VukBook VukBook::over(const VukLedger& base) { return overlay(&base, nullptr, nullptr); }
VukBook VukBook::over(const VukBook& below) { return overlay(nullptr, &below, nullptr); }
VukBook VukBook::over(const VukLedger& base, VukLedger& changes) {
  return overlay(&base, nullptr, &changes);
}

std::optional<u128> VukBook::entry(std::string_view address) const {
  // An entry of 0 counts as found and hides the balance below.
  if (auto found = target_->find(address); found != target_->end()) return found->second;
  if (below_ != nullptr) return below_->entry(address);
  if (base_ == nullptr) return std::nullopt;
  auto found = base_->find(address);
  return found == base_->end() ? std::nullopt : std::optional<u128>(found->second);
}

void VukBook::store(std::string_view address, u128 units) {
  // Most writes change an entry the book holds already, which needs no key of its own.
  if (auto found = target_->find(address); found != target_->end()) {
    found->second = units;
    return;
  }
  target_->emplace(std::string(address), units);
}

Status VukBook::credit(std::string_view address, u128 units) {
  const u128 held = balance(address);
  // Compares with the room left, since held + units could wrap.
  if (held > ~static_cast<u128>(0) - units) return Error("VUK balance overflow");
  store(address, held + units);
  return {};
}

Status VukBook::debit(std::string_view address, u128 units) {
  const u128 held = balance(address);
  if (held < units) return Error("insufficient VUK balance");
  store(address, held - units);  // a debit of 0 creates the entry
  return {};
}

void VukBook::commit_to(VukBook& target) && {
  // Writes final balances, not differences, so the target's entries must not have changed since
  // the overlay read them.
  for (auto& [address, units] : *target_) target.store(address, units);
  target_->clear();
}

void VukBook::commit_to(VukLedger& target) && {
  for (auto& [address, units] : *target_) target.insert_or_assign(address, units);
  target_->clear();
}

}  // namespace orv::protocols
