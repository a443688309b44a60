/*
 * Checks that a long computation of hints stops when a writer wants the workspace or the publisher
 * is destroyed, and that GiveWay conditions nest within one thread. SlowHints plays the
 * computation and Sent collects what is published. Both are touched by the test thread and the
 * publisher's work, hence the atomics and the mutex. Each publisher test waits until the
 * computation is running before it disturbs it, so the stop is sure to hit the long loop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/lsp/hint_publisher.h"
#include "app/services/content_pager.h"

namespace zorbel::lsp {
namespace {

using Clock = std::chrono::steady_clock;

// Hints whose first computation is long: step after step, each a safe point, until it is asked
// to give way (or a minute passes, which fails the tests below). Later computations are quick.
struct SlowHints {
  std::atomic<int> calls{0};
  std::atomic<bool> in_long_computation{false};
  std::atomic<int> gave_way{0};

  std::string operator()() {
    // The increment and the comparison use one atomic result, so exactly one call takes the long
    // path.
    if (++calls > 1) return "[]";
    in_long_computation = true;
    const Clock::time_point end = Clock::now() + std::chrono::minutes(1);
    while (Clock::now() < end) {
      try {
        GiveWay::check();
      } catch (const ReadingInterrupted&) {
        ++gave_way;
        // Rethrown so the publisher learns of the stop; a normal return would pass for finished
        // hints.
        throw;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return "[]";
  }

  void wait_for_long_computation() const {
    while (!in_long_computation) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

struct Sent {
  std::mutex mutex;
  std::vector<std::string> bodies;
  std::size_t size() {
    std::lock_guard lock(mutex);
    return bodies.size();
  }
};

TEST(HintPublisher, AWriterStopsALongComputationAndTheDocumentIsDoneAfterIt) {
  std::shared_mutex workspace;
  std::atomic<int> writers{0};
  SlowHints hints;
  Sent sent;
  // The callbacks hold references to hints and sent, which are declared earlier and so outlive the
  // publisher.
  HintPublisher publisher(
      workspace, writers, [&](const std::string&) { return hints(); },
      [&](std::string body) {
        std::lock_guard lock(sent.mutex);
        sent.bodies.push_back(std::move(body));
      },
      std::chrono::milliseconds(1));
  publisher.set_document("a", "file:///a.py", 1);
  publisher.post({"a"}, {"a"});
  hints.wait_for_long_computation();

  // The message thread's way to change the workspace: counted, then exclusive.
  ++writers;
  {
    // The count was raised first because a blocked lock alone gives the computation no sign to
    // stop.
    std::unique_lock lock(workspace);
    EXPECT_EQ(hints.gave_way, 1) << "the writer had the workspace before the computation ended";
    EXPECT_EQ(sent.size(), 0u);
  }
  --writers;

  // The stopped document is worked out again once the writer is done.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
  // The 20 seconds stay below the minute SlowHints may run, so a computation that never stops
  // fails here.
  while (sent.size() == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent.bodies[0].find("\"uri\":\"file:///a.py\""), std::string::npos) << sent.bodies[0];
  EXPECT_EQ(hints.calls, 2);
}

TEST(HintPublisher, ShuttingDownStopsALongComputation) {
  std::shared_mutex workspace;
  std::atomic<int> writers{0};
  SlowHints hints;
  auto publisher = std::make_unique<HintPublisher>(
      workspace, writers, [&](const std::string&) { return hints(); }, [](std::string) {},
      std::chrono::milliseconds(1));
  publisher->set_document("a", "file:///a.py", 1);
  publisher->post({"a"}, {});
  hints.wait_for_long_computation();
  // The counters are read right after this, so destruction must have ended the computation. One
  // call in total shows that nothing was restarted, unlike after a writer.
  publisher.reset();
  EXPECT_EQ(hints.gave_way, 1);
  EXPECT_EQ(hints.calls, 1);
}

TEST(GiveWay, OnlyTheInnermostOfTheReadingThreadDecides) {
  ContentPager pager;
  EXPECT_NO_THROW(pager.safe_point(nullptr));
  {
    const GiveWay stop([] { return true; });
    EXPECT_THROW(pager.safe_point(nullptr), ReadingInterrupted);
    {
      // The inner condition replaces the outer one instead of adding to it: false wins here
      // although the outer says true, which applies again once this scope ends.
      const GiveWay go_on([] { return false; });
      EXPECT_NO_THROW(pager.safe_point(nullptr));
    }
    EXPECT_THROW(GiveWay::check(), ReadingInterrupted);
    // Another thread's readings are not asked.
    std::thread other([&] { EXPECT_NO_THROW(pager.safe_point(nullptr)); });
    other.join();
  }
  EXPECT_NO_THROW(pager.safe_point(nullptr));
}

}  // namespace
}  // namespace zorbel::lsp
