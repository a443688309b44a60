#include "main.h"

#include <algorithm>
#include <cctype>

#include "app/logging.h"

namespace zorbel {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = get_logger("app.main");
  return log;
}

constexpr std::size_t kMaxPayloadBytes = std::size_t{256} << 20;  // whole projects in one body

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Only loopback names may address the server, so that a web page cannot reach it through a
// host name that resolves to 127.0.0.1 (DNS rebinding). An absent Host header is accepted.
bool is_loopback_host(const std::string& host_header) {
  if (host_header.empty()) return true;
  std::string host = lower(host_header);
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string::npos) return false;
    const std::string rest = host.substr(close + 1);
    if (!rest.empty() &&
        (rest[0] != ':' || rest.size() == 1 || !std::all_of(rest.begin() + 1, rest.end(), ::isdigit))) {
      return false;
    }
    return host.substr(0, close + 1) == "[::1]";
  }
  if (const auto colon = host.find(':'); colon != std::string::npos) {
    const std::string port = host.substr(colon + 1);
    if (port.empty() || !std::all_of(port.begin(), port.end(), ::isdigit)) return false;
    host.resize(colon);
  }
  return host == "127.0.0.1" || host == "localhost";
}

bool is_json_content_type(const std::string& header) {
  std::string media = lower(header.substr(0, header.find(';')));
  while (!media.empty() && std::isspace(static_cast<unsigned char>(media.back()))) media.pop_back();
  while (!media.empty() && std::isspace(static_cast<unsigned char>(media.front()))) media.erase(0, 1);
  return media == "application/json" || (media.rfind("application/", 0) == 0 && media.size() > 5 &&
                                         media.compare(media.size() - 5, 5, "+json") == 0);
}

void answer(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

const char* default_detail(int status) {
  switch (status) {
    case 400:
      return "Bad request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Request body too large";
    case 415:
      return "Unsupported Media Type";
    default:
      return status >= 500 ? "Internal server error" : "Request failed";
  }
}

}  // namespace

std::string detail_body(const std::string& detail_json) { return "{\"detail\":" + detail_json + "}"; }

struct Application::State {
  explicit State(const Settings& s) : settings(s) {}
  Settings settings;
};

Application::Application(const Settings& settings) : state_(std::make_unique<State>(settings)) {
  server_.set_payload_max_length(kMaxPayloadBytes);
  server_.set_keep_alive_max_count(1000);
  server_.set_tcp_nodelay(true);
  // SO_REUSEADDR only: the library's default adds SO_REUSEPORT, which would let a second
  // server share the port instead of failing with "address in use".
  server_.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  install_guards();
  install_routes();
}

Application::~Application() = default;

void Application::add_route(const std::string& method, const std::string& path, JsonHandler handler) {
  table_[path][method] = handler;
  auto wrapped = [handler](const httplib::Request& req, httplib::Response& res) {
    res.status = 200;
    res.set_content(handler(req), "application/json");
  };
  if (method == "GET") {
    server_.Get(path, wrapped);
  } else {
    server_.Post(path, wrapped);
  }
}

std::vector<Application::Route> Application::routes() const {
  std::vector<Route> out;
  for (const auto& [path, methods] : table_) {
    for (const auto& [method, handler] : methods) out.push_back({method, path});
  }
  return out;
}

void Application::install_guards() {
  // Checks that need only the request line and headers run before any body is read.
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (!is_loopback_host(req.get_header_value("Host"))) {
      answer(res, 403, detail_body("\"Host not allowed\""));
      return httplib::Server::HandlerResponse::Handled;
    }
    const auto route = table_.find(req.path);
    if (route == table_.end()) {
      answer(res, 404, detail_body("\"Not Found\""));
      return httplib::Server::HandlerResponse::Handled;
    }
    if (route->second.count(req.method) == 0) {
      std::string allow;
      for (const auto& [method, handler] : route->second) allow += (allow.empty() ? "" : ", ") + method;
      res.set_header("Allow", allow);
      answer(res, 405, detail_body("\"Method Not Allowed\""));
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method == "POST" && !is_json_content_type(req.get_header_value("Content-Type"))) {
      answer(res, 415, detail_body("\"Content-Type must be application/json\""));
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server_.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        try {
          std::rethrow_exception(ep);
        } catch (const HttpError& e) {
          answer(res, e.status, detail_body(e.detail_json));
        } catch (const std::exception& e) {
          logger()->error("Unhandled failure in {} {}: {}", req.method, req.path, e.what());
          answer(res, 500, detail_body("\"Internal server error\""));
        } catch (...) {
          logger()->error("Unhandled failure in {} {}", req.method, req.path);
          answer(res, 500, detail_body("\"Internal server error\""));
        }
      });

  // Errors raised by the HTTP layer itself (oversized body, bad request line) get a JSON body.
  server_.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty())
          answer(res, res.status, detail_body(std::string("\"") + default_detail(res.status) + "\""));
        return httplib::Server::HandlerResponse::Handled;
      }));
}

void Application::install_routes() {
  add_route("GET", "/health", [](const httplib::Request&) {
    return std::string("{\"status\":\"ok\",\"version\":\"") + kVersion + "\"}";
  });
}

}  // namespace zorbel
