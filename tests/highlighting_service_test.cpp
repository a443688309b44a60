/*
 * Tests HighlightingService, which turns an analysis record into highlights: callers of a
 * requested function, and callees inside a range of lines. Callers come from the record's call
 * entries whose name matches; only when none matches are the positions in callers_by_func used,
 * and those have their columns normalised. Callees are call entries in the range whose name is a
 * function of the record. Expected ranges come either from markers in Python sources, which
 * Annotations strips out and turns into positions, or from records built by hand for values that a
 * parser would not produce. The log tests then pin the lines written while callers are collected,
 * whose order follows the same path.
 */
#include "app/services/highlighting_service.h"

#include <gtest/gtest.h>

#include <limits>

#include "app/parser/record_json.h"
#include "app/wire/requests.h"
#include "app/wire/results.h"
#include "support/log_capture.h"
#include "support/view_test_support.h"

namespace zorbel {
namespace {

using test::analyze_source;
using test::Annotations;
using test::call_at;
using test::cross_file_call_at;
using test::LogCapture;
using test::position_at;

constexpr const char* kLogger = "app.services.highlighting_service";

// Puts the line into both the highlight and its range, which are separate fields. The path is left
// unset unless given, as for callers from a record that has no path.
HighlightInfo caller(const std::string& name, int64_t line, int64_t start, int64_t end,
                     std::optional<std::string> file_path = std::nullopt) {
  return HighlightInfo{line, HighlightKind::caller, name, HighlightRange{line, start, end},
                       std::move(file_path)};
}

// Leaves the path unset, since callee highlights carry none, not even for calls that come from
// another file.
HighlightInfo callee(const std::string& name, int64_t line, int64_t start, int64_t end) {
  return HighlightInfo{line, HighlightKind::callee, name, HighlightRange{line, start, end}, std::nullopt};
}

HighlightInfo caller_at(const std::string& name, const test::Range& r) {
  return caller(name, r.line, r.column, r.end_column);
}

std::string describe(const std::vector<HighlightInfo>& highlights) {
  std::string out;
  for (const auto& h : highlights) {
    out += std::string(h.type == HighlightKind::caller ? "caller" : "callee") + " " +
           h.function_name.value_or("<none>") + " " + std::to_string(h.line) + ":" +
           std::to_string(h.range.line) + ":" + std::to_string(h.range.start_column) + "-" +
           std::to_string(h.range.end_column) + " path=" + h.file_path.value_or("<none>") + "\n";
  }
  return out;
}

// ---- callers from parsed sources ---------------------------------------------------------

struct CallerSourceCase {
  const char* what;
  const char* source;  // $c[[...]] marks each expected caller range, in expected order
  const char* function_name;
  // When false, the source has no markers, the test does not ask for their ranges, and the
  // expected list stays empty.
  bool has_callers;
};

// Columns count bytes, not characters: in the line with "ééé" the call of g starts at column 14,
// though 11 characters stand before it, and café is five bytes wide. In the decorator cases
// wrapper has no call entry of its own, so its callers come from callers_by_func and keep the
// width of the name work, four bytes.
const CallerSourceCase kCallerSourceCases[] = {
    {"two calls on one line, in call order", R"(def f():
    pass
x = $c[[f]]() + $c[[f]]()
)",
     "f", true},
    {"a method call counts by its last name part, whatever the receiver", R"(class A:
    def save(self):
        pass
obj.$c[[save]]()
self.db.$c[[save]](1)
)",
     "save", true},
    {"columns are UTF-8 bytes after non-ASCII text", R"(def g():
    pass
s = "ééé"; $c[[g]]()
)",
     "g", true},
    {"a non-ASCII name is as wide as its UTF-8 bytes", R"(def café():
    pass
$c[[café]]()
x.$c[[café]]()
)",
     "café", true},
    {"a recursive call is a caller", R"(def fact(n):
    return n * $c[[fact]](n - 1)
$c[[fact]](3)
)",
     "fact", true},
    {"calls of a name the file does not define are still its callers", R"($c[[print]]("a")
$c[[print]]()
)",
     "print", true},
    {"names compare case-sensitively and whole", R"(def f():
    pass
F()
ff()
f_()
)",
     "f", false},
    {"a function nobody calls has no callers", R"(def lonely():
    pass
other()
)",
     "lonely", false},
    {"a function nested in a decorator gets the calls of the decorated function", R"(def log(fn):
    def wrapper():
        pass
    return wrapper

@log
def work():
    pass

$c[[work]]()
x = $c[[work]]()
)",
     "wrapper", true},
    {"the decorated function keeps its own call entries", R"(def log(fn):
    def wrapper():
        pass
    return wrapper

@log
def work():
    pass

$c[[work]]()
)",
     "work", true},
};

