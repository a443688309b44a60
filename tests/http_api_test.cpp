// The real HTTP API on an ephemeral loopback port, spoken to with a real HTTP client.
#include <gtest/gtest.h>
#include <httplib.h>
#include <rapidjson/document.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/json_reader.h"
#include "app/json_writer.h"
#include "app/logging.h"
#include "main.h"
#include "support/annotations.h"
#include "support/response_readers.h"
#include "support/serving_thread.h"

namespace zorbel {
namespace {

// Each test builds its own instance, so an analysed text or a changed setting in one test cannot
// reach another. Requests go through a real socket to the serving thread, while app() gives direct
// access to the same HttpApi object for checks such as comparing its route list.
class LiveServer {
 public:
  explicit LiveServer(const Settings& settings = Settings{}) : app_(settings), serving_(app_) {}
  // A fresh client is returned by value on each call, so threads that each ask for one share no
  // connection. The read timeout of 60 seconds leaves room for a slow answer before it counts as a
  // failed request.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", serving_.port());
    c.set_read_timeout(60);
    return c;
  }
  // The Result is empty when the transport fails, so callers assert that it is true before they
  // touch status or body. The body is sent exactly as given, which lets tests post malformed JSON
  // or a wrong content type.
  httplib::Result post(const std::string& path, const std::string& body,
                       const std::string& type = "application/json") const {
    return client().Post(path.c_str(), body, type.c_str());
  }
  HttpApi& app() { return app_; }

