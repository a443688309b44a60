/*
 * Checks stepping through the callers of a Python function, from the bare index arithmetic and
 * message text up to the service that joins caller look-up, session storage and logging. The
 * service tests share a fixture whose session store is both handed to the service and read back
 * afterwards, so a returned result and the stored session can be compared. Caller positions come
 * from a replaceable source that can answer from a prepared record, throw, or fall through to a
 * real analysis. Expected positions are marked inside the sample texts, and captured log lines
 * show how many parses ran and which sessions were cleared.
 */
#include "app/services/navigation_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/services/analysis_service.h"
#include "app/services/session_manager.h"
#include "support/annotations.h"
#include "support/log_capture.h"

namespace zorbel {
namespace {

using test::Annotations;
using test::LogCapture;
using test::Range;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The extremes make the natural sums current + 1 and current - 1 unrepresentable, so the rows
// using them prove the index is folded without signed overflow.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// ---- the index rule and the message ------------------------------------------------------

TEST(NavigationIndexRule, FoldsEveryIndexIntoRange) {
  // One call of calculate_target_index and its answer. A total of 0 expects -1, the index that
  // stands for no caller.
  struct Row {
    const char* direction;
    int64_t current;
    int64_t total;
    int64_t expected;
  };
  // "next" folds current + 1 and "prev" folds current - 1 by floor modulo, so negative input still
  // lands in range: next from -5 among 3 is -4, which folds to 2, where C++'s own % would give -1.
  // Other directions go to 0. At the top end, next from kMax among kMax is 2^63 modulo 2^63 - 1,
  // which is 1.
  const std::vector<Row> rows = {
      // Three callers.
      {"next", 2, 3, 0},
      {"prev", 0, 3, 2},
      {"next", -5, 3, 2},
      {"prev", -5, 3, 0},
      {"next", 10, 3, 2},
      {"prev", 7, 3, 0},
      {"next", -1, 3, 0},
      {"next", 0, 3, 1},
      {"prev", 2, 3, 1},
      // Letter case and the other directions.
      {"NEXT", 0, 3, 1},
      {"Prev", 0, 3, 2},
      {"first", 2, 3, 0},
      {"FIRST", -7, 3, 0},
      {"First", kMax, 3, 0},
      {"sideways", 2, 3, 0},
      {"", 2, 3, 0},
      {"nextt", 1, 3, 0},
      // No callers.
      {"next", 5, 0, -1},
      {"first", 0, 0, -1},
      {"other", 0, 0, -1},
      // One caller.
      {"next", 0, 1, 0},
      {"prev", 0, 1, 0},
      {"next", kMin, 1, 0},
      {"prev", kMax, 1, 0},
      // The 64-bit extremes.
      {"next", kMax, 3, 2},
      {"prev", kMax, 3, 0},
      {"next", kMin, 3, 2},
      {"prev", kMin, 3, 0},
      {"next", kMax, kMax, 1},
      {"prev", kMin, kMax, kMax - 2},
      {"next", kMax - 1, kMax, 0},
      {"prev", 0, kMax, kMax - 1},
      // A negative divisor gives a result of its sign (floor modulo), without overflow.
      {"next", -5, -3, -1},
      {"prev", 7, -3, 0},
      {"next", kMin, -1, 0},
      {"prev", kMin, -1, 0},
      {"prev", kMin, kMin, -1},
      {"next", kMax, kMin, 0},
      {"next", kMin, kMin, kMin + 1},
  };
  for (const Row& r : rows) {
    // The streamed text names the row, since the failing source position is the same for the whole
    // table.
    EXPECT_EQ(calculate_target_index(r.direction, r.current, r.total), r.expected)
        << r.direction << " from " << r.current << " among " << r.total;
  }
}

// With at least one caller the target always lies in 0..total-1, so the service's
// out-of-range guard is never reached from any direction or index.
TEST(NavigationIndexRule, TargetAlwaysIndexableForPositiveTotals) {
  // Small totals exercise wrapping many times over, while the two largest leave almost no headroom
  // in 64 bits.
  const std::vector<int64_t> totals = {1, 2, 3, 7, kMax - 1, kMax};
  std::vector<int64_t> indices = {kMin, kMin + 1, kMax - 1, kMax};
  // With a total of 7, the span from -20 to 20 wraps more than twice on either side of zero.
  for (int64_t i = -20; i <= 20; ++i) indices.push_back(i);
  for (const int64_t total : totals) {
    for (const int64_t current : indices) {
      // "PREV" checks that folding of letter case does not bypass the range rule, and "bogus"
      // covers the fallback to the first caller.
      for (const char* direction : {"first", "next", "prev", "PREV", "bogus"}) {
        const int64_t t = calculate_target_index(direction, current, total);
        EXPECT_TRUE(t >= 0 && t < total)
            << direction << " from " << current << " among " << total << " gave " << t;
      }
    }
  }
}

TEST(NavigationMessage, CountsFromOne) {
  EXPECT_EQ(build_navigation_message("target", 0, 3), "Caller 1 of 3 for 'target'");
  EXPECT_EQ(build_navigation_message("f", 2, 3), "Caller 3 of 3 for 'f'");
  EXPECT_EQ(build_navigation_message("", 0, 1), "Caller 1 of 1 for ''");
  // The shown number is one more than the index, so an index of kMax has to print 2^63, which
  // int64_t cannot hold. The sum must therefore be made in a wider or unsigned type.
  EXPECT_EQ(build_navigation_message("g", kMax, kMax),
            "Caller 9223372036854775808 of 9223372036854775807 for 'g'");
}

// ---- the service -------------------------------------------------------------------------

const std::string kNav = "app.services.navigation_service";
// The log sources captured besides the service's own: the store's lines show which sessions were
// set or cleared, and the parser's lines are what parses() counts.
const std::string kStore = "app.services.session_manager";
const std::string kParser = "app.parser";

// Flattens a result into one string so that a single comparison covers all six fields and a
// failure prints both sides readably. An empty line or column becomes null, which keeps it
// distinct from 0.
std::string describe(const NavigationResult& r) {
  auto opt = [](const std::optional<int64_t>& v) { return v ? std::to_string(*v) : std::string("null"); };
  return "{line " + opt(r.line) + ", column " + opt(r.column) + ", index " + std::to_string(r.index) +
         ", total " + std::to_string(r.total) + ", function_name '" + r.function_name + "', message \"" +
         r.message + "\"}";
}

// The result expected when a step lands on a caller. The message comes from
// build_navigation_message, whose exact wording is pinned separately by the NavigationMessage
// test.
NavigationResult on_caller(const Range& at, int64_t index, int64_t total, const std::string& fn) {
  return NavigationResult{at.line, at.column, index, total, fn, build_navigation_message(fn, index, total)};
}

// The result expected when there is no caller to land on: no position, index -1 and total 0. Exit,
// failed look-up and an empty caller list share this shape and differ only in name and message.
NavigationResult off_callers(const std::string& fn, const std::string& message) {
  return NavigationResult{std::nullopt, std::nullopt, -1, 0, fn, message};
}

// Three callers of `target`, one of them after a two-byte character.
const Annotations& three_callers() {
  // The $c[[...]] marks name the ranges that tests fetch with ranges("c"), so no position is
  // written by hand. A function-local static is built once even when several threads arrive
  // together, which the concurrent test relies on.
  static const Annotations annotations(R"py(def target():
    pass

def first_user():
    $c[[target]]()

def second_user():
    return "é" + $c[[target]]() + $c[[target]]()

def unused():
    pass
)py");
  return annotations;
}

const Annotations& one_caller() {
  static const Annotations annotations(R"py(def solo(x):
    return x

value = $c[[solo]](1)
)py");
  return annotations;
}

// `work` is decorated by `deco`, so its call is also credited to `wrapper` inside `deco`.
const Annotations& decorated() {
  // Both marks carry the label w because callers of `wrapper` should include the work() call as
  // well as the direct one, in source order.
  static const Annotations annotations(R"py(def deco(fn):
    def wrapper():
        return fn()
    return wrapper

@deco
def work():
    pass

$w[[work]]()
$w[[wrapper]]()
)py");
  return annotations;
}

// Joins a real session store and analysis service to the navigation service under test. Member
// order matters: service_ is built from sessions_ and from a callback that reaches the members
// declared above it, so those must exist first and be destroyed later.
class NavigationServiceTest : public ::testing::Test {
 protected:
  std::optional<NavigationSession> session(const FileId& id) { return sessions_.get_session(id); }

