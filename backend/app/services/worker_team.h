// WorkerTeam: a fixed set of threads that run one task side by side with the thread that asks,
// each as the same member every time. A member that always takes the same share of some data
// keeps that share's memory in its own allocator arena and its own cache.
//
// The threads start at the first run and sleep between runs; the destructor stops them.
//
// Thread-safe: run may be called from one thread at a time (callers serialise).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zorbel {

class WorkerTeam {
 public:
  // A team of `members` (at least 1): the calling thread and members - 1 threads.
  explicit WorkerTeam(std::size_t members);
  ~WorkerTeam();
  WorkerTeam(const WorkerTeam&) = delete;
  WorkerTeam& operator=(const WorkerTeam&) = delete;

  std::size_t members() const { return members_; }
  // Runs task(m) for every member m in [0, members()), member 0 on the calling thread, and
  // returns when all have returned. A member whose thread could not be started runs on the
  // calling thread too. REQUIRES: `task` does not throw.
  void run(const std::function<void(std::size_t member)>& task);

 private:
  void serve(std::size_t member);

  const std::size_t members_;
  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable finished_;
  const std::function<void(std::size_t)>* task_ = nullptr;  // GUARDED_BY(mutex_)
  uint64_t round_ = 0;                                      // GUARDED_BY(mutex_)
  std::size_t running_ = 0;                                 // GUARDED_BY(mutex_)
  bool stopping_ = false;                                   // GUARDED_BY(mutex_)
  std::vector<std::thread> threads_;                        // members 1, 2, ... that started
};

}  // namespace zorbel
