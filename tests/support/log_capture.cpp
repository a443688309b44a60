/*
 * Swaps the sinks of the named loggers for one shared in-memory sink and puts the old ones back on
 * destruction. A logged line reaches sink_it_, which stores it with its logger's name, and the
 * reading methods all go through texts, which filters by name and can empty the store.
 */
#include "support/log_capture.h"

#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <stdexcept>
#include <utility>

#include "app/logging.h"

namespace zorbel::test {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // The lines of `logger` (of every logger when null), in the order written; forgotten
  // afterwards when `drain`.
  std::vector<std::string> texts(const std::string* logger, bool drain) {
    // The base class holds this same mutex while it calls sink_it_, which therefore must not lock
    // it again. Copying and clearing under one lock means no line is lost between the two.
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      if (logger == nullptr || line.logger == *logger) out.push_back(line.text);
    }
    if (drain) lines_.clear();
    return out;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const auto level = spdlog::level::to_string_view(msg.level);
    std::string text(level.data(), level.size());
    text += ' ';
    text.append(msg.payload.data(), msg.payload.size());
    // The message only views its text, so both strings are copied before the call returns.
    lines_.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), std::move(text)});
  }
  void flush_() override {}

 private:
  struct Line {
    std::string logger;
    std::string text;  // "level message"
  };
  std::vector<Line> lines_;
};

LogCapture::LogCapture(const std::string& logger_name, spdlog::level::level_enum level)
    : LogCapture(std::vector<std::string>{logger_name}, level) {}

LogCapture::LogCapture(const std::vector<std::string>& logger_names, spdlog::level::level_enum level)
    : sink_(std::make_shared<Sink>()) {
  for (const auto& name : logger_names) {
    auto logger = get_logger(name);
    saved_.push_back({logger, logger->sinks(), logger->level()});
    logger->sinks() = {sink_};
    logger->set_level(level);
  }
}

LogCapture::~LogCapture() {
  for (auto& s : saved_) {
    s.logger->sinks() = std::move(s.sinks);
    s.logger->set_level(s.level);
    if (error_handler_set_) s.logger->set_error_handler(nullptr);
  }
}

std::vector<std::string> LogCapture::lines() const { return sink_->texts(nullptr, false); }

std::vector<std::string> LogCapture::lines_of(const std::string& logger_name) const {
  return sink_->texts(&logger_name, false);
}

std::vector<std::string> LogCapture::take() { return sink_->texts(nullptr, true); }

void LogCapture::clear() { sink_->texts(nullptr, true); }

void LogCapture::add_sink(const spdlog::sink_ptr& sink) {
  // Sinks added here go away with the capture, since the destructor replaces the whole list with
  // the saved one.
  for (auto& s : saved_) s.logger->sinks().push_back(sink);
}

void LogCapture::rethrow_sink_errors() {
  error_handler_set_ = true;
  for (auto& s : saved_) {
    // spdlog catches a sink's exception and passes its text to this handler; throwing from the
    // handler carries the failure out of the logging call.
    s.logger->set_error_handler([](const std::string& message) { throw std::runtime_error(message); });
  }
}

}  // namespace zorbel::test
