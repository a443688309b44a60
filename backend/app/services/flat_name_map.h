// FlatNameMap: a map from a name to a value, found by the name's hash in an open-addressed
// table of 8-byte slots, each with part of the hash and the place of its entry.
//
// The workspace index looks names up by the hundred thousand in tables far larger than the
// caches, so a lookup costs what it misses in memory. Here a lookup loads a slot, then its entry
// (the name and the value in one line), and callers can ask for both ahead of time (prefetch_slot,
// prefetch_entry) while they work on earlier names; std::unordered_map loads a bucket, the node
// before the one wanted, then the node, and offers no way to ask early.
//
// The caller gives each name's hash (the same function every time). Entries are kept back to
// back; erasing one moves the last into its place, so a pointer to a value holds only until the
// next add or erase.
//
// Not thread-safe: callers serialise writers against readers; const members may run on several
// threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorbel {

template <typename Value>
class FlatNameMap {
 public:
  std::size_t size() const { return entries_.size(); }

  // Calls `f` on each value; `f` may change a value, not the map.
  template <typename F>
  void for_each_value(F f) {
    for (Entry& e : entries_) f(e.value);
  }

  // The value of `name`, or null.
  const Value* find(std::string_view name, std::size_t hash) const {
    const std::size_t at = slot_of(name, hash);
    return at == kMissing ? nullptr : &entries_[slots_[at].entry - 1].value;
  }
  Value* find(std::string_view name, std::size_t hash) {
    return const_cast<Value*>(std::as_const(*this).find(name, hash));
  }

  // The value of `name`, made empty first when there was none.
  Value& get_or_add(std::string_view name, std::size_t hash) {
    if (Value* found = find(name, hash)) return *found;
    if (4 * (entries_.size() + 1) > 3 * slots_.size()) grow();
    entries_.push_back(Entry{std::string(name), Value{}, hash});
    place(hash, static_cast<uint32_t>(entries_.size()));
    return entries_.back().value;
  }

  // Removes `name` and its value; nothing when it has none.
  void erase(std::string_view name, std::size_t hash) {
    const std::size_t at = slot_of(name, hash);
    if (at != kMissing) erase_at(at);
  }

  // Removes every entry whose value `remove` (which may change the value) says to.
  template <typename Remove>
  void erase_if(Remove remove) {
    std::size_t kept = 0;
    for (Entry& e : entries_) {
      if (remove(e.value)) continue;
      if (&entries_[kept] != &e) entries_[kept] = std::move(e);
      ++kept;
    }
    if (kept == entries_.size()) return;
    entries_.resize(kept);
    rebuild(slots_.size());
  }

  // Asks for the slot `hash` starts at, so that a lookup of it soon finds it in the cache.
  void prefetch_slot(std::size_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash & mask()]);
  }
  // Asks for the entry of the name `hash` is of, if any (or of a name that shares part of its
  // hash): best after prefetch_slot, some steps before.
  void prefetch_entry(std::size_t hash) const {
    if (slots_.empty()) return;
    const uint32_t tag = tag_of(hash);
    for (std::size_t at = hash & mask(); slots_[at].entry != 0; at = (at + 1) & mask()) {
      if (slots_[at].tag == tag) {
        __builtin_prefetch(&entries_[slots_[at].entry - 1]);
        return;
      }
    }
  }

  // Gives back the room kept for growth of the entries, not of their values.
  void shrink_to_fit() { entries_.shrink_to_fit(); }

 private:
  struct Slot {
    uint32_t tag = 0;
    uint32_t entry = 0;  // its place in entries_, plus one; 0 for an empty slot
  };
  struct Entry {
    std::string name;
    Value value;
    std::size_t hash = 0;
  };
  static constexpr std::size_t kMissing = SIZE_MAX;

  static uint32_t tag_of(std::size_t hash) {
    return static_cast<uint32_t>(hash >> 32) ^ static_cast<uint32_t>(hash);
  }
  std::size_t mask() const { return slots_.size() - 1; }

  std::size_t slot_of(std::string_view name, std::size_t hash) const {
    if (slots_.empty()) return kMissing;
    const uint32_t tag = tag_of(hash);
    for (std::size_t at = hash & mask(); slots_[at].entry != 0; at = (at + 1) & mask()) {
      const Slot& s = slots_[at];
      if (s.tag == tag && entries_[s.entry - 1].name == name) return at;
    }
    return kMissing;
  }

  void place(std::size_t hash, uint32_t entry) {
    std::size_t at = hash & mask();
    while (slots_[at].entry != 0) at = (at + 1) & mask();
    slots_[at] = Slot{tag_of(hash), entry};
  }

  void grow() { rebuild(slots_.empty() ? 16 : 2 * slots_.size()); }

  void rebuild(std::size_t capacity) {
    slots_.assign(capacity, Slot{});
    for (std::size_t i = 0; i < entries_.size(); ++i) place(entries_[i].hash, static_cast<uint32_t>(i + 1));
  }

  // Empties slot `at` and the entry it holds: the last entry moves into that entry's place, and
  // the slots after `at` in its run move back where a lookup still reaches them.
  void erase_at(std::size_t at) {
    const uint32_t gone = slots_[at].entry;
    const auto last = static_cast<uint32_t>(entries_.size());
    if (gone != last) {
      // The slot that names the last entry names its new place.
      const std::size_t moved_hash = entries_[last - 1].hash;
      std::size_t s = moved_hash & mask();
      while (slots_[s].entry != last) s = (s + 1) & mask();
      slots_[s].entry = gone;
      entries_[gone - 1] = std::move(entries_[last - 1]);
    }
    entries_.pop_back();
    // Backward-shift deletion: no tombstones, so lookups never walk past dead slots.
    std::size_t hole = at;
    for (std::size_t next = (hole + 1) & mask(); slots_[next].entry != 0; next = (next + 1) & mask()) {
      const std::size_t home = entries_[slots_[next].entry - 1].hash & mask();
      // The slot at `next` may fill the hole when its home does not lie in (hole, next].
      const bool reaches = hole <= next ? (home <= hole || home > next) : (home <= hole && home > next);
      if (reaches) {
        slots_[hole] = slots_[next];
        hole = next;
      }
    }
    slots_[hole] = Slot{};
  }

  std::vector<Slot> slots_;  // a power of two of them, at most three quarters full
  std::vector<Entry> entries_;
};

}  // namespace zorbel
