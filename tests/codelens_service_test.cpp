/*
 * Checks the lens text, the caller and callee counts and the log lines that CodeLensService
 * derives from an analysis record. Some records come from parsing small Python sources; others are
 * filled in by hand to get calls from other files, nameless functions or no functions. A callee
 * counts once per call whose line lies within the function's range and whose name the record
 * defines, while caller counts follow the record's callers_by_func. A service is given a record's
 * address, so the tests declare the record first and it outlives the service.
 */
#include "app/services/codelens_service.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_set>

#include "app/parser/record_json.h"
#include "support/log_capture.h"
#include "support/view_test_support.h"

namespace zorbel {
namespace {

using test::analyze_source;
using test::call_at;
using test::cross_file_call_at;
using test::function_at;
using test::LogCapture;
using test::position_at;

constexpr const char* kLogger = "app.services.codelens_service";

// ---- title and tooltip, byte for byte ----------------------------------------------------

TEST(CodeLensText, Title) {
  // Expected strings spell non-ASCII characters as escaped bytes, so the comparison does not hang
  // on the source file's encoding. The space after an escape matters: a hex escape takes in all
  // hex digits that follow it. The noun stays plural for a count of 1.
  struct Case {
    int64_t callers, callees;
    const char* expected;
  } cases[] = {
      {0, 0, "\xE2\x86\x91 0 callers \xE2\x80\xA2 \xE2\x86\x93 0 callees"},
      {1, 1, "\xE2\x86\x91 1 callers \xE2\x80\xA2 \xE2\x86\x93 1 callees"},
      {12, 345, "\xE2\x86\x91 12 callers \xE2\x80\xA2 \xE2\x86\x93 345 callees"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_codelens_title(c.callers, c.callees), c.expected) << c.callers << "/" << c.callees;
  }
}

TEST(CodeLensText, Tooltip) {
  // The last part of the text turns on the caller count: 0 gives the unused hint, with two spaces
  // after the bar, and 1 or 30 give the click hint, even when there are no callees.
  struct Case {
    const char* name;
    int64_t callers, callees;
    const char* expected;
  } cases[] = {
      {"f", 0, 0,
       "Function: f | Called by 0 location(s) | Calls 0 function(s) |  Unused function - consider removing"},
      {"run", 1, 2,
       "Function: run | Called by 1 location(s) | Calls 2 function(s) | Click to navigate to callers"},
      {"caf\xC3\xA9", 30, 0,
       "Function: caf\xC3\xA9 | Called by 30 location(s) | Calls 0 function(s) | Click to navigate to "
       "callers"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_codelens_tooltip(c.name, c.callers, c.callees), c.expected) << c.name;
  }
}

TEST(CodeLensItems, CalledAndUnusedFunctionsExactly) {
  const AnalysisRecord record = analyze_source(R"(def used():
    pass
def unused():
    used()
)");
  const CodeLensService service(&record);
  const std::vector<CodeLensItem> expected = {
      {"used", 1, 2, 1, 0, "\xE2\x86\x91 1 callers \xE2\x80\xA2 \xE2\x86\x93 0 callees",
       "Function: used | Called by 1 location(s) | Calls 0 function(s) | Click to navigate to callers"},
      {"unused", 3, 4, 0, 1, "\xE2\x86\x91 0 callers \xE2\x80\xA2 \xE2\x86\x93 1 callees",
       "Function: unused | Called by 0 location(s) | Calls 1 function(s) |  Unused function - consider "
       "removing"},
  };
  EXPECT_EQ(service.get_codelens_data(), expected);
}

// ---- counts from parsed sources ----------------------------------------------------------

struct Counts {
  std::string name;
  int64_t line, end_line, callers, callees;
  friend bool operator==(const Counts&, const Counts&) = default;
};

// gtest finds this overload by argument-dependent lookup, so it has to stay in the namespace of
// Counts; without it a mismatch would be printed as raw bytes.
std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << c.name << " " << c.line << "-" << c.end_line << " callers=" << c.callers
            << " callees=" << c.callees;
}

struct CountCase {
  const char* what;
  const char* source;
  std::vector<Counts> expected;
};

const CountCase kCountCases[] = {
    {"nested ranges: a call counts for every function that encloses it",
     R"(def helper():
    pass

def outer(x):
    helper()
    def inner():
        helper()
        print()
    inner()
    obj.helper()
    return outer(x)

helper()
)",
     {{"helper", 1, 2, 4, 0}, {"outer", 4, 11, 1, 5}, {"inner", 6, 8, 1, 1}}},
    {"calls on the first and the last line count, the next line's does not",
     R"(def h():
    pass
def g(a=h()):
    x = 1
    return h()
h()
)",
     {{"h", 1, 2, 3, 0}, {"g", 3, 5, 0, 2}}},
    {"several calls of one function count several times; built-ins never",
     R"(def f(x):
    print(f(x), f(x), len(x))
)",
     {{"f", 1, 2, 2, 2}}},
    {"entries that share a name share one caller count",
     R"(class A:
    def run(self):
        pass
class B:
    def run(self):
        self.run()
a.run()
)",
     {{"run", 2, 3, 2, 0}, {"run", 5, 6, 2, 1}}},
    {"a function nested in a decorator counts the decorated function's callers",
     R"(def log(fn):
    def wrapper():
        return fn()
    return wrapper

@log
def work():
    pass

work()
)",
     {{"log", 1, 4, 0, 0}, {"wrapper", 2, 3, 1, 0}, {"work", 7, 8, 1, 0}}},
};

