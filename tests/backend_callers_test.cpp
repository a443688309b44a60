// The HTTP views with the callers key: resolution over one text or a project, each caller with
// its confidence, excluded sites left out; and the key's values as the request reader takes them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/services/backend.h"
#include "app/wire/requests.h"
#include "support/annotations.h"

namespace zorbel {
namespace {

using test::Annotations;

// `close` of Store: called through self (r), through an unknown receiver (p), and as a library
// class's method (x, excluded).
const Annotations kStore(R"py(import io
class Store:
    def close(self):
        pass
    def flush(self):
        self.$r[[close]]()
def shut(thing, p: io.BytesIO):
    thing.$p[[close]]()
    p.$x[[close]]()
def never():
    pass
)py");

// Equality covers the confidence too, so a right place with a wrong confidence fails a comparison.
struct Position {
  int64_t line;
  int64_t column;
  CallerConfidence confidence;
  friend bool operator==(const Position&, const Position&) = default;
};

// Gives the callers in the record's own order, and an empty list when the name has no entry, so a
// test can compare whole lists without a check for absence.
std::vector<Position> callers_of(const AnalysisRecord& record, std::string_view name) {
  std::vector<Position> out;
  if (const auto positions = record.callers_by_func.find(name)) {
    for (const PositionView p : *positions) out.push_back({p.line(), p.column(), p.confidence()});
  }
  return out;
}

// code is a view, so the text must outlive the input; the tests here pass the text of the global
// kStore. An empty callers stands for a request without the key.
AnalysisInput input(std::string_view code, std::optional<CallerMode> callers) {
  AnalysisInput in;
  in.code = code;
  in.callers = callers;
  return in;
}

// One text is analyzed under every mode, so the lists differ by the mode alone: three positions by
// name, two with possible, one with resolved.
TEST(BackendCallers, EachModeListsWhatItShouldOfOneText) {
  Backend backend{Settings{}};
  const test::Range r = kStore.range("r");
  const test::Range p = kStore.range("p");
  const test::Range x = kStore.range("x");
  // self inside Store leaves no doubt which close is meant, whereas thing has no annotation and
  // might be a Store.
  const Position resolved{r.line, r.column, CallerConfidence::resolved};
  const Position possible{p.line, p.column, CallerConfidence::possible};
  const auto unstated = [](const test::Range& at) {
    return Position{at.line, at.column, CallerConfidence::unstated};
  };

  // Without the key, or with "name": the name rule, every close, no confidence.
  for (const std::optional<CallerMode> mode :
       {std::optional<CallerMode>(), std::optional(CallerMode::name)}) {
    EXPECT_EQ(callers_of(*backend.analyze(input(kStore.code(), mode)).record, "close"),
              (std::vector<Position>{unstated(r), unstated(p), unstated(x)}));
  }
  // The call at x disappears altogether instead of being marked possible, because p is annotated
  // as io.BytesIO and so cannot reach Store.close.
  EXPECT_EQ(callers_of(*backend.analyze(input(kStore.code(), CallerMode::possible)).record, "close"),
            (std::vector<Position>{resolved, possible}));
  EXPECT_EQ(callers_of(*backend.analyze(input(kStore.code(), CallerMode::resolved)).record, "close"),
            (std::vector<Position>{resolved}));

  // Highlighting must apply the same resolution as the analysis: the same two callers, in the same
  // order, with x left out.
  const HighlightResult highlights =
      backend.highlight(input(kStore.code(), CallerMode::possible), "close", std::nullopt);
  ASSERT_EQ(highlights.callers.size(), 2u);
  EXPECT_EQ(highlights.callers[0].confidence, CallerConfidence::resolved);
  EXPECT_EQ(highlights.callers[1].confidence, CallerConfidence::possible);
}

TEST(BackendCallers, DeadCodeSaysWhetherAFunctionOnlyHasPossibleCallers) {
  Backend backend{Settings{}};
  // `close` is called for sure; `flush`, `shut` and `never` are not called at all.
  const DeadCodeReport report = backend.dead_code(input(kStore.code(), CallerMode::resolved));
  // A missing possible_callers is recorded as -1, so the expected zeros also prove that the count
  // was filled in.
  std::vector<std::pair<std::string, int64_t>> dead;
  for (const DeadFunction& f : report.dead_functions)
    dead.emplace_back(f.name, f.possible_callers.value_or(-1));
  // close is absent because self.close() resolves to it. The call to io.BytesIO's close does not
  // matter here.
  EXPECT_EQ(dead, (std::vector<std::pair<std::string, int64_t>>{{"flush", 0}, {"shut", 0}, {"never", 0}}));

  // A method whose only caller by name reaches it through an unknown receiver.
  const char* const only_possible = "class A:\n    def run(self): pass\ndef go(x):\n    x.run()\n";
  // x could be anything, so x.run() does not save run from the list; it is reported as dead with
  // one possible caller. go is never mentioned elsewhere and has none.
  const DeadCodeReport maybe = backend.dead_code(input(only_possible, CallerMode::possible));
  ASSERT_EQ(maybe.dead_functions.size(), 2u);
  EXPECT_EQ(maybe.dead_functions[0].name, "run");
  EXPECT_EQ(maybe.dead_functions[0].possible_callers, 1);
  EXPECT_EQ(maybe.dead_functions[1].name, "go");
  EXPECT_EQ(maybe.dead_functions[1].possible_callers, 0);
}

TEST(BackendCallers, AProjectKeepsOnlyTheCrossFileCallsThatReachTheTarget) {
  Backend backend{Settings{}};
  TextMap files;
  files.set("/p/lib.py", "class Store:\n    def close(self): pass\n");
  files.set("/p/use.py", "from lib import Store\nStore().close()\nopen('f').close()\n");
  // Holds a pointer to files, which must therefore outlive the analysis. The path names lib.py as
  // the target, so calls in use.py count as cross-file.
  ProjectFile project{&files, nullptr, nullptr, "/p/lib.py"};
  AnalysisInput in;
  in.project = project;
  in.callers = CallerMode::possible;
  const RecordPtr record = backend.analyze(in).record;
  std::vector<std::string> cross;
  for (const CallView call : record->calls) {
    if (call.is_cross_file())
      cross.push_back(std::to_string(call.line()) + ":" + std::string(call.full_text()));
  }
  // Even in possible mode the open call is missing: its receiver is known to be something else,
  // which is different from unknown.
  EXPECT_EQ(cross, (std::vector<std::string>{"2:Store().close"}));
  const auto positions = record->callers_by_func.find("close");
  ASSERT_TRUE(positions);
  ASSERT_EQ(positions->size(), 1u);
  EXPECT_EQ((*positions)[0].file_path(), "/p/use.py");
  // Store() names the imported class directly, so the caller is certain although it lies in
  // another file.
  EXPECT_EQ((*positions)[0].confidence(), CallerConfidence::resolved);
}

TEST(BackendCallers, TheRequestReaderTakesTheThreeValuesAndRefusesOthers) {
  EXPECT_EQ(read_analyze_request(R"({"code":"","callers":"resolved"})").callers, CallerMode::resolved);
  EXPECT_EQ(read_highlight_request(R"({"code":"","function_name":"f","callers":"possible"})").callers,
            CallerMode::possible);
  // A missing key is accepted and leaves the mode empty, unlike an explicit null, which is refused
  // below.
  EXPECT_FALSE(read_analyze_request(R"({"code":""})").callers);
  for (const char* body :
       {R"({"code":"","callers":"all"})", R"({"code":"","callers":null})", R"({"code":"","callers":1})"}) {
    // Caught by hand instead of with EXPECT_THROW, so that the issues inside the error can be
    // examined.
    try {
      read_analyze_request(body);
      ADD_FAILURE() << "accepted " << body;
    } catch (const ValidationError& e) {
      // Exactly one issue is expected, since code is present and valid in each body; the assertion
      // also guards the index below.
      ASSERT_EQ(e.issues().size(), 1u) << body;
      EXPECT_EQ(e.issues()[0].loc, (std::vector<std::variant<std::string, int64_t>>{"body", "callers"}))
          << body;
    }
  }
}

}  // namespace
}  // namespace zorbel
