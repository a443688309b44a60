#include "app/services/file_states.h"

namespace zorbel {

std::shared_ptr<FileStates::Slot> FileStates::slot(const std::string& file_path) {
  std::lock_guard lock(mutex_);
  std::shared_ptr<Slot>& slot = slots_[file_path];
  if (!slot) slot = std::make_shared<Slot>();
  return slot;
}

std::shared_ptr<FileStates::Slot> FileStates::find(const std::string& file_path) const {
  std::lock_guard lock(mutex_);
  auto it = slots_.find(file_path);
  return it == slots_.end() ? nullptr : it->second;
}

}  // namespace zorbel