 private:
  // Declared before serving_ on purpose: members are built in order and destroyed in reverse, so
  // the app exists before the thread is given it and outlives that thread.
  HttpApi app_;
  test::ServingThread serving_;
};

// Uses EXPECT rather than ASSERT because ASSERT macros return without a value and so cannot stand
// in a function that returns a Document. After a parse failure the caller therefore still runs on.
rapidjson::Document parse(const std::string& body) {
  rapidjson::Document d;
  d.Parse(body.c_str(), body.size());
  EXPECT_FALSE(d.HasParseError()) << body;
  return d;
}

std::string quoted(const std::string& s) { return json_quote(s); }

const char* kCode =
    "def helper():\n"
    "    pass\n"
    "\n"
    "def main():\n"
    "    helper()\n"
    "    helper()\n";

TEST(HttpApi, HealthAndOpenApiCoverEveryRoute) {
  LiveServer server;
  auto health = server.client().Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(std::string(parse(health->body)["status"].GetString()), "ok");

  auto doc_res = server.client().Get("/openapi.json");
  ASSERT_TRUE(doc_res);
  ASSERT_EQ(doc_res->status, 200);
  rapidjson::Document doc = parse(doc_res->body);
  ASSERT_TRUE(doc.HasMember("paths"));
  // The app's own route list drives the check, so a newly added route fails here until the
  // document describes it.
  for (const auto& route : server.app().routes()) {
    std::string method = route.method;
    // OpenAPI keys the operations of a path by lower-case method name, so POST has to be looked up
    // as post. The cast to unsigned char is needed because tolower is undefined for negative char
    // values.
    for (auto& ch : method) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    ASSERT_TRUE(doc["paths"].HasMember(route.path.c_str())) << route.path;
    EXPECT_TRUE(doc["paths"][route.path.c_str()].HasMember(method.c_str()))
        << route.method << " " << route.path;
  }
  // Every schema the document names exists.
  std::vector<const rapidjson::Value*> stack{&doc};
  // A depth-first walk with an explicit stack instead of recursion. The stack holds pointers into
  // doc, which stay valid because nothing modifies the document during the walk.
  while (!stack.empty()) {
    const rapidjson::Value* v = stack.back();
    stack.pop_back();
    if (v->IsObject()) {
      for (auto it = v->MemberBegin(); it != v->MemberEnd(); ++it) {
        if (std::string(it->name.GetString()) == "$ref" && it->value.IsString()) {
          const std::string ref = it->value.GetString();
          const std::string prefix = "#/components/schemas/";
          // rfind with position 0 can match only at the very start, so this is a prefix test. It
          // must be fatal: the substr below cuts off the prefix length and is meaningful only if
          // the prefix is there.
          ASSERT_EQ(ref.rfind(prefix, 0), 0u) << ref;
          EXPECT_TRUE(doc["components"]["schemas"].HasMember(ref.substr(prefix.size()).c_str())) << ref;
        }
        stack.push_back(&it->value);
      }
    } else if (v->IsArray()) {
      for (const auto& e : v->GetArray()) stack.push_back(&e);
    }
  }
}

TEST(HttpApi, AnalyzeAnswersTheNarrowRecord) {
  LiveServer server;
  // quoted() supplies the surrounding quotation marks as well as the escapes, so its result is
  // spliced in as a complete JSON value.
  auto res = server.post("/analyze", "{\"code\":" + quoted(kCode) + ",\"file_id\":\"file:///a.py\"}");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  const AnalysisRecord record = read_analysis_result(res->body);
  ASSERT_EQ(record.functions.size(), 2u);
  EXPECT_EQ(record.functions[1].name(), "main");
  ASSERT_EQ(record.calls.size(), 2u);
  // Lines count from 1, columns from 0, and the end column is exclusive: four spaces, then the six
  // letters of helper, give 4 and 10.
  EXPECT_EQ(record.calls[0].line(), 5);
  EXPECT_EQ(record.calls[0].column(), 4);
  EXPECT_EQ(record.calls[0].end_column(), 10);
  ASSERT_TRUE(record.callers_by_func.find("helper").has_value());
  // Both calls come from main, so the size of 2 shows that entries are kept per call site and not
  // per calling function.
  EXPECT_EQ(record.callers_by_func.find("helper")->size(), 2u);
  // The narrow form leaves out what only the typed record holds.
  EXPECT_EQ(res->body.find("receiver"), std::string::npos);
  // Searching the raw body works because kCode contains neither word, so a hit could not come from
  // echoed source text.
  EXPECT_EQ(res->body.find("start_column"), std::string::npos);
}

// Strings echoed from the body or taken from the source reach the answer escaped, whatever their
// length and the control byte's place in it, so a strict reader takes every answer.
TEST(HttpApi, EchoedStringsWithControlBytesLeaveAsStrictJson) {
  LiveServer server;
  // The doubled backslash keeps these as JSON escapes in the request; the server's reader turns
  // them into raw control bytes, one in the middle and one as the last character, which the answer
  // must escape again.
  const std::string id = "xxxxxxx\\u001ayyyyyyyyyyyy\\u001f";
  // Once decoded, this is a Python call on a subscript whose string key holds a control byte, so
  // the byte comes back through text taken from the source and not through an echoed request
  // field.
  const std::string source = "d[\\\"0123456789abcdefghij\\u001fklmn\\\"].get()\\n";
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"/close", "{\"file_id\":\"" + id + "\"}"},
      {"/navigate", "{\"function_name\":\"" + id + "\",\"code\":\"x = 1\\n\"}"},
      {"/analyze", "{\"code\":\"" + source + "\"}"},
  };
  for (const auto& [route, body] : requests) {
    auto res = server.post(route, body);
    ASSERT_TRUE(res) << route;
    ASSERT_EQ(res->status, 200) << route << ": " << res->body;
    EXPECT_NO_THROW(json_reader::JsonBody{res->body}) << route << ": " << res->body;
    // The request spells the escape with a lower-case f and the answer is expected with an
    // upper-case F, so a match shows the byte was decoded and written afresh rather than copied
    // through.
    EXPECT_TRUE(res->body.find("\\u001F") != std::string::npos) << route << ": " << res->body;
  }
}

