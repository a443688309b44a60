// The HTTP application: owns the services, the route table and the JSON error answers.
//
// Thread-safe: cpp-httplib calls handlers from its thread pool. Every call into the analysis
// service runs under `analysis_mutex_`; view services run outside it on the shared immutable
// record.
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/config.h"

namespace zorbel {

inline constexpr const char* kVersion = "0.1.0";

// An error answer: the status and the JSON text of its "detail" value.
struct HttpError : std::exception {
  HttpError(int status_code, std::string detail) : status(status_code), detail_json(std::move(detail)) {}
  const char* what() const noexcept override { return "http error"; }
  int status;
  std::string detail_json;
};

class Application {
 public:
  // Builds the services; throws when the settings or the parser cannot be set up.
  explicit Application(const Settings& settings);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The HTTP server with every route installed; serve it with bind/listen, stop it with stop().
  httplib::Server& server() { return server_; }

  // Every (method, path) the application answers; the OpenAPI document lists the same.
  struct Route {
    std::string method;
    std::string path;
  };
  std::vector<Route> routes() const;

 private:
  using JsonHandler = std::function<std::string(const httplib::Request&)>;
  void add_route(const std::string& method, const std::string& path, JsonHandler handler);
  void install_routes();
  void install_guards();

  struct State;
  std::unique_ptr<State> state_;
  httplib::Server server_;
  std::map<std::string, std::map<std::string, JsonHandler>> table_;  // path -> method -> handler
};

// {"detail": <detail_json>}
std::string detail_body(const std::string& detail_json);

}  // namespace zorbel
