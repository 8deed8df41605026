#pragma once
// The coin set's table: coins by outpoint, one node a coin, with the members of the standard
// unordered map that the chain code uses (node handles among them, so that a replay can move
// a coin between sets and reuse a spent coin's node for a new one). Lookups are what a
// replay waits for: a bucket array of a power of two in size holds each chain's first node
// itself, so that a lookup touches the bucket and the nodes of its chain and nothing else,
// and finds its bucket with a multiply instead of a division. Most lookups of a replay miss
// (every outpoint a block creates is looked up before it is added), so beside each bucket a
// byte of tag bits, one bit a coin of its chain, answers most misses without the chain's
// nodes, which are rarely in the cache; the byte may keep the bit of a coin that left the
// chain, never lack one of a coin in it. As in the standard map,
// references to coins stay valid until the coin is erased, and iterators until the table
// grows. Iteration runs bucket by bucket, in no particular order.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

#include "records/records.h"

namespace orv::chain {

class CoinMap {
  struct Node;

 public:
  using key_type = OutPoint;
  using mapped_type = CoinRecord;
  using value_type = std::pair<const OutPoint, CoinRecord>;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using hasher = OutPointHasher;
  using key_equal = std::equal_to<OutPoint>;
  using reference = value_type&;
  using const_reference = const value_type&;

  template <bool kConst>
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = CoinMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<kConst, const value_type*, value_type*>;
    using reference = std::conditional_t<kConst, const value_type&, value_type&>;

    Iterator() = default;
    // A mutable iterator becomes a constant one, never the other way.
    template <bool kOther, typename = std::enable_if_t<kConst && !kOther>>
    Iterator(const Iterator<kOther>& other)  // NOLINT(google-explicit-constructor)
        : buckets_(other.buckets_), bucket_count_(other.bucket_count_), bucket_(other.bucket_),
          node_(other.node_) {}

    reference operator*() const { return node_->value; }
    pointer operator->() const { return &node_->value; }
    Iterator& operator++() {
      node_ = node_->next;
      if (node_ == nullptr) settle(bucket_ + 1);
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.node_ == b.node_; }

   private:
    friend class CoinMap;
    template <bool>
    friend class Iterator;
    Iterator(Node* const* buckets, size_t bucket_count, size_t bucket, Node* node)
        : buckets_(buckets), bucket_count_(bucket_count), bucket_(bucket), node_(node) {}
    // On the first node of the first non-empty bucket from `from` on, or at the end.
    void settle(size_t from) {
      for (bucket_ = from; bucket_ < bucket_count_; ++bucket_) {
        if (buckets_[bucket_] != nullptr) {
          node_ = buckets_[bucket_];
          return;
        }
      }
      node_ = nullptr;
    }

    Node* const* buckets_ = nullptr;
    size_t bucket_count_ = 0;
    size_t bucket_ = 0;
    Node* node_ = nullptr;
  };
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;

  // A coin taken out of a set with its node, to be put into one again (or dropped).
  class node_type {
   public:
    node_type() = default;
    node_type(node_type&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
    node_type& operator=(node_type&& other) noexcept {
      if (this != &other) {
        delete node_;
        node_ = std::exchange(other.node_, nullptr);
      }
      return *this;
    }
    ~node_type() { delete node_; }
    bool empty() const noexcept { return node_ == nullptr; }
    explicit operator bool() const noexcept { return node_ != nullptr; }
    // As the standard handle's: the key may be changed while no set holds the node.
    OutPoint& key() const { return const_cast<OutPoint&>(node_->value.first); }
    CoinRecord& mapped() const { return node_->value.second; }

   private:
    friend class CoinMap;
    explicit node_type(Node* node) : node_(node) {}
    Node* release() { return std::exchange(node_, nullptr); }
    Node* node_ = nullptr;
  };
  struct insert_return_type {
    iterator position;
    bool inserted;
    node_type node;
  };