TEST(HttpApi, ViewsRoundTrip) {
  LiveServer server;
  const std::string code = quoted(kCode);

  // An explicit null for function_context is accepted, and the highlight still finds both callers.
  auto hl = server.post("/highlight",
                        "{\"code\":" + code + ",\"function_name\":\"helper\",\"function_context\":null}");
  ASSERT_TRUE(hl);
  ASSERT_EQ(hl->status, 200) << hl->body;
  const HighlightResult highlights = read_highlight_result(hl->body);
  EXPECT_EQ(highlights.total_callers, 2);
  ASSERT_EQ(highlights.callers.size(), 2u);
  EXPECT_EQ(highlights.callers[1].range, (HighlightRange{6, 4, 10}));

  auto lens = server.post("/codelens", "{\"code\":" + code + "}");
  ASSERT_TRUE(lens);
  ASSERT_EQ(lens->status, 200) << lens->body;
  const CodeLensResult items = read_codelens_result(lens->body);
  // One item per function, in source order, so items[0] belongs to helper: two call sites, both
  // inside main, and no calls of its own.
  ASSERT_EQ(items.total_items, 2);
  EXPECT_EQ(items.items[0].title, "\u2191 2 callers \u2022 \u2193 0 callees");

  auto dead = server.post("/dead-code", "{\"code\":" + quoted("def unused():\n    pass\n") + "}");
  ASSERT_TRUE(dead);
  ASSERT_EQ(dead->status, 200) << dead->body;
  const DeadCodeReport report = read_dead_code_report(dead->body);
  EXPECT_EQ(report.total_unused, 1);
  EXPECT_EQ(report.dead_functions.at(0).message, "Unused function 'unused' (0 callers) - safe to delete?");
}

// function_context's line and end_line are whole numbers however the editor writes them.
TEST(HttpApi, HighlightTakesFunctionContextLinesWrittenWithAFraction) {
  LiveServer server;
  const std::string code = quoted("def f():\n    g()\n\ndef g():\n    pass\n");
  struct Case {
    std::string context;
    std::size_t callees;
  };
  const std::vector<Case> cases = {
      {R"({"line":1,"end_line":2})", 1},
      {R"({"line":1.0,"end_line":2})", 1},
      {R"({"line":1e0,"end_line":2.0})", 1},
      {R"({"line":0.5,"end_line":2})", 0},
  };
  for (const auto& c : cases) {
    // Adds the context string to any failure message inside this iteration, since the assertions
    // alone would not say which case failed.
    SCOPED_TRACE(c.context);
    auto res =
        server.post("/highlight",
                    "{\"code\":" + code + ",\"function_name\":\"f\",\"function_context\":" + c.context + "}");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const HighlightResult highlights = read_highlight_result(res->body);
    ASSERT_EQ(highlights.callees.size(), c.callees) << res->body;
    if (c.callees == 1) {
      EXPECT_EQ(highlights.callees[0].function_name, "g");
      EXPECT_EQ(highlights.callees[0].range, (HighlightRange{2, 4, 5}));
    }
  }
}