TEST(CodeLensItems, CountsFromParsedSources) {
  for (const auto& c : kCountCases) {
    SCOPED_TRACE(c.what);
    const AnalysisRecord record = analyze_source(c.source);
    const CodeLensService service(&record);
    std::vector<Counts> got;
    for (const CodeLensItem& item : service.get_codelens_data()) {
      got.push_back({item.name, item.line, item.end_line, item.caller_count, item.callee_count});
    }
    EXPECT_EQ(got, c.expected) << "source:\n" << c.source;
  }
}

// A larger generated file: the indexed count must equal a plain pass over every call for
// every function, nested and overlapping ranges included.
TEST(CodeLensItems, CalleeCountsMatchAPlainPassOnAGeneratedFile) {
  // With a fixed seed the engine yields the same numbers on each run and library. The draws are
  // reduced by % because the standard's distributions leave their algorithm to the library.
  std::mt19937 random(20240611);
  std::string source;
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("fn" + std::to_string(i));
  const std::vector<std::string> undefined = {"print", "len", "missing"};
  for (int i = 0; i < 40; ++i) {
    // The number of wrap functions opened around this one. Depth 2 writes def wrap() at column 0,
    // another at column 4 and the named function at column 8, so one call can lie in three ranges.
    const int depth = static_cast<int>(random() % 3);
    const std::string indent(static_cast<std::size_t>(depth) * 4, ' ');
    // Nested definitions sit inside the previous function at each depth.
    for (int d = 0; d < depth; ++d)
      source += std::string(static_cast<std::size_t>(d) * 4, ' ') + "def wrap():\n";
    source += indent + "def " + names[static_cast<std::size_t>(i)] + "():\n";
    const int calls = static_cast<int>(random() % 5);
    for (int k = 0; k < calls; ++k) {
      const bool defined = random() % 4 != 0;
      const std::string& callee =
          defined ? names[random() % names.size()] : undefined[random() % undefined.size()];
      // About half of the calls get a receiver, which must not change the count, and about a third
      // get fn1() as argument, a second call on the same line that counts by itself.
      source += indent + "    " + (random() % 2 ? "obj." : "") + callee + "(" +
                (random() % 3 ? "" : "fn1()") + ")\n";
    }
    // Keeps the body non-empty when calls is 0; a def without a body is not valid Python.
    source += indent + "    pass\n";
  }
  // These calls stand at column 0 after the last function, so they add callers but lie in no
  // function's range.
  source += "fn3()\nfn7(fn8())\n";
  const AnalysisRecord record = analyze_source(source);
  // More than 40 means that at least one wrap was parsed besides the 40 named functions, so
  // nesting did occur.
  ASSERT_GT(record.functions.size(), 40u);

  std::unordered_set<std::string> defined;
  for (const auto& f : record.functions) defined.insert(std::string(f.name()));
  const CodeLensService service(&record);
  const auto items = service.get_codelens_data();
  // One index walks both lists below, which is valid only if no function was skipped.
  ASSERT_EQ(items.size(), record.functions.size());
  int64_t nonzero = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const FunctionEntry f = record.functions[i].entry();
    int64_t expected = 0;
    // The reference count includes both ends of the range and adds one per call, not per distinct
    // name.
    for (const CallEntry& call : record.calls.entries()) {
      if (call.line >= f.line && call.line <= f.end_line && defined.contains(call.name)) ++expected;
    }
    const auto callers = record.callers_by_func.find(f.name);
    EXPECT_EQ(items[i].name, f.name);
    EXPECT_EQ(items[i].callee_count, expected) << f.name << " " << f.line << "-" << f.end_line;
    EXPECT_EQ(items[i].caller_count, callers ? static_cast<int64_t>(callers->size()) : 0) << f.name;
    nonzero += expected > 0;
  }
  EXPECT_GT(nonzero, 10);  // the generated file exercises the count at all
}

// ---- hand-built records ------------------------------------------------------------------