  // Counts look-ups and answers each with `cached_record_`, else with the analysis service's
  // record of the text (a parse of its own when nothing is cached).
  NavigationService::RecordSource counting_lookup() {
    return [this](std::string_view code) {
      // The text is recorded before the error hook runs, so a look-up that throws still counts.
      looked_up_.emplace_back(code);
      // An empty std::function tests false, so look-ups fail only in tests that set the hook.
      if (lookup_error_) lookup_error_();
      return cached_record_ ? cached_record_ : analysis_.record_of(code);
    };
  }
  // Records straight from the analysis service, which parses each text it has not cached.
  NavigationService::RecordSource parsing_source() {
    return [this](std::string_view code) { return analysis_.record_of(code); };
  }

  // The parses the service ran, by the parser's one line per analysed tree.
  int parses() {
    // Counting depends on the wording "Analyzed tree" in the parser's log. If that wording
    // changes, the checks for zero parses would pass without proving anything, while those
    // expecting some would fail.
    int n = 0;
    for (const auto& line : log_.lines_of(kParser)) {
      if (line.find("Analyzed tree") != std::string::npos) ++n;
    }
    return n;
  }

  NavigationSessionManager sessions_{3600, 10000};
  AnalysisService analysis_{Settings{}};
  std::vector<std::string> looked_up_;
  // While this is null, counting_lookup falls through to a real analysis.
  std::shared_ptr<const AnalysisRecord> cached_record_;
  // Called inside the look-up to throw whatever the test wants the service to meet.
  std::function<void()> lookup_error_;
  // The callback keeps `this`, so changes a test makes to cached_record_ or lookup_error_ take
  // effect at the next step without rebuilding the service.
  NavigationService service_{sessions_, counting_lookup()};
  LogCapture log_{{kNav, kStore, kParser}};
};

TEST_F(NavigationServiceTest, StepsThroughCallersAndStoresEachStep) {
  const auto callers = three_callers().ranges("c");
  ASSERT_EQ(callers.size(), 3u);
  struct Step {
    const char* direction;
    int64_t current;
    int64_t expected;
  };
  // The index to step from is the one passed in, not the stored one: after "bogus" the session
  // holds 0, yet next from kMax lands on 2, where stepping from the stored 0 would give 1.
  const std::vector<Step> steps = {
      {"first", 2, 0}, {"next", 0, 1},  {"next", 1, 2},    {"next", 2, 0},    {"prev", 0, 2},
      {"PREV", 2, 1},  {"bogus", 1, 0}, {"next", kMax, 2}, {"prev", kMin, 0},
  };
  const FileId file = "file:///proj/three.py";
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.direction) + " from " + std::to_string(s.current));
    const NavigationResult got =
        service_.navigate(file, "target", s.current, s.direction, three_callers().code());
    const Range& at = callers[static_cast<std::size_t>(s.expected)];
    EXPECT_EQ(describe(got), describe(on_caller(at, s.expected, 3, "target")));
    EXPECT_EQ(session(file), (NavigationSession{"target", s.expected}));
    // The log counts callers from one, like the message, while the result and the session keep the
    // zero-based index: index 2 is logged as 3/3.
    EXPECT_EQ(log_.lines_of(kNav).back(), "info Navigated to caller " + std::to_string(s.expected + 1) +
                                              "/3 for 'target' at line " + std::to_string(at.line) +
                                              ", col " + std::to_string(at.column));
  }
  // Before the second call stand 11 bytes of indent and return, 4 for the quoted character, 3 for
  // the plus, 8 for target() and 3 for the next plus, 29 in all. Counting characters would give
  // 28.
  EXPECT_EQ(callers[2].column, 29);  // a byte column: "é" is two bytes
  // One line per step and nothing more, so the back() checks above cannot have skipped over extra
  // output.
  EXPECT_EQ(log_.lines_of(kNav).size(), steps.size());
}