// Parses the code without its markers and runs the caller search alone. The expected highlights
// carry no path, because the parsed record has none to give.
TEST(HighlightingCallers, FromParsedSources) {
  for (const auto& c : kCallerSourceCases) {
    SCOPED_TRACE(c.what);
    const Annotations a(c.source);
    const AnalysisRecord record = analyze_source(a.code());
    const HighlightingService service(&record);
    std::vector<HighlightInfo> expected;
    if (c.has_callers) {
      // Ranges are the call's own, also where they come from a decorator credit, whatever the
      // requested name's width.
      for (const auto& r : a.ranges("c")) expected.push_back(caller_at(c.function_name, r));
    }
    const auto got = service.TEST_caller_highlights(c.function_name);
    EXPECT_EQ(got, expected) << "got:\n" << describe(got) << "source:\n" << a.code();
  }
}

// ---- callers from hand-built records -----------------------------------------------------

struct CallerRecordCase {
  const char* what;
  // Held by value, since the service is given the record's address: the case has to outlive the
  // service built on it.
  AnalysisRecord record;
  const char* function_name;
  std::vector<HighlightInfo> expected;
};

// Leaves callers_by_func empty, so unless a case adds positions itself, a highlight can come only
// from a call entry.
AnalysisRecord with_calls(std::vector<CallEntry> calls, std::optional<std::string> file_path = std::nullopt) {
  AnalysisRecord r;
  r.calls = CallList(calls);
  r.file_path = std::move(file_path);
  return r;
}

// Leaves the call list empty, so no entry can match and the search has to fall back to the
// positions given here.
AnalysisRecord with_positions(const std::string& name, std::vector<CallerPosition> positions,
                              std::optional<std::string> file_path = std::nullopt) {
  AnalysisRecord r;
  r.callers_by_func.set(name, std::move(positions));
  r.file_path = std::move(file_path);
  return r;
}