TEST(HttpApi, NavigationWalksTheCallersOfAnAnalysedFile) {
  LiveServer server;
  // The marks name the two call sites, so the expected positions come from the text itself and
  // move with it when it is edited.
  const test::Annotations source(
      "def target():\n"
      "    pass\n"
      "\n"
      "def a():\n"
      "    $c[[target]]()\n"
      "\n"
      "def b():\n"
      "    x = $c[[target]]()\n");
  const std::string file = "\"file:///walk.py\"";
  // This has to come first: the navigation steps below send only the file_id and no code, so they
  // depend on the text stored by this request.
  auto analysed =
      server.post("/analyze", "{\"code\":" + quoted(source.code()) + ",\"file_id\":" + file + "}");
  ASSERT_TRUE(analysed);
  ASSERT_EQ(analysed->status, 200);

  const auto callers = source.ranges("c");
  struct Step {
    std::string direction;
    int64_t from;
    int64_t index;
  };
  // The client sends its position each time. Starting at -1 stands before the first caller, so
  // next gives 0; next from 0 gives 1, and prev from 1 goes back to 0.
  for (const Step& step : std::vector<Step>{{"next", -1, 0}, {"next", 0, 1}, {"prev", 1, 0}}) {
    auto res = server.post("/navigate", "{\"function_name\":\"target\",\"file_id\":" + file +
                                            ",\"current_index\":" + std::to_string(step.from) +
                                            ",\"direction\":\"" + step.direction + "\"}");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const NavigationResult nav = read_navigation_result(res->body);
    EXPECT_EQ(nav.index, step.index);
    EXPECT_EQ(nav.total, 2);
    EXPECT_EQ(nav.line, callers[static_cast<std::size_t>(step.index)].line);
    EXPECT_EQ(nav.column, callers[static_cast<std::size_t>(step.index)].column);
    // The index counts from 0 but the message counts from 1, so index 0 reads as caller 1 of 2.
    EXPECT_EQ(nav.message, "Caller " + std::to_string(step.index + 1) + " of 2 for 'target'");
  }
  // Leaving navigation needs no current_index, and the direction is given in upper case here,
  // unlike the lower-case steps above.
  auto exit = server.post("/navigate",
                          "{\"function_name\":\"target\",\"file_id\":" + file + ",\"direction\":\"EXIT\"}");
  ASSERT_TRUE(exit);
  ASSERT_EQ(exit->status, 200);
  EXPECT_EQ(read_navigation_result(exit->body).message, "Exited navigation mode");

  // Without code and without an analysed text there is nothing to navigate.
  auto unknown = server.post("/navigate", "{\"function_name\":\"target\",\"file_id\":\"file:///never.py\"}");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  // Code sent in the request is enough by itself; no file_id or earlier analysis is needed.
  auto with_code =
      server.post("/navigate", "{\"function_name\":\"target\",\"code\":" + quoted(source.code()) + "}");
  ASSERT_TRUE(with_code);
  EXPECT_EQ(read_navigation_result(with_code->body).total, 2);
}

TEST(HttpApi, ProjectRoutesCarryTheOtherFilesPaths) {
  LiveServer server;
  // The two users reach shared in different ways: app.py imports the name itself, while cli.py
  // goes through a module alias. Both have to resolve to pkg/util.py.
  const std::string files = "{\"pkg/util.py\":" + quoted("def shared():\n    pass\n") + ",\"app.py\":" +
                            quoted("from pkg.util import shared\n\ndef run():\n    shared()\n") +
                            ",\"cli.py\":" + quoted("import pkg.util as u\n\nu.shared()\n") + "}";
  // The symbol_table entry for run has no line, so the requests below also show that an entry with
  // only a file_path is accepted.
  const std::string context =
      "{\"project_root\":\"/p\",\"file_paths\":[\"pkg/util.py\",\"app.py\",\"cli.py\"],"
      "\"import_map\":{\"pkg.util\":\"pkg/util.py\"},"
      "\"symbol_table\":{\"shared\":[{\"file_path\":\"pkg/"
      "util.py\",\"line\":1}],\"run\":[{\"file_path\":\"app.py\"}]}}";
  const std::string body = "{\"files\":" + files + ",\"project_context\":" + context +
                           ",\"target_file\":\"pkg/util.py\",\"function_name\":\"shared\"}";

  auto hl = server.post("/highlight/project", body);
  ASSERT_TRUE(hl);
  ASSERT_EQ(hl->status, 200) << hl->body;
  const HighlightResult result = read_highlight_result(hl->body);
  ASSERT_EQ(result.total_callers, 2) << hl->body;
  EXPECT_EQ(result.callers[0].file_path, "app.py");
  EXPECT_EQ(result.callers[0].range, (HighlightRange{4, 4, 10}));
  EXPECT_EQ(result.callers[1].file_path, "cli.py");
  // In u.shared() the range starts at column 2, after the alias and the dot, and ends at 8: only
  // the function's name is highlighted.
  EXPECT_EQ(result.callers[1].range, (HighlightRange{3, 2, 8}));

  auto project = server.post("/analyze/project", body);
  ASSERT_TRUE(project);
  ASSERT_EQ(project->status, 200) << project->body;
  rapidjson::Document doc = parse(project->body);
  EXPECT_EQ(std::string(doc["file_path"].GetString()), "pkg/util.py");
  EXPECT_TRUE(doc["imports"].IsArray());
  // Index 1 is cli.py, the same caller order as in the highlight answer above.
  EXPECT_EQ(std::string(doc["callers_by_func"]["shared"][1]["file_path"].GetString()), "cli.py");

  auto dead =
      server.post("/dead-code", "{\"code\":\"\",\"files\":" + files + ",\"project_context\":" + context +
                                    ",\"target_file\":\"pkg/util.py\"}");
  ASSERT_TRUE(dead);
  ASSERT_EQ(dead->status, 200) << dead->body;
  // Nothing inside pkg/util.py calls shared, so it stays out of the report only if the calls in
  // app.py and cli.py are counted.
  EXPECT_EQ(read_dead_code_report(dead->body).total_unused, 0) << "callers in other files count";

  auto missing_name =
      server.post("/highlight/project", "{\"files\":" + files + ",\"project_context\":" + context +
                                            ",\"target_file\":\"pkg/util.py\"}");
  ASSERT_TRUE(missing_name);
  EXPECT_EQ(missing_name->status, 422);
  EXPECT_NE(missing_name->body.find("function_name"), std::string::npos);
}