TEST_F(NavigationServiceTest, OneCallerIsReachedFromEveryDirection) {
  const Range at = one_caller().range("c");
  for (const char* direction : {"first", "next", "prev", "NeXt", "anything"}) {
    // Any integer modulo 1 is 0, so even the extremes must reach the only caller, again without
    // overflowing on the way.
    for (const int64_t current : {int64_t{0}, int64_t{1}, int64_t{-1}, kMax, kMin}) {
      SCOPED_TRACE(std::string(direction) + " from " + std::to_string(current));
      const NavigationResult got =
          service_.navigate("file:///one.py", "solo", current, direction, one_caller().code());
      EXPECT_EQ(describe(got), describe(on_caller(at, 0, 1, "solo")));
      EXPECT_EQ(got.message, "Caller 1 of 1 for 'solo'");
    }
  }
}

TEST_F(NavigationServiceTest, ExitClearsTheFileSessionWithoutAskingForCallers) {
  for (const char* direction : {"exit", "EXIT", "Exit", "eXiT"}) {
    SCOPED_TRACE(direction);
    sessions_.set_session("file:///a.py", {"target", 1});
    // A second file's session shows that exit removes only the one asked for. Both are set again
    // each round because the previous exit removed the first.
    sessions_.set_session("file:///b.py", {"other", 0});
    const NavigationResult got =
        service_.navigate("file:///a.py", "target", 1, direction, three_callers().code());
    EXPECT_EQ(describe(got), describe(off_callers("", "Exited navigation mode")));
    EXPECT_EQ(session("file:///a.py"), std::nullopt);
    EXPECT_EQ(session("file:///b.py"), (NavigationSession{"other", 0}));
  }
  // Exit is decided before any look-up, so leaving navigation costs no parse even though the full
  // text was passed in.
  EXPECT_THAT(looked_up_, IsEmpty());
  EXPECT_EQ(parses(), 0);
  EXPECT_THAT(log_.lines_of(kNav), IsEmpty());
  int cleared = 0;
  for (const auto& line : log_.lines_of(kStore)) {
    if (line == "info Cleared session for file:///a.py") ++cleared;
  }
  // One clearing for each of the four spellings of exit.
  EXPECT_EQ(cleared, 4);
}

