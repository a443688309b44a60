// ParseThreadPool: a small fixed set of threads that runs the parses of one request side by side
// with the thread that asks. Each thread holds a parser leased from the one parser pool for as
// long as it lives. Requests that ask at the same time share the threads; no tree is ever shared
// between threads.
//
// Priority: the pool's threads run at the process's own scheduling priority, as the I/O threads
// that call run() do. A lower one (nice, SCHED_IDLE) makes cheap requests wait longer, not
// shorter, once other processes load the machine: a low-priority thread that waits for a CPU may
// hold what a normal one needs (a job its caller waits for, this pool's mutex, an allocator arena
// shared with an I/O thread), and analyses get fewer of the CPUs.
//
// Thread-safe: run() may be called from any number of threads at once. The parser pool must
// outlive the thread pool.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/parser/python_parser.h"
#include "app/services/parser_pool.h"

namespace zorbel {

class ParseThreadPool {
 public:
  using Job = std::function<void(std::size_t index, PythonParser& parser)>;

  // `threads` threads besides the callers', each with a parser from `parsers`; 0 runs every job
  // on the calling thread. Throws when a parser cannot be set up.
  ParseThreadPool(ParserPool& parsers, std::size_t threads);
  ~ParseThreadPool();
  ParseThreadPool(const ParseThreadPool&) = delete;
  ParseThreadPool& operator=(const ParseThreadPool&) = delete;

  // Runs job(i, parser) once for every i in [0, count), on the pool's threads and on the calling
  // thread (with `own`), and returns when all have run. REQUIRES: `job` does not throw.
  void run(std::size_t count, PythonParser& own, const Job& job);

  // The pool's own threads, the callers' not counted.
  std::size_t threads() const { return threads_.size(); }

 private:
  struct Batch {
    std::size_t count = 0;
    const Job* job = nullptr;
    std::size_t next = 0;  // GUARDED_BY(ParseThreadPool::mutex_)
    std::size_t done = 0;  // GUARDED_BY(ParseThreadPool::mutex_)
    std::condition_variable finished;
  };
  void work(PythonParser& parser);

  // Claims the next index of the front batch with work left. REQUIRES: mutex_ held.
  bool claim(std::shared_ptr<Batch>& batch, std::size_t& index);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Batch>> batches_;  // GUARDED_BY(mutex_)
  bool stopping_ = false;                       // GUARDED_BY(mutex_)
  std::vector<std::thread> threads_;
};

}  // namespace zorbel