TEST(HttpApi, ErrorAnswers) {
  Settings small;
  // Low enough that three short calls exceed it: each decoded f() with its newline is 4 bytes, 12
  // in total. The limit concerns the code and not the whole body, as the null index case has a
  // longer body and still gets 422.
  small.MAX_FILE_SIZE = 10;
  LiveServer server(small);
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string body;
    std::string content_type;
    int status;
    std::string detail_part;
  };
  // Each detail_part is a fragment looked for anywhere in the body, so validation cases need only
  // name the field at fault. The text/plain case has a body that is not JSON either, yet expects
  // 415, so the content type is judged before the body is parsed.
  const std::vector<Case> cases = {
      {"unknown route", "POST", "/nowhere", "{}", "application/json", 404, "Not Found"},
      {"wrong method", "GET", "/analyze", "", "", 405, "Method Not Allowed"},
      {"wrong method on a GET route", "POST", "/health", "{}", "application/json", 405, "Method Not Allowed"},
      {"not JSON", "POST", "/analyze", "code=1", "text/plain", 415, "application/json"},
      {"too large", "POST", "/analyze", "{\"code\":\"f()\\nf()\\nf()\\n\"}", "application/json", 413,
       "File too large (max 10 bytes)"},
      {"too large through navigation", "POST", "/navigate",
       "{\"function_name\":\"f\",\"code\":\"f()\\nf()\\nf()\\n\"}", "application/json", 413,
       "File too large"},
      {"malformed JSON", "POST", "/analyze", "{\"code\":", "application/json", 422, "json_invalid"},
      {"missing field", "POST", "/highlight", "{\"code\":\"\"}", "application/json", 422, "function_name"},
      {"null index", "POST", "/navigate", "{\"function_name\":\"f\",\"current_index\":null}",
       "application/json", 422, "current_index"},
      {"lone surrogate", "POST", "/analyze", "{\"code\":\"\\udc00\"}", "application/json", 422, "code"},
  };
  for (const auto& c : cases) {
    auto client = server.client();
    httplib::Result res = c.method == "GET" ? client.Get(c.path.c_str())
                                            : client.Post(c.path.c_str(), c.body, c.content_type.c_str());
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name << ": " << res->body;
    rapidjson::Document d = parse(res->body);
    // Whatever the status, an error answer must be a JSON object with a detail member, so clients
    // can read all of these cases the same way.
    EXPECT_TRUE(d.IsObject() && d.HasMember("detail")) << c.name << ": " << res->body;
    EXPECT_NE(res->body.find(c.detail_part), std::string::npos) << c.name << ": " << res->body;
  }

  // Only loopback names with a decimal port; bytes above 0x7F are never digits.
  for (const char* host : {"attacker.example:8000", "localhost:", "[::1]:", "localhost:8\xd9\xa0",
                           "127.0.0.1:\xb2", "[::1]:\xff"}) {
    auto refused = server.client().Get("/health", httplib::Headers{{"Host", host}});
    ASSERT_TRUE(refused) << host;
    EXPECT_EQ(refused->status, 403) << host;
  }
  for (const char* host : {"localhost:8000", "127.0.0.1", "[::1]:8000"}) {
    // A missing port is fine, though a colon with nothing after it is refused above. The port need
    // not be the one the server listens on.
    auto ok = server.client().Get("/health", httplib::Headers{{"Host", host}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200) << host;
  }
}