  CoinMap() = default;
  CoinMap(std::initializer_list<value_type> values) { insert(values.begin(), values.end()); }
  template <typename It>
  CoinMap(It first, It last) {
    insert(first, last);
  }
  CoinMap(const CoinMap& other) { copy_from(other); }
  CoinMap(CoinMap&& other) noexcept { swap(other); }
  CoinMap& operator=(const CoinMap& other) {
    if (this != &other) {
      CoinMap copy(other);
      swap(copy);
    }
    return *this;
  }
  CoinMap& operator=(CoinMap&& other) noexcept {
    if (this != &other) {
      CoinMap taken(std::move(other));
      swap(taken);
    }
    return *this;
  }
  ~CoinMap() { release_all(); }

  void swap(CoinMap& other) noexcept {
    std::swap(buckets_, other.buckets_);
    std::swap(tags_, other.tags_);
    std::swap(bucket_count_, other.bucket_count_);
    std::swap(shift_, other.shift_);
    std::swap(size_, other.size_);
  }
  friend void swap(CoinMap& a, CoinMap& b) noexcept { a.swap(b); }

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  size_t bucket_count() const noexcept { return bucket_count_; }

  iterator begin() noexcept { return first<false>(); }
  iterator end() noexcept { return {}; }
  const_iterator begin() const noexcept { return first<true>(); }
  const_iterator end() const noexcept { return {}; }
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }

  iterator find(const OutPoint& key) { return at_node<false>(key); }
  const_iterator find(const OutPoint& key) const { return at_node<true>(key); }
  size_t count(const OutPoint& key) const { return find_node(key) != nullptr ? 1 : 0; }
  bool contains(const OutPoint& key) const { return find_node(key) != nullptr; }
  CoinRecord& at(const OutPoint& key) {
    Node* node = find_node(key);
    if (node == nullptr) throw std::out_of_range("coin set: no such outpoint");
    return node->value.second;
  }
  const CoinRecord& at(const OutPoint& key) const { return const_cast<CoinMap*>(this)->at(key); }
  CoinRecord& operator[](const OutPoint& key) { return try_emplace(key).first->second; }

  template <typename... Args>
  std::pair<iterator, bool> emplace(Args&&... args) {
    auto node = std::make_unique<Node>(std::forward<Args>(args)...);
    if (Node* found = find_node(node->value.first)) return {iterator_at(found), false};
    return {link(node.release()), true};
  }
  template <typename... Args>
  std::pair<iterator, bool> try_emplace(const OutPoint& key, Args&&... args) {
    if (Node* found = find_node(key)) return {iterator_at(found), false};
    return {link(new Node(std::piecewise_construct, std::forward_as_tuple(key),
                          std::forward_as_tuple(std::forward<Args>(args)...))),
            true};
  }
  std::pair<iterator, bool> insert(const value_type& value) { return try_emplace(value.first, value.second); }
  std::pair<iterator, bool> insert(value_type&& value) {
    return try_emplace(value.first, std::move(value.second));
  }
  template <typename P, typename = std::enable_if_t<std::is_constructible_v<value_type, P&&>>>
  std::pair<iterator, bool> insert(P&& value) {
    return emplace(std::forward<P>(value));
  }
  iterator insert(const_iterator, const value_type& value) { return insert(value).first; }
  template <typename It>
  void insert(It first, It last) {
    for (; first != last; ++first) emplace(*first);
  }
  // A handle whose key the set holds already comes back in the answer, unchanged.
  insert_return_type insert(node_type&& handle) {
    if (handle.empty()) return {end(), false, node_type()};
    if (Node* found = find_node(handle.key())) return {iterator_at(found), false, std::move(handle)};
    return {link(handle.release()), true, node_type()};
  }
  template <typename M>
  std::pair<iterator, bool> insert_or_assign(const OutPoint& key, M&& coin) {
    if (Node* found = find_node(key)) {
      found->value.second = std::forward<M>(coin);
      return {iterator_at(found), false};
    }
    return try_emplace(key, std::forward<M>(coin));
  }