// The first group deals with columns: call entries pass as they are, while fallback positions are
// normalised. The second group deals with paths, where a call of the file itself takes the
// record's path and a call from another file takes its own or none.
std::vector<CallerRecordCase> caller_record_cases() {
  std::vector<CallerRecordCase> cases;
  // Columns of call entries pass unchanged.
  cases.push_back({"call-entry columns are not normalised",
                   with_calls({call_at("abc", 3, -2, 1)}),
                   "abc",
                   {caller("abc", 3, -2, 1)}});
  // The same columns on a fallback position, 5 and 3, become 5 to 8 further down; on a call entry
  // they stay.
  cases.push_back({"a call-entry end before its start passes as it is",
                   with_calls({call_at("abc", 3, 5, 3)}),
                   "abc",
                   {caller("abc", 3, 5, 3)}});
  {
    AnalysisRecord r = with_calls({call_at("f", 2, 0, 1), call_at("g", 3, 0, 1)});
    r.callers_by_func.set("f", {position_at(2, 0, 1), position_at(9, 4, 5), position_at(10, 4, 5)});
    cases.push_back(
        {"callers_by_func is not read once a call entry matched", r, "f", {caller("f", 2, 0, 1)}});
  }
  {
    // The call list is not empty, but it holds no call of f. What starts the fallback is the lack
    // of a match, not the lack of calls.
    AnalysisRecord r = with_calls({call_at("g", 3, 0, 1)});
    r.callers_by_func.set("f", {position_at(7, 8, 11), position_at(2, 0, 9)});
    cases.push_back({"fallback positions keep their order and their own widths",
                     r,
                     "f",
                     {caller("f", 7, 8, 11), caller("f", 2, 0, 9)}});
  }
  // The end of 2 is compared with the corrected start of 0, so it stands.
  cases.push_back({"fallback: a negative start becomes 0",
                   with_positions("abc", {position_at(4, -3, 2)}),
                   "abc",
                   {caller("abc", 4, 0, 2)}});
  // The end of 3 lies before the start of 5, so it is replaced by 5 plus the three bytes of abc,
  // which is 8.
  cases.push_back({"fallback: an end before the start becomes start plus the name's bytes",
                   with_positions("abc", {position_at(4, 5, 3)}),
                   "abc",
                   {caller("abc", 4, 5, 8)}});
  // Only an end strictly before the start is replaced, so an empty range is kept.
  cases.push_back({"fallback: an end equal to the start stands",
                   with_positions("abc", {position_at(4, 5, 5)}),
                   "abc",
                   {caller("abc", 4, 5, 5)}});
  cases.push_back({"fallback: the line passes through, 0 included",
                   with_positions("abc", {position_at(0, 1, 2)}),
                   "abc",
                   {caller("abc", 0, 1, 2)}});
  cases.push_back({"a name with neither calls nor positions has no callers",
                   with_positions("other", {position_at(1, 0, 5)}),
                   "abc",
                   {}});

  // Where each caller stands.
  cases.push_back({"a cross-file call carries its own path, not the record's",
                   with_calls({cross_file_call_at("f", 2, 0, 1, "lib/other.py")}, "main.py"),
                   "f",
                   {caller("f", 2, 0, 1, "lib/other.py")}});
  // The record's path must not fill the gap: it names the file that was analysed, and the call is
  // in another one.
  cases.push_back({"a cross-file call without a path gets none",
                   with_calls({cross_file_call_at("f", 2, 0, 1, std::nullopt)}, "main.py"),
                   "f",
                   {caller("f", 2, 0, 1)}});
  cases.push_back({"a cross-file call with an empty path gets none",
                   with_calls({cross_file_call_at("f", 2, 0, 1, "")}, "main.py"),
                   "f",
                   {caller("f", 2, 0, 1)}});
  cases.push_back({"a call of the file takes the record's path",
                   with_calls({call_at("f", 2, 0, 1)}, "main.py"),
                   "f",
                   {caller("f", 2, 0, 1, "main.py")}});
  cases.push_back({"an empty record path is no path",
                   with_calls({call_at("f", 2, 0, 1)}, ""),
                   "f",
                   {caller("f", 2, 0, 1)}});
  cases.push_back({"a record without a path gives none",
                   with_calls({call_at("f", 2, 0, 1)}),
                   "f",
                   {caller("f", 2, 0, 1)}});
  cases.push_back(
      {"an extended record: own calls first, then other files' calls with their paths",
       with_calls({call_at("f", 2, 0, 1), call_at("g", 3, 0, 1), cross_file_call_at("f", 7, 4, 5, "a.py"),
                   cross_file_call_at("f", 1, 0, 1, "b.py")},
                  "main.py"),
       "f",
       {caller("f", 2, 0, 1, "main.py"), caller("f", 7, 4, 5, "a.py"), caller("f", 1, 0, 1, "b.py")}});
  cases.push_back({"a fallback position of another file carries that file's path",
                   with_positions("w", {position_at(5, 0, 4, "lib/other.py")}, "main.py"),
                   "w",
                   {caller("w", 5, 0, 4, "lib/other.py")}});
  cases.push_back({"a fallback position of the file takes the record's path",
                   with_positions("w", {position_at(5, 0, 4)}, "main.py"),
                   "w",
                   {caller("w", 5, 0, 4, "main.py")}});
  // An empty path and an unset path mean different things for a position. Unset means the position
  // is in the record's own file and takes main.py; empty means another file whose path is not
  // known, so the highlight gets none.
  cases.push_back({"a fallback position with an empty path is in no known file",
                   with_positions("w", {position_at(5, 0, 4, "")}, "main.py"),
                   "w",
                   {caller("w", 5, 0, 4)}});
  cases.push_back({"a fallback position without any path gets none",
                   with_positions("w", {position_at(5, 0, 4)}),
                   "w",
                   {caller("w", 5, 0, 4)}});
  return cases;
}

// The vector of cases lives until the loop ends, which keeps each record valid while its service
// points to it.
TEST(HighlightingCallers, FromHandBuiltRecords) {
  for (const auto& c : caller_record_cases()) {
    SCOPED_TRACE(c.what);
    const HighlightingService service(&c.record);
    const auto got = service.TEST_caller_highlights(c.function_name);
    EXPECT_EQ(got, c.expected) << "got:\n" << describe(got) << "expected:\n" << describe(c.expected);
  }
}

