/*
 * Runs analyze_project over small in-memory projects and checks the record it returns, the lines
 * it logs and when a stored result is reused. A Project holds the files, symbol table and import
 * map and lends them to the service through view(), while a Harness owns the service and the clock
 * it reads. Tests edit the project or move the clock between runs and then compare results: equal
 * RecordPtr values mean the stored object came back, equal dereferenced records mean only the same
 * contents. Where a reused service could answer from old data, a second, fresh Harness supplies
 * the reference answer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/services/analysis_service.h"
#include "support/log_capture.h"
#include "support/project_input.h"
#include "support/view_test_support.h"

namespace zorbel {
namespace {

using Opt = std::optional<std::string>;
using test::LogCapture;
using test::string_map;
using testing::ElementsAre;

// fmt() is called on the third line of this text and helper() on the sixth, and the text defines
// helper and unused but not fmt. The expected positions follow from that, so a line added at the
// top would shift them.
const char* const kTarget =
    "from util import fmt\n"
    "def helper():\n"
    "    fmt()\n"
    "def unused():\n"
    "    pass\n"
    "helper()\n";

struct Project {
  OrderedMap<std::string> files;
  test::ProjectInput context;  // its symbol table and import map
  std::string target = "t.py";
  mutable TextMap file_views;  // what the last view() points at

  // Valid while the project lives and is not changed, until the next call.
  CrossFileContext view() const {
    // Rebuilt on each call so that edits made to files since the last run are seen. The member is
    // mutable because the returned context points at it while callers may hold a const Project.
    file_views = text_views(files);
    return {&context.symbol_table, &context.import_map, &file_views, target};
  }
};

Project base_project() {
  Project p;
  p.files = string_map({{"t.py", kTarget}, {"o.py", "helper()\n"}, {"util.py", "def fmt():\n    pass\n"}});
  p.context.symbol_table["helper"].push_back(SymbolEntry{"t.py"});
  // One entry with a path and one without: the cache cases reorder this pair and swap the absent
  // path for an empty one.
  p.context.symbol_table["unused"] = {SymbolEntry{"t.py"}, SymbolEntry{std::nullopt}};
  p.context.symbol_table["fmt"].push_back(SymbolEntry{"util.py"});
  p.context.import_map.set("util", "util.py");
  return p;
}

// A service whose clock the test sets; the cache keeps entries for one second.
struct Harness {
  // The clock callback captures this, so a Harness must stay at one address for as long as its
  // service is used.
  explicit Harness(int64_t max_file_size = 1000000)
      : service(settings(max_file_size), [this] { return now; }) {}
  static Settings settings(int64_t max_file_size) {
    Settings s;
    s.CACHE_TIMEOUT = 1000;
    s.MAX_FILE_SIZE = max_file_size;
    return s;
  }
  RecordPtr run(const Project& p) { return service.analyze_project(p.view()); }

  // Declared before service, so it already has its value if the clock is read while the service is
  // constructed. It counts seconds, whereas CACHE_TIMEOUT counts milliseconds: 1000 there is 1.0
  // here.
  double now = 100.0;
  AnalysisService service;
};

TEST(ProjectAnalysis, ExtendsTheTargetRecord) {
  Harness h;
  Project p = base_project();
  const RecordPtr result = h.run(p);

  EXPECT_EQ(result->file_path, "t.py");
  EXPECT_EQ(result->imports,
            (std::vector<ImportRecord>{{ImportKind::from_import, "util", "fmt", std::nullopt}}));
  std::vector<std::tuple<std::string, int64_t, bool, Opt>> calls;
  for (const auto& c : result->calls.entries())
    calls.emplace_back(c.name, c.line, c.is_cross_file, c.file_path);
  // The path has two senses here. For fmt, called in t.py, it names the file that defines the
  // callee; for the last helper call it names the file the call stands in. That call follows the
  // target's own calls, and the helper call inside t.py has no path.
  EXPECT_THAT(calls, ElementsAre(std::make_tuple("fmt", 3, true, Opt("util.py")),
                                 std::make_tuple("helper", 6, false, Opt()),
                                 std::make_tuple("helper", 1, true, Opt("o.py"))));
  // fmt is called but not defined in the target, and unused is defined but not called, so neither
  // gets a key.
  EXPECT_EQ(result->callers_by_func.keys(), std::vector<std::string>{"helper"});
  EXPECT_THAT(result->callers_by_func.find("helper").value().entries(),
              ElementsAre(CallerPosition{6, 0, 6, std::nullopt}, CallerPosition{1, 0, 6, "o.py"}));
  EXPECT_EQ(result->functions.size(), 2u);
  // The counts describe the target file alone.
  EXPECT_EQ(result->metadata, (AnalysisMetadata{2, 2}));
}

TEST(ProjectAnalysis, LeavesTheCachedSingleFileRecordAlone) {
  Harness h;
  const RecordPtr single = h.service.analyze(kTarget, std::string("t.py"));
  // Copied by value before the project run, so that a change made in place to the shared record
  // would show against it.
  const AnalysisRecord before = *single;
  // The temporary project lives until the full expression ends, so the pointers handed out by its
  // view stay valid during the run.
  const RecordPtr extended = h.run(base_project());
  ASSERT_TRUE(extended->imports);

  const RecordPtr again = h.service.analyze(kTarget, std::string("t.py"));
  // The clock has not moved, so the very same object must come back. Pointer equality alone would
  // not notice a record altered in place, hence the comparison with the copy as well.
  EXPECT_EQ(again, single);
  EXPECT_EQ(*again, before);
  EXPECT_FALSE(again->imports);
  EXPECT_FALSE(again->file_path);
  for (const auto& call : again->calls) EXPECT_FALSE(call.is_cross_file()) << call.name();
}

TEST(ProjectAnalysis, LogsEachStep) {
  Harness h;
  LogCapture capture("app.services.analysis_service", spdlog::level::info);
  const Project p = base_project();
  h.run(p);
  EXPECT_THAT(capture.take(),
              ElementsAre("info analyze_project called with target_file: t.py",
                          "info Target file analysis: 2 functions",  //
                          "info Extracted 1 imports",                //
                          "info Computing cross-file references", "info Extended analysis functions: 2",
                          R"(info Extended analysis callers_by_func keys: ["helper"])"));
  // With clock and project unchanged, only the computing line gives way to the cached one. The
  // target's analysis and its imports are logged ahead of that line on a hit as well as on a miss.
  h.run(p);
  EXPECT_THAT(capture.take(),
              ElementsAre("info analyze_project called with target_file: t.py",
                          "info Target file analysis: 2 functions",  //
                          "info Extracted 1 imports",                //
                          "info Using cached cross-file analysis", "info Extended analysis functions: 2",
                          R"(info Extended analysis callers_by_func keys: ["helper"])"));
}

// Any change to what the result depends on misses the stored result; identical inputs hit it.
TEST(ProjectAnalysis, CachedResultFollowsItsInputs) {
  struct Case {
    std::string what;
    std::function<void(Project&)> change;
    bool hit;
  };
  const std::vector<Case> cases = {
      {"identical inputs", [](Project&) {}, true},
      {"target text edited", [](Project& p) { p.files.set("t.py", std::string(kTarget) + "unused()\n"); },
       false},
      {"other file edited", [](Project& p) { p.files.set("o.py", "helper()\nhelper()\n"); }, false},
      {"other file renamed, same count",
       [](Project& p) {
         // Still three files, so a key that used only their number could not tell this project
         // from the first.
         p.files = string_map({{"t.py", kTarget}, {"o2.py", "helper()\n"}, {"util.py", "x = 1\n"}});
       },
       false},
      {"path and text shifted across their boundary",
       [](Project& p) {
         // Joined without a separator, "o.py" + "helper()\n" and "o.pyhelper()" + "\n" are the
         // same bytes, so the key has to record where a path ends and its text begins.
         p.files =
             string_map({{"t.py", kTarget}, {"o.pyhelper()", "\n"}, {"util.py", "def fmt():\n    pass\n"}});
       },
       false},
      {"files in another order",
       [](Project& p) {
         p.files = string_map({{"t.py", kTarget}, {"util.py", "helper()\n"}, {"o.py", "helper()\n"}});
       },
       false},
      {"one file more", [](Project& p) { p.files.set("n.py", "helper()\n"); }, false},
      {"symbol entry loses its path",
       [](Project& p) { p.context.symbol_table["helper"] = {SymbolEntry{std::nullopt}}; }, false},
      {"symbol entry with an empty path instead of none",
       [](Project& p) {
         // An absent path and an empty one are different inputs and must not share a key.
         p.context.symbol_table["unused"] = {SymbolEntry{"t.py"}, SymbolEntry{""}};
       },
       false},
      {"symbol entries in another order",
       [](Project& p) {
         p.context.symbol_table["unused"] = {SymbolEntry{std::nullopt}, SymbolEntry{"t.py"}};
       },
       false},
      {"import map changed", [](Project& p) { p.context.import_map.set("util", "lib/util.py"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has its own service, and its second request comes 0.5 s after the first, inside
    // the one-second lifetime, so a miss can come only from the changed input and not from age.
    Harness h;
    const RecordPtr first = h.run(base_project());
    Project changed = base_project();
    c.change(changed);
    h.now = 100.5;
    // Capturing starts after the first run, whose own computing line would otherwise satisfy the
    // check for a miss.
    LogCapture capture("app.services.analysis_service", spdlog::level::info);
    const RecordPtr second = h.run(changed);
    const auto lines = capture.take();
    if (c.hit) {
      EXPECT_EQ(second, first);
      EXPECT_THAT(lines, testing::Contains("info Using cached cross-file analysis"));
    } else {
      EXPECT_NE(second, first);
      EXPECT_THAT(lines, testing::Contains("info Computing cross-file references"));
      // Not stale: the same as a service that never saw the first project computes.
      Harness fresh;
      EXPECT_EQ(*second, *fresh.run(changed));
    }
  }
}

TEST(ProjectAnalysis, CachedResultExpires) {
  Harness h;
  const Project p = base_project();
  const RecordPtr first = h.run(p);
  h.now = 101.0;  // exactly CACHE_TIMEOUT later: still fresh
  EXPECT_EQ(h.run(p), first);
  // The hit at 101.0 did not renew the entry: 0.5 s have passed since that hit but 1.5 s since
  // storing, and the result has expired.
  h.now = 101.5;
  const RecordPtr later = h.run(p);
  EXPECT_NE(later, first);
  EXPECT_EQ(*later, *first);
  EXPECT_EQ(h.run(p), later);  // stored again
}

// An empty text is treated like a missing key: the same empty record, the same warning and no file
// state kept for the path.
TEST(ProjectAnalysis, MissingOrEmptyTargetGivesTheEmptyRecord) {
  const std::vector<std::pair<std::string, OrderedMap<std::string>>> cases = {
      {"target missing", string_map({{"o.py", "helper()\n"}})},
      {"target empty", string_map({{"t.py", ""}, {"o.py", "helper()\n"}})},
  };
  for (const auto& [what, files] : cases) {
    SCOPED_TRACE(what);
    Harness h;
    LogCapture capture("app.services.analysis_service", spdlog::level::info);
    Project p = base_project();
    p.files = files;
    const RecordPtr result = h.run(p);
    EXPECT_EQ(*result, empty_record());
    EXPECT_THAT(capture.take(), ElementsAre("info analyze_project called with target_file: t.py",
                                            "warning Target file t.py not found in files dict"));
    EXPECT_FALSE(h.service.TEST_file_state("t.py"));
  }
}

TEST(ProjectAnalysis, OversizedTargetFailsToTheCaller) {
  Harness h(/*max_file_size=*/10);
  Project p = base_project();
  p.files.set("t.py", "helper()\n#1");  // 11 bytes
  LogCapture capture("app.services.analysis_service", spdlog::level::info);
  // Caught by hand so that the message is checked along with the type.
  try {
    h.run(p);
    ADD_FAILURE() << "no size error";
  } catch (const FileTooLargeError& e) {
    EXPECT_STREQ(e.what(), "File too large (max 10 bytes)");
  }
  // The opening line is the only one logged, so the refusal comes before the target's analysis
  // reports anything.
  EXPECT_THAT(capture.take(), ElementsAre("info analyze_project called with target_file: t.py"));
  EXPECT_FALSE(h.service.TEST_file_state("t.py"));

  // At the limit the same project is analysed.
  p.files.set("t.py", "helper()\n#");
  // The limit is inclusive: "helper()\n#" is 10 bytes. It does not stop a request because of the
  // other files, since util.py has 20 bytes here and the run still succeeds.
  EXPECT_EQ(h.run(p)->file_path, "t.py");
}

