/*
 * Answers the HTTP API from a route table built once in the constructor. A request is screened by
 * host, path, method and content type; its route's handler then parses the body into a record,
 * asks the backend and serializes the result as the 200 body. Failures travel as exceptions to
 * error_answer, which maps their type to a status and a {"detail": ...} body. The handlers share
 * one backend, and the table does not change after construction.
 */
#include "main.h"

#include <algorithm>

#include "app/json_writer.h"
#include "app/logging.h"
#include "app/strings.h"
#include "app/wire/analysis_result.h"
#include "app/wire/backend_inputs.h"
#include "app/wire/openapi.h"
#include "app/wire/requests.h"
#include "app/wire/results.h"

namespace zorbel {
namespace {

// The static is set up on the first call, not at program start, and its initialization is
// thread-safe.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = get_logger("app.main");
  return log;
}

// False for empty text, so a host with a bare colon such as "localhost:" is refused.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Only loopback names may address the server, so that a web page cannot reach it through a
// host name that resolves to 127.0.0.1 (DNS rebinding). An absent Host header is accepted.
bool is_loopback_host(std::string_view host_header) {
  // Also guards host.front() below, which needs at least one character.
  if (host_header.empty()) return true;
  std::string host = ascii_lower(host_header);
  // An IPv6 literal has colons of its own, so it is split at the bracket: "[::1]:8000" leaves
  // ":8000" as the rest and "[::1]" to compare.
  if (host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string::npos) return false;
    const std::string_view rest = std::string_view(host).substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || !all_digits(rest.substr(1)))) return false;
    return host.substr(0, close + 1) == "[::1]";
  }
  // "localhost:8000" is cut to "localhost". An unbracketed "::1" fails here, as ":1" after its
  // first colon is not all digits.
  if (const auto colon = host.find(':'); colon != std::string::npos) {
    if (!all_digits(std::string_view(host).substr(colon + 1))) return false;
    host.resize(colon);
  }
  return host == "127.0.0.1" || host == "localhost";
}

// Compares the media type without parameters or case: "Application/JSON; charset=utf-8" becomes
// "application/json".
bool is_json_content_type(std::string_view header) {
  std::string media = ascii_lower(header.substr(0, header.find(';')));
  const auto is_space = [](char c) { return c == ' ' || c == '\t'; };
  while (!media.empty() && is_space(media.back())) media.pop_back();
  while (!media.empty() && is_space(media.front())) media.erase(0, 1);
  // Also takes structured suffixes such as "application/problem+json"; "text/json" is refused.
  return media == "application/json" || (media.rfind("application/", 0) == 0 && media.size() > 5 &&
                                         media.compare(media.size() - 5, 5, "+json") == 0);
}

// The body must already be JSON text; nothing is quoted here.
http::Answer json_answer(int status, std::string body) { return http::Answer{status, std::move(body), {}}; }

// For plain messages: json_quote makes the text a JSON string before it is wrapped.
http::Answer detail_answer(int status, const std::string& message) {
  return json_answer(status, detail_body(json_quote(message)));
}

// Wording for an answer that has only a status. Unlisted ones fall back by class: 502 gives
// "Internal server error", 429 "Request failed".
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
    case 408:
      return "Request Timeout";
    case 413:
      return "Request body too large";
    case 415:
      return "Unsupported Media Type";
    case 503:
      return "Service Unavailable";
    default:
      return status >= 500 ? "Internal server error" : "Request failed";
  }
}

}  // namespace

// Splices its argument in as it stands, so that must be a complete JSON value: "\"Not Found\""
// with its quotes, or an array or object.
std::string detail_body(const std::string& detail_json) { return "{\"detail\":" + detail_json + "}"; }

// Rethrows to let the catch clauses sort the failure by type, so the pointer must not be null.
// HttpError derives from std::exception, so its clause has to stay above the general one.
http::Answer error_answer(std::exception_ptr failure, const http::Request& request) {
  try {
    std::rethrow_exception(failure);
  } catch (const ValidationError& e) {
    return json_answer(422, detail_body(e.detail_json()));
  } catch (const FileTooLargeError& e) {
    return detail_answer(413, e.what());
  } catch (const UnknownTextError&) {
    return detail_answer(
        404,
        "No text known for this file: analyze it first (POST /analyze with its file_id) or send its code");
  } catch (const HttpError& e) {
    return json_answer(e.status, detail_body(e.detail_json));
  } catch (const std::exception& e) {
    // what() goes to the log only; control then leaves the try block for the plain 500 below.
    logger()->error("Unhandled failure in {} {}: {}", log_text(request.method), log_text(request.path),
                    e.what());
  } catch (...) {
    logger()->error("Unhandled failure in {} {}", log_text(request.method), log_text(request.path));
  }
  return detail_answer(500, "Internal server error");
}

