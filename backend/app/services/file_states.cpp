#include "app/services/file_states.h"

#include <tree_sitter/api.h>

#include <vector>

namespace zorbel {
namespace {

// Measured on CPython's standard library and on call-dense text: a tree-sitter tree costs
// about 120-125 bytes of heap per node.
constexpr std::size_t kBytesPerTreeNode = 128;

std::size_t tree_bytes(const ParseTree& tree) {
  const TSNode root = tree.root();
  const std::size_t nodes = ts_node_is_null(root) ? 0 : ts_node_descendant_count(root);
  return tree.source.size() + nodes * kBytesPerTreeNode;
}

}  // namespace

FileStates::FileStates(std::size_t budget_bytes) : budget_bytes_(budget_bytes) {}

std::shared_ptr<FileStates::Slot> FileStates::slot(const std::string& file_path) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(file_path);
  if (it != entries_.end()) {
    recency_.splice(recency_.begin(), recency_, it->second.recency);
    return it->second.slot;
  }
  recency_.push_front(file_path);
  try {
    Entry entry{std::make_shared<Slot>(), recency_.begin(), 0};
    return entries_.emplace(file_path, std::move(entry)).first->second.slot;
  } catch (...) {
    recency_.pop_front();
    throw;
  }
}

std::shared_ptr<FileStates::Slot> FileStates::find(const std::string& file_path) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(file_path);
  return it == entries_.end() ? nullptr : it->second.slot;
}

std::size_t FileStates::bytes_of(const Slot& slot) {
  std::size_t bytes = slot.last_text ? slot.last_text->size() : 0;
  if (slot.state) {
    if (slot.state->content != slot.last_text) bytes += slot.state->content->size();
    if (slot.state->tree) bytes += tree_bytes(*slot.state->tree);
  }
  return bytes;
}

void FileStates::account(const std::string& file_path, const Slot& slot) {
  const std::size_t bytes = bytes_of(slot);
  // Dropped slots are freed after the map's lock is released: a large tree takes a while.
  std::vector<std::shared_ptr<Slot>> dropped;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(file_path);
  if (it == entries_.end() || it->second.slot.get() != &slot) return;  // dropped meanwhile
  total_bytes_ = total_bytes_ - it->second.bytes + bytes;
  it->second.bytes = bytes;
  while (total_bytes_ > budget_bytes_ && !recency_.empty()) {
    auto oldest = entries_.find(recency_.back());
    dropped.push_back(oldest->second.slot);
    drop_entry(oldest);
  }
}

bool FileStates::drop(const std::string& file_path) {
  std::shared_ptr<Slot> dropped;  // freed after the lock is released
  std::lock_guard lock(mutex_);
  auto it = entries_.find(file_path);
  if (it == entries_.end()) return false;
  dropped = it->second.slot;
  drop_entry(it);
  return true;
}

void FileStates::drop_entry(std::unordered_map<std::string, Entry>::iterator it) {
  total_bytes_ -= it->second.bytes;
  recency_.erase(it->second.recency);
  entries_.erase(it);
}

std::size_t FileStates::total_bytes() const {
  std::lock_guard lock(mutex_);
  return total_bytes_;
}

}  // namespace zorbel
