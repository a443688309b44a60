/*
 * Checks DeadCodeService in two ways: on records that analyze_source parses from short Python
 * texts, and on records filled by hand where the parser would get in the way. A test builds the
 * record first and passes its address to the service, then compares the whole DeadCodeReport: the
 * unused functions in entry order, how many there are, and how many function entries the record
 * holds. A function counts as used as soon as its name has at least one caller position, so the
 * cases turn on what fills callers_by_func. The last two tests compare log lines, and there it
 * matters whether the capture starts before or after the service is constructed.
 */
#include "app/services/deadcode_service.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/view_test_support.h"

namespace zorbel {
namespace {

using test::analyze_source;
using test::function_at;
using test::LogCapture;
using test::position_at;

constexpr const char* kLogger = "app.services.deadcode_service";

// Builds an expected entry, message included, so each comparison also pins the exact wording. The
// count in the text can be a fixed 0 because a function with a caller is not reported.
DeadFunction dead(const std::string& name, int64_t line, int64_t end_line) {
  return DeadFunction{name, line, end_line, "Unused function '" + name + "' (0 callers) - safe to delete?",
                      std::nullopt};
}

TEST(DeadCodeReport, CalledUnusedAndExcludedFunctions) {
  const AnalysisRecord record = analyze_source(R"(def used():
    pass
def unused():
    used()
def main():
    pass
class Thing:
    def __init__(self):
        pass
    def __repr__(self):
        return ""
)");
  const DeadCodeService service(&record);
  // The total of 5 is used, unused, main, __init__ and __repr__. The class Thing is no function
  // entry, and the three excluded names still count towards the total although they have no
  // callers.
  const DeadCodeReport expected{
      {DeadFunction{"unused", 3, 4, "Unused function 'unused' (0 callers) - safe to delete?", std::nullopt}},
      1,
      5};
  EXPECT_EQ(service.get_report(), expected);
}

// Left out are the exact name main, the empty name, and names that both start and end with two
// underscores. The two pairs may overlap, so "__" and "___" are left out as well, while
// "__private" and "private__" each have one pair and are reported. Case matters: Main is an
// ordinary name.
TEST(DeadCodeReport, ExcludedNames) {
  struct Case {
    const char* name;
    bool reported;
  } cases[] = {
      {"main", false},     {"__init__", false}, {"__main__", false}, {"__str__", false}, {"__x__", false},
      {"__", false},       {"___", false},      {"", false},         {"Main", true},     {"MAIN", true},
      {"main_", true},     {"_main_", true},    {"_", true},         {"_private", true}, {"__private", true},
      {"private__", true}, {"_x__", true},      {"f\xC3\xA9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("name '") + c.name + "'");
    // The record holds a single function and no callers, so the name alone decides whether it is
    // reported.
    AnalysisRecord record;
    record.functions = {function_at(c.name, 4, 6)};
    const DeadCodeService service(&record);
    DeadCodeReport expected{{}, 0, 1};  // every entry counts, reported or not
    if (c.reported) expected = DeadCodeReport{{dead(c.name, 4, 6)}, 1, 1};
    EXPECT_EQ(service.get_report(), expected);
  }
}

// Holds no totals: the test takes them from the size of the expected list and from the parsed
// record.
struct SourceCase {
  const char* what;
  const char* source;
  std::vector<DeadFunction> expected;
};

// The line numbers in the expected entries count from the text right after each opening
// parenthesis. Being named in a decorator line is no call: log is reported in both decorator
// cases, although @log uses it. Its inner wrapper is credited with the calls of work, so it drops
// out of the report only where work() is called.
const SourceCase kSourceCases[] = {
    {"a recursive function that only calls itself is not dead",
     R"(def loop(n):
    return loop(n - 1)
)",
     {}},
    {"same-named methods, one of them called: neither is reported",
     R"(class A:
    def run(self):
        pass
class B:
    def run(self):
        pass
B().run()
)",
     {}},
    {"same-named methods, neither called: both, in entry order",
     R"(class A:
    def run(self):
        pass
class B:
    def run(self):
        pass
)",
     {dead("run", 2, 3), dead("run", 5, 6)}},
    {"a function nested in a decorator lives while a decorated function is called",
     R"(def log(fn):
    def wrapper():
        return fn()
    return wrapper

@log
def work():
    pass

work()
)",
     {dead("log", 1, 4)}},
    {"without that call the decorator's inner function is dead too",
     R"(def log(fn):
    def wrapper():
        return fn()
    return wrapper

@log
def work():
    pass
)",
     {dead("log", 1, 4), dead("wrapper", 2, 3), dead("work", 7, 8)}},
    {"a call through any receiver keeps the name alive",
     R"(def save():
    pass
def load():
    pass
db.save()
)",
     {dead("load", 3, 4)}},
};

