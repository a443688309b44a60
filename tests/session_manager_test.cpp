/*
 * Checks the store of navigation sessions: lookup, replacement, listing order, clearing, expiry,
 * the cap on their number, and use from several threads. Time comes from a number the fixture
 * holds, which the store reads through a callback, so a test ages sessions by moving that number
 * and never sleeps. Most results are checked twice, by what the store returns and by the exact log
 * lines it writes. Order matters in these tests, because storing, reading and listing can each
 * remove expired sessions and log that.
 */
#include "app/services/session_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace zorbel {
namespace {

using test::LogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// High enough that the cap plays no part in tests of other behaviour; the cap test builds its own
// store with a limit of 3.
constexpr int64_t kMaxSessions = 100;

// Captured lines start with their level, so these helpers make an expected line check the level
// along with the text.
std::string debug(const std::string& text) { return "debug " + text; }
std::string info(const std::string& text) { return "info " + text; }

// Each test starts with an empty store, a timeout of 10 seconds and the clock at 1000. The store's
// callback holds a pointer to the fixture, so the store must not outlive it.
class NavigationSessionManagerTest : public ::testing::Test {
 protected:
  // A new, empty store whose sessions live `timeout` seconds on this test's clock.
  void use_store(int64_t timeout) {
    // The old store is replaced together with its sessions, but the clock keeps its present value
    // and the captured log its lines.
    store_ =
        std::make_unique<NavigationSessionManager>(timeout, kMaxSessions, [this] { return now_.load(); });
  }

  void at(double t) { now_.store(t); }
  std::optional<NavigationSession> get(const FileId& id) { return store_->get_session(id); }
  void set(const FileId& id, std::string fn, int64_t index) {
    store_->set_session(id, NavigationSession{std::move(fn), index});
  }
  // Listing runs an expiry pass, so a call to this can remove sessions and add a log line. Tests
  // that compare the log exactly need to mind where they call it.
  std::vector<FileId> ids() {
    std::vector<FileId> out;
    for (const auto& [id, session] : store_->get_all_sessions()) out.push_back(id);
    return out;
  }

