// LogCapture: takes over named loggers for the life of the object so that a test can read what
// they wrote, as "level message" lines (spdlog's level names: trace, debug, info, warning, error,
// critical).
//
// The captured loggers write only to the capture meanwhile, at the level given; the destructor
// puts back each logger's sinks and level (and spdlog's default error handler when
// rethrow_sink_errors was called). Any thread may log into a live capture and lines() may be read
// while it does; construct and destroy the capture while no other thread logs to those loggers.
// Not copyable.
#pragma once

#include <spdlog/common.h>
#include <spdlog/logger.h>

#include <memory>
#include <string>
#include <vector>

namespace zorbel::test {

class LogCapture {
 public:
  explicit LogCapture(const std::string& logger_name, spdlog::level::level_enum level = spdlog::level::debug);
  explicit LogCapture(const std::vector<std::string>& logger_names,
                      spdlog::level::level_enum level = spdlog::level::debug);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line captured so far, from every captured logger, in the order written.
  std::vector<std::string> lines() const;
  // The lines of one captured logger.
  std::vector<std::string> lines_of(const std::string& logger_name) const;
  // lines(), which are then forgotten.
  std::vector<std::string> take();
  void clear();

  // Adds `sink` to every captured logger, next to the capture's own (for a sink that fails).
  void add_sink(const spdlog::sink_ptr& sink);
  // A sink's failure is thrown on, as std::runtime_error, to the code that logged the line,
  // instead of being reported by spdlog and dropped.
  void rethrow_sink_errors();

 private:
  class Sink;
  struct Saved {
    std::shared_ptr<spdlog::logger> logger;
    std::vector<spdlog::sink_ptr> sinks;
    spdlog::level::level_enum level;
  };

  std::shared_ptr<Sink> sink_;
  std::vector<Saved> saved_;
  bool error_handler_set_ = false;
};

}  // namespace zorbel::test