TEST_F(NavigationServiceTest, ExitWithoutAnIdentifierClearsEverySession) {
  // With no usable identifier there is no single session to pick out, so exit empties the whole
  // store. The "3 total" in the log also proves that the three keys seeded below are distinct
  // entries.
  for (const FileId& id : {FileId(std::nullopt), FileId("")}) {
    SCOPED_TRACE(id ? "empty identifier" : "absent identifier");
    sessions_.set_session("file:///a.py", {"target", 1});
    sessions_.set_session(std::nullopt, {"target", 2});
    sessions_.set_session("", {"target", 0});
    const NavigationResult got = service_.navigate(id, "target", 0, "exit", "");
    EXPECT_EQ(describe(got), describe(off_callers("", "Exited navigation mode")));
    EXPECT_THAT(sessions_.get_all_sessions(), IsEmpty());
    EXPECT_EQ(log_.lines_of(kStore).back(), "info Cleared all sessions (3 total)");
  }
}

TEST_F(NavigationServiceTest, FailedCallerLookupKeepsTheStoreAndLogsTheError) {
  struct Case {
    const char* label;
    std::function<void()> fail;
    std::string message;
  };
  // The service has to turn whatever is thrown into an ordinary result. The thrown int has no
  // what(), so its log text falls back to "unknown error".
  const std::vector<Case> cases = {
      {"runtime error", [] { throw std::runtime_error("tree unavailable"); }, "tree unavailable"},
      {"out of memory", [] { throw std::bad_alloc(); }, std::bad_alloc().what()},
      {"not a std::exception", [] { throw 42; }, "unknown error"},
  };
  const FileId file = "file:///a.py";
  // Seeded for the same file but another function, so both a clearing and an overwrite by the
  // failed step would show.
  sessions_.set_session(file, {"earlier", 4});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    lookup_error_ = c.fail;
    const NavigationResult got = service_.navigate(file, "target", 0, "next", three_callers().code());
    EXPECT_EQ(describe(got), describe(off_callers("target", "Analysis failed")));
    EXPECT_EQ(session(file), (NavigationSession{"earlier", 4}));
    EXPECT_EQ(log_.lines_of(kNav).back(), "error Failed to get caller context for target: " + c.message);
  }
  // The hook throws before the analysis service is reached, so no parse can have happened.
  EXPECT_EQ(parses(), 0);
  for (const auto& line : log_.lines_of(kStore)) EXPECT_EQ(line.find("Cleared"), std::string::npos) << line;
}

