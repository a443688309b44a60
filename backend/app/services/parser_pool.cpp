/*
 * Lends out parsers, reusing the one returned last and building another only when none is idle.
 */
#include "app/services/parser_pool.h"

namespace zorbel {

ParserPool::ParserPool(std::size_t max_idle) : max_idle_(max_idle) {
  idle_.reserve(max_idle_);  // give_back runs in destructors: it must never allocate
}

ParserPool::Lease ParserPool::acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      std::unique_ptr<PythonParser> parser = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(parser));
    }
  }
  // Built after the lock is released, so other threads need not wait.
  return Lease(*this, std::make_unique<PythonParser>());
}

void ParserPool::give_back(std::unique_ptr<PythonParser> parser) {
  std::lock_guard lock(mutex_);
  // Staying below max_idle_ keeps push_back within the reserved room; a surplus parser is
  // destroyed.
  if (idle_.size() < max_idle_) idle_.push_back(std::move(parser));
}

}  // namespace zorbel
