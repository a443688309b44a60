/*
 * Checks AnalysisService through its size limit, its cache of records, the state it keeps for each
 * file, and parallel use. Comparing RecordPtr addresses tells a cached record from a new one,
 * while comparing the records themselves checks their content, often against test::analyze_source
 * as the reference. Expiry is driven by a fake clock moved by hand, so no test sleeps.
 */
#include "app/services/analysis_service.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/record_invariants.h"
#include "support/view_test_support.h"

namespace zorbel {
namespace {

// A settable clock, in seconds.
struct FakeClock {
  double now = 1000.0;
  Clock fn() {
    // The function refers back to this object, so the clock must outlive the service; the tests
    // declare it first for that reason.
    return [this] { return now; };
  }
};

// cache_ms is in milliseconds while FakeClock counts seconds: a timeout of 2000 is passed by
// adding more than 2.0 to now.
Settings settings_with(int64_t cache_ms, int64_t max_bytes) {
  Settings s;
  s.CACHE_TIMEOUT = cache_ms;
  s.MAX_FILE_SIZE = max_bytes;
  return s;
}

TEST(AnalysisServiceSize, LimitCountsUtf8BytesAndBlankTextIsNeverMeasured) {
  struct Case {
    std::string name;
    std::string code;
    bool too_large;
  };
  const int64_t max = 40;
  const std::string exact = "f()" + std::string(max - 3, ' ');  // 40 bytes
  std::string multibyte = "f()#";
  for (int i = 0; i < 20; ++i) multibyte += "é";  // 24 characters, 44 bytes
  const std::vector<Case> cases = {
      {"exactly the limit", exact, false},
      {"one byte more", exact + "x", true},
      {"fewer characters than the limit but more bytes", multibyte, true},
      {"blank text longer than the limit", std::string(100, ' ') + "\n\t", false},
  };
  for (const auto& c : cases) {
    // A new service for each case, so that a file state found under a.py can only come from that
    // case.
    AnalysisService service(settings_with(5000, max));
    if (c.too_large) {
      try {
        service.analyze(c.code, "a.py");
        ADD_FAILURE() << c.name << ": no error";
      } catch (const FileTooLargeError& e) {
        EXPECT_STREQ(e.what(), "File too large (max 40 bytes)") << c.name;
      }
      // The size check must come before any write to the file's state, or a refused text would
      // replace the last accepted one.
      EXPECT_FALSE(service.TEST_file_state("a.py")) << c.name << ": a refused text wrote a file state";
    } else {
      EXPECT_NO_THROW(service.analyze(c.code, "a.py")) << c.name;
    }
  }
}

TEST(AnalysisServiceCache, HitUpToTheTimeoutInclusiveThenExpires) {
  FakeClock clock;
  AnalysisService service(settings_with(2000, 1000000), clock.fn());
  const std::string code = "def f():\n    g()\n";
  RecordPtr first = service.analyze(code);
  // The text must yield a non-empty record, since empty ones are not cached and the hit below
  // could not happen.
  ASSERT_EQ(first->metadata.function_count, 1);

  clock.now += 2.0;  // exactly CACHE_TIMEOUT later: still a hit, the very same object
  EXPECT_EQ(service.analyze(code).get(), first.get());

  clock.now += 0.001;  // 1 ms beyond the age of the entry: a miss, a new record, stored anew
  RecordPtr second = service.analyze(code);
  // first is still held, so a new record cannot reuse its address: different pointers prove a new
  // object, and the equal values show that only the object changed.
  EXPECT_NE(second.get(), first.get());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(service.analyze(code).get(), second.get());
}

TEST(AnalysisServiceCache, ExpiredEntriesOfTextsNeverSentAgainAreDropped) {
  FakeClock clock;
  AnalysisService service(settings_with(1000, 1000000), clock.fn());
  for (int i = 0; i < 50; ++i) service.analyze("f" + std::to_string(i) + "()\n");  // fifty edits of a file
  // Each text has its own entry, so edits pile up until they expire.
  EXPECT_EQ(service.TEST_cache_size(), 50u);
  // 1.5 s is past the 1000 ms timeout for all fifty; the single analysis that follows must clear
  // them, though none of their texts is looked up again.
  clock.now += 1.5;
  RecordPtr latest = service.analyze("g()\n");
  EXPECT_EQ(service.TEST_cache_size(), 1u);
  EXPECT_EQ(service.analyze("g()\n").get(), latest.get());
}

// Had the forced record kept the age of the first, the last lookup would come 1.8 s after it, past
// the 1 s timeout, and miss.
TEST(AnalysisServiceCache, ForceSkipsTheLookupAndRestartsTheAge) {
  FakeClock clock;
  AnalysisService service(settings_with(1000, 1000000), clock.fn());
  const std::string code = "g()\n";
  RecordPtr first = service.analyze(code);
  clock.now += 0.9;
  RecordPtr forced = service.analyze(code, std::nullopt, /*force=*/true);
  EXPECT_NE(forced.get(), first.get());
  clock.now += 0.9;  // 1.8 s after the first store, 0.9 s after the forced one
  EXPECT_EQ(service.analyze(code).get(), forced.get());
}

TEST(AnalysisServiceCache, EmptyRecordsAreNeverCachedButStillWriteTheFileState) {
  FakeClock clock;
  AnalysisService service(settings_with(5000, 1000000), clock.fn());
  // Plain assignments hold no function or call, which gives the empty record.
  const std::string code = "x = 1\ny = 2\n";
  RecordPtr first = service.analyze(code, "a.py");
  RecordPtr second = service.analyze(code, "a.py");
  EXPECT_EQ(*first, empty_record());
  EXPECT_NE(first.get(), second.get()) << "an empty record came from the cache";
  // peek only looks in the cache, so null confirms that neither analysis stored anything.
  EXPECT_EQ(service.peek(code), nullptr);
  ASSERT_TRUE(service.TEST_file_state("a.py"));
  EXPECT_EQ(service.TEST_file_state("a.py")->content, code);
}

// The cache goes by text, not by path: the record made for a.py also answers for b.py, and a hit
// does not touch the file state.
TEST(AnalysisServiceCache, HitUnderAnotherPathLeavesThatPathsStateAlone) {
  AnalysisService service(settings_with(5000, 1000000));
  service.analyze("f()\n", "a.py");
  service.analyze("g()\n", "b.py");
  service.analyze("f()\n", "b.py");  // a hit: b.py keeps its older text
  ASSERT_TRUE(service.TEST_file_state("b.py"));
  EXPECT_EQ(service.TEST_file_state("b.py")->content, "g()\n");
}

TEST(AnalysisServiceFileState, BlankTextLeavesTheStateAndSameTextReusesTheBlocks) {
  FakeClock clock;
  AnalysisService service(settings_with(1000, 1000000), clock.fn());
  const std::string code = "def f():\n    f()\n";
  service.analyze(code, "a.py");
  // Kept for a comparison of pointers: the same blocks after the cache entry expires mean that the
  // text was not parsed again.
  const SharedBlocks blocks = service.TEST_file_state("a.py")->blocks;
  ASSERT_NE(blocks, nullptr);

  service.analyze("   \n", "a.py");
  EXPECT_EQ(service.TEST_file_state("a.py")->content, code);

  clock.now += 5;  // the cache entry has expired: the stored blocks serve without a parse
  RecordPtr again = service.analyze(code, "a.py");
  EXPECT_EQ(service.TEST_file_state("a.py")->blocks, blocks);
  EXPECT_EQ(*again, test::analyze_source(code));
  EXPECT_NE(service.peek(code), nullptr) << "the record was not stored again";
}

// Decorated functions whose callers the decorator scan credits, over `min_bytes`: from 32 KiB on
// the scan runs beside the parse.
std::string decorated_text(std::size_t min_bytes) {
  std::string text;
  // The size is tested before each group is added, so the text ends with a whole group and may run
  // somewhat over min_bytes.
  for (int i = 0; text.size() < min_bytes; ++i) {
    const std::string n = std::to_string(i);
    text += "def deco" + n + "(fn):\n    def inner" + n + "():\n        return fn()\n    return inner" + n +
            "\n\n@deco" + n + "\ndef target" + n + "():\n    helper()\n\ntarget" + n + "()\n\n";
  }
  return text;
}

// Analyzing before and then after under one path lets the second parse start from the state left
// by the first. Its record must equal that of a parse with no past, whatever the edit did.
TEST(AnalysisServiceFileState, IncrementalReparseGivesTheRecordOfAFreshParse) {
  struct Edit {
    std::string name;
    std::string before;
    std::string after;
  };
  // 40 KiB is above the 32 KiB from which the decorator scan runs beside the parse, so the first
  // two cases cover that route.
  const std::string large = decorated_text(40 * 1024);
  const std::vector<Edit> edits = {
      {"large decorated text, first parse", "", large},
      {"large decorated text, a call added", large, large + "target0()\n"},
      {"insert a call", "def f():\n    pass\n", "def f():\n    g()\n    pass\n"},
      {"delete a function", "def f():\n    g()\n\ndef g():\n    f()\n", "def f():\n    g()\n"},
      {"replace everything", "class A:\n    def m(self): self.m()\n", "import os\nos.path.join(a, b)\n"},
      {"CRLF line ends", "def f():\r\n    g()\r\n", "def f():\r\n    g()\r\n    h.k()\r\n"},
      {"non-ASCII before calls", "x = 1\n", "x = café.über()\ndef é():\n    é()\n"},
      {"to a syntax error", "def f():\n    g()\n", "def f(:\n    g()\n"},
  };
  for (const auto& e : edits) {
    AnalysisService service(settings_with(5000, 1000000));
    // An empty before is skipped, which leaves the service without any state and makes the case a
    // first parse.
    if (!e.before.empty()) service.analyze(e.before, "a.py");
    RecordPtr incremental = service.analyze(e.after, "a.py");
    EXPECT_EQ(*incremental, test::analyze_source(e.after)) << e.name;
    EXPECT_EQ(test::find_invariant_violation(*incremental), std::nullopt) << e.name;
    EXPECT_EQ(service.TEST_file_state("a.py")->content, e.after) << e.name;
  }
}

// Threads edit files of their own and one shared file at once, each with its own texts: every
// record equals a fresh analysis of its text, and each own file ends with its thread's last text.
TEST(AnalysisServiceConcurrency, ParallelEditsGiveFreshRecordsAndKeepEachFilesLastText) {
  AnalysisService service(settings_with(5000, 1000000));
  constexpr int kThreads = 4;
  constexpr int kEdits = 30;
  // The edit number in x.h makes every text of a thread distinct, while edit % 7 varies its
  // length: edit 6 has seven g lines, edit 7 drops back to one, and edit 8 has two. Successive
  // edits thus both grow and shrink the file.
  const auto text = [](int thread, int edit) {
    std::string code = "def f" + std::to_string(thread) + "():\n";
    for (int i = 0; i <= edit % 7; ++i)
      code += "    g" + std::to_string(i) + "(x.h" + std::to_string(edit) + "())\n";
    return code + "f" + std::to_string(thread) + "()\n";
  };
  // Expected records first: the reference analysis uses one parser and is not thread-safe.
  std::map<std::string, AnalysisRecord> expected;
  // Fills the map with 4 * 30 = 120 texts before any thread starts; afterwards the threads only
  // read it, so it needs no lock.
  for (int t = 0; t < kThreads; ++t) {
    for (int e = 0; e < kEdits; ++e) expected.emplace(text(t, e), test::analyze_source(text(t, e)));
  }
  // Sized up front, with one element per thread: no two threads write the same string and the
  // vector never reallocates.
  std::vector<std::string> mismatches(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int e = 0; e < kEdits; ++e) {
        const std::string code = text(t, e);
        const std::string own = "file:///t" + std::to_string(t) + ".py";
        for (const std::string& path : {own, std::string("file:///shared.py")}) {
          if (*service.analyze(code, path) != expected.at(code)) mismatches[t] += path + " ";
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Only the threads' own files are checked for their last text, edit 29. Which thread writes the
  // shared file last depends on scheduling.
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(mismatches[t], "") << "thread " << t;
    EXPECT_EQ(service.last_text("file:///t" + std::to_string(t) + ".py"), text(t, kEdits - 1));
  }
}

// Comparing whole strings pins the lower-case spelling as well as the algorithm.
TEST(AnalysisServiceHash, IsLowercaseHexSha256) {
  EXPECT_EQ(text_digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(text_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace zorbel
