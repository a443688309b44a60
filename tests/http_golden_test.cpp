// Whole answers of every route, replayed in order against a fresh HTTP API and compared byte
// for byte with tests/golden/http_answers.txt: status, Content-Type, Allow and body.
//
// The file holds one case per five lines:
//   === <name>
//   > <METHOD> <path> [<Content-Type>] [Host=<host>]
//   <request body, one line; empty for none>
//   < <status> <Content-Type> [Allow=<methods>]
//   <answer body, one line>
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "main.h"
#include "support/serving_thread.h"

namespace zorbel {
namespace {

struct GoldenCase {
  std::string name;
  std::string method;
  std::string path;
  std::string content_type;
  std::string host;
  std::string body;
  std::string expected_head;
  std::string expected_body;
};

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::vector<GoldenCase> read_cases(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::vector<GoldenCase> cases;
  std::string name, request, body, head, answer;
  while (std::getline(in, name) && std::getline(in, request) && std::getline(in, body) &&
         std::getline(in, head) && std::getline(in, answer)) {
    EXPECT_EQ(name.rfind("=== ", 0), 0u) << name;
    GoldenCase c;
    c.name = name.substr(4);
    const auto parts = words(request.substr(2));
    c.method = parts.at(0);
    c.path = parts.at(1);
    for (std::size_t i = 2; i < parts.size(); ++i) {
      if (parts[i].rfind("Host=", 0) == 0) {
        c.host = parts[i].substr(5);
      } else {
        c.content_type = parts[i];
      }
    }
    c.body = body;
    c.expected_head = head.substr(2);
    c.expected_body = answer;
    cases.push_back(std::move(c));
  }
  return cases;
}

TEST(HttpGolden, EveryRouteAnswersAsRecorded) {
  const std::vector<GoldenCase> cases = read_cases(ZORBEL_GOLDEN_DIR "/http_answers.txt");
  ASSERT_FALSE(cases.empty());
  HttpApi app{Settings{}};
  test::ServingThread serving(app);
  httplib::Client client("127.0.0.1", serving.port());
  client.set_read_timeout(60);
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers headers;
    if (!c.host.empty()) headers.emplace("Host", c.host);
    httplib::Result res = c.method == "GET"
                              ? client.Get(c.path.c_str(), headers)
                              : client.Post(c.path.c_str(), headers, c.body, c.content_type.c_str());
    ASSERT_TRUE(res);
    std::string head = std::to_string(res->status) + " " + res->get_header_value("Content-Type");
    if (res->has_header("Allow")) head += " Allow=" + res->get_header_value("Allow");
    EXPECT_EQ(head, c.expected_head);
    EXPECT_EQ(res->body, c.expected_body);
  }
}

}  // namespace
}  // namespace zorbel