TEST_F(NavigationServiceTest, NoCallersClearsTheSession) {
  struct Case {
    const char* label;
    std::string code;
    std::string function_name;
  };
  // Every row ends the same way: text that is blank or malformed is reported as having no callers,
  // not as a failed analysis.
  const std::vector<Case> cases = {
      {"defined but never called", three_callers().code(), "unused"},
      {"not defined in the text", three_callers().code(), "print"},
      {"blank text", "  \n\t\n", "target"},
      {"empty text", "", "target"},
      {"text that does not parse cleanly", "def target(:\n", "target"},
  };
  const FileId file = "file:///a.py";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Seeded again in each round, since the step is expected to remove it. Unlike a failed
    // look-up, a successful one that finds nothing drops the session.
    sessions_.set_session(file, {"target", 1});
    sessions_.set_session("file:///b.py", {"target", 1});
    const std::string message = "No callers found for '" + c.function_name + "'";
    const NavigationResult got = service_.navigate(file, c.function_name, 1, "next", c.code);
    EXPECT_EQ(describe(got), describe(off_callers(c.function_name, message)));
    EXPECT_EQ(session(file), std::nullopt);
    EXPECT_TRUE(session("file:///b.py"));
    EXPECT_EQ(log_.lines_of(kNav).back(), "info " + message);
  }
}

TEST_F(NavigationServiceTest, AbsentIdentifierStoresUnderTheAbsentKey) {
  const NavigationResult got = service_.navigate(std::nullopt, "target", 0, "next", three_callers().code());
  EXPECT_EQ(got.index, 1);
  EXPECT_EQ(session(std::nullopt), (NavigationSession{"target", 1}));
  EXPECT_EQ(session(""), std::nullopt);
  // The store writes an absent identifier as null in its log. The step's update is the first store
  // line because this test seeds no session beforehand.
  EXPECT_EQ(log_.lines_of(kStore).front(), "debug Updated session for null: target");
}

TEST_F(NavigationServiceTest, CallerContextFollowsCallersByFuncWithDecoratorCredits) {
  const auto expected = decorated().ranges("w");
  ASSERT_EQ(expected.size(), 2u);
  // Asks for the positions directly, which separates an error in the caller list from one in the
  // stepping checked below.
  const auto callers = service_.get_caller_context(decorated().code(), "wrapper");
  std::vector<Range> got;
  for (const auto& p : callers) got.push_back({p.line, p.column, p.end_column});
  EXPECT_EQ(got, expected) << decorated().code();

  // Next from index 0 gives index 1 of 2, the direct wrapper() call; index 0 is the credited
  // work() call.
  const NavigationResult second = service_.navigate("d", "wrapper", 0, "next", decorated().code());
  EXPECT_EQ(describe(second), describe(on_caller(expected[1], 1, 2, "wrapper")));
}

TEST_F(NavigationServiceTest, NewTextIsParsedOncePerStep) {
  service_.navigate("a", "target", 0, "first", three_callers().code());
  EXPECT_EQ(parses(), 1);
  // The same text again still costs a parse, because a step does not leave its record behind for
  // the next one.
  service_.navigate("a", "target", 0, "next", three_callers().code());
  EXPECT_EQ(parses(), 2);
  // One look-up per step, with the text handed over unchanged.
  EXPECT_THAT(looked_up_, ElementsAre(three_callers().code(), three_callers().code()));
}