// The service works on the caller's record through a pointer, so a correction written back into it
// would change later answers. Asking for f again after w shows that the first two requests left
// nothing behind.
TEST(HighlightingCallers, ServiceLeavesTheRecordUnchanged) {
  AnalysisRecord record =
      with_calls({call_at("f", 2, 0, 1), cross_file_call_at("f", 1, 0, 1, "")}, "main.py");
  // A start of -1 is normalised in the highlight, so this position would show up in the final
  // comparison if the correction were made in the record itself.
  record.callers_by_func.set("w", {position_at(5, -1, 0)});
  // Copied once the record is complete; any later setup would count as a change.
  const AnalysisRecord before = record;
  const HighlightingService service(&record);
  const FunctionLines context{1, 10};
  const auto first = service.get_highlights("f", context);
  EXPECT_EQ(service.get_highlights("w", context).total_callers, 1);
  EXPECT_EQ(service.get_highlights("f", context), first);
  EXPECT_EQ(record, before);
}

// ---- _build_range ------------------------------------------------------------------------

TEST(HighlightingBuildRange, NormalisesColumns) {
  // Adding the three bytes of abc to a start of kMax - 1 would overflow a signed integer, which is
  // undefined behaviour. The last case expects the end to stop at kMax instead.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // A missing or negative start becomes 0. The end is kept when it is at or after that start;
  // otherwise it becomes the start plus the name's length in bytes. In the UTF-8 case the name has
  // three one-byte and two two-byte letters, so 2 + 7 gives 9. With no start and an end of -1, the
  // end lies before 0 and becomes 3.
  struct Case {
    const char* what;
    int64_t line;
    std::string name;
    std::optional<int64_t> column, end_column;
    HighlightRange expected;
  } cases[] = {
      {"no columns: 0 to the name's width", 12, "abc", std::nullopt, std::nullopt, {12, 0, 3}},
      {"a start without an end: start plus width", 3, "abc", 4, std::nullopt, {3, 4, 7}},
      {"width in UTF-8 bytes: 5 letters, 7 bytes", 3, "a\xC3\xB1o\xC3\xB1o", 2, std::nullopt, {3, 2, 9}},
      {"a negative start becomes 0", 1, "abc", -3, 2, {1, 0, 2}},
      {"an end before the start gives start plus width", 1, "abc", 5, 3, {1, 5, 8}},
      {"an end equal to the start stands", 1, "abc", 5, 5, {1, 5, 5}},
      {"an end after the start stands, whatever the width", 1, "abc", 8, 30, {1, 8, 30}},
      {"a negative end falls back to the width", 1, "abc", std::nullopt, -1, {1, 0, 3}},
      {"the line passes unchanged, even when not positive", -4, "abc", 0, 1, {-4, 0, 1}},
      {"an empty name has width 0", 1, "", 6, std::nullopt, {1, 6, 6}},
      {"start plus width stops at the largest column", 1, "abc", kMax - 1, std::nullopt, {1, kMax - 1, kMax}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const HighlightRange got = build_highlight_range(c.line, c.name, c.column, c.end_column);
    EXPECT_EQ(got, c.expected) << got.line << ":" << got.start_column << "-" << got.end_column;
  }
}

// ---- callees -----------------------------------------------------------------------------

// Lines: helper 1-2, Store.other 5-6, target 8-13, a module-level call on 15.
constexpr const char* kCalleeSource = R"(def helper():
    pass

class Store:
    def other(self):
        pass

def target(x):
    $h1[[helper]]()
    print(x)
    self.$o[[other]]()
    undefined_name()
    return $t[[target]](x - 1) + $h2[[helper]]()

$out[[helper]]()
)";

