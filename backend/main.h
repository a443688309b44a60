// The HTTP front: the route table and the JSON error answers, over the backend. Transport
// (sockets, parsing, deadlines, limits) is the HTTP server's; every answer body is made here.
//
// Thread-safe: the transport calls screen and handle from several threads at once; the route
// table is immutable after construction and the backend is thread-safe.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/http/exchange.h"
#include "app/services/backend.h"
#include "app/version.h"

namespace zorbel {

// An error answer: the status and the JSON text of its "detail" value.
struct HttpError : std::exception {
  HttpError(int status_code, std::string detail) : status(status_code), detail_json(std::move(detail)) {}
  const char* what() const noexcept override { return "http error"; }
  int status;
  std::string detail_json;
};

// {"detail": <detail_json>}
std::string detail_body(const std::string& detail_json);

// The answer to a failure: 422 for an invalid body, 413 for a text over the size limit, 404 for
// navigation without a text, an HttpError's own status, else 500 without internals (logged).
http::Answer error_answer(std::exception_ptr failure, const http::Request& request);

class HttpApi : public http::Handler {
 public:
  // Builds the backend; throws when the settings or a parser cannot be set up.
  explicit HttpApi(const Settings& settings);

  struct Route {
    std::string method;  // "GET" or "POST"
    std::string path;
    // The 200 answer's body; throws. May take the request's body over (it is read in place).
    std::function<std::string(http::Request&)> handle;
  };
  // Every route the API answers; the OpenAPI document lists the same.
  const std::vector<Route>& routes() const { return routes_; }

  // Test seam: the backend the routes answer from, for benchmarks that let its background work
  // settle between runs.
  Backend& TEST_backend() { return backend_; }

  // Refuses, before its body is read, a request whose Host is not a loopback name (403), whose
  // path is unknown (404) or whose method the path does not take (405, with Allow), and a POST
  // whose Content-Type is not JSON (415).
  std::optional<http::Answer> screen(const http::Request& head) override;
  http::Answer handle(http::Request request) override;
  http::Answer transport_error(int status) override;
  void housekeep() override { backend_.housekeep(); }

 private:
  const Route* find_route(const http::Request& request) const;

  Backend backend_;
  std::vector<Route> routes_;
};

}  // namespace zorbel
