// ParserPool: hands each thread a tree-sitter parser of its own for as long as it needs one, so
// parses on different threads never wait for each other.
//
// Thread-safe. A lease must not outlive its pool.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "app/parser/python_parser.h"

namespace zorbel {

class ParserPool {
 public:
  // Keeps at most `max_idle` parsers between leases; more may be lent out at once.
  explicit ParserPool(std::size_t max_idle);

  class Lease {
   public:
    Lease(ParserPool& pool, std::unique_ptr<PythonParser> parser)
        : pool_(&pool), parser_(std::move(parser)) {}
    ~Lease() {
      if (parser_) pool_->give_back(std::move(parser_));
    }
    Lease(Lease&& other) noexcept = default;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;

    PythonParser& operator*() const { return *parser_; }
    PythonParser* operator->() const { return parser_.get(); }

   private:
    ParserPool* pool_;
    std::unique_ptr<PythonParser> parser_;
  };

  // An idle parser, or a new one. Throws when no parser can be set up.
  Lease acquire();

 private:
  void give_back(std::unique_ptr<PythonParser> parser);

  const std::size_t max_idle_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<PythonParser>> idle_;  // GUARDED_BY(mutex_)
};

}  // namespace zorbel