  size_t erase(const OutPoint& key) {
    Node* node = unlink(key);
    if (node == nullptr) return 0;
    delete node;
    return 1;
  }
  iterator erase(const_iterator position) {
    iterator next(buckets_.get(), bucket_count_, position.bucket_, position.node_);
    ++next;
    delete unlink_from(position.bucket_, position.node_);
    return next;
  }
  iterator erase(iterator position) { return erase(const_iterator(position)); }
  node_type extract(const OutPoint& key) { return node_type(unlink(key)); }
  node_type extract(const_iterator position) {
    return node_type(unlink_from(position.bucket_, position.node_));
  }
  // Moves every coin of `source` whose outpoint this set lacks; the others stay there.
  void merge(CoinMap& source) {
    for (size_t b = 0; b < source.bucket_count_ && source.size_ != 0; ++b) {
      Node** at = &source.buckets_[b];
      while (*at != nullptr) {
        Node* node = *at;
        if (find_node(node->value.first) != nullptr) {
          at = &node->next;
          continue;
        }
        *at = node->next;
        --source.size_;
        link(node);
      }
      source.retag(b);
    }
  }

  void clear() noexcept {
    for (size_t b = 0; b < bucket_count_ && size_ != 0; ++b) {
      tags_[b] = 0;
      for (Node* node = std::exchange(buckets_[b], nullptr); node != nullptr;) {
        delete std::exchange(node, node->next);
        --size_;
      }
    }
  }
  // Room for `coins` coins without the table growing.
  void reserve(size_t coins) {
    if (coins > bucket_count_) rehash(round_up(coins));
  }

  friend bool operator==(const CoinMap& a, const CoinMap& b) {
    return a.size_ == b.size_ && a.held_by_in_buckets(b, 0, a.bucket_count_);
  }
  // Whether `other` holds every coin of this set's buckets `from` to `to` (exclusive) alike:
  // over all buckets and with equal sizes, whether the sets are equal. Parts of the buckets
  // may be compared on several threads at once.
  bool held_by_in_buckets(const CoinMap& other, size_t from, size_t to) const {
    for (size_t bucket = from; bucket < std::min(to, bucket_count_); ++bucket) {
      for (const Node* node = buckets_[bucket]; node != nullptr; node = node->next) {
        const Node* found = other.find_node(node->value.first);
        if (found == nullptr || !(found->value.second == node->value.second)) return false;
      }
    }
    return true;
  }

 private:
  struct Node {
    template <typename... Args>
    explicit Node(Args&&... args) : value(std::forward<Args>(args)...) {}
    Node* next = nullptr;
    value_type value;
  };

  static constexpr size_t kFirstBuckets = 8;