// The handlers capture a reference to the backend_ member, so they are valid only while this
// object stays where it was built.
HttpApi::HttpApi(const Settings& settings) : backend_(settings) {
  Backend& b = backend_;
  routes_ = {
      {"GET", "/health",
       [](http::Request&) { return std::string("{\"status\":\"ok\",\"version\":\"") + kVersion + "\"}"; }},
      {"GET", "/openapi.json", [](http::Request&) { return openapi_document(); }},
      {"POST", "/analyze",
       [&b](http::Request& req) {
         // Kept as a named local for the whole handler, because the record's texts are views into
         // the body it owns.
         const AnalyzeRequest request = read_analyze_request(std::move(req.body));
         const AnalyzedRecord answer = b.analyze(analysis_input(request));
         return answer.is_project ? write_project_analysis_result(*answer.record)
                                  : write_analysis_result(*answer.record);
       }},
      {"POST", "/analyze/project",
       [&b](http::Request& req) {
         const MultiFileAnalysisRequest request = read_multi_file_request(std::move(req.body));
         return write_project_analysis_result(*b.analyze(analysis_input(request)).record);
       }},
      {"POST", "/highlight",
       [&b](http::Request& req) {
         const HighlightRequest request = read_highlight_request(std::move(req.body));
         return write_highlight_result(b.highlight(analysis_input(request), request.function_name,
                                                   function_lines(request.function_context)));
       }},
      {"POST", "/highlight/project",
       [&b](http::Request& req) {
         const MultiFileAnalysisRequest request = read_multi_file_request(std::move(req.body));
         // Optional in the record that /analyze/project shares, required here.
         if (!request.function_name) {
           // Takes the same path as a reader's refusal: error_answer turns it into a 422 that
           // names body.function_name. Only an absent name is caught; an empty string passes this
           // test.
           throw ValidationError({ValidationIssue{
               "missing", {std::string("body"), std::string("function_name")}, "Field required"}});
         }
         return write_highlight_result(b.highlight(analysis_input(request), *request.function_name,
                                                   function_lines(request.function_context)));
       }},
      {"POST", "/codelens",
       [&b](http::Request& req) {
         const AnalyzeRequest request = read_analyze_request(std::move(req.body));
         return write_codelens_result(b.codelens(analysis_input(request)));
       }},
      {"POST", "/dead-code",
       [&b](http::Request& req) {
         const AnalyzeRequest request = read_analyze_request(std::move(req.body));
         return write_dead_code_report(b.dead_code(analysis_input(request)));
       }},
      {"POST", "/navigate",
       [&b](http::Request& req) {
         const NavigateRequest request = read_navigate_request(std::move(req.body));
         return write_navigation_result(b.navigate(navigation_step(request)));
       }},
      {"POST", "/close",
       [&b](http::Request& req) {
         // The temporary record lives to the end of the full expression, so file_id is valid
         // throughout the close call.
         return write_close_result(b.close(read_close_request(std::move(req.body)).file_id));
       }},
  };
}

// Exact, case-sensitive match. The pointer is into routes_ and stays valid because the table is
// not altered later.
const HttpApi::Route* HttpApi::find_route(const http::Request& request) const {
  for (const Route& route : routes_) {
    if (route.path == request.path && route.method == request.method) return &route;
  }
  return nullptr;
}

std::optional<http::Answer> HttpApi::screen(const http::Request& head) {
  // Comes first, so a request under a foreign host name gets 403 whether or not the path exists.
  if (!is_loopback_host(head.header("Host"))) return detail_answer(403, "Host not allowed");
  if (find_route(head) != nullptr) {
    // A browser must ask by an OPTIONS preflight before sending such a type cross-origin, and with
    // no OPTIONS route that gets 405.
    if (head.method == "POST" && !is_json_content_type(head.header("Content-Type"))) {
      return detail_answer(415, "Content-Type must be application/json");
    }
    return std::nullopt;
  }
  std::string allow;
  // Collects the methods the path does take: GET /analyze yields "POST". An empty list means that
  // the path is unknown, hence 404 instead of 405.
  for (const Route& route : routes_) {
    if (route.path == head.path) allow += (allow.empty() ? "" : ", ") + route.method;
  }
  if (allow.empty()) return detail_answer(404, "Not Found");
  http::Answer refused = detail_answer(405, "Method Not Allowed");
  refused.headers.emplace_back("Allow", allow);
  return refused;
}

http::Answer HttpApi::handle(http::Request request) {
  // Screens again even if the transport has done so; this is what guarantees that find_route below
  // is not null.
  if (auto refused = screen(request)) return std::move(*refused);
  try {
    return json_answer(200, find_route(request)->handle(request));
  } catch (...) {
    // The handler may have moved the body out by now; error_answer reads only the method and path.
    return error_answer(std::current_exception(), request);
  }
}

http::Answer HttpApi::transport_error(int status) { return detail_answer(status, default_detail(status)); }

}  // namespace zorbel