TEST(HighlightingCallees, ByContextLines) {
  const Annotations a(kCalleeSource);
  const AnalysisRecord record = analyze_source(a.code());
  const FunctionEntry& target = test::function_named(record, "target");
  // The ranges in the cases are written for these lines. If an edit of the source shifts them, the
  // test stops here instead of failing case by case.
  ASSERT_EQ(target.line, 8);
  ASSERT_EQ(target.end_line, 13);

  struct Case {
    const char* what;
    // The first number is how many keys the request's context had, followed by line and end_line.
    // With 0 keys the context counts as absent even when the lines are good, while extra keys make
    // no difference.
    std::optional<FunctionContext> context;
    std::vector<const char*> expected;  // marker names, in call order
  } cases[] = {
      {"the chosen function's lines: its calls of file functions, recursion included, built-ins not",
       FunctionContext{2, 8, 13},
       {"h1", "o", "t", "h2"}},
      {"both ends are included", FunctionContext{2, 9, 11}, {"h1", "o"}},
      {"a range ending just before a call leaves it out", FunctionContext{2, 9, 10}, {"h1"}},
      {"two callees on one line, in call order", FunctionContext{2, 13, 13}, {"t", "h2"}},
      {"calls outside any function count when the range holds them",
       FunctionContext{2, 8, 15},
       {"h1", "o", "t", "h2", "out"}},
      {"further keys change nothing", FunctionContext{5, 8, 13}, {"h1", "o", "t", "h2"}},
      {"an end before the start gives none", FunctionContext{2, 13, 9}, {}},
      {"line 0 gives none", FunctionContext{2, 0, 13}, {}},
      {"end_line 0 gives none", FunctionContext{2, 8, 0}, {}},
      {"a negative line gives none", FunctionContext{2, -1, 13}, {}},
      {"a context with only end_line (line read as 0) gives none", FunctionContext{1, 0, 13}, {}},
      {"an empty context map gives none", FunctionContext{0, 8, 13}, {}},
      {"no context gives none", std::nullopt, {}},
  };
  const HighlightingService service(&record);
  // Computed once without a context, then compared with the callers of every request below: the
  // range limits the callees but must not affect the callers.
  const auto callers = service.TEST_caller_highlights("helper");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<HighlightInfo> expected;
    for (const char* marker : c.expected) {
      const auto r = a.range(marker);
      // The name is read from the code under the marker, so a callee is expected under the name
      // written at the call.
      expected.push_back(callee(test::text_at(a.code(), r), r.line, r.column, r.end_column));
    }
    // The context as a request gives it, read as the chosen function's lines.
    const std::optional<FunctionLines> lines = function_lines(c.context);
    const auto got = service.TEST_callee_highlights(lines);
    EXPECT_EQ(got, expected) << "got:\n" << describe(got);

    // The whole request: callees as above, callers computed regardless of the context.
    const HighlightResult result = service.get_highlights("helper", lines);
    EXPECT_EQ(result.callees, expected);
    EXPECT_EQ(result.callers, callers);
    EXPECT_EQ(result.total_callers, static_cast<int64_t>(result.callers.size()));
    EXPECT_EQ(result.total_callees, static_cast<int64_t>(result.callees.size()));
  }
  EXPECT_EQ(callers, (std::vector<HighlightInfo>{caller_at("helper", a.range("h1")),
                                                 caller_at("helper", a.range("h2")),
                                                 caller_at("helper", a.range("out"))}));
}

TEST(HighlightingCallees, OtherFilesCallsAreTestedByLineAndNameAndCarryNoPath) {
  AnalysisRecord record = with_calls({cross_file_call_at("f", 3, 4, 5, "other.py"), call_at("g", 3, 8, 9),
                                      call_at("f", 4, 0, 1), call_at("f", 9, 0, 1)},
                                     "main.py");
  record.functions = {test::function_at("f", 1, 5)};
  const HighlightingService service(&record);
  EXPECT_EQ(service.TEST_callee_highlights(FunctionLines{1, 5}),
            (std::vector<HighlightInfo>{callee("f", 3, 4, 5), callee("f", 4, 0, 1)}));
}

// The service accepts a null record, and a valid range of lines still gives empty lists and zero
// totals.
TEST(HighlightingService, NullRecordGivesEmptyResult) {
  const HighlightingService service(nullptr);
  EXPECT_EQ(service.get_highlights("f", FunctionLines{1, 100}), HighlightResult{});
}

// ---- log lines ---------------------------------------------------------------------------

