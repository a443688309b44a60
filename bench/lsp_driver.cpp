// The language server against pyright on the 71-file editor workspace (python_workspace()):
// time from `initialized` to diagnostics for five opened files, and prepareCallHierarchy +
// incomingCalls for five functions, cold and warm, with the call sites each server finds.
// Every figure that matters is printed as a ratio of two measurements of this one run.
//
//   lsp_driver --zorbel=build-bench/zorbel_lsp --pyright=<dir>/node_modules/pyright/langserver.index.js
//              [--baseline=<an earlier build's zorbel_lsp>]
//
// Also the cost of a keystroke in an open 100 KB file (a typed character, then an answer that
// waits for it) and of that file's lenses, and with --baseline the same for another build, with
// ratios.
//
// Without --pyright only zorbel_lsp is measured. Exit status 1 when a server fails to answer.
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/json_writer.h"
#include "app/lsp/uri.h"
#include "driver_flags.h"
#include "lsp_connection.h"
#include "python_corpus.h"
#include "source_position.h"

namespace {

using zorbel::bench::flag;

using Clock = std::chrono::steady_clock;
using zorbel::testkit::LspChild;
using zorbel::testkit::LspMessage;

constexpr auto kLong = std::chrono::minutes(5);
constexpr int kWarmRounds = 7;

struct Target {
  std::string label;
  std::string file;        // relative to the workspace
  std::string definition;  // text that starts the definition line, up to the name
  std::string name;
};

const std::vector<Target> kTargets = {
    {"get_cfws", "email/_header_value_parser.py", "def get_cfws(", "get_cfws"},
    {"_acquireLock", "logging/__init__.py", "def _acquireLock(", "_acquireLock"},
    {"urlparse", "urllib/parse.py", "def urlparse(", "urlparse"},
    {"_has_surrogates", "email/utils.py", "def _has_surrogates(", "_has_surrogates"},
    {"FTP.voidcmd", "ftplib.py", "    def voidcmd(", "voidcmd"},
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using zorbel::bench::position_of;

struct Measured {
  bool ok = false;
  double diagnostics_ms = 0;
  std::map<std::string, std::size_t> sites;
  std::map<std::string, double> cold_ms;
  std::map<std::string, double> warm_ms;  // median of the warm incomingCalls
  double keystroke_ms = 0;                // median: one typed character, then a highlight answered
  double codelens_ms = 0;                 // median: the lenses of the first target's file
};

constexpr int kKeystrokes = 21;

std::string text_document(const std::string& uri);

// Types one character at a time at the end of the first line of the first target's file (an
// open document) and asks a cheap question after each, so that the answer waits for the edit to
// be indexed: the median round trip. Then the median time of that file's code lenses.
bool measure_edits(LspChild& server, const std::string& uri, const std::string& text, const std::string& at,
                   Measured& m) {
  const std::size_t first_line = text.find('\n');
  std::vector<double> typed;
  for (int i = 0; i < kKeystrokes; ++i) {
    const std::string position = "{\"line\":0,\"character\":" + std::to_string(first_line + i) + "}";
    const Clock::time_point t0 = Clock::now();
    server.notify("textDocument/didChange",
                  "{\"textDocument\":{\"uri\":" + zorbel::testkit::json_string(uri) + ",\"version\":" +
                      std::to_string(i + 2) + "},\"contentChanges\":[{\"range\":{\"start\":" + position +
                      ",\"end\":" + position + "},\"text\":\"x\"}]}");
    if (!server.wait_answer(server.request("textDocument/documentHighlight", at), kLong)) return false;
    typed.push_back(ms(Clock::now() - t0));
  }
  std::vector<double> lenses;
  for (int i = 0; i < 7; ++i) {
    const Clock::time_point t0 = Clock::now();
    if (!server.wait_answer(server.request("textDocument/codeLens", text_document(uri) + "}"), kLong))
      return false;
    lenses.push_back(ms(Clock::now() - t0));
  }
  std::sort(typed.begin(), typed.end());
  std::sort(lenses.begin(), lenses.end());
  m.keystroke_ms = typed[typed.size() / 2];
  m.codelens_ms = lenses[lenses.size() / 2];
  return true;
}

std::string text_document(const std::string& uri) {
  return "{\"textDocument\":{\"uri\":" + zorbel::testkit::json_string(uri) + "}";
}

Measured measure(const std::string& label, const std::vector<std::string>& argv, const std::string& root,
                 const std::map<std::string, std::string>& texts) {
  Measured m;
  LspChild server(argv);
  const std::string root_uri = zorbel::lsp::uri_of_path(root);
  const int init = server.request(
      "initialize", "{\"processId\":null,\"rootUri\":" + zorbel::testkit::json_string(root_uri) +
                        ",\"workspaceFolders\":[{\"uri\":" + zorbel::testkit::json_string(root_uri) +
                        ",\"name\":\"ws\"}],\"capabilities\":{\"textDocument\":{\"callHierarchy\":{},"
                        "\"publishDiagnostics\":{\"tagSupport\":{\"valueSet\":[1,2]}}},\"workspace\":{"
                        "\"workspaceFolders\":true,\"configuration\":true}}}");
  if (!server.wait_answer(init, kLong)) {
    std::printf("%s: no answer to initialize\n", label.c_str());
    return m;
  }
  const Clock::time_point start = Clock::now();
  server.notify("initialized", "{}");
  std::set<std::string> waiting;
  for (const Target& t : kTargets) {
    const std::string uri = zorbel::lsp::uri_of_path(root + "/" + t.file);
    if (!waiting.insert(uri).second) continue;
    server.notify("textDocument/didOpen", "{\"textDocument\":{\"uri\":" + zorbel::testkit::json_string(uri) +
                                              ",\"languageId\":\"python\",\"version\":1,\"text\":" +
                                              zorbel::testkit::json_string(texts.at(t.file)) + "}}");
  }
  Clock::time_point last = start;
  for (const std::string& uri : waiting) {
    const auto got = server.wait_notification(
        "textDocument/publishDiagnostics",
        [&](const LspMessage& r) { return std::string_view((*r.json)["params"]["uri"].GetString()) == uri; },
        kLong);
    if (!got) {
      std::printf("%s: no diagnostics for %s\n", label.c_str(), uri.c_str());
      return m;
    }
    last = std::max(last, got->arrived);
  }
  m.diagnostics_ms = ms(last - start);

  for (const Target& t : kTargets) {
    const std::string uri = zorbel::lsp::uri_of_path(root + "/" + t.file);
    const auto [line, character] = position_of(texts.at(t.file), t.definition, t.name);
    const std::string at = text_document(uri) + ",\"position\":{\"line\":" + std::to_string(line) +
                           ",\"character\":" + std::to_string(character) + "}}";
    std::vector<double> warm;
    for (int round = 0; round <= kWarmRounds; ++round) {
      const Clock::time_point t0 = Clock::now();
      const auto items = server.wait_answer(server.request("textDocument/prepareCallHierarchy", at), kLong);
      if (!items || !(*items->json)["result"].IsArray() || (*items->json)["result"].Empty()) {
        std::printf("%s: no call hierarchy item for %s\n", label.c_str(), t.label.c_str());
        return m;
      }
      rapidjson::StringBuffer item;
      rapidjson::Writer<rapidjson::StringBuffer> w(item);
      (*items->json)["result"][0].Accept(w);
      const Clock::time_point t1 = Clock::now();
      const auto calls = server.wait_answer(
          server.request("callHierarchy/incomingCalls", std::string("{\"item\":") + item.GetString() + "}"),
          kLong);
      const Clock::time_point t2 = Clock::now();
      if (!calls || !calls->json->HasMember("result")) {
        std::printf("%s: no answer to incomingCalls for %s\n", label.c_str(), t.label.c_str());
        return m;
      }
      // A null result is an answer too: no callers. Sites are counted once each: a server may
      // list one call twice (pyright 1.1.414 repeats every range of a method's callers).
      std::set<std::string> distinct;
      const auto& result = (*calls->json)["result"];
      if (result.IsArray()) {
        for (const auto& call : result.GetArray()) {
          for (const auto& r : call["fromRanges"].GetArray()) {
            distinct.insert(std::string(call["from"]["uri"].GetString()) + ":" +
                            std::to_string(r["start"]["line"].GetInt()) + ":" +
                            std::to_string(r["start"]["character"].GetInt()));
          }
        }
      }
      const std::size_t sites = distinct.size();
      if (round == 0) {
        m.cold_ms[t.label] = ms(t2 - t0);
        m.sites[t.label] = sites;
      } else {
        warm.push_back(ms(t2 - t1));
      }
    }
    std::sort(warm.begin(), warm.end());
    m.warm_ms[t.label] = warm[warm.size() / 2];
  }
  {
    const Target& t = kTargets.front();
    const std::string uri = zorbel::lsp::uri_of_path(root + "/" + t.file);
    const auto [line, character] = position_of(texts.at(t.file), t.definition, t.name);
    const std::string at = text_document(uri) + ",\"position\":{\"line\":" + std::to_string(line) +
                           ",\"character\":" + std::to_string(character) + "}}";
    if (!measure_edits(server, uri, texts.at(t.file), at, m)) {
      std::printf("%s: no answer after an edit\n", label.c_str());
      return m;
    }
  }
  server.stop();
  m.ok = true;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string zorbel = flag(argc, argv, "zorbel").value_or("");
  const std::string pyright = flag(argc, argv, "pyright").value_or("");
  // Another build of zorbel_lsp (an earlier version) to compare with in the same run.
  const std::string baseline = flag(argc, argv, "baseline").value_or("");
  if (zorbel.empty()) {
    std::fprintf(stderr, "usage: lsp_driver --zorbel=PATH [--pyright=langserver.index.js]\n");
    return 2;
  }
  // The workspace on disk, as editors see it.
  const auto& project = zorbel::bench::python_workspace();
  const std::string root = zorbel::bench::write_python_workspace(
      (std::filesystem::temp_directory_path() / "zorbel-lsp-bench-workspace").string());
  std::map<std::string, std::string> texts;
  for (const auto& module : project.modules) texts[module.path] = module.text;
  std::printf("workspace: %zu files, %zu bytes\n", project.modules.size(), project.bytes);

  const Measured z = measure("zorbel_lsp", {zorbel}, root, texts);
  if (!z.ok) return 1;
  std::optional<Measured> before;
  if (!baseline.empty()) {
    before = measure("baseline", {baseline}, root, texts);
    if (!before->ok) return 1;
  }
  std::optional<Measured> p;
  if (!pyright.empty()) {
    p = measure("pyright", {"node", pyright, "--stdio"}, root, texts);
    if (!p->ok) return 1;
  }
  std::filesystem::remove_all(root);

  std::printf("\n%-16s %12s %12s %10s %12s %12s %8s\n", "function", "sites zorbel", "sites pyright", "more?",
              "warm zorbel", "warm pyright", "ratio");
  bool sites_ok = true;
  for (const Target& t : kTargets) {
    const std::size_t zs = z.sites.at(t.label);
    if (!p) {
      std::printf("%-16s %12zu %12s %10s %10.3fms %12s %8s\n", t.label.c_str(), zs, "-", "-",
                  z.warm_ms.at(t.label), "-", "-");
      continue;
    }
    const std::size_t ps = p->sites.at(t.label);
    sites_ok = sites_ok && zs >= ps;
    std::printf("%-16s %12zu %12zu %10s %10.3fms %10.3fms %8.4f\n", t.label.c_str(), zs, ps,
                zs >= ps ? "yes" : "NO", z.warm_ms.at(t.label), p->warm_ms.at(t.label),
                z.warm_ms.at(t.label) / p->warm_ms.at(t.label));
  }
  std::printf("\nzorbel: a keystroke in %s answered after %.2f ms (median of %d); its lenses %.2f ms\n",
              kTargets.front().file.c_str(), z.keystroke_ms, kKeystrokes, z.codelens_ms);
  if (before) {
    std::printf("baseline: a keystroke %.2f ms, lenses %.2f ms, initialized -> diagnostics %.1f ms\n",
                before->keystroke_ms, before->codelens_ms, before->diagnostics_ms);
    std::printf("zorbel / baseline: keystroke %.2fx, lenses %.2fx, initialized -> diagnostics %.2fx\n",
                z.keystroke_ms / before->keystroke_ms, z.codelens_ms / before->codelens_ms,
                z.diagnostics_ms / before->diagnostics_ms);
  }
  std::printf("\ninitialized -> diagnostics for the five files: zorbel %.1f ms", z.diagnostics_ms);
  if (p) {
    std::printf(", pyright %.1f ms, ratio %.4f (target <= 0.25)\n", p->diagnostics_ms,
                z.diagnostics_ms / p->diagnostics_ms);
    double zsum = 0;
    double psum = 0;
    for (const Target& t : kTargets) {
      zsum += z.warm_ms.at(t.label);
      psum += p->warm_ms.at(t.label);
    }
    std::printf("warm incomingCalls, all five: ratio %.4f (target <= 0.1)\n", zsum / psum);
    std::printf("call sites found >= pyright's for every function: %s\n", sites_ok ? "yes" : "NO");
  } else {
    std::printf("\n(pyright not given: no ratios)\n");
  }
  return 0;
}
