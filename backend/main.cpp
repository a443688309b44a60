#include "main.h"

#include <algorithm>
#include <cctype>

#include "app/logging.h"
#include "app/services/analysis_service.h"
#include "app/services/codelens_service.h"
#include "app/services/deadcode_service.h"
#include "app/services/highlighting_service.h"
#include "app/services/navigation_service.h"
#include "app/wire/analysis_result.h"
#include "app/wire/openapi.h"
#include "app/wire/requests.h"
#include "app/wire/results.h"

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
  explicit State(const Settings& s)
      : settings(s), analysis(s), navigation(navigation_parser, [this](std::string_view code) {
          std::lock_guard lock(analysis_mutex);
          return analysis.peek(code);
        }) {}

  Settings settings;
  // Serialises every call into `analysis` and so every use of its parser and trees.
  std::mutex analysis_mutex;
  AnalysisService analysis;
  // Navigation parses with a parser of its own, which NavigationService serialises itself.
  PythonParser navigation_parser;
  NavigationService navigation;

  RecordPtr analyze(const std::string& code, const std::optional<std::string>& file_path) {
    std::lock_guard lock(analysis_mutex);
    return analysis.analyze(code, file_path);
  }

  RecordPtr analyze_project(const OrderedMap<std::string>& files,
                            const std::optional<ProjectContext>& context, const std::string& target_file) {
    const CrossFileContext cross =
        to_cross_file_context(context.value_or(ProjectContext{}), files, target_file);
    std::lock_guard lock(analysis_mutex);
    return analysis.analyze_project(files, cross, target_file);
  }

  // The record a view request is about: the project record when the body names files and a
  // target file, else the single-file record of `code` under `file_id`.
  RecordPtr record_for(const AnalyzeRequest& request) {
    if (request.files && request.target_file) {
      return analyze_project(*request.files, request.project_context, *request.target_file);
    }
    return analyze(request.code, request.file_id);
  }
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
    try {
      res.status = 200;
      res.set_content(handler(req), "application/json");
    } catch (const ValidationError& e) {
      answer(res, 422, detail_body(e.detail_json()));
    } catch (const FileTooLargeError& e) {
      answer(res, 413, detail_body(json_quote(e.what())));
    } catch (const HttpError& e) {
      answer(res, e.status, detail_body(e.detail_json));
    }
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
    // Answers go out uncompressed. The library compresses every JSON answer whose request
    // accepts gzip or br, and has no switch for it; over loopback that only costs time (a 1 MB
    // analysis answer takes seconds in brotli). Dropping the header here, before any answer is
    // written, is the one way to turn it off. The request object itself is not const.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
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
  State& st = *state_;

  add_route("GET", "/health", [](const httplib::Request&) {
    return std::string("{\"status\":\"ok\",\"version\":\"") + kVersion + "\"}";
  });

  add_route("GET", "/openapi.json", [](const httplib::Request&) { return openapi_document(); });

  add_route("POST", "/analyze", [&st](const httplib::Request& req) {
    const AnalyzeRequest request = read_analyze_request(req.body);
    if (request.files && request.target_file) {
      return write_project_analysis_result(*st.record_for(request));
    }
    return write_analysis_result(*st.analyze(request.code, request.file_id));
  });

  add_route("POST", "/analyze/project", [&st](const httplib::Request& req) {
    const MultiFileAnalysisRequest request = read_multi_file_request(req.body);
    return write_project_analysis_result(
        *st.analyze_project(request.files, request.project_context, request.target_file));
  });

  add_route("POST", "/highlight", [&st](const httplib::Request& req) {
    const HighlightRequest request = read_highlight_request(req.body);
    const RecordPtr record = st.analyze(request.code, std::nullopt);
    return write_highlight_result(
        HighlightingService(record.get()).get_highlights(request.function_name, request.function_context));
  });

  add_route("POST", "/highlight/project", [&st](const httplib::Request& req) {
    const MultiFileAnalysisRequest request = read_multi_file_request(req.body);
    if (!request.function_name) {
      throw ValidationError({ValidationIssue{
          "missing", {std::string("body"), std::string("function_name")}, "Field required"}});
    }
    const RecordPtr record = st.analyze_project(request.files, request.project_context, request.target_file);
    return write_highlight_result(
        HighlightingService(record.get()).get_highlights(*request.function_name, request.function_context));
  });

  add_route("POST", "/codelens", [&st](const httplib::Request& req) {
    const RecordPtr record = st.record_for(read_analyze_request(req.body));
    CodeLensResult result;
    result.items = CodeLensService(record.get()).get_codelens_data();
    result.total_items = static_cast<int64_t>(result.items.size());
    return write_codelens_result(result);
  });

  add_route("POST", "/dead-code", [&st](const httplib::Request& req) {
    const RecordPtr record = st.record_for(read_analyze_request(req.body));
    return write_dead_code_report(DeadCodeService(record.get()).get_report());
  });

  add_route("POST", "/navigate", [&st](const httplib::Request& req) {
    const NavigateRequest request = read_navigate_request(req.body);
    std::string code;
    if (lower(request.direction) != "exit") {
      if (request.code) {
        code = *request.code;
      } else {
        std::optional<std::string> last;
        if (request.file_id) {
          std::lock_guard lock(st.analysis_mutex);
          last = st.analysis.last_text(*request.file_id);
        }
        if (!last) {
          throw HttpError(404,
                          json_quote("No text known for this file: analyze it first (POST /analyze with its "
                                     "file_id) or send its code"));
        }
        code = std::move(*last);
      }
      if (static_cast<int64_t>(code.size()) > st.settings.MAX_FILE_SIZE) {
        throw FileTooLargeError(st.settings.MAX_FILE_SIZE);
      }
    }
    return write_navigation_result(st.navigation.navigate(request.file_id, request.function_name,
                                                          request.current_index, request.direction, code));
  });
}

}  // namespace zorbel