  static size_t round_up(size_t coins) {
    size_t buckets = kFirstBuckets;
    while (buckets < coins) buckets *= 2;
    return buckets;
  }
  // The top bits of the outpoint's hash mixed by a multiply: the hash takes the txid's
  // first bytes as they are, and its low bits alone would do for a table of a power of two
  // only if txids were never alike there.
  size_t bucket_of(const OutPoint& key) const {
    return static_cast<size_t>((static_cast<uint64_t>(OutPointHasher{}(key)) *
                                0x9E3779B97F4A7C15ull) >>
                               shift_);
  }
  // The tag bit of a coin: from the txid's last byte, which the bucket's hash does not read.
  static uint8_t tag_of(const OutPoint& key) {
    return static_cast<uint8_t>(1u << ((key.txid[key.txid.size() - 1] + key.vout) & 7u));
  }
  // The tag byte of `bucket` made exact again from the nodes its chain holds.
  void retag(size_t bucket) {
    uint8_t tag = 0;
    for (const Node* node = buckets_[bucket]; node != nullptr; node = node->next)
      tag |= tag_of(node->value.first);
    tags_[bucket] = tag;
  }
  Node* find_in(size_t bucket, const OutPoint& key) const {
    if ((tags_[bucket] & tag_of(key)) == 0) return nullptr;
    for (Node* node = buckets_[bucket]; node != nullptr; node = node->next) {
      if (node->value.first == key) return node;
    }
    return nullptr;
  }
  Node* find_node(const OutPoint& key) const {
    return bucket_count_ == 0 ? nullptr : find_in(bucket_of(key), key);
  }
  template <bool kConst>
  Iterator<kConst> at_node(const OutPoint& key) const {
    if (bucket_count_ == 0) return {};
    const size_t bucket = bucket_of(key);
    Node* node = find_in(bucket, key);
    if (node == nullptr) return {};
    return {buckets_.get(), bucket_count_, bucket, node};
  }
  iterator iterator_at(Node* node) {
    return {buckets_.get(), bucket_count_, bucket_of(node->value.first), node};
  }
  template <bool kConst>
  Iterator<kConst> first() const {
    Iterator<kConst> it(buckets_.get(), bucket_count_, 0, nullptr);
    if (size_ != 0) it.settle(0);
    return it;
  }
  // Adds `node`, whose key the set does not hold, growing the table first when it is full.
  iterator link(Node* node) {
    if (size_ + 1 > bucket_count_) rehash(bucket_count_ == 0 ? kFirstBuckets : bucket_count_ * 2);
    const size_t bucket = bucket_of(node->value.first);
    node->next = buckets_[bucket];
    buckets_[bucket] = node;
    tags_[bucket] |= tag_of(node->value.first);
    ++size_;
    return {buckets_.get(), bucket_count_, bucket, node};
  }
  Node* unlink(const OutPoint& key) {
    if (bucket_count_ == 0) return nullptr;
    const size_t bucket = bucket_of(key);
    if ((tags_[bucket] & tag_of(key)) == 0) return nullptr;
    for (Node** at = &buckets_[bucket]; *at != nullptr; at = &(*at)->next) {
      if ((*at)->value.first == key) return unlink_at(bucket, at);
    }
    return nullptr;
  }
  Node* unlink_from(size_t bucket, Node* node) {
    Node** at = &buckets_[bucket];
    while (*at != node) at = &(*at)->next;
    return unlink_at(bucket, at);
  }
  // Takes the node `at` points to out of `bucket`'s chain. When it was the chain's last, the
  // nodes left were all just walked, so the tag byte is made exact from them; a node after it
  // would be one more wait for memory, and the byte keeps its bit instead.
  Node* unlink_at(size_t bucket, Node** at) {
    Node* node = *at;
    *at = node->next;
    if (node->next == nullptr) retag(bucket);
    node->next = nullptr;
    --size_;
    return node;
  }
  void rehash(size_t buckets) {
    std::unique_ptr<Node*[]> table(new Node*[buckets]());
    tags_.reset(new uint8_t[buckets]());
    unsigned bits = 0;
    while ((size_t{1} << bits) < buckets) ++bits;
    const unsigned shift = 64 - bits;
    std::unique_ptr<Node*[]> old = std::exchange(buckets_, std::move(table));
    const size_t old_count = std::exchange(bucket_count_, buckets);
    shift_ = shift;
    for (size_t b = 0; b < old_count; ++b) {
      for (Node* node = old[b]; node != nullptr;) {
        Node* next = node->next;
        const size_t at = bucket_of(node->value.first);
        node->next = buckets_[at];
        buckets_[at] = node;
        tags_[at] |= tag_of(node->value.first);
        node = next;
      }
    }
  }
  void copy_from(const CoinMap& other) {
    if (other.size_ == 0) return;
    rehash(other.bucket_count_);
    for (const value_type& entry : other) link(new Node(entry));
  }
  void release_all() noexcept {
    clear();
    buckets_.reset();
    tags_.reset();
    bucket_count_ = 0;
  }

  std::unique_ptr<Node*[]> buckets_;
  std::unique_ptr<uint8_t[]> tags_;
  size_t bucket_count_ = 0;
  unsigned shift_ = 64;
  size_t size_ = 0;
};

// a == b, a set of many coins compared on the calling thread and up to `helpers` more, a
// range of buckets each: every coin costs a lookup in `b`, most of them misses.
bool equal_coins_on_threads(const CoinMap& a, const CoinMap& b, unsigned helpers);

}  // namespace orv::chain