TEST(HighlightingLogs, LinesOfTheCallerPass) {
  // Kept in a variable because the expected warning holds this same entry as JSON.
  const CallEntry missing_path = cross_file_call_at("f", 8, 0, 1, std::nullopt);
  // The path is set but empty, which marks a position in another file. With an unset path it would
  // count as a position of the record's own file, and no warning would be due.
  const CallerPosition empty_path = position_at(6, 0, 1, "");
  // The expected lists show the order of the work: the calls and their names, one check per call
  // entry with the outcome after a match, the number found, then the fallback if that number is 0,
  // and last the totals. A caller without a path is warned about but still counted, which is why
  // the first case ends with 3.
  struct Case {
    const char* what;
    AnalysisRecord record;
    const char* function_name;
    std::vector<std::string> expected;
  } cases[] = {
      {"call entries of each kind, record with a path",
       with_calls({call_at("f", 1, 0, 1), call_at("g", 2, 0, 1), cross_file_call_at("f", 3, 0, 1, "o.py"),
                   missing_path},
                  "t.py"),
       "f",
       {"info Processing 4 calls for function f", R"(info Available calls: ["f","g","f","f"])",
        "info Checking call: f against target: f", "info Adding regular caller with file path: t.py",
        "info Checking call: g against target: f", "info Checking call: f against target: f",
        "info Adding cross-file caller with file path: o.py", "info Checking call: f against target: f",
        "warning Cross-file caller missing file_path: " + to_json(missing_path),
        "info Found 3 highlights from calls array", "info Returning 3 total highlights",
        "debug Highlights for 'f': callers=3 callees=0"}},
      {"a call entry of the file, record without a path",
       with_calls({call_at("f", 1, 0, 1)}),
       "f",
       {"info Processing 1 calls for function f", R"(info Available calls: ["f"])",
        "info Checking call: f against target: f", "info Adding regular caller without file path",
        "info Found 1 highlights from calls array", "info Returning 1 total highlights",
        "debug Highlights for 'f': callers=1 callees=0"}},
      {"fallback positions; one of the file without a record path writes no line",
       with_positions("w", {position_at(4, 0, 1), position_at(5, 0, 1, "o.py"), empty_path}),
       "w",
       {"info Processing 0 calls for function w", "info Available calls: []",
        "info Found 0 highlights from calls array", "info Falling back to callers_by_func with 3 positions",
        "info Adding cross-file caller from callers_by_func with file path: o.py",
        "warning Cross-file caller from callers_by_func missing file_path: " + to_json(empty_path),
        "info Returning 3 total highlights", "debug Highlights for 'w': callers=3 callees=0"}},
      {"a fallback position of the file, record with a path",
       with_positions("w", {position_at(4, 0, 1)}, "t.py"),
       "w",
       {"info Processing 0 calls for function w", "info Available calls: []",
        "info Found 0 highlights from calls array", "info Falling back to callers_by_func with 1 positions",
        "info Adding regular caller with file path: t.py", "info Returning 1 total highlights",
        "debug Highlights for 'w': callers=1 callees=0"}},
      {"no calls and no positions",
       AnalysisRecord{},
       "f",
       {"info Processing 0 calls for function f", "info Available calls: []",
        "info Found 0 highlights from calls array", "info Falling back to callers_by_func with 0 positions",
        "info Returning 0 total highlights", "debug Highlights for 'f': callers=0 callees=0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const HighlightingService service(&c.record);
    // Started after the service is built, so the list holds what get_highlights writes and nothing
    // from the constructor.
    const LogCapture capture(kLogger);
    // Without a context no callees are looked for, so each closing line reports callees=0.
    service.get_highlights(c.function_name, std::nullopt);
    EXPECT_EQ(capture.lines(), c.expected);
  }
}

TEST(HighlightingLogs, WarningsStillWrittenWhenInfoIsOff) {
  // The path is empty here and unset in the test above; both give the same warning.
  const CallEntry missing_path = cross_file_call_at("f", 8, 0, 1, "");
  const AnalysisRecord record = with_calls({call_at("f", 1, 0, 1), missing_path}, "t.py");
  const HighlightingService service(&record);
  // At this level the info lines are dropped, so the warning must not depend on whether info
  // logging is on.
  const LogCapture capture(kLogger, spdlog::level::warn);
  // Both calls of f are still returned: neither the log level nor the missing path takes a caller
  // out of the result.
  EXPECT_EQ(service.get_highlights("f").total_callers, 2);
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"warning Cross-file caller missing file_path: " +
                                                      to_json(missing_path)});
}

}  // namespace
}  // namespace zorbel
