#pragma once
// A list with the value semantics of std::vector whose copies share one vector until one of
// them is changed. A chain's blocks are copied whole whenever it grows while others still
// read it (a catch-up makes such a copy of the whole chain for every run it adopts); with
// their transactions held this way, a copy of a block costs its header and a count.
//
// Reading never copies and never writes, so copies of one block may be read on many threads
// at once as before: the elements are reached through the const members alone, whether the
// list is const or not. The members that change the list (edit() for its elements, and the
// vector's own changers) first make this copy's vector its own when another copy shares it,
// so a change is seen by this copy alone. As with any copy-on-write value, a reference taken
// through edit() must not be written through once the list has been copied since: it would
// reach the vector the copies share.

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace orv::chain {

template <typename T>
class SharedList {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = const T&;
  using const_reference = const T&;
  // Elements are reached read-only: edit() gives the vector to change them through.
  using iterator = const T*;
  using const_iterator = const T*;

  SharedList() = default;
  SharedList(std::initializer_list<T> items) : SharedList(std::vector<T>(items)) {}
  // NOLINTNEXTLINE(google-explicit-constructor): a block's list is set from a vector as before.
  SharedList(std::vector<T> items) {
    if (!items.empty()) items_ = std::make_shared<std::vector<T>>(std::move(items));
  }
  SharedList& operator=(std::initializer_list<T> items) { return *this = SharedList(items); }

  // The items, shared with the copies (an empty list holds no vector).
  const std::vector<T>& items() const { return items_ ? *items_ : no_items(); }
  // NOLINTNEXTLINE(google-explicit-constructor): read wherever a vector is read.
  operator const std::vector<T>&() const { return items(); }

  size_t size() const { return items_ ? items_->size() : 0; }
  bool empty() const { return size() == 0; }
  const T* data() const { return items().data(); }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size(); }
  const T& operator[](size_t i) const { return (*items_)[i]; }
  const T& front() const { return items_->front(); }
  const T& back() const { return items_->back(); }

  // This copy's own vector, to change: taken from the copies it shared with first.
  std::vector<T>& edit() {
    if (!items_) {
      items_ = std::make_shared<std::vector<T>>();
    } else if (items_.use_count() != 1) {
      items_ = std::make_shared<std::vector<T>>(*items_);
    } else {
      // The count is read without ordering: what a copy that let go on another thread read
      // must come before this copy writes.
      std::atomic_thread_fence(std::memory_order_acquire);
    }
    return *items_;
  }
  void push_back(const T& item) { edit().push_back(item); }
  void push_back(T&& item) { edit().push_back(std::move(item)); }
  template <typename... Args>
  T& emplace_back(Args&&... args) {
    return edit().emplace_back(std::forward<Args>(args)...);
  }
  void pop_back() { edit().pop_back(); }
  void reserve(size_t n) { edit().reserve(n); }
  void resize(size_t n) { edit().resize(n); }
  void clear() { items_.reset(); }
  template <typename... Args>
  T* insert(const T* at, Args&&... args) {
    const size_t index = static_cast<size_t>(at - data());
    std::vector<T>& own = edit();
    return own.data() + (own.insert(own.begin() + static_cast<difference_type>(index),
                                    std::forward<Args>(args)...) -
                         own.begin());
  }
  T* erase(const T* first, const T* last) {
    const size_t from = static_cast<size_t>(first - data());
    const size_t to = static_cast<size_t>(last - data());
    std::vector<T>& own = edit();
    auto it = own.erase(own.begin() + static_cast<difference_type>(from),
                        own.begin() + static_cast<difference_type>(to));
    return own.data() + (it - own.begin());
  }
  T* erase(const T* at) { return erase(at, at + 1); }

  friend bool operator==(const SharedList& a, const SharedList& b) {
    return a.items_ == b.items_ || a.items() == b.items();
  }

 private:
  static const std::vector<T>& no_items() {
    static const std::vector<T> kNone;
    return kNone;
  }

  std::shared_ptr<std::vector<T>> items_;
};

}  // namespace orv::chain