TEST(CodeLensCount, CallsInRange) {
  AnalysisRecord record;
  record.functions = {function_at("f", 1, 9), function_at("g", 3, 4)};
  const CodeLensService service(&record);
  // A list of calls other than the record's own: the defined names still come from the record.
  const std::vector<CallEntry> calls = {call_at("f", 1, 0, 1),
                                        call_at("g", 2, 0, 1),
                                        call_at("x", 2, 0, 1),
                                        call_at("f", 5, 0, 1),
                                        call_at("f", 5, 4, 5),
                                        call_at("g", -1, 0, 1),
                                        cross_file_call_at("g", 6, 0, 1, "other.py")};
  struct Case {
    int64_t start, end, expected;
  } cases[] = {{1, 6, 5}, {2, 2, 1}, {5, 5, 2}, {6, 6, 1}, {5, 1, 0}, {7, 100, 0}, {-5, 0, 1}, {1, 1, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(service.TEST_count_callees_in_range(calls, c.start, c.end), c.expected)
        << c.start << "-" << c.end;
  }
  EXPECT_EQ(service.TEST_count_callees_in_range({}, 1, 100), 0);
}

TEST(CodeLensItems, OtherFilesCallsCountWhenInRangeAndDefined) {
  AnalysisRecord record;
  record.functions = {function_at("f", 1, 5)};
  record.calls = {call_at("f", 2, 4, 5), cross_file_call_at("f", 3, 0, 1, "other.py"),
                  cross_file_call_at("f", 30, 0, 1, "other.py")};
  record.callers_by_func.set(
      "f", {position_at(2, 4, 5), position_at(3, 0, 1, "other.py"), position_at(30, 0, 1, "other.py")});
  record.file_path = "main.py";
  const CodeLensService service(&record);
  const auto items = service.get_codelens_data();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].caller_count, 3);
  EXPECT_EQ(items[0].callee_count, 2);
}

TEST(CodeLensItems, RecordsWithoutUsableFunctions) {
  AnalysisRecord only_calls;
  only_calls.calls = {call_at("f", 1, 0, 1)};
  only_calls.callers_by_func.set("f", {position_at(1, 0, 1)});
  AnalysisRecord nameless;
  nameless.functions = {function_at("", 1, 2), function_at("g", 3, 4), function_at("", 5, 6)};
  nameless.calls = {call_at("g", 2, 0, 1)};

  const CodeLensService null_service(nullptr);
  EXPECT_TRUE(null_service.get_codelens_data().empty());
  const CodeLensService calls_service(&only_calls);
  EXPECT_TRUE(calls_service.get_codelens_data().empty());
  const CodeLensService nameless_service(&nameless);
  const auto items = nameless_service.get_codelens_data();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].name, "g");
  EXPECT_EQ(items[0].callee_count, 0);
}

// ---- log lines ---------------------------------------------------------------------------

TEST(CodeLensLogs, Lines) {
  AnalysisRecord extended;
  // The logged totals cover the raw lists, so the nameless entry and the print call are included,
  // while the item built for f has just 1 callee.
  extended.functions = {function_at("", 1, 2), function_at("f", 3, 4)};
  extended.calls = {call_at("f", 4, 0, 1), call_at("print", 4, 4, 9)};
  extended.callers_by_func.set("f", {position_at(4, 0, 1)});
  // Assigning even an empty list makes imports present, so the logged keys name it; the record
  // from empty_record shows neither imports nor file_path.
  extended.imports = std::vector<ImportRecord>{};
  extended.file_path = "main.py";
  const AnalysisRecord empty = empty_record();

  struct Case {
    const char* what;
    const AnalysisRecord* record;
    std::vector<std::string> expected;
  } cases[] = {
      {"a null record has no keys",
       nullptr,
       {"info [CodeLens] analysis keys: []",
        "info [CodeLens] functions count: 0  calls count: 0  callers_map size: 0",
        "warning [CodeLens] No functions available in analysis; returning 0 items"}},
      {"the empty record has its four keys",
       &empty,
       {R"(info [CodeLens] analysis keys: ["functions","calls","callers_by_func","metadata"])",
        "info [CodeLens] functions count: 0  calls count: 0  callers_map size: 0",
        "warning [CodeLens] No functions available in analysis; returning 0 items"}},
      {"a project record with a nameless entry",
       &extended,
       {R"(info [CodeLens] analysis keys: ["functions","calls","callers_by_func","metadata","imports","file_path"])",
        "info [CodeLens] functions count: 2  calls count: 2  callers_map size: 1",
        "debug [CodeLens] Skipping malformed function entry: " + to_json(extended.functions[0]),
        "debug [CodeLens] Built item for f: callers=1, callees=1", "info Generated 1 CodeLens items"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const CodeLensService service(c.record);
    // Opened after the service is constructed, and anew for each case, so the lines compared come
    // from this one get_codelens_data call.
    const LogCapture capture(kLogger);
    service.get_codelens_data();
    EXPECT_EQ(capture.lines(), c.expected);
  }
}

}  // namespace
}  // namespace zorbel