  // Atomic because the concurrent test moves the clock while other threads read it through the
  // store. It is declared before the store so that it is built first and destroyed last.
  std::atomic<double> now_{1000.0};
  std::unique_ptr<NavigationSessionManager> store_ =
      std::make_unique<NavigationSessionManager>(10, kMaxSessions, [this] { return now_.load(); });
  LogCapture log_{"app.services.session_manager"};
};

// A miss is silent for an unknown, an absent and an empty identifier alike.
TEST_F(NavigationSessionManagerTest, LookupOfUnknownIdentifierFindsNothingAndLogsNothing) {
  EXPECT_EQ(get("file:///never.py"), std::nullopt);
  EXPECT_EQ(get(std::nullopt), std::nullopt);
  EXPECT_EQ(get(""), std::nullopt);
  EXPECT_THAT(log_.lines(), IsEmpty());
}

TEST_F(NavigationSessionManagerTest, StoresReplacesAndLogs) {
  set("file:///a.py", "alpha", 2);
  // The extra parentheses are needed: without them the macro would take the comma inside the
  // braces as separating its own arguments.
  EXPECT_EQ(get("file:///a.py"), (NavigationSession{"alpha", 2}));
  set("file:///a.py", "beta", 0);
  EXPECT_EQ(get("file:///a.py"), (NavigationSession{"beta", 0}));
  EXPECT_THAT(ids(), ElementsAre("file:///a.py"));
  set(std::nullopt, "gamma", 1);
  // Five lines for three stores and two reads: the listing through ids() added none. An absent
  // identifier is logged as null.
  EXPECT_THAT(log_.lines(), ElementsAre(debug("Updated session for file:///a.py: alpha"),
                                        debug("Retrieved session for file:///a.py"),
                                        debug("Updated session for file:///a.py: beta"),
                                        debug("Retrieved session for file:///a.py"),
                                        debug("Updated session for null: gamma")));
}

TEST_F(NavigationSessionManagerTest, HandsOutCopies) {
  set("a", "alpha", 1);
  std::optional<NavigationSession> got = get("a");
  ASSERT_TRUE(got);
  got->function_name = "changed";
  got->current_index = 99;
  // The returned list is changed in three ways, by editing, adding and removing an entry; none of
  // them may show up in the store afterwards.
  auto all = store_->get_all_sessions();
  ASSERT_EQ(all.size(), 1u);
  all[0].second.current_index = 42;
  all.emplace_back("b", NavigationSession{"extra", 0});
  all.erase(all.begin());
  EXPECT_EQ(get("a"), (NavigationSession{"alpha", 1}));
  EXPECT_EQ(get("b"), std::nullopt);
  EXPECT_THAT(ids(), ElementsAre("a"));
}

TEST_F(NavigationSessionManagerTest, AbsentIdentifierIsItsOwnKeyDistinctFromEmpty) {
  set(std::nullopt, "absent", 1);
  // Only the absent identifier has a session yet, so finding something here would mean the two
  // share a key.
  EXPECT_EQ(get(""), std::nullopt);
  set("", "empty", 2);
  EXPECT_EQ(get(std::nullopt), (NavigationSession{"absent", 1}));
  EXPECT_EQ(get(""), (NavigationSession{"empty", 2}));
  EXPECT_THAT(ids(), ElementsAre(std::nullopt, FileId("")));
}

TEST_F(NavigationSessionManagerTest, AllSessionsKeepFirstInsertionOrder) {
  set("a", "f", 0);
  set("b", "f", 0);
  set("c", "f", 0);
  set("a", "g", 1);  // replacing keeps the place
  // Removal gives up the place in the list, whereas the replacement of "a" just above does not.
  // The order therefore ends as a, c, b.
  store_->clear_session("b");
  set("b", "f", 0);  // removed and stored again: now last
  EXPECT_THAT(store_->get_all_sessions(), ElementsAre(Pair(FileId("a"), NavigationSession{"g", 1}),
                                                      Pair(FileId("c"), NavigationSession{"f", 0}),
                                                      Pair(FileId("b"), NavigationSession{"f", 0})));
}

TEST_F(NavigationSessionManagerTest, ClearSession) {
  struct Case {
    const char* label;
    FileId clear;
    // A separate flag, because a call that leaves the argument out cannot be expressed as a value
    // of the clear field.
    bool use_default_argument;
    std::vector<FileId> remaining;
    std::string line;
  };
  // Three sessions are stored before each case, which is where the "3 total" comes from. Clearing
  // an identifier that has no session logs the same line as a real removal and leaves all three in
  // place.
  const std::vector<Case> cases = {
      {"one identifier", FileId("a"), false, {FileId("b"), std::nullopt}, info("Cleared session for a")},
      {"identifier without a session",
       FileId("zzz"),
       false,
       {FileId("a"), FileId("b"), std::nullopt},
       info("Cleared session for zzz")},
      {"empty identifier clears all", FileId(""), false, {}, info("Cleared all sessions (3 total)")},
      {"absent identifier clears all", std::nullopt, false, {}, info("Cleared all sessions (3 total)")},
      {"default argument clears all", std::nullopt, true, {}, info("Cleared all sessions (3 total)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    use_store(10);
    set("a", "f", 0);
    set("b", "f", 0);
    set(std::nullopt, "f", 0);
    // Drops the three lines written by the stores above, leaving just the line of the clear under
    // test.
    log_.clear();
    if (c.use_default_argument) {
      store_->clear_session();
    } else {
      store_->clear_session(c.clear);
    }
    EXPECT_THAT(log_.lines(), ElementsAre(c.line));
    EXPECT_EQ(ids(), c.remaining);
  }
}

// At 1020 the ages are 20, 20 and 15 seconds, all over the timeout of 10. The final count is still
// 3 and no "Cleaned up" line comes before it, so clearing counts what is held without expiring
// anything first.
TEST_F(NavigationSessionManagerTest, ClearAllCountsExpiredSessionsWithoutAnExpiryPass) {
  store_->clear_session();
  set("a", "f", 0);
  set("b", "f", 0);
  at(1005);
  set("c", "f", 0);
  at(1020);  // all three expired, none removed yet
  store_->clear_session("");
  EXPECT_THAT(log_.lines(),
              ElementsAre(info("Cleared all sessions (0 total)"), debug("Updated session for a: f"),
                          debug("Updated session for b: f"), debug("Updated session for c: f"),
                          info("Cleared all sessions (3 total)")));
  EXPECT_THAT(ids(), IsEmpty());
}

TEST_F(NavigationSessionManagerTest, ExpiresOnlyWhenStrictlyOlderThanTimeout) {
  set("a", "f", 0);
  at(1005);
  set("b", "g", 1);
  at(1010);  // a is exactly 10 s old: kept
  EXPECT_EQ(get("a"), (NavigationSession{"f", 0}));
  // "a" is now 10.25 seconds old and goes, although it was read at 1010; "b", stored at 1005, is
  // 5.25 seconds old and stays.
  at(1010.25);  // reads do not extend life
  EXPECT_EQ(get("a"), std::nullopt);
  EXPECT_EQ(get("b"), (NavigationSession{"g", 1}));
  // "b" is 10.5 seconds old here, and this time the listing is what removes it.
  at(1015.5);
  EXPECT_THAT(store_->get_all_sessions(), IsEmpty());
  // The failed lookup of "a" leaves only the clean-up line, with no "Retrieved" line of its own.
  EXPECT_THAT(log_.lines(),
              ElementsAre(debug("Updated session for a: f"), debug("Updated session for b: g"),
                          debug("Retrieved session for a"), info("Cleaned up 1 expired sessions"),
                          debug("Retrieved session for b"), info("Cleaned up 1 expired sessions")));
}

TEST_F(NavigationSessionManagerTest, StoringAgainRestartsTheAge) {
  set("a", "f", 0);
  set("old", "f", 0);
  at(1008);
  set("a", "f", 1);
  // "old" dates from 1000 and is 17 seconds old; "a" was stored again at 1008 and is 9.
  at(1017);
  set("b", "f", 0);  // "old" is expired: storing removes it, "a" was stored again in time
  // The last line reports the storing of "b", so the clean-up is the one before it.
  EXPECT_EQ(log_.lines().at(log_.lines().size() - 2), info("Cleaned up 1 expired sessions"));
  EXPECT_THAT(ids(), ElementsAre("a", "b"));
  // Counted from 1008, "a" is now 10.5 seconds old: the second store gave it a fresh age, not an
  // unlimited one.
  at(1018.5);
  EXPECT_EQ(get("a"), std::nullopt);
  EXPECT_EQ(get("b"), (NavigationSession{"f", 0}));
}

// An age of 0 is not greater than a timeout of 0, so a session can still be read at the very
// instant it was stored. An eighth of a second later both are gone.
TEST_F(NavigationSessionManagerTest, ZeroTimeoutRemovesEverySessionOlderThanZero) {
  use_store(0);
  set("a", "f", 0);
  set("b", "f", 0);
  EXPECT_EQ(get("a"), (NavigationSession{"f", 0}));
  at(1000.125);
  EXPECT_THAT(store_->get_all_sessions(), IsEmpty());
  EXPECT_EQ(log_.lines().back(), info("Cleaned up 2 expired sessions"));
}

// Ids and names come from requests: control characters in them cannot start a log line.
TEST_F(NavigationSessionManagerTest, ControlCharactersInLoggedIdsAndNamesAreEscaped) {
  set("a.py\n2026-01-01 00:00:00.000 error [app.main] forged", "f\r\t\x01\x7f", 0);
  // Clearing logs the identifier by another path than storing does, so its escaping is checked as
  // well.
  store_->clear_session("b\n");
  // The doubled backslashes stand for one real backslash each: a newline must arrive in the log as
  // two visible characters, and byte 1 as the four characters \x01.
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{debug("Updated session for a.py\\n2026-01-01 00:00:00.000 error "
                                            "[app.main] forged: f\\r\\t\\x01\\x7f"),
                                      info("Cleared session for b\\n")}));
}

TEST_F(NavigationSessionManagerTest, SessionsThatAreOnlyWrittenStillExpire) {
  set("a", "f", 0);
  at(1011);
  set("b", "g", 1);  // a is 11 s old: the store's own pass removes it
  // The clean-up line precedes the one for "b", so the pass runs before the new session is
  // reported. The log is compared before ids() is called, which shows that no read or listing was
  // needed to trigger the removal.
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{debug("Updated session for a: f"),
                                                    info("Cleaned up 1 expired sessions"),
                                                    debug("Updated session for b: g")}));
  EXPECT_EQ(ids(), (std::vector<FileId>{FileId("b")}));
}

