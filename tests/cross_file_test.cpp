/*
 * Exercises resolve_cross_file_references, which takes the target file's record and the project
 * context and returns a new record. Two effects are tested: calls of the target get the path of
 * the file that defines them, found through imports and the symbol table, and matching calls in
 * the other project files are appended to calls and callers_by_func. The tests mostly parse small
 * Python sources with target_record and put files, import map and symbol table into a
 * ProjectInput. Captured log lines are checked too, and a throwing log sink makes the analysis of
 * one file fail midway.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/parser/imports.h"
#include "app/parser/python_parser.h"
#include "app/services/cross_file_resolution.h"
#include "support/annotations.h"
#include "support/log_capture.h"
#include "support/project_input.h"
#include "support/view_test_support.h"

namespace zorbel {
namespace {

using Opt = std::optional<std::string>;
using test::Annotations;
using test::LogCapture;
using test::string_map;

// Paths keep their order and a nullopt becomes an entry without a path. A name with an empty list
// gets no entry at all, since table[name] is touched once per path.
SymbolTable symbols(std::initializer_list<std::pair<std::string, std::vector<Opt>>> entries) {
  SymbolTable table;
  for (const auto& [name, paths] : entries) {
    for (const auto& path : paths) table[name].push_back(SymbolEntry{path});
  }
  return table;
}

// The record that project analysis hands to resolution: the single-file record plus imports.
AnalysisRecord target_record(PythonParser& parser, const std::string& code) {
  // The walk and the import extraction both read this one tree, so it has to stay alive until the
  // imports are stored.
  auto tree = parser.get_tree(code);
  EXPECT_TRUE(tree) << code;
  AnalysisRecord record = parser.analyze_tree(tree.get(), code);
  record.imports = extract_imports(tree.get());
  return record;
}

// The captured lines except those of the single-file walk, which has its own tests.
std::vector<std::string> resolution_lines(const LogCapture& capture) {
  std::vector<std::string> out;
  for (auto& line : capture.lines()) {
    // rfind with position 0 tests only the start of the line, so a line that merely quotes this
    // text further on is kept. The two blanks after info are part of the prefix.
    if (line.rfind("info  Analyzed tree:", 0) != 0) out.push_back(std::move(line));
  }
  return out;
}

// A sink that fails on the first line holding `marker`; with an error handler that rethrows,
// the failure reaches the code that logged the line.
class FailingSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit FailingSink(std::string marker) : marker_(std::move(marker)) {}

 protected:
  // The payload is not null-terminated, hence the view with an explicit size. fired_ is set before
  // the throw, so the sink fails once and later lines holding the marker pass.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (!fired_ &&
        std::string_view(msg.payload.data(), msg.payload.size()).find(marker_) != std::string_view::npos) {
      fired_ = true;
      throw std::runtime_error("injected failure");
    }
  }
  void flush_() override {}

 private:
  std::string marker_;
  bool fired_ = false;
};

// ---- marks on the target file's own calls ----------------------------------------------

struct MarkCase {
  std::string what;
  std::string source;
  OrderedMap<std::string> import_map;
  // Function name to the paths that define it. A mark needs the path reached through the import to
  // be among them.
  SymbolTable symbol_table;
  std::vector<Opt> marks;  // per call of the target, in order: the defining path or none
};

TEST(CrossFileResolution, MarksTargetCalls) {
  // A receiver found in the import map decides the call by itself: util leads to util.py, which
  // must be a path of f. Otherwise an alias is followed: import pkg.mod as m turns m into pkg.mod
  // and then pkg/mod.py. A bare call tries the from-imports of its name in source order: with f
  // defined in pkg/mod.py alone, a.py fails and pkg.mod gives the mark; with both paths listed,
  // a.py wins although the symbol table lists it second.
  const std::vector<MarkCase> cases = {
      {"receiver is a module of the import map",
       "import util\nutil.f()\n",
       string_map({{"util", "util.py"}}),
       symbols({{"f", {"util.py"}}}),
       {"util.py"}},
      {"receiver in the import map, name defined elsewhere",
       "import util\nutil.f()\n",
       string_map({{"util", "util.py"}}),
       symbols({{"f", {"other.py"}}}),
       {std::nullopt}},
      {"module alias resolved through the module it names",
       "import pkg.mod as m\nm.f()\n",
       string_map({{"pkg.mod", "pkg/mod.py"}}),
       symbols({{"f", {"pkg/mod.py"}}}),
       {"pkg/mod.py"}},
      {"aliased from-import of a module resolved through module.name",
       "from pkg import mod as m\nm.f()\n",
       string_map({{"pkg.mod", "pkg/mod.py"}}),
       symbols({{"f", {"pkg/mod.py"}}}),
       {"pkg/mod.py"}},
      {"a failed test on an import-map receiver does not fall through to the alias",
       "import pkg.mod as m\nm.f()\n",
       string_map({{"m", "other.py"}, {"pkg.mod", "pkg/mod.py"}}),
       symbols({{"f", {"pkg/mod.py"}}}),
       {std::nullopt}},
      {"alias of a module the import map lacks",
       "import pkg.mod as m\nm.f()\n",
       string_map({{"other", "other.py"}}),
       symbols({{"f", {"pkg/mod.py"}}}),
       {std::nullopt}},
      {"a later alias replaces an earlier one",
       "import a as m\nimport b as m\nm.f()\n",
       string_map({{"a", "a.py"}, {"b", "b.py"}}),
       symbols({{"f", {"a.py", "b.py"}}}),
       {"b.py"}},
      {"from-imported name called bare",
       "from pkg.mod import f\nf()\n",
       string_map({{"pkg.mod", "pkg/mod.py"}}),
       symbols({{"f", {"pkg/mod.py"}}}),
       {"pkg/mod.py"}},
      {"a from-import that fails the test gives way to a later one",
       "from a import f\nfrom pkg.mod import f\nf()\n",
       string_map({{"a", "a.py"}, {"pkg.mod", "pkg/mod.py"}}),
       symbols({{"f", {"pkg/mod.py"}}}),
       {"pkg/mod.py"}},
      {"the first from-import that passes ends the search",
       "from a import f\nfrom pkg.mod import f\nf()\n",
       string_map({{"a", "a.py"}, {"pkg.mod", "pkg/mod.py"}}),
       symbols({{"f", {"pkg/mod.py", "a.py"}}}),
       {"a.py"}},
      {"a name imported under an alias and called by the alias is not resolved",
       "from pkg.mod import f as g\ng()\n",
       string_map({{"pkg.mod", "pkg/mod.py"}}),
       symbols({{"f", {"pkg/mod.py"}}, {"g", {"pkg/mod.py"}}}),
       {std::nullopt}},
      {"a call on some object ignores from-imports of its name",
       "from pkg.mod import f\nobj.f()\n",
       string_map({{"pkg.mod", "pkg/mod.py"}}),
       symbols({{"f", {"pkg/mod.py"}}}),
       {std::nullopt}},
      {"a symbol entry without a path never matches",
       "from pkg.mod import f\nf()\n",
       string_map({{"pkg.mod", "pkg/mod.py"}}),
       symbols({{"f", {std::nullopt}}}),
       {std::nullopt}},
      {"each call is tested on its own",
       "import util\nfrom pkg.mod import g\nutil.f()\ng()\nh()\nutil.h()\n",
       string_map({{"util", "util.py"}, {"pkg.mod", "pkg/mod.py"}}),
       symbols({{"f", {"util.py"}}, {"g", {"pkg/mod.py"}}, {"h", {"util.py"}}}),
       {"util.py", "pkg/mod.py", std::nullopt, "util.py"}},
  };
  PythonParser parser;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const AnalysisRecord target = target_record(parser, c.source);
    test::ProjectInput context;
    context.import_map = c.import_map;
    context.symbol_table = c.symbol_table;
    context.target_file = "t.py";
    // context.files stays empty, so no callers are appended. That is why the number of calls must
    // equal the number of marks and callers_by_func must equal the target's.
    const AnalysisRecord result = resolve_cross_file_references(target, context.view());

    ASSERT_EQ(result.calls.size(), c.marks.size());
    for (std::size_t i = 0; i < c.marks.size(); ++i) {
      EXPECT_EQ(result.calls[i].is_cross_file(), c.marks[i].has_value()) << result.calls[i].full_text();
      EXPECT_EQ(result.calls[i].file_path(), c.marks[i]) << result.calls[i].full_text();
      // Apart from the marks, the call is the target's own.
      CallEntry unmarked = result.calls[i].entry();
      unmarked.is_cross_file = false;
      unmarked.file_path.reset();
      EXPECT_EQ(unmarked, target.calls[i]);
    }
    EXPECT_EQ(result.callers_by_func, target.callers_by_func);
  }
}

// ---- callers in the other files ----------------------------------------------------------

const char* const kTarget =
    "def helper():\n"
    "    pass\n"
    "def lonely():\n"
    "    pass\n"
    "helper()\n";

// The annotations mark the name in each expected caller, c for helper and l for lonely, and code()
// is the text that goes into the project, so the expected ranges come from the sources themselves.
TEST(CrossFileResolution, CollectsCallersFromOtherFilesInFileOrder) {
  // b.py does not import the target; its method call of the same name counts as well.
  const Annotations b("$c[[helper]]()\nobj.$c[[helper]]()\nunrelated()\n");
  const Annotations a("import t\nx.y.$c[[helper]](1)\n$l[[lonely]]()\n");
  PythonParser parser;
  const AnalysisRecord target = target_record(parser, kTarget);
  ASSERT_EQ(target.calls.size(), 1u);

  test::ProjectInput context;
  // helper is listed in another file first and in the target too: still counted.
  context.symbol_table =
      symbols({{"helper", {"lib.py", "t.py"}}, {"lonely", {"t.py"}}, {"unrelated", {"b.py"}}});
  // b.py stands before a.py, so the expected order is the map's and not the alphabet's. t.py is
  // skipped as the target, blank.py has no calls, and unrelated is defined in b.py and not in the
  // target, so its call is not appended.
  context.files =
      string_map({{"b.py", b.code()}, {"t.py", kTarget}, {"a.py", a.code()}, {"blank.py", "  \n\t\n"}});
  context.target_file = "t.py";
  const AnalysisRecord result = resolve_cross_file_references(target, context.view());

  struct Expected {
    std::string name;
    test::Range at;
    std::string file;
  };
  const std::vector<Expected> appended = {
      {"helper", b.ranges("c")[0], "b.py"},
      {"helper", b.ranges("c")[1], "b.py"},
      {"helper", a.range("c"), "a.py"},
      {"lonely", a.range("l"), "a.py"},
  };
  ASSERT_EQ(result.calls.size(), 1 + appended.size());
  EXPECT_EQ(result.calls[0], target.calls[0]);
  CallersByFunc expected_callers = target.callers_by_func;
  for (std::size_t i = 0; i < appended.size(); ++i) {
    const CallEntry call = result.calls[1 + i].entry();
    const Expected& e = appended[i];
    EXPECT_EQ(call.name, e.name);
    // The extra parentheses keep the macro from splitting its argument at the commas, as braces do
    // not group for the preprocessor.
    EXPECT_EQ((test::Range{call.line, call.column, call.end_column}), e.at) << test::to_string(e.at);
    EXPECT_TRUE(call.is_cross_file);
    EXPECT_EQ(call.file_path, e.file);
    expected_callers.add(e.name, CallerPosition{e.at.line, e.at.column, e.at.end_column, e.file});
  }
  // Index 2 is obj.helper() from b.py and index 3 the call in a.py. A receiver, even a dotted one,
  // does not keep a call from counting, and the appended entry retains it.
  EXPECT_EQ(result.calls[2].receiver(), "obj");
  EXPECT_EQ(result.calls[3].full_text(), "x.y.helper");
  EXPECT_EQ(result.callers_by_func, expected_callers);
  // helper comes first through the target's own call; lonely has no caller until a.py adds one.
  EXPECT_EQ(result.callers_by_func.keys(), (std::vector<std::string>{"helper", "lonely"}));

  // Everything else is the target's, counts included: they still describe the target alone.
  EXPECT_EQ(result.functions, target.functions);
  EXPECT_EQ(result.imports, target.imports);
  EXPECT_EQ(result.metadata, target.metadata);
  EXPECT_EQ(result.metadata.call_count, 1);
}

TEST(CrossFileResolution, SkipsOnlyTheExactTargetPath) {
  PythonParser parser;
  const AnalysisRecord target = target_record(parser, kTarget);
  struct Case {
    std::string what;
    OrderedMap<std::string> files;
    std::vector<std::string> caller_files;
  };
  // Paths are compared as plain strings: letter case, a leading ./ and backslashes each make a
  // different file. In the last case four files call helper() and just src/t.py is skipped, which
  // leaves three callers.
  const std::vector<Case> cases = {
      {"no files", {}, {}},
      {"only the target", string_map({{"src/t.py", kTarget}}), {}},
      {"the target in other forms",
       string_map({{"src/T.py", "helper()\n"},
                   {"src/t.py", kTarget},
                   {"./src/t.py", "helper()\n"},
                   {"src\\t.py", "helper()\n"}}),
       {"src/T.py", "./src/t.py", "src\\t.py"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ProjectInput context;
    context.symbol_table = symbols({{"helper", {"src/t.py"}}});
    context.files = c.files;
    context.target_file = "src/t.py";
    const AnalysisRecord result = resolve_cross_file_references(target, context.view());

    ASSERT_EQ(result.calls.size(), target.calls.size() + c.caller_files.size());
    EXPECT_EQ(result.calls[0], target.calls[0]);
    std::vector<Opt> call_files, position_files;
    for (std::size_t i = target.calls.size(); i < result.calls.size(); ++i) {
      call_files.push_back(result.calls[i].entry().file_path);
    }
    const auto positions = result.callers_by_func.find("helper");
    ASSERT_TRUE(positions.has_value());
    for (const auto& p : positions->entries()) position_files.push_back(p.file_path);
    // The target's own call comes first and has no path; the others follow in file order.
    std::vector<Opt> expected_positions = {std::nullopt};
    for (const auto& f : c.caller_files) expected_positions.push_back(f);
    EXPECT_EQ(call_files, std::vector<Opt>(c.caller_files.begin(), c.caller_files.end()));
    EXPECT_EQ(position_files, expected_positions);
  }
}

TEST(CrossFileResolution, FailingFileKeepsWhatItFound) {
  PythonParser parser;
  const AnalysisRecord target = target_record(parser, kTarget);
  test::ProjectInput context;
  context.symbol_table = symbols({{"helper", {"t.py"}}});
  context.files =
      string_map({{"bad.py", "helper()\nhelper()\nboom()\nhelper()\n"}, {"good.py", "helper()\n"}});
  context.target_file = "t.py";

  LogCapture capture("app.parser", spdlog::level::info);
  // Both this sink and the rethrowing handler are needed: spdlog by default catches what a sink
  // throws, and bad.py would then be analyzed to its end.
  capture.add_sink(std::make_shared<FailingSink>("Checking call boom"));
  capture.rethrow_sink_errors();
  const AnalysisRecord result = resolve_cross_file_references(target, context.view());

  std::vector<std::pair<Opt, int64_t>> callers;
  for (const auto& p : result.callers_by_func.find("helper").value().entries()) {
    callers.emplace_back(p.file_path, p.line);
  }
  EXPECT_EQ(callers, (std::vector<std::pair<Opt, int64_t>>{
                         {std::nullopt, 5}, {"bad.py", 1}, {"bad.py", 2}, {"good.py", 1}}));
  // One call is the target's own, two come from bad.py and the last from good.py.
  ASSERT_EQ(result.calls.size(), 4u);
  EXPECT_EQ(result.calls[3].file_path(), "good.py");

  const auto lines = resolution_lines(capture);
  const auto warning = std::find_if(lines.begin(), lines.end(),
                                    [](const std::string& l) { return l.rfind("warning ", 0) == 0; });
  // The iterator is dereferenced and advanced next, so a missing warning has to end the test here.
  ASSERT_NE(warning, lines.end());
  EXPECT_THAT(*warning,
              testing::StartsWith("warning Failed to analyze file bad.py for cross-file references: "
                                  "injected failure"));
  // Searching only behind the warning shows that good.py was started after the failure.
  EXPECT_THAT(std::vector<std::string>(warning + 1, lines.end()),
              testing::Contains("info Analyzing file: good.py"));
}

TEST(CrossFileResolution, LeavesTheTargetRecordUnchanged) {
  PythonParser parser;
  const AnalysisRecord target =
      target_record(parser, "import util\nfrom util import f\ndef g():\n    f()\ng()\nutil.f()\n");
  const AnalysisRecord before = target;
  test::ProjectInput context;
  context.symbol_table = symbols({{"f", {"util.py"}}, {"g", {"t.py"}}});
  context.import_map = string_map({{"util", "util.py"}});
  context.files = string_map({{"t.py", "x"}, {"o.py", "g()\ng()\n"}});
  context.target_file = "t.py";
  const AnalysisRecord result = resolve_cross_file_references(target, context.view());

  EXPECT_EQ(target, before);
  // The resolution did mark and extend: the comparison above has something to miss.
  EXPECT_TRUE(result.calls[0].is_cross_file());
  EXPECT_EQ(result.callers_by_func.find("g")->size(), 3u);
}

TEST(CrossFileResolution, LogsEveryStep) {
  PythonParser parser;
  const AnalysisRecord target = target_record(parser, "import util\nutil.f()\ng()\n");
  test::ProjectInput context;
  context.symbol_table = symbols({{"f", {"util.py"}}, {"g", {"t.py"}}});
  context.import_map = string_map({{"util", "util.py"}});
  // The import of t as tt appears in the logged imports as both t and tt, and u imported as v
  // appears as pkg and as v for pkg.u. The symbol table lists g under t.py, so its call counts; h
  // is not listed and is turned down.
  context.files = string_map({{"t.py", "import util\nutil.f()\ng()\n"},
                              {"o.py", "import t as tt\nfrom pkg import u as v\ng()\nobj.h()\n"}});
  context.target_file = "t.py";

  // Opened after the target has been parsed, so the captured lines come from the resolution call.
  LogCapture capture("app.parser", spdlog::level::info);
  resolve_cross_file_references(target, context.view());
  // ElementsAre accepts these lines only, in this order, so an added, dropped or moved log line
  // fails the test. The target calls g without defining it, and the final map holds just the call
  // from o.py.
  EXPECT_THAT(
      resolution_lines(capture),
      testing::ElementsAre(
          "info Resolving cross-file references for target file: t.py",
          R"(info Symbol table keys: ["f","g"])",  //
          R"(info Import map: {"util":"util.py"})",
          "info Marked call as cross-file: f in util.py",  //
          "info Regular call: g (receiver: null)",
          "info Resolved calls: 2 total calls",  //
          "info Starting with 2 calls from target file",
          "info Processing cross-file references for 2 files",  //
          "info Analyzing file: t.py",
          "info Skipping target file: t.py",  //
          "info Analyzing file: o.py",
          R"(info File o.py imports: {"t":"t","tt":"t","pkg":"pkg","v":"pkg.u"})",
          "info Checking call g with receiver null in file o.py",
          "info Found target function g in target file t.py",
          "info Found cross-file caller: g at line 3 in o.py",
          R"(info Checking call h with receiver "obj" in file o.py)",
          "info Not a cross-file caller: h in o.py (target function not found)",
          R"(info Final callers_by_func: {"g":[{"line":3,"column":0,"end_column":1,"file_path":"o.py"}]})"));
}

TEST(CrossFileResolution, UnnamedTargetIsLoggedAsUnknown) {
  PythonParser parser;
  LogCapture capture("app.parser", spdlog::level::info);
  // The temporary input lives until the end of this statement, so its view stays valid during the
  // call. No target path is set, which is what leads to the name Unknown.
  resolve_cross_file_references(AnalysisRecord{}, test::ProjectInput{}.view());
  const auto lines = resolution_lines(capture);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "info Resolving cross-file references for target file: Unknown");
}

}  // namespace
}  // namespace zorbel