TEST_F(NavigationServiceTest, CachedRecordIsUsedWithoutParsing) {
  // Positions no parse of the text would give: taking them proves the record came from the cache.
  auto record = std::make_shared<AnalysisRecord>();
  record->callers_by_func.set(
      "target", {CallerPosition{99, 7, 13, std::nullopt}, CallerPosition{120, 0, 6, std::nullopt}});
  // A second function's caller must not leak into the totals: the target has 2 callers, not 3.
  record->callers_by_func.set("other", {CallerPosition{1, 0, 5, std::nullopt}});
  cached_record_ = record;

  const NavigationResult first = service_.navigate("a", "target", 0, "first", three_callers().code());
  EXPECT_EQ(describe(first), describe(NavigationResult{99, 7, 0, 2, "target", "Caller 1 of 2 for 'target'"}));
  // Prev from 0 wraps to index 1, the record's second position at 120.
  const NavigationResult prev = service_.navigate("a", "target", 0, "prev", three_callers().code());
  EXPECT_EQ(describe(prev), describe(NavigationResult{120, 0, 1, 2, "target", "Caller 2 of 2 for 'target'"}));
  // A name absent from the record means no callers. It must not prompt a parse to look further,
  // although the text does define `unused`.
  const NavigationResult none = service_.navigate("a", "unused", 0, "next", three_callers().code());
  EXPECT_EQ(describe(none), describe(off_callers("unused", "No callers found for 'unused'")));

  EXPECT_EQ(parses(), 0);
  EXPECT_THAT(log_.lines_of(kParser), IsEmpty());
  EXPECT_EQ(looked_up_.size(), 3u);
  for (const auto& code : looked_up_) EXPECT_EQ(code, three_callers().code());
}

TEST_F(NavigationServiceTest, WithoutALookupEveryStepParses) {
  // A separate service over the same store, whose source ignores cached_record_ and lookup_error_.
  NavigationService uncached(sessions_, parsing_source());
  const NavigationResult got = uncached.navigate("a", "solo", 0, "first", one_caller().code());
  EXPECT_EQ(describe(got), describe(on_caller(one_caller().range("c"), 0, 1, "solo")));
  EXPECT_EQ(parses(), 1);
  // A step keeps nothing of its parse: nothing is cached for the next request.
  EXPECT_EQ(analysis_.TEST_cache_size(), 0u);
}

// Several threads navigate different texts through one service (and so one parser pool) at
// once; no parser may run two parses together, and each thread's answers and session must be
// its own.
TEST_F(NavigationServiceTest, ConcurrentStepsShareOneParserPoolSafely) {
  constexpr int kThreads = 4;
  constexpr int kSteps = 25;
  NavigationService shared(sessions_, parsing_source());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads are still running; the rest
    // is shared by reference and outlives them through the join below.
    threads.emplace_back([&, t] {
      const bool three = t % 2 == 0;
      const Annotations& fixture = three ? three_callers() : one_caller();
      const std::string fn = three ? "target" : "solo";
      const auto callers = fixture.ranges("c");
      const auto total = static_cast<int64_t>(callers.size());
      // Each thread has its own key, so two threads working on the same text still must not touch
      // each other's session.
      const FileId file = "file:///t" + std::to_string(t) + ".py";
      int64_t index = 0;
      for (int i = 0; i < kSteps; ++i) {
        const int64_t expected = (index + 1) % total;
        const NavigationResult got = shared.navigate(file, fn, index, "next", fixture.code());
        if (describe(got) !=
            describe(on_caller(callers[static_cast<std::size_t>(expected)], expected, total, fn))) {
          // Mismatches are only counted here and are asserted once on the main thread after the
          // join.
          wrong.fetch_add(1);
        }
        // The next step starts from the answer just received, so one wrong index would carry on
        // into later steps.
        index = got.index;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // 4 threads of 25 steps give 100 parses: none is lost, shared or repeated under contention.
  EXPECT_EQ(parses(), kThreads * kSteps);
  for (int t = 0; t < kThreads; ++t) {
    const int64_t total = t % 2 == 0 ? 3 : 1;
    // Starting from 0, 25 steps among 3 callers end at 25 % 3 = 1, and among a single caller at 0.
    EXPECT_EQ(session("file:///t" + std::to_string(t) + ".py"),
              (NavigationSession{t % 2 == 0 ? "target" : "solo", kSteps % total}));
  }
}

}  // namespace
}  // namespace zorbel
