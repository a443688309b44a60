/*
 * Checks the Python parser from source text to finished record: which calls, functions, callers
 * and scopes come out, in what order and at which byte positions. Many tests write their source
 * with inline marks; Annotations turns that into plain code plus ranges, analyze() parses the code
 * and makes the record, and helpers such as check_calls and check_callers compare the two.
 * analyze() is a check in its own right, so a test can consist of nothing but calls to it. One
 * parser instance serves the whole run, so trees and records must not depend on what was parsed
 * before. The last tests run very deep or explosive texts, most of them on a thread with a small
 * stack.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/parser/binding_summary.h"
#include "app/parser/python_parser.h"
#include "support/annotations.h"
#include "support/log_capture.h"
#include "support/record_invariants.h"

namespace zorbel {
namespace {

using test::Annotations;
using test::LogCapture;
using test::Range;
using testing::Contains;
using testing::StartsWith;

// The instance is built on the first call and then reused, so state left behind by one text would
// show up as a failure in a later test.
PythonParser& parser() {
  static PythonParser instance;
  return instance;
}

// Parses and analyses `code`; every record produced here must keep the record invariants, and
// the walk that makes the binding summary must make the same record.
AnalysisRecord analyze(std::string_view code, std::optional<std::string_view> scan_text = std::nullopt) {
  // The tree is owned here and destroyed on return, while callers go on reading the record, so the
  // record must not point into the tree. For a text that gives no tree, the null pointer is passed
  // on as it is.
  auto tree = parser().get_tree(code);
  // The scan text is separate from the text the tree was made of. It defaults to the same code;
  // check_callers can pass another one to show which credits come from the text and not from the
  // tree.
  AnalysisRecord record = parser().analyze_tree(tree.get(), scan_text.value_or(code));
  const auto violation = test::find_invariant_violation(record);
  // These are EXPECT and not ASSERT because a googletest ASSERT returns without a value, which a
  // function returning a record cannot do. The record is therefore returned even after a failed
  // check.
  EXPECT_EQ(violation, std::nullopt) << "in:\n" << code;
  const SummarizedRecord both = analyze_and_summarize(tree.get(), scan_text.value_or(code));
  EXPECT_EQ(both.record, record) << "the summary's walk gave another record for:\n" << code;
  // The summary must also be the same whether it is made together with the record or by a walk of
  // its own.
  EXPECT_EQ(both.summary, summarize_bindings(tree.get())) << "in:\n" << code;
  return record;
}

// The three overloads bring calls and caller positions to the Range type that Annotations yields,
// so both sides compare with one ==. Lines count from 1, columns from 0, and the end column is one
// past the last byte.
Range range_of(const CallEntry& c) { return {c.line, c.column, c.end_column}; }
Range range_of(const CallView& c) { return {c.line(), c.column(), c.end_column()}; }
Range range_of(const PositionView& p) { return {p.line(), p.column(), p.end_column()}; }

// ---- call entries -------------------------------------------------------------------------

struct ExpectedCall {
  std::string mark;  // the range of the called name; a zero-width mark stands before it
  std::string name;
  // No receiver and an empty receiver are different results: `compute(x)` has none, while
  // `.5.hex()` has the empty text before its first dot.
  std::optional<std::string> receiver;
  std::string full_text;
};

struct CallCase {
  std::string annotated;
  std::vector<ExpectedCall> calls;  // in record order
};

// Compares the calls of each source with the expected list, index by index, so the order in the
// record is tested along with the content. A size mismatch leaves the function at once, since the
// loop would otherwise index past the end.
void check_calls(const std::vector<CallCase>& cases) {
  for (const auto& c : cases) {
    const Annotations a(c.annotated);
    SCOPED_TRACE("source:\n" + a.code());
    const AnalysisRecord r = analyze(a.code());
    ASSERT_EQ(r.calls.size(), c.calls.size());
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      const ExpectedCall& e = c.calls[i];
      const CallEntry got = r.calls[i].entry();
      Range expected = a.range(e.mark);
      // A zero-width mark gives the start alone, and the end follows from the byte length of the
      // name. For `handlers[0]` the mark is at column 0 and the name has 11 bytes, so the expected
      // range is 0 to 11.
      if (expected.end_column == expected.column) expected.end_column += static_cast<int64_t>(e.name.size());
      EXPECT_EQ(got.name, e.name) << "call " << i;
      EXPECT_EQ(got.receiver, e.receiver) << "call " << i;
      EXPECT_EQ(got.full_text, e.full_text) << "call " << i;
      EXPECT_EQ(range_of(got), expected) << "call " << i << " at " << test::to_string(range_of(got))
                                         << ", expected " << test::to_string(expected);
      // A record made from one text knows no other file, so these two fields must keep their unset
      // values.
      EXPECT_FALSE(got.is_cross_file);
      EXPECT_FALSE(got.file_path.has_value());
    }
  }
}

// The expectations show that name and receiver are cut from the callee text by its dots, not by
// its syntax: the receiver is what stands before the first dot and the name what follows the last.
// `os.path.join` gives `os` and `join`, and the literal `'x.y'.join` gives the receiver `'x`.
// Spaces around a dot are kept, hence `obj ` and ` run`. An outer call is recorded before the
// calls inside it.
TEST(Calls, NameReceiverFullTextAndPosition) {
  check_calls({
      {"$c[[compute]](x)\n", {{"c", "compute", std::nullopt, "compute"}}},
      {"os.path.$j[[join]](a, b)\n", {{"j", "join", "os", "os.path.join"}}},
      {"a.$b[[b]]().$c[[c]]()\n", {{"c", "c", "a", "a.b().c"}, {"b", "b", "a", "a.b"}}},
      {"'x.y'.$j[[join]](parts)\n", {{"j", "join", "'x", "'x.y'.join"}}},
      {"$f[[f]]($g[[g]](x))\n", {{"f", "f", std::nullopt, "f"}, {"g", "g", std::nullopt, "g"}}},
      {"$h[[]]handlers[0] (event)\n", {{"h", "handlers[0]", std::nullopt, "handlers[0]"}}},
      {"obj .$r[[ run]] ()\n", {{"r", " run", "obj ", "obj . run"}}},
      {".5.$h[[hex]]()\n", {{"h", "hex", "", ".5.hex"}}},
      // A call in the callee comes after the outer call and before the arguments' calls.
      {"$o[[$i[[f]](a)]]($g[[g]]())\n",
       {{"o", "f(a)", std::nullopt, "f(a)"}, {"i", "f", std::nullopt, "f"}, {"g", "g", std::nullopt, "g"}}},
      {"@$r[[route]]('/x')\ndef page():\n    pass\n", {{"r", "route", std::nullopt, "route"}}},
  });
}

// Mixes two-byte and three-byte letters, a tab and CRLF line ends. A tab counts as one byte, and
// the carriage return must not shift the line that follows.
TEST(Calls, ColumnsAreUtf8Bytes) {
  check_calls({
      {"x = caf\u00e9.$c[[\u00fcber]]()\n", {{"c", "\u00fcber", "caf\u00e9", "caf\u00e9.\u00fcber"}}},
      {"\u00e9 = 1; $f[[f]]()\n", {{"f", "f", std::nullopt, "f"}}},
      {"$f[[f\u00e9]]('\u20ac') + $g[[g]]()\n",
       {{"f", "f\u00e9", std::nullopt, "f\u00e9"}, {"g", "g", std::nullopt, "g"}}},
      {"if x:\n\t$f[[f]]()\n", {{"f", "f", std::nullopt, "f"}}},
      {"a = 1\r\n$f[[f]]()\r\n", {{"f", "f", std::nullopt, "f"}}},
  });
  // The figures themselves, for the line with two-byte letters before the call.
  const AnalysisRecord r = analyze("x = caf\u00e9.\u00fcber()\n");
  ASSERT_EQ(r.calls.size(), 1u);
  // `x = ` takes 4 bytes, `café` 5 and the dot 1, so the name starts at 10; `über` has 5 bytes and
  // ends at 15. Counting characters would give 9 to 13.
  EXPECT_EQ(range_of(r.calls[0]), (Range{1, 10, 15}));
}

// The position is that of the called name on its own line, even when the callee starts on an
// earlier one. Receiver and full text run across the line breaks, including the indentation.
TEST(Calls, CalleeTextSpanningLines) {
  check_calls({
      {"total = (frame\n"
       "         .$g[[groupby]](key)\n"
       "         .$s[[sum]]())\n",
       {{"s", "sum", "frame\n         ", "frame\n         .groupby(key)\n         .sum"},
        {"g", "groupby", "frame\n         ", "frame\n         .groupby"}}},
      // Comments and line breaks inside the callee text are kept verbatim.
      {"(obj  # note\n"
       " .$r[[run)]]()\n",
       {{"r", "run)", "(obj  # note\n ", "(obj  # note\n .run)"}}},
  });
  const AnalysisRecord r = analyze("total = (frame\n         .groupby(key)\n         .sum())\n");
  ASSERT_EQ(r.calls.size(), 2u);
  // The call of `sum` is the outer one, so it comes first although its name stands on a later
  // line. Nine spaces and the dot put the name at column 10, and its 3 letters end at 13.
  EXPECT_EQ(range_of(r.calls[0]), (Range{3, 10, 13}));
  EXPECT_EQ(range_of(r.calls[1]), (Range{2, 10, 17}));
}

// ---- caller_function ---------------------------------------------------------------------

// Each call is marked with the name of the function expected to contain it; "module" marks
// calls outside every function.
struct CallerCase {
  std::string annotated;
  std::vector<std::string> marks;
};

// Default values, parameter annotations and return annotations count as inside the function they
// belong to. A decorator belongs to whatever surrounds the definition, so `register` is called by
// `factory` and not by `handler`. Classes and lambdas are looked through: a call in a class body
// belongs to the function around the class, or to none.
TEST(Calls, CallerFunctionFollowsNesting) {
  const std::vector<CallerCase> cases = {
      {"def outer():\n"
       "    $outer[[before]]()\n"
       "    def inner():\n"
       "        $inner[[a]]()\n"
       "    $outer[[compute]]()\n"
       "$module[[outer]]()\n",
       {"outer", "inner", "module"}},
      {"def f(x=$f[[make]](), y: $f[[T]]() = 1) -> $f[[R]]():\n"
       "    pass\n",
       {"f"}},
      {"@$module[[route]]('/x')\n"
       "def page():\n"
       "    pass\n"
       "def factory():\n"
       "    @$factory[[register]]()\n"
       "    def handler():\n"
       "        $handler[[work]]()\n"
       "    return handler\n",
       {"module", "factory", "handler"}},
      {"class A:\n"
       "    x = $module[[setup]]()\n"
       "    def m(self):\n"
       "        self.$m[[run]]()\n"
       "def build():\n"
       "    class B:\n"
       "        y = $build[[setup]]()\n"
       "        def method(self):\n"
       "            return $method[[go]]()\n"
       "    return $build[[B]]()\n",
       {"module", "m", "build", "method"}},
      {"def f():\n"
       "    g = lambda: $f[[h]]()\n"
       "$module[[g]]()\n",
       {"f", "module"}},
      {"async def fetch():\n"
       "    await $fetch[[get]]()\n"
       "    async def again():\n"
       "        return [$again[[x]]() for _ in $again[[range]](3)]\n",
       {"fetch", "again"}},
  };
  for (const auto& c : cases) {
    const Annotations a(c.annotated);
    SCOPED_TRACE("source:\n" + a.code());
    // Keyed by position because names and marks repeat within a source: `setup` is called twice in
    // the class case, once under `module` and once under `build`.
    std::map<std::tuple<int64_t, int64_t, int64_t>, std::string> expected;
    for (const auto& mark : c.marks) {
      for (const Range& r : a.ranges(mark)) expected[{r.line, r.column, r.end_column}] = mark;
    }
    const AnalysisRecord r = analyze(a.code());
    // A wrong count does not stop the test, so the loop below can still name the unmarked call.
    // The count is what reveals a marked call that the record lacks.
    EXPECT_EQ(r.calls.size(), expected.size());
    for (const CallEntry& call : r.calls.entries()) {
      auto it = expected.find({call.line, call.column, call.end_column});
      if (it == expected.end()) {
        ADD_FAILURE() << "unmarked call " << call.name << " at " << test::to_string(range_of(call));
        continue;
      }
      // The mark `module` stands for an absent caller, so a function of that name cannot be used
      // in these cases.
      const std::optional<std::string> caller =
          it->second == "module" ? std::nullopt : std::optional<std::string>(it->second);
      EXPECT_EQ(call.caller_function, caller)
          << "call " << call.name << " at " << test::to_string(range_of(call));
    }
  }
}

// ---- function entries --------------------------------------------------------------------

// `$name[[]]` marks where a definition starts and `$name_end[[]]` where it ends; repeated
// names are matched in source order.
struct FunctionCase {
  std::string annotated;
  std::vector<std::string> names;  // expected order of the entries
};

// A span starts at `def` or `async`, not at the decorator above it, and ends with the last
// statement, before the line break. Nested functions may therefore end at the same point, as
// `deep`, `m` and `f` do. Lambdas get no entry.
TEST(Functions, EntriesInPreOrderWithTheirSpans) {
  const std::vector<FunctionCase> cases = {
      {"$outer[[]]def outer():\n"
       "    $inner[[]]def inner():\n"
       "        pass$inner_end[[]]\n"
       "    compute()$outer_end[[]]\n",
       {"outer", "inner"}},
      {"@deco\n"
       "$run[[]]async def run():\n"
       "    return 1$run_end[[]]\n",
       {"run"}},
      {"class A:\n"
       "    @property\n"
       "    $m[[]]def m(self): return caf\u00e9$m_end[[]]\n"
       "$f[[]]def f():\n"
       "    class B:\n"
       "        $m[[]]def m(self):\n"
       "            $deep[[]]def deep(): pass$deep_end[[]]$m_end[[]]$f_end[[]]\n"
       "g = lambda: 0\n",
       {"m", "f", "m", "deep"}},
      {"  x = 1\n"
       "$f[[]]def f(): pass$f_end[[]]\n",
       {"f"}},
  };
  for (const auto& c : cases) {
    const Annotations a(c.annotated);
    SCOPED_TRACE("source:\n" + a.code());
    const AnalysisRecord r = analyze(a.code());
    ASSERT_EQ(r.functions.size(), c.names.size());
    std::map<std::string, std::size_t> seen;
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      const FunctionEntry f = r.functions[i].entry();
      const std::string& name = c.names[i];
      // Counts how often a name has come up, to pick the matching mark. In the class case `m` is
      // expected at indexes 0 and 2, so the second one takes mark number 1 of both `m` and
      // `m_end`; a missing mark makes at() throw.
      const std::size_t k = seen[name]++;
      const Range start = a.ranges(name).at(k);
      const Range end = a.ranges(name + "_end").at(k);
      EXPECT_EQ(f.name, name);
      // Start and end marks are zero-width, so each point is written as a range whose two columns
      // are equal.
      EXPECT_EQ((Range{f.line, f.start_column, f.start_column}), start) << name;
      EXPECT_EQ((Range{f.end_line, f.end_column, f.end_column}), end) << name;
    }
  }
}

TEST(Scopes, ClassesAndFunctionsKnowWhereTheirNameStarts) {
  // Whitespace and a line continuation may stand between the keyword and the name.
  const Annotations a(
      "@deco\n"
      "class   $A[[A]](B):\n"
      "    async  def\t$m[[m]](self): pass\n"
      "class \\\n"
      "    $C[[C]]: f = lambda: 0\n");
  // The temporary tree lives until the end of this statement, long enough for the walk, and is
  // gone when the summary is read below.
  const BindingSummary s = analyze_and_summarize(parser().get_tree(a.code()).get(), a.code()).summary;
  std::map<std::string, SourcePoint> got;
  for (const SummaryScope& scope : s.scopes) {
    if (scope.kind == ScopeKind::lambda || scope.kind == ScopeKind::module) {
      EXPECT_EQ(scope.name_start, scope.start) << "a scope without a name";
    } else {
      // Collected by name and compared as a whole further down, so a missing or extra named scope
      // fails as well as a wrong position. The names in the source must be distinct for this to
      // work.
      got[scope.name] = scope.name_start;
    }
  }
  // The casts are needed because brace initialisation does not allow narrowing from 64 to 32 bits.
  const auto at = [&](const std::string& mark) {
    const Range r = a.range(mark);
    return SourcePoint{static_cast<int32_t>(r.line), static_cast<int32_t>(r.column)};
  };
  EXPECT_EQ(got, (std::map<std::string, SourcePoint>{{"A", at("A")}, {"m", at("m")}, {"C", at("C")}}));
}

// ---- callers_by_func ---------------------------------------------------------------------

const std::string kLog =
    "def log(fn):\n"
    "    def wrapper():\n"
    "        return fn()\n"
    "    return wrapper\n"
    "\n";

struct CallersCase {
  std::string label;
  std::string annotated;
  // Function name -> marks of its caller positions, both in record order.
  std::vector<std::pair<std::string, std::vector<std::string>>> callers;
  bool scan_empty_text = false;  // pass the empty text to analyze_tree instead of the source
};

// Builds lists of pairs on both sides and not maps, so the order of the function names and of the
// positions under each name is compared too. A mark may be listed twice to expect the same
// position twice.
void check_callers(const std::vector<CallersCase>& cases) {
  for (const auto& c : cases) {
    const Annotations a(c.annotated);
    SCOPED_TRACE(c.label + "\nsource:\n" + a.code());
    // The tree is made from the full source in either case; the flag replaces just the text handed
    // to the scan.
    const AnalysisRecord r =
        analyze(a.code(), c.scan_empty_text ? std::optional<std::string_view>("") : std::nullopt);
    std::vector<std::pair<std::string, std::vector<Range>>> expected;
    for (const auto& [name, marks] : c.callers) {
      std::vector<Range> positions;
      for (const auto& m : marks) positions.push_back(a.range(m));
      expected.emplace_back(name, positions);
    }
    std::vector<std::pair<std::string, std::vector<Range>>> got;
    for (const auto& [name, positions] : r.callers_by_func) {
      std::vector<Range> ranges;
      for (const auto& p : positions) ranges.push_back(range_of(p));
      got.emplace_back(name, ranges);
    }
    EXPECT_EQ(got, expected);
  }
}

// Calls are matched to functions by name alone. `obj.save()` matches both `save` methods, yet they
// share one key and the position is entered once. `print` and `other` are called but not defined,
// so they get no key.
TEST(Callers, DirectCalls) {
  check_callers({
      {"keys in order of their first position, positions in call order",
       "def a(): pass\ndef b(): pass\n$b1[[b]]()\n$a1[[a]]()\n$b2[[b]]()\n",
       {{"b", {"b1", "b2"}}, {"a", {"a1"}}}},
      {"undefined names add nothing; a method call counts for every function of that name",
       "class A:\n    def save(self): pass\nclass B:\n    def save(self): pass\n"
       "print(x)\nobj.$s[[save]]()\n",
       {{"save", {"s"}}}},
      {"functions that nobody calls have no key", "def lonely(): pass\nother()\n", {}},
      {"calling the decorator itself credits nothing further", kLog + "$l[[log]](print)\n", {{"log", {"l"}}}},
  });
}

// A credit needs the decorator's line directly followed by a line starting with `def`; arguments,
// a comment, a second decorator or `async` in between prevent it. With `@log` above `work`, the
// call at `w` is entered under `work` and also under `wrapper`, the function inside `log`. The
// match is made on the scan text, so the lines inside a string count, and an empty scan text
// leaves the direct call alone.
TEST(Callers, DecoratorCredits) {
  // The text starts with the `def` line so that a case can put a decorator, a comment or `async`
  // right before it.
  const std::string work = "def work():\n    pass\n\n$w[[work]]()\n";
  check_callers({
      {"a call of a decorated function also calls the decorator's inner function",
       kLog + "@log\n" + work,
       {{"work", {"w"}}, {"wrapper", {"w"}}}},
      {"dotted decorator", kLog + "@tools.log\n" + work, {{"work", {"w"}}, {"wrapper", {"w"}}}},
      {"decorator with arguments: only work",
       kLog + "@$d[[log]]()\n" + work,
       {{"log", {"d"}}, {"work", {"w"}}}},
      {"log above another decorator: only work", kLog + "@log\n@other\n" + work, {{"work", {"w"}}}},
      {"async def: only work", kLog + "@log\nasync " + work, {{"work", {"w"}}}},
      {"comment after the decorator: only work", kLog + "@log  # traced\n" + work, {{"work", {"w"}}}},
      {"the empty text for the scan: only work", kLog + "@log\n" + work, {{"work", {"w"}}}, true},
      {"a decorator of another file credits nothing", "@external\n" + work, {{"work", {"w"}}}},
      {"a decorator without inner functions credits nothing",
       "def log(fn):\n    return fn\n@log\n" + work,
       {{"work", {"w"}}}},
      {"the scan reads strings too",
       "DOC = \"\"\"\n@log\ndef work\n\"\"\"\n" + kLog + work,
       {{"work", {"w"}}, {"wrapper", {"w"}}}},
  });
}

TEST(Callers, DecoratorCreditDuplicatesAndReplacement) {
  // Two classes give two matches of `@log` over `run`. The single call is entered once under
  // `run`, but once per match under `wrapper`, which is why `r` is expected twice there.
  const std::string run_twice =
      "class A:\n    @log\n    def run(self): pass\n"
      "class B:\n    @log\n    def run(self): pass\n"
      "obj.$r[[run]]()\n";
  check_callers({
      {"two methods named run, both decorated: each call credited twice",
       kLog + run_twice,
       {{"run", {"r"}}, {"wrapper", {"r", "r"}}}},
      {"a second log without inner functions leaves the first one's list",
       kLog + "def log(fn):\n    return fn\n@log\ndef work(): pass\n$w[[work]]()\n",
       {{"work", {"w"}}, {"wrapper", {"w"}}}},
      {"a first log without inner functions, then one with",
       "def log(fn):\n    return fn\n" + kLog + "@log\ndef work(): pass\n$w[[work]]()\n",
       {{"work", {"w"}}, {"wrapper", {"w"}}}},
      {"a later log with inner functions replaces the earlier list",
       kLog + "def log(fn):\n    def other(): pass\n    return other\n@log\ndef work(): pass\n$w[[work]]()\n",
       {{"work", {"w"}}, {"other", {"w"}}}},
      {"inner functions at any depth in document order; one named like the decorator does not count",
       "def log(fn):\n"
       "    def wrapper():\n"
       "        def deep(): pass\n"
       "    def log(): pass\n"
       "    return wrapper\n"
       "@log\ndef work(): pass\n$w[[work]]()\n",
       {{"work", {"w"}}, {"wrapper", {"w"}}, {"deep", {"w"}}}},
      {"two decorators of one name credit in decorator order",
       "def trace(fn):\n    def tracer(): pass\n" + kLog +
           "@trace\ndef work(): pass\n@log\ndef work(): pass\n$w[[work]]()\n",
       {{"work", {"w"}}, {"tracer", {"w"}}, {"wrapper", {"w"}}}},
  });
}

// ---- the service edges -------------------------------------------------------------------

TEST(Parser, BlankTextsGiveNoTreeAndTheEmptyRecord) {
  // Blank is wider than ASCII whitespace: the last text is made of Unicode spaces and separators
  // plus control characters.
  for (const std::string blank :
       {"", " ", "\t\n\r\x0b\x0c", "\r\n  \n", "\u00a0\u3000\u2028\u2003\x1c\u0085"}) {
    // A new capture for each text keeps the lines of an earlier round from satisfying the checks.
    // Blank input is reported at debug level, not as an error.
    LogCapture log("app.parser");
    EXPECT_EQ(parser().get_tree(blank), nullptr) << testing::PrintToString(blank);
    EXPECT_EQ(parser().analyze_tree(nullptr, blank), empty_record());
    EXPECT_THAT(log.lines(), Contains("debug Empty code provided to get_tree"));
    EXPECT_THAT(log.lines(), Contains("debug No tree provided to analyze_tree"));
  }
  // Characters that merely look blank are parsed.
  for (const std::string not_blank : {"\u200b", "\ufeff", "#"}) {
    EXPECT_NE(parser().get_tree(not_blank), nullptr) << testing::PrintToString(not_blank);
  }
}

TEST(Parser, TextWithoutFunctionsOrCallsGivesTheEmptyRecord) {
  // Here a tree does exist and is walked, and the outcome must still equal the record given for no
  // tree.
  EXPECT_EQ(analyze("x = 1\n# nothing called\n"), empty_record());
}

TEST(Parser, SuccessLogLineCarriesTheCounts) {
  LogCapture log("app.parser");
  const AnalysisRecord r = analyze("def f():\n    g()\nf()\n");
  // The metadata holds functions first, then calls: one definition, `f`, and two calls, `g()`
  // inside it and `f()` after it. Calls of undefined functions count too.
  EXPECT_EQ(r.metadata, (AnalysisMetadata{1, 2}));
  EXPECT_THAT(log.lines(), Contains("info  Analyzed tree: 1 functions, 2 calls"));
}

TEST(Parser, TextThatIsNotUtf8GivesNoTree) {
  // Three ways to break UTF-8: a byte that never occurs in it, an encoded surrogate, and a lead
  // byte whose second byte is cut off by the end of the text. Each must end in a null tree and an
  // error line, not in an exception.
  for (const std::string bad : {"f()\xff\n", "x = '\xed\xa0\x80'\n", "caf\xc3"}) {
    LogCapture log("app.parser");
    EXPECT_EQ(parser().get_tree(bad), nullptr) << testing::PrintToString(bad);
    EXPECT_THAT(log.lines(), Contains(StartsWith("error Failed to get tree: ")));
  }
}

// The lists name calls that must survive, not the whole record. A call inside the damaged part,
// such as `b` under `def broken(:`, is left open because it depends on how the grammar recovers.
TEST(Parser, SyntaxErrorsStillGiveWhatTheGrammarRecognises) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"def ok():\n    a()\n\ndef broken(:\n    b()\n\nc()\n", {"a", "c"}},
      {"x = (\ndef ok():\n    a()\n", {"a"}},
      {"f(x,\ng()\n", {"g"}},
      {"valid()\nx = = 1\nother()\n", {"valid", "other"}},
      {"class A\n    def m(self):\n        run()\n", {"run"}},
  };
  for (const auto& [code, names] : cases) {
    SCOPED_TRACE("source:\n" + code);
    auto tree = parser().get_tree(code);
    ASSERT_NE(tree, nullptr);
    // Makes sure the sample really is broken for the grammar; if it parsed cleanly, the case would
    // prove nothing about recovery.
    EXPECT_TRUE(ts_node_has_error(tree->root()));
    const AnalysisRecord r = analyze(code);
    for (const auto& name : names) {
      EXPECT_TRUE(
          std::any_of(r.calls.begin(), r.calls.end(), [&](const CallView& c) { return c.name() == name; }))
          << "no call " << name;
    }
  }
  const AnalysisRecord r = analyze("def ok():\n    a()\n\ndef broken(:\n    b()\n\nc()\n");
  ASSERT_FALSE(r.functions.empty());
  // The definition before the damage keeps its entry and its first place; whether `broken` gets
  // one is not asserted.
  EXPECT_EQ(r.functions.front().name(), "ok");
}

TEST(Parser, TreesBelongToTheCallerAndAnalysesShareNothing) {
  auto first = parser().get_tree("def a():\n    b()\na()\n");
  auto second = parser().get_tree("def c():\n    pass\nc()\nc()\n");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  const AnalysisRecord r1 = parser().analyze_tree(first.get(), first->source);
  const AnalysisRecord r2 = parser().analyze_tree(second.get(), second->source);
  // Destroying the second tree must change neither the first tree nor the record already made from
  // the second, which is read below.
  second.reset();
  EXPECT_EQ(parser().analyze_tree(first.get(), first->source), r1);
  EXPECT_EQ(r1.metadata, (AnalysisMetadata{1, 2}));
  EXPECT_EQ(r2.metadata, (AnalysisMetadata{1, 2}));
  // `b` is called but never defined in this text, so `a` is the sole key.
  EXPECT_EQ(r1.callers_by_func.keys(), std::vector<std::string>{"a"});
  EXPECT_EQ(r2.callers_by_func.keys(), std::vector<std::string>{"c"});
}

// The binding summary's walk reaches calls and definitions through its own handlers (targets,
// parameters, decorators, lambdas, comprehensions, broken code): it must meet every one, in the
// same order and under the same enclosing function, as the walk over every node.
TEST(Parser, TheSummarysWalkMakesTheSameRecord) {
  const std::vector<std::string> cases = {
      "def outer(a=f(), *args: g(), b: h() = i(), **kw) -> j():\n"
      "    def inner(c=lambda x=k(): l(x)):\n        return m()\n    n()\n",
      "@deco(p())\n@q.r(s())\ndef decorated():\n    t()\nclass C(Base(u()), metaclass=v()):\n"
      "    w()\n    def method(self):\n        self.x().y()\n",
      "a[f()] = g()\nb.c(d()).e = h()\nx, *y[i()] = j()\nk()[l()] += m()\n"
      "for p[q()] in r():\n    pass\n",
      "with a() as b, c(d()) as e.f[g()]:\n    h()\ntry:\n    i()\nexcept j() as k:\n    l()\n",
      "z = [f(x) for x in g() if h(x)]\nw = {k(): v() for k in m()}\nif (n := o()):\n    p()\n",
      "def f(:\n    a()\ndef g():\n    b(\nc(d(e()))\n",
      "class A\n    def m(self):\n        run()\n    x = = y()\n",
      "def (x):\n    a()\ndef ok():\n    b()\n",
      "f()()()\ng()[0]()\n(lambda: h())()\nprint(f'{i()}')\n",
      "import a.b as c\nfrom . import d\nglobal e\nreturn f()\nassert g(), h()\nraise i() from j()\n",
  };
  // No assertion is needed here, since analyze() compares the records of both walks and prints the
  // source on a mismatch.
  for (const std::string& code : cases) analyze(code);
}

// ---- depth and size ----------------------------------------------------------------------

constexpr int kDeep = 100000;

// Runs `body` on a thread with a 512 KiB stack: far less than a walk, parse or tree deletion
// that recursed once per nesting level would need at kDeep levels.
void on_small_stack(std::function<void()> body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // 512 KiB spread over 100000 levels leaves about 5 bytes per level, less than any stack frame
  // needs.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, std::size_t{512} << 10), 0);
  pthread_t thread;
  // A lambda without captures converts to the function pointer that pthread_create takes, so the
  // body travels through the void pointer.
  const auto run = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &body), 0);
  // The join must come before the return: the thread uses `body` through its address, and callers
  // read results that the body wrote to their own variables.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// `times` must not be negative, as the cast would turn it into a huge size for reserve(). Zero
// gives an empty string.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  out.reserve(piece.size() * static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(Depth, DeeplyNestedTextsGiveARecordNotACrash) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"parentheses", repeat("(", kDeep) + "x" + repeat(")", kDeep) + "\n"},
      {"lists", repeat("[", kDeep) + repeat("]", kDeep) + "\n"},
      {"unclosed parentheses", repeat("(", kDeep) + "\n"},
      {"unary minus", repeat("-", kDeep) + "x\n"},
      {"lambdas", repeat("lambda: ", kDeep) + "x\n"},
      {"powers", "x" + repeat("**x", kDeep) + "\n"},
  };
  // Parsing, both walks and the deletion of the tree all happen inside analyze(), so each of them
  // has to manage with the small stack.
  on_small_stack([&] {
    for (const auto& [label, code] : cases) {
      // googletest keeps its trace messages per thread, so the trace has to be set inside the body
      // to appear with failures reported there.
      SCOPED_TRACE(label);
      const AnalysisRecord r = analyze(code);
      EXPECT_TRUE(r.calls.empty());
    }
  });
}

TEST(Depth, CallsNestedInArguments) {
  const std::string header = "def f(x):\n    return x\n";
  const std::string code = header + repeat("f(", kDeep) + "x" + repeat(")", kDeep) + "\n";
  AnalysisRecord r;
  // The record is handed out through the captured variable and checked on the main thread after
  // the join.
  on_small_stack([&] { r = analyze(code); });
  ASSERT_EQ(r.calls.size(), static_cast<std::size_t>(kDeep));
  ASSERT_TRUE(r.callers_by_func.find("f").has_value());
  EXPECT_EQ(r.callers_by_func.find("f")->size(), static_cast<std::size_t>(kDeep));
  // Outer calls first, each one two bytes further right; none inside a function.
  for (std::size_t i = 0; i < r.calls.size(); ++i) {
    ASSERT_EQ(range_of(r.calls[i]), (Range{3, static_cast<int64_t>(2 * i), static_cast<int64_t>(2 * i + 1)}));
    ASSERT_FALSE(r.calls[i].caller_function().has_value());
  }
}

// The callee texts grow by 4 bytes per link and add up to about 8 million bytes at this depth,
// which must still be recorded. At kDeep links the same shape would need some 20 billion and is
// expected to fail in the next test.
TEST(Depth, ModeratelyDeepChainsAreRecordedWhole) {
  const int depth = 2000;
  const AnalysisRecord r = analyze("x" + repeat(".f()", depth) + "\n");
  ASSERT_EQ(r.calls.size(), static_cast<std::size_t>(depth));
  EXPECT_EQ(r.calls.front().full_text(), "x" + repeat(".f()", depth - 1) + ".f");
  EXPECT_EQ(r.calls.back().full_text(), "x.f");
  // The outermost call comes first. Its callee text is 4 * depth - 1 bytes long and the name `f`
  // is its last byte, so the column is 7998 for 2000 links.
  EXPECT_EQ(r.calls.front().column(), 4 * depth - 2);
}

// Texts far below the size limit whose records would hold gigabytes: each callee text
// repeats the whole chain before it, or every call is credited once per decorator entry and
// inner function. They end in the analysis failure path, not in an exhausted machine.
TEST(Depth, RecordsThatWouldExplodeFailCleanly) {
  std::string credits = "def log(fn):\n";
  for (int i = 0; i < 1500; ++i) credits += "    def w" + std::to_string(i) + "(): pass\n";
  // Each of the 1500 calls of `work` would be credited once per decorated definition and inner
  // function: 1500 * 1500 * 1500, more than 3 billion positions from a text of well under 100 KB.
  credits += "    return fn\n" + repeat("@log\ndef work(): pass\n", 1500) + repeat("work()\n", 1500);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"method chain", "x" + repeat(".f()", kDeep) + "\n"},
      {"call of a call", "f" + repeat("()", kDeep) + "\n"},
      {"long enclosing name", "def " + std::string(300000, 'a') + "():\n" + repeat("    g()\n", 80000)},
      {"decorator credits", credits},
  };
  on_small_stack([&] {
    for (const auto& [label, code] : cases) {
      SCOPED_TRACE(label);
      // Keeps the samples themselves small, so that the size of the record is what is tested. The
      // long name is the largest: 300008 bytes for its first line and 80000 lines of 8 bytes make
      // 940008.
      ASSERT_LT(code.size(), 1000000u);
      LogCapture log("app.parser");
      // A failed analysis gives the empty record and not a partial one. As analyze() compares both
      // walks, the one that also makes the summary has to end the same way.
      EXPECT_EQ(analyze(code), empty_record());
      EXPECT_THAT(log.lines(), Contains(StartsWith("error Failed to analyze tree: ")));
    }
  });
}

}  // namespace
}  // namespace zorbel
