/*
 * Publishes a task to sleeping threads under a new round number, runs member 0 on the calling
 * thread, and waits until the count of running threads falls to zero.
 */
#include "app/services/worker_team.h"

#include <algorithm>
#include <system_error>

namespace zorbel {

WorkerTeam::WorkerTeam(std::size_t members) : members_(std::max<std::size_t>(members, 1)) {}

WorkerTeam::~WorkerTeam() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  start_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void WorkerTeam::run(const std::function<void(std::size_t)>& task) {
  if (threads_.empty()) {
    for (std::size_t m = 1; m < members_; ++m) {
      try {
        threads_.emplace_back([this, m] { serve(m); });
      } catch (const std::system_error&) {
        break;  // no more threads to be had: the calling thread stands in for the rest
      }
    }
  }
  {
    std::lock_guard lock(mutex_);
    task_ = &task;
    running_ = threads_.size();
    // Each thread compares round_ with the last round it served, so it runs a task once, and a
    // thread that begins waiting late still sees the round.
    ++round_;
  }
  start_.notify_all();
  task(0);
  // With 4 members and only 2 threads started, the caller runs members 0 and 3.
  for (std::size_t m = threads_.size() + 1; m < members_; ++m) task(m);
  std::unique_lock lock(mutex_);
  // The threads hold a pointer to the caller's task, so returning earlier could leave it dangling.
  finished_.wait(lock, [&] { return running_ == 0; });
  task_ = nullptr;
}

void WorkerTeam::serve(std::size_t member) {
  uint64_t seen = 0;
  for (;;) {
    const std::function<void(std::size_t)>* task = nullptr;
    {
      std::unique_lock lock(mutex_);
      start_.wait(lock, [&] { return stopping_ || round_ != seen; });
      if (stopping_) return;
      seen = round_;
      task = task_;
    }
    (*task)(member);
    bool last = false;
    {
      std::lock_guard lock(mutex_);
      last = --running_ == 0;
    }
    if (last) finished_.notify_one();
  }
}

}  // namespace zorbel
