// LruCache: values by key within a capacity, each entry charged what the caller says it costs
// (bytes, or 1 to cap a count); while the total charge is over the capacity, the least recently
// used entries are evicted. "Used" is what the caller makes it: insert() and lookup() make an
// entry the most recently used, peek() and recharge() leave the order alone. A store ordered by
// the time of storing reads with peek(); one ordered by use reads with lookup().
//
// Every value that leaves (evicted, replaced, erased, cleared) is moved into a vector the caller
// passes, so that the caller can destroy it after releasing its own lock: the stores' values
// (parse trees, analysis records) take a while to free.
//
// Not thread-safe: callers serialise every call (each store holds its own mutex around it).
// A pointer returned by lookup(), peek() or oldest() is valid until its entry leaves.
//
// Exceptions: an allocation that throws leaves the cache consistent (entries, order and total
// charge agree) and every value either still stored or in `removed`; a throw while evicting can
// leave the total over the capacity until the next call that evicts.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zorbel {

template <typename Key, typename Value, typename Hash = std::hash<Key>>
class LruCache {
 public:
  explicit LruCache(std::size_t capacity) : capacity_(capacity) {}
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // Stores `value` under `key` at `charge`, as the most recently used entry; a value already
  // under `key` is replaced and moved into `removed` first. Then evicts the least recently used
  // entries while the total charge is over the capacity, this one last: an entry whose charge
  // alone exceeds the capacity leaves at once, after every other entry.
  void insert(const Key& key, Value value, std::size_t charge, std::vector<Value>& removed) {
    if (auto it = entries_.find(key); it != entries_.end()) {
      Node& node = it->second;
      removed.push_back(std::move(node.value));
      node.value = std::move(value);
      total_charge_ = total_charge_ - node.charge + charge;
      node.charge = charge;
      order_.splice(order_.end(), order_, node.position);
    } else {
      const auto added = entries_.emplace(key, Node{std::move(value), charge, order_.end()}).first;
      try {
        added->second.position = order_.insert(order_.end(), &*added);
      } catch (...) {
        entries_.erase(added);
        throw;
      }
      total_charge_ += charge;
    }
    evict_over_capacity(removed);
  }

  // The value under `key`, now the most recently used entry; null when there is none.
  Value* lookup(const Key& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    order_.splice(order_.end(), order_, it->second.position);
    return &it->second.value;
  }

  // The value under `key`, its place in the order unchanged; null when there is none.
  Value* peek(const Key& key) {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second.value;
  }
  const Value* peek(const Key& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second.value;
  }

  bool contains(const Key& key) const { return entries_.count(key) != 0; }

  // Charges the entry under `key` anew, its place in the order unchanged, then evicts as
  // insert() does (this entry too when it is the least recently used). False when there is no
  // entry under `key`.
  bool recharge(const Key& key, std::size_t charge, std::vector<Value>& removed) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    total_charge_ = total_charge_ - it->second.charge + charge;
    it->second.charge = charge;
    evict_over_capacity(removed);
    return true;
  }

  // Removes the entry under `key`, moving its value into `removed`; false when there is none.
  bool erase(const Key& key, std::vector<Value>& removed) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    remove(it, removed);
    return true;
  }

  // The least recently used value; null when the cache is empty.
  const Value* oldest() const { return order_.empty() ? nullptr : &order_.front()->second.value; }

  // Removes least recently used entries while `pred(value)` holds for the oldest one; returns
  // how many it removed. Where entries are ordered by the time they were stored and all live
  // equally long, this expires every expired entry without looking at the live ones.
  template <typename Pred>
  std::size_t erase_oldest_while(Pred pred, std::vector<Value>& removed) {
    std::size_t count = 0;
    while (!order_.empty() && pred(std::as_const(order_.front()->second.value))) {
      remove(entries_.find(order_.front()->first), removed);
      ++count;
    }
    return count;
  }

  // Removes every entry, moving the values into `removed`, least recently used first.
  void clear(std::vector<Value>& removed) {
    removed.reserve(removed.size() + entries_.size());
    for (auto* entry : order_) removed.push_back(std::move(entry->second.value));
    order_.clear();
    entries_.clear();
    total_charge_ = 0;
  }

  // Calls `visit(key, value)` for every entry, least recently used first.
  template <typename Visit>
  void for_each(Visit visit) const {
    for (const auto* entry : order_) visit(entry->first, std::as_const(entry->second.value));
  }

  std::size_t size() const { return entries_.size(); }
  std::size_t total_charge() const { return total_charge_; }
  std::size_t capacity() const { return capacity_; }

 private:
  struct Node;
  // The map's elements stay where they are until erased, so the order can point at them and
  // each key is stored once.
  using Order = std::list<std::pair<const Key, Node>*>;
  struct Node {
    Value value;
    std::size_t charge;
    typename Order::iterator position;  // this entry's place in order_
  };
  using Map = std::unordered_map<Key, Node, Hash>;

  void remove(typename Map::iterator it, std::vector<Value>& removed) {
    removed.push_back(std::move(it->second.value));
    total_charge_ -= it->second.charge;
    order_.erase(it->second.position);
    entries_.erase(it);
  }

  void evict_over_capacity(std::vector<Value>& removed) {
    while (total_charge_ > capacity_ && !order_.empty())
      remove(entries_.find(order_.front()->first), removed);
  }

  const std::size_t capacity_;
  Map entries_;
  Order order_;  // least recently used first
  std::size_t total_charge_ = 0;
};

}  // namespace zorbel