TEST(ProjectAnalysis, BlankTargetStillCollectsCallers) {
  Harness h;
  Project p = base_project();
  // Whitespace is not an empty text, so this does not end in the empty record: imports is present
  // with no elements, and file_path is set.
  p.files.set("t.py", " \n\t\n");
  const RecordPtr result = h.run(p);
  EXPECT_TRUE(result->functions.empty());
  EXPECT_EQ(result->imports, std::vector<ImportRecord>{});
  EXPECT_EQ(result->file_path, "t.py");
  ASSERT_EQ(result->calls.size(), 1u);
  EXPECT_EQ(result->calls[0].file_path(), "o.py");
  // The target no longer defines helper, but the symbol table still lists t.py for it, and the
  // caller in o.py is kept.
  EXPECT_THAT(result->callers_by_func.find("helper").value().entries(),
              ElementsAre(CallerPosition{1, 0, 6, "o.py"}));
  EXPECT_EQ(result->metadata, (AnalysisMetadata{0, 0}));
  EXPECT_EQ(h.run(p), result);  // stored although it counts nothing
}

// One service answers a sequence of project requests, each an edit of the one before; a fresh
// service answers each request alone. The answers and the lines logged must be the same: kept
// analyses of the other files change nothing but the work done.
TEST(ProjectAnalysis, EditSequencesAnswerAsAFreshServiceAndReanalyseOnlyNewTexts) {
  // Edits pile up on one project, so each step starts from the files the previous step left.
  struct Step {
    std::string what;
    std::function<void(Project&)> edit;
    std::size_t new_texts;  // other files' texts the kept store has not seen before
  };
  const std::vector<Step> steps = {
      {"first request", [](Project&) {}, 2},
      {"edit the target", [](Project& p) { p.files.set("t.py", std::string(kTarget) + "helper()\n"); }, 0},
      {"edit the target's imports",
       [](Project& p) { p.files.set("t.py", "import util as u\n" + *p.files.find("t.py") + "u.fmt()\n"); },
       0},
      {"edit another file", [](Project& p) { p.files.set("o.py", "helper()\nx.helper()\n"); }, 1},
      {"add a file", [](Project& p) { p.files.set("n.py", "from t import helper\nhelper()\n"); }, 1},
      {"remove a file",
       [](Project& p) {
         // Keeps t.py and o.py, so util.py and n.py both go. The store's count must not fall,
         // which means texts that left the project are still held.
         p.files = string_map({{"t.py", *p.files.find("t.py")}, {"o.py", *p.files.find("o.py")}});
       },
       0},
      {"rename a file",
       [](Project& p) {
         // The text of o.py moves to another path and counts as nothing new, so the store tells
         // files apart by text and not by path.
         p.files = string_map({{"t.py", *p.files.find("t.py")}, {"renamed.py", *p.files.find("o.py")}});
       },
       0},
      {"symbol table only", [](Project& p) { p.context.symbol_table["x"] = {SymbolEntry{"renamed.py"}}; }, 0},
      {"import map only", [](Project& p) { p.context.import_map.set("renamed", "renamed.py"); }, 0},
      {"a blank file and a broken one",
       [](Project& p) {
         // A text of whitespace and one that does not parse are each stored as a new text too.
         p.files.set("blank.py", "  \n");
         p.files.set("broken.py", "def (:\n  helper(\n");
       },
       2},
  };
  Harness kept;
  Project p = base_project();
  std::size_t seen = kept.service.TEST_project_files();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.edit(p);
    LogCapture kept_log(std::vector<std::string>{"app.parser", "app.services.analysis_service"},
                        spdlog::level::info);
    const RecordPtr answer = kept.run(p);
    // Taken before the fresh service runs, because kept_log stays alive for the rest of the step
    // and listens to the same loggers.
    const auto kept_lines = kept_log.take();
    EXPECT_EQ(kept.service.TEST_project_files(), seen + step.new_texts);
    seen = kept.service.TEST_project_files();

    Harness fresh;
    LogCapture fresh_log(std::vector<std::string>{"app.parser", "app.services.analysis_service"},
                         spdlog::level::info);
    const RecordPtr expected = fresh.run(p);
    EXPECT_EQ(*answer, *expected);
    const auto fresh_lines = fresh_log.take();
    // The fresh service also initialises its parsers; the rest must match line for line.
    const auto without_init = [](std::vector<std::string> lines) {
      // Works on its own copy of the lines and is applied to both sides, so neither log is
      // compared with lines the other has had removed.
      std::erase_if(lines,
                    [](const std::string& l) { return l.find("parser initialized") != std::string::npos; });
      return lines;
    };
    EXPECT_EQ(without_init(kept_lines), without_init(fresh_lines));
    kept.now += 2;  // past the cache's age, so that every request computes its answer
  }
}

}  // namespace
}  // namespace zorbel