TEST_F(NavigationSessionManagerTest, CapDropsTheLeastRecentlyStoredSession) {
  store_ = std::make_unique<NavigationSessionManager>(10, 3, [this] { return now_.load(); });
  for (const char* id : {"a", "b", "c"}) {
    set(id, "f", 0);
    // Each store gets its own second: a, b and c at 1000, 1001 and 1002, "a" again at 1003 and "d"
    // at 1004. Nothing reaches the timeout of 10, so only the cap can remove a session.
    at(now_.load() + 1);
  }
  set("a", "f", 1);  // a is now the most recently stored
  at(now_.load() + 1);
  set("d", "f", 0);  // beyond the cap: b goes
  // "a" still stands first in the list but is spared, so the victim is chosen by the time of
  // storing and not by place.
  EXPECT_EQ(ids(), (std::vector<FileId>{FileId("a"), FileId("c"), FileId("d")}));
  EXPECT_EQ(log_.lines().at(log_.lines().size() - 2),
            info("Dropped the least recently stored session (3 sessions at most)"));
}

// Several threads store, read, list and clear sessions over a small set of identifiers.
// Each session stored pairs a name with its index, so a torn or mixed-up copy shows.
TEST_F(NavigationSessionManagerTest, ConcurrentUseKeepsStoreConsistent) {
  // The last two keys matter for clearing: an absent or empty identifier empties the whole store
  // while other threads use it.
  const std::vector<FileId> keys = {FileId("a"), FileId("b"), FileId("c"), std::nullopt, FileId("")};
  constexpr int kThreads = 4;
  constexpr int kRounds = 400;
  std::atomic<int> sets{0};
  std::atomic<int> bad{0};
  // Holds for a pair such as "f7" with 7; a name from one store mixed with an index from another
  // breaks it.
  auto consistent = [](const NavigationSession& s) {
    return s.function_name == "f" + std::to_string(s.current_index);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const FileId& key = keys[static_cast<std::size_t>(i + t) % keys.size()];
        // Since 7 leaves 1 when divided by 6, this equals (i + t) % 6, while the key goes by (i +
        // t) % 5. Having no common factor, the two meet in every pairing of key and action within
        // 30 rounds.
        switch ((i * 7 + t) % 6) {
          case 0:
          case 1:
            set(key, "f" + std::to_string(i), i);
            sets.fetch_add(1);
            break;
          case 2:
            // Finding no session is fine, as another thread may have cleared it or it may have
            // expired.
            if (auto s = get(key); s && !consistent(*s)) bad.fetch_add(1);
            break;
          case 3: {
            auto all = store_->get_all_sessions();
            for (std::size_t x = 0; x < all.size(); ++x) {
              if (!consistent(all[x].second)) bad.fetch_add(1);
              for (std::size_t y = x + 1; y < all.size(); ++y) {
                // A listing must not hold the same identifier twice.
                if (all[x].first == all[y].first) bad.fetch_add(1);
              }
            }
            break;
          }
          case 4:
            store_->clear_session(key);
            break;
          default:
            // The load and the store are separate steps, so threads may overwrite each other's
            // advance; no check depends on the exact time.
            now_.store(now_.load() + 0.5);  // ages sessions so expiry passes remove some
            break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  int updated = 0;
  for (const auto& line : log_.lines()) {
    if (line.rfind(debug("Updated session for "), 0) == 0) ++updated;
  }
  // Every store logs one "Updated" line, even if its session was removed at once, so a lower count
  // would mean a lost store or log line.
  EXPECT_EQ(updated, sets.load());
}

}  // namespace
}  // namespace zorbel
