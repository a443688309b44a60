/*
 * Hands parse trees through a queue to one background thread, which takes the whole queue at a
 * time and frees it with the mutex released.
 */
#include "app/services/tree_disposer.h"

#include <utility>

namespace zorbel {

TreeDisposer::TreeDisposer() : thread_([this] { run(); }) {}

TreeDisposer::~TreeDisposer() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void TreeDisposer::dispose(std::unique_ptr<ParseTree> tree) {
  if (!tree) return;
  {
    const std::lock_guard lock(mutex_);
    queue_.push_back(std::move(tree));
  }
  wake_.notify_one();
}

void TreeDisposer::drain() {
  std::unique_lock lock(mutex_);
  // An empty queue is not enough: a batch already taken off it may still be being deleted, which
  // busy_ tells.
  idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void TreeDisposer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Stopping alone does not end the loop, so trees queued before destruction are still deleted.
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing left to delete
    std::vector<std::unique_ptr<ParseTree>> batch = std::move(queue_);
    queue_.clear();
    busy_ = true;
    lock.unlock();
    batch.clear();  // the trees are deleted here, outside the lock
    lock.lock();
    busy_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
}

}  // namespace zorbel
