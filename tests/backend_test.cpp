// The backend as both fronts use it: navigation in the last text sent under a file id, closing
// a file, and the bounds on what it keeps.
#include "app/services/backend.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/services/file_states.h"
#include "app/services/result_cache.h"
#include "support/view_test_support.h"

namespace zorbel {
namespace {

struct FakeClock {
  double now = 1000.0;
  Clock fn() {
    return [this] { return now; };
  }
};

// `code` must outlive the input: the tests pass string literals.
AnalysisInput text_input(std::string_view code, std::optional<std::string> file_path) {
  return AnalysisInput{code, std::move(file_path), std::nullopt, std::nullopt};
}

NavigationStep first_step(std::string function_name, std::optional<std::string> file_path) {
  NavigationStep step;
  step.function_name = std::move(function_name);
  step.file_path = std::move(file_path);
  step.direction = "first";
  return step;
}

// `h` is called on line 2 of kA and on line 4 of kB.
const char* const kA = "def h():\n    h()\n";
const char* const kB = "def h():\n    pass\n\nh()\n";

TEST(BackendNavigation, FollowsTheLastTextSentUnderTheFileIdCacheHitsIncluded) {
  Backend backend{Settings{}};
  backend.analyze(text_input(kA, "u"));
  const auto highlight = [&] { backend.highlight(text_input(kB, std::nullopt), "h", std::nullopt); };
  highlight();                           // kB is now cached, under no file id
  backend.analyze(text_input(kB, "u"));  // a cache hit under u
  EXPECT_EQ(backend.navigate(first_step("h", "u")).line, 4);

  highlight();
  backend.analyze(text_input(kB, "v"));  // a hit on a file id never seen before
  EXPECT_EQ(backend.navigate(first_step("h", "v")).line, 4);
}

TEST(BackendClose, ForgetsTheFileItsLastTextAndItsSession) {
  Backend backend{Settings{}};
  backend.analyze(text_input(kA, "u"));
  EXPECT_EQ(backend.navigate(first_step("h", "u")).index, 0);  // stores a session

  const CloseResult closed = backend.close("u");
  EXPECT_EQ(closed, (CloseResult{"u", true}));
  EXPECT_THROW(backend.navigate(first_step("h", "u")), UnknownTextError);
  EXPECT_EQ(backend.close("u"), (CloseResult{"u", false}));
  // A file known only by its navigation session is known too.
  NavigationStep with_code = first_step("h", "w");
  with_code.code = kA;
  backend.navigate(with_code);
  EXPECT_EQ(backend.close("w"), (CloseResult{"w", true}));
}

TEST(BackendSessions, TimeoutAndCapComeFromTheSettings) {
  FakeClock clock;
  Settings settings;
  settings.SESSION_TIMEOUT = 5;
  Backend backend(settings, clock.fn());
  NavigationStep step = first_step("h", "s");
  step.code = kA;
  backend.navigate(step);
  clock.now += 6;
  EXPECT_EQ(backend.close("s"), (CloseResult{"s", false})) << "the session outlived its timeout";
}

// With no request at all, housekeeping drops what has expired: cached records and sessions.
TEST(BackendHousekeeping, DropsExpiredRecordsAndSessionsWithoutARequest) {
  FakeClock clock;
  Settings settings;
  settings.CACHE_TIMEOUT = 5000;
  settings.SESSION_TIMEOUT = 5;
  Backend backend(settings, clock.fn());
  backend.analyze(text_input(kA, "u"));
  NavigationStep step = first_step("h", "s");
  step.code = kB;
  backend.navigate(step);
  ASSERT_EQ(backend.TEST_cache_size(), 1u);
  ASSERT_EQ(backend.TEST_session_count(), 1u);

  clock.now += 4;
  backend.housekeep();  // nothing has expired yet
  EXPECT_EQ(backend.TEST_cache_size(), 1u);
  EXPECT_EQ(backend.TEST_session_count(), 1u);

  clock.now += 2;
  backend.housekeep();
  EXPECT_EQ(backend.TEST_cache_size(), 0u);
  EXPECT_EQ(backend.TEST_session_count(), 0u);
}

// ---- the stores' budgets --------------------------------------------------------------------

TEST(FileStatesBudget, LeastRecentlyUsedFilesLeaveFirstAndAHugeFileLeavesItself) {
  FileStates states(1000);
  const auto store = [&](const std::string& path, std::size_t bytes) {
    auto slot = states.slot(path);
    std::lock_guard lock(slot->mutex);
    slot->last_text = std::make_shared<const std::string>(bytes, 'x');
    states.account(path, *slot);
  };
  store("a", 400);
  store("b", 400);
  states.slot("a");  // a is now more recently used than b
  store("c", 400);   // 1200 > 1000: b leaves
  EXPECT_NE(states.find("a"), nullptr);
  EXPECT_EQ(states.find("b"), nullptr);
  EXPECT_NE(states.find("c"), nullptr);
  EXPECT_EQ(states.total_bytes(), 800u);

  store("d", 2000);  // over the budget on its own: everything leaves, d last
  EXPECT_EQ(states.find("a"), nullptr);
  EXPECT_EQ(states.find("d"), nullptr);
  EXPECT_EQ(states.total_bytes(), 0u);
  EXPECT_TRUE(states.drop("never") == false);
}

TEST(FileStatesBudget, AnEvictedFileIsParsedFreshWithTheSameRecord) {
  Settings settings;
  settings.STATE_MB = 0;  // nothing is kept between requests
  AnalysisService service(settings);
  const std::string before = "def f():\n    g()\n";
  const std::string after = "def f():\n    g()\n    f()\n";
  service.analyze(before, "a.py");
  EXPECT_FALSE(service.TEST_file_state("a.py"));
  EXPECT_EQ(*service.analyze(after, "a.py"), test::analyze_source(after));
  EXPECT_EQ(service.TEST_state_bytes(), 0u);
}

TEST(ResultCacheBudget, LeastRecentlyStoredLeaveFirstAndExpiredOnesOnASweep) {
  FakeClock clock;
  const auto record = [](int calls) {
    AnalysisRecord r;
    for (int i = 0; i < calls; ++i) r.calls.push_back(CallEntry{});
    return std::make_shared<const AnalysisRecord>(std::move(r));
  };
  const std::size_t one = approximate_bytes(*record(10)) + 1;  // a key of one byte
  ResultCache cache(1000, 2 * one, clock.fn());
  cache.put("a", record(10));
  cache.put("b", record(10));
  cache.put("c", record(10));  // over the budget: a leaves
  EXPECT_EQ(cache.get("a"), nullptr);
  EXPECT_NE(cache.get("b"), nullptr);
  EXPECT_NE(cache.get("c"), nullptr);
  cache.put("big", record(1000));  // larger than the whole budget: not stored, nothing dropped
  EXPECT_EQ(cache.get("big"), nullptr);
  EXPECT_EQ(cache.size(), 2u);

  clock.now += 2;  // both expired; a sweep alone drops them
  cache.sweep();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.total_bytes(), 0u);
}

}  // namespace
}  // namespace zorbel
