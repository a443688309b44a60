/*
 * Keeps one shared slot per file path in a least-recently-used map and charges each slot for what
 * it holds. A caller takes a slot, locks it, changes its contents and calls account() under that
 * same lock; until then a new slot counts as zero bytes.
 */
#include "app/services/file_states.h"

namespace zorbel {

FileStates::FileStates(std::size_t budget_bytes) : slots_(budget_bytes) {}

std::shared_ptr<FileStates::Slot> FileStates::slot(const std::string& file_path) {
  std::lock_guard lock(mutex_);
  if (std::shared_ptr<Slot>* found = slots_.lookup(file_path)) return *found;
  auto added = std::make_shared<Slot>();
  std::vector<std::shared_ptr<Slot>> none;  // charged nothing, a new slot evicts nothing
  slots_.insert(file_path, added, 0, none);
  return added;
}

std::shared_ptr<FileStates::Slot> FileStates::find(const std::string& file_path) const {
  std::lock_guard lock(mutex_);
  const std::shared_ptr<Slot>* found = slots_.peek(file_path);
  return found ? *found : nullptr;
}

std::size_t FileStates::bytes_of(const Slot& slot) {
  std::size_t bytes = slot.last_text ? slot.last_text->size() : 0;
  if (slot.state) {
    // Compares pointers, not characters: one 100-byte text shared by both members costs 100, two
    // separate equal copies cost 200.
    if (slot.state->content != slot.last_text) bytes += slot.state->content->size();
    if (slot.state->blocks) bytes += slot.state->blocks->heap_bytes();
  }
  return bytes;
}

void FileStates::account(const std::string& file_path, const Slot& slot) {
  const std::size_t bytes = bytes_of(slot);
  std::vector<std::shared_ptr<Slot>> dropped;  // freed after the lock is released
  std::lock_guard lock(mutex_);
  const std::shared_ptr<Slot>* found = slots_.peek(file_path);
  // The path may have been dropped and added again with another slot, which must not be charged
  // for this one's contents.
  if (!found || found->get() != &slot) return;  // dropped meanwhile
  slots_.recharge(file_path, bytes, dropped);
}

bool FileStates::drop(const std::string& file_path) {
  std::vector<std::shared_ptr<Slot>> dropped;  // freed after the lock is released
  std::lock_guard lock(mutex_);
  return slots_.erase(file_path, dropped);
}

std::size_t FileStates::total_bytes() const {
  std::lock_guard lock(mutex_);
  return slots_.total_charge();
}

}  // namespace zorbel