TEST(DeadCodeReport, FromParsedSources) {
  for (const auto& c : kSourceCases) {
    SCOPED_TRACE(c.what);
    const AnalysisRecord record = analyze_source(c.source);
    const DeadCodeService service(&record);
    const DeadCodeReport report = service.get_report();
    EXPECT_EQ(report.dead_functions, c.expected) << c.source;
    EXPECT_EQ(report.total_unused, static_cast<int64_t>(c.expected.size()));
    // Compared with the record's own entries, so methods and nested functions count here just as
    // the parser lists them.
    EXPECT_EQ(report.total_functions, static_cast<int64_t>(record.functions.size()));
  }
}

TEST(DeadCodeReport, CallerListsInTheRecord) {
  AnalysisRecord record;
  record.functions = {function_at("empty_list", 1, 2), function_at("remote", 3, 4),
                      function_at("local", 5, 6)};
  // A name with an empty caller list is treated like a name without a list: empty_list and remote
  // are both reported for the first record.
  record.callers_by_func.set("empty_list", {});
  record.callers_by_func.set("local", {position_at(9, 0, 5)});
  // Copied after the callers of local are set, so the two records differ only in the caller of
  // remote and in the file path.
  AnalysisRecord project = record;
  project.callers_by_func.set("remote", {position_at(2, 4, 10, "other.py")});
  project.file_path = "main.py";

  const DeadCodeService single(&record);
  EXPECT_EQ(single.get_report(), (DeadCodeReport{{dead("empty_list", 1, 2), dead("remote", 3, 4)}, 2, 3}));
  // Callers that project analysis found in other files keep a function alive.
  const DeadCodeService extended(&project);
  EXPECT_EQ(extended.get_report(), (DeadCodeReport{{dead("empty_list", 1, 2)}, 1, 3}));
  // The search for unused functions, called without the report around it, gives the same list.
  EXPECT_EQ(extended.TEST_find_unused_functions(), std::vector<DeadFunction>{dead("empty_list", 1, 2)});
}

TEST(DeadCodeReport, NullAndEmptyRecords) {
  const AnalysisRecord empty = empty_record();
  // The cast is needed because the elements of a braced list in a range-for must share one type,
  // and a plain nullptr has its own.
  for (const AnalysisRecord* record : {static_cast<const AnalysisRecord*>(nullptr), &empty}) {
    const DeadCodeService service(record);
    EXPECT_EQ(service.get_report(), DeadCodeReport{});
  }
}

// ---- log lines ---------------------------------------------------------------------------

TEST(DeadCodeLogs, Construction) {
  const AnalysisRecord empty = empty_record();
  AnalysisRecord extended;
  extended.functions = {function_at("f", 1, 2), function_at("g", 3, 4)};
  extended.callers_by_func.set("f", {position_at(4, 0, 1)});
  extended.callers_by_func.set("g", {position_at(5, 0, 1, "o.py")});
  // An empty import list is enough for the key to be logged: what counts is that the optional is
  // set, not that it holds anything.
  extended.imports = std::vector<ImportRecord>{};
  extended.file_path = "main.py";
  struct Case {
    const char* what;
    const AnalysisRecord* record;
    std::vector<std::string> expected;
  } cases[] = {
      {"a null record writes one line", nullptr, {"info DeadCodeService initialized with analysis: None"}},
      {"the empty record",
       &empty,
       {R"(info DeadCodeService initialized with analysis: ["functions","calls","callers_by_func","metadata"])",
        "info Functions count: 0", "info Callers by func keys: []"}},
      {"a project record",
       &extended,
       {R"(info DeadCodeService initialized with analysis: ["functions","calls","callers_by_func","metadata","imports","file_path"])",
        "info Functions count: 2", R"(info Callers by func keys: ["f","g"])"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The capture must exist before the service, because the constructor is what writes these
    // lines.
    const LogCapture capture(kLogger);
    const DeadCodeService service(c.record);
    EXPECT_EQ(capture.lines(), c.expected);
  }
}

TEST(DeadCodeLogs, Report) {
  AnalysisRecord record;
  // The empty name and __init__ appear in the list of functions found and in the total of 4, but
  // get no line about their callers, because exclusion comes before the caller count is logged.
  record.functions = {function_at("f", 1, 2), function_at("g", 4, 5), function_at("", 6, 7),
                      function_at("__init__", 8, 9)};
  record.callers_by_func.set("f", {position_at(5, 0, 1)});
  const DeadCodeService service(&record);
  // Started after construction, so the constructor's lines stay out and the list holds what
  // get_report writes.
  const LogCapture capture(kLogger);
  service.get_report();
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 R"(info DEBUG: Functions found: ["f","g","","__init__"])",
                                 R"(info DEBUG: Callers map keys: ["f"])",
                                 "info DEBUG: Function f has 1 callers",
                                 "info DEBUG: Function g has 0 callers",
                                 "debug Found unused function: g at line 4",
                                 "info Dead code analysis: 1 unused out of 4 total functions",
                             }));
}

}  // namespace
}  // namespace zorbel
