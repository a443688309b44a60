// TreeDisposer: deletes parse trees on a thread of its own. Freeing the tree of a large text
// touches every one of its nodes (about a tenth of the cost of its parse); handed over here, it is
// not paid by the request that let the tree go, whose answer leaves meanwhile.
//
// Thread-safe: dispose() may be called from any thread at once. The destructor deletes whatever
// is still queued before it returns.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/parser/python_parser.h"

namespace zorbel {

class TreeDisposer {
 public:
  TreeDisposer();
  ~TreeDisposer();
  TreeDisposer(const TreeDisposer&) = delete;
  TreeDisposer& operator=(const TreeDisposer&) = delete;

  // Takes `tree` (null is ignored) and deletes it soon, on the disposer's thread.
  void dispose(std::unique_ptr<ParseTree> tree);

  // Returns once every tree handed over before the call has been deleted.
  void drain();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::vector<std::unique_ptr<ParseTree>> queue_;  // GUARDED_BY(mutex_)
  bool busy_ = false;                              // GUARDED_BY(mutex_); deleting a batch
  bool stopping_ = false;                          // GUARDED_BY(mutex_)
  std::thread thread_;
};

}  // namespace zorbel