// Editor clients (Node's fetch, axios) accept gzip or br; the answers must still go out plain,
// byte for byte what a client that accepts nothing gets.
TEST(HttpApi, AnswersAreNeverCompressed) {
  LiveServer server;
  struct Case {
    std::string path;
    std::string body;
    int status;
  };
  // The last case sends a number as code to get a 422, so error answers are held to the same rule
  // as successful ones.
  const std::vector<Case> cases = {
      {"/analyze", "{\"code\":" + quoted(kCode) + "}", 200},
      {"/codelens", "{\"code\":" + quoted(kCode) + "}", 200},
      {"/analyze", "{\"code\":1}", 422},
  };
  for (const auto& c : cases) {
    // The reference body for this case. Comparing against it also requires that repeated identical
    // requests produce identical bytes.
    auto plain = server.post(c.path, c.body);
    ASSERT_TRUE(plain);
    ASSERT_EQ(plain->status, c.status) << plain->body;
    for (const char* accepted :
         {"gzip, deflate", "br", "gzip, deflate, br", "deflate, gzip;q=1.0, *;q=0.5"}) {
      auto client = server.client();
      // Without this the client would unpack a compressed body itself, and the comparison below
      // could pass although the server had compressed it.
      client.set_decompress(false);
      auto res = client.Post(c.path.c_str(), httplib::Headers{{"Accept-Encoding", accepted}}, c.body,
                             "application/json");
      ASSERT_TRUE(res) << c.path << " " << accepted;
      EXPECT_EQ(res->status, c.status) << c.path << " " << accepted;
      EXPECT_FALSE(res->has_header("Content-Encoding"))
          << c.path << " " << accepted << ": " << res->get_header_value("Content-Encoding");
      EXPECT_EQ(res->body, plain->body) << c.path << " " << accepted;
    }
  }
  auto health = server.client().Get("/health", httplib::Headers{{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(health);
  EXPECT_FALSE(health->has_header("Content-Encoding"));
}

TEST(HttpApi, ConcurrentClientsGetConsistentAnswers) {
  LiveServer server;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run. The server and the
    // failure counter are captured by reference, which holds because every thread is joined before
    // either goes out of scope.
    threads.emplace_back([&, t] {
      auto client = server.client();
      for (int i = 0; i < 40; ++i) {
        // Distinct texts per request defeat the cache, so the parser really runs concurrently.
        const std::string code = "def f" + std::to_string(t) + "_" + std::to_string(i) +
                                 "():\n    g()\n\ndef g():\n    f" + std::to_string(t) + "_" +
                                 std::to_string(i) + "()\n";
        // The file_id is distinct per thread but reused across its rounds, so each thread keeps
        // replacing the text of its own file while the others do the same with theirs.
        const std::string file = ",\"file_id\":\"file:///t" + std::to_string(t) + ".py\"";
        const char* paths[] = {"/analyze", "/codelens", "/dead-code"};
        auto res =
            client.Post(paths[i % 3], "{\"code\":" + json_quote(code) + file + "}", "application/json");
        if (!res || res->status != 200) ++failures;
        auto hl = client.Post("/highlight", "{\"code\":" + json_quote(code) + ",\"function_name\":\"g\"}",
                              "application/json");
        // The order of the conditions matters: the result must exist before its status is read,
        // and the body is decoded only for a 200. One caller is expected because only the f
        // function calls g; a different count would point to answers mixed up between requests.
        if (!hl || hl->status != 200 || read_highlight_result(hl->body).total_callers != 1) ++failures;
      }
    });
  }
  // Joining comes before the counter is read, so the total is final, and before the vector is
  // destroyed, since destroying a joinable std::thread ends the program.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace zorbel
