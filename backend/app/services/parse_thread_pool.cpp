#include "app/services/parse_thread_pool.h"

namespace zorbel {

// The parsers are leased here, on the constructing thread, so that a parser that cannot be set
// up throws to the caller and their start-up lines are logged before the pool is handed out;
// each thread then holds one until it ends.
ParseThreadPool::ParseThreadPool(ParserPool& parsers, std::size_t threads) {
  std::vector<ParserPool::Lease> leases;
  leases.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) leases.push_back(parsers.acquire());
  threads_.reserve(threads);
  for (auto& lease : leases) {
    threads_.emplace_back(
        [this, own = std::make_shared<ParserPool::Lease>(std::move(lease))] { work(**own); });
  }
}

ParseThreadPool::~ParseThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

bool ParseThreadPool::claim(std::shared_ptr<Batch>& batch, std::size_t& index) {
  while (!batches_.empty()) {
    const std::shared_ptr<Batch>& front = batches_.front();
    if (front->next < front->count) {
      batch = front;
      index = front->next++;
      return true;
    }
    batches_.pop_front();  // every index handed out; the batch ends when the last one is done
  }
  return false;
}

void ParseThreadPool::work(PythonParser& parser) {
  std::unique_lock lock(mutex_);
  for (;;) {
    std::shared_ptr<Batch> batch;
    std::size_t index = 0;
    wake_.wait(lock, [&] { return stopping_ || claim(batch, index); });
    if (!batch) return;  // stopping, nothing left to claim
    lock.unlock();
    (*batch->job)(index, parser);
    lock.lock();
    if (++batch->done == batch->count) batch->finished.notify_all();
  }
}

void ParseThreadPool::run(std::size_t count, PythonParser& own, const Job& job) {
  if (count == 0) return;
  auto batch = std::make_shared<Batch>();
  batch->count = count;
  batch->job = &job;
  std::unique_lock lock(mutex_);
  batches_.push_back(batch);
  lock.unlock();
  wake_.notify_all();
  lock.lock();
  // The caller works too, on its own batch only, until every index is handed out.
  while (batch->next < batch->count) {
    const std::size_t index = batch->next++;
    lock.unlock();
    job(index, own);
    lock.lock();
    ++batch->done;
  }
  batch->finished.wait(lock, [&] { return batch->done == batch->count; });
}

}  // namespace zorbel
