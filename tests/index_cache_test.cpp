// The on-disk index cache and the binary forms of records and summaries behind it: a round trip
// gives back exactly what a real parse made; a damaged entry, or bytes that would index out of
// bounds, read as a miss and never as a wrong answer or a crash; stores are atomic; trim drops
// the least recently used.
#include "app/services/index_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/parser/binary_io.h"
#include "app/parser/python_parser.h"
#include "app/parser/record_binary.h"
#include "app/parser/record_json.h"
#include "app/parser/summary_binary.h"
#include "app/services/project_file_store.h"
#include "support/temp_tree.h"

namespace zorbel {
namespace {

namespace fs = std::filesystem;

// Every kind of scope, binding and call the summary knows, and calls with receivers, so that
// each list of the record and summary has entries.
constexpr std::string_view kFixture = R"(import os.path as osp
from .base import Base, helper as h
from pkg import *

class Shape(Base):
    def __init__(self, size: int):
        self.size = size

    @property
    def area(self) -> float:
        return self.size * self.size

    @area.setter
    def area(self, value):
        self.size = value

    @classmethod
    def unit(cls):
        return cls(1)

def report(shapes):
    total = sum(s.area for s in shapes)
    fmt = lambda x: "{}".format(x)
    print(fmt(total), osp.join("a", "b"))
    h(report)
    return Shape.unit().area

report([Shape(2)])
)";

struct Parsed {
  AnalysisRecord record;
  BindingSummary summary;
  TextLayout layout;
};

// The fixture's record, with the keys only project analysis and cross-file resolution set filled
// in too, and its summary.
const Parsed& parsed() {
  static const Parsed p = [] {
    PythonParser parser;
    const FileAnalysis a = analyze_file(kFixture, true);
    Parsed out{*a.record, *a.summary, layout_of(kFixture, *a.record)};
    out.record.imports = a.imports;
    out.record.file_path = "/w/pkg/shapes.py";
    out.record.calls.mark_cross_file(0, "/w/other.py");
    out.record.callers_by_func.add("report", 3, 4, 10, "/w/other.py", CallerConfidence::resolved);
    out.record.callers_by_func.add("report", 5, 0, 6, std::nullopt, CallerConfidence::possible);
    return out;
  }();
  return p;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

void set_mtime(const std::string& path, time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

time_t mtime(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mtim.tv_sec;
}

uint64_t file_size(const std::string& path) { return fs::file_size(path); }

TEST(IndexCache, RoundTripOfAParsedFileIsExact) {
  const Parsed& p = parsed();
  // The fixture must fill every list, or the comparison below proves little.
  ASSERT_GT(p.record.functions.size(), 4u);
  ASSERT_GT(p.record.calls.size(), 6u);
  ASSERT_FALSE(p.record.callers_by_func.empty());
  ASSERT_TRUE(p.record.imports && !p.record.imports->empty());
  ASSERT_GT(p.summary.scopes.size(), 5u);
  ASSERT_FALSE(p.summary.bindings.empty());
  ASSERT_FALSE(p.summary.name_sites.empty());
  ASSERT_EQ(p.summary.callees.size(), p.record.calls.size());

  test::TempTree tmp;
  const IndexCache cache(tmp.path("cache/zorbel"), 1 << 20);
  const std::string key = IndexCache::key_of(kFixture);
  EXPECT_FALSE(cache.load(key)) << "nothing stored yet";
  ASSERT_TRUE(cache.store(key, p.record, p.summary, p.layout));

  const std::optional<CachedAnalysis> got = cache.load(key);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->record && got->summary);
  EXPECT_EQ(to_json(*got->record), to_json(p.record));
  EXPECT_TRUE(*got->record == p.record);
  EXPECT_TRUE(*got->summary == p.summary);
  EXPECT_EQ(got->layout, p.layout);
  // A restart's read: the names alone, as the index makes them from the content.
  const std::optional<CachedNames> names = cache.load_names(key);
  ASSERT_TRUE(names);
  EXPECT_EQ(names->text_size, p.layout.text_size);
  EXPECT_EQ(names->ascii, p.layout.ascii);
  EXPECT_TRUE(names->names == index_names_of(p.record, &p.summary));
  EXPECT_FALSE(names->names.runs[IndexNames::name_sites].empty());

  // A layout that does not fit the record (a name start short, or a line past the text) is a miss.
  TextLayout short_names = p.layout;
  short_names.name_starts.pop_back();
  TextLayout past_end = p.layout;
  past_end.line_starts.push_back(p.layout.text_size + 1);
  for (const TextLayout& bad : {short_names, past_end}) {
    const std::string bad_key = IndexCache::key_of(std::string(kFixture) + "#");
    ASSERT_TRUE(cache.store(bad_key, p.record, p.summary, bad));
    EXPECT_FALSE(cache.load(bad_key));
  }

  // The entry's place and modes: the user's code, readable by the user alone.
  const std::string path = tmp.path("cache/zorbel/" + key.substr(0, 2) + "/" + key);
  EXPECT_EQ(cache.path_of(key), path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(tmp.path("cache/zorbel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(IndexCache, KeysAreHexDigestsOfTheTextAndBadKeysNeverReachTheDisk) {
  const std::string a = IndexCache::key_of("x = 1\n");
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a, IndexCache::key_of("x = 1\n"));
  EXPECT_NE(a, IndexCache::key_of("x = 2\n"));

  test::TempTree tmp;
  const IndexCache cache(tmp.path("c"), 1 << 20);
  const Parsed& p = parsed();
  for (const std::string& bad : std::vector<std::string>{"", "../../etc/passwd", a.substr(0, 63),
                                                         a.substr(0, 63) + "G", std::string(64, 'A')}) {
    EXPECT_FALSE(cache.store(bad, p.record, p.summary, p.layout)) << bad;
    EXPECT_FALSE(cache.load(bad)) << bad;
  }
  EXPECT_FALSE(fs::exists(tmp.path("c")));
}

// Each case damages the stored bytes of a good entry; the load must miss.
TEST(IndexCache, DamagedEntriesAreMisses) {
  test::TempTree tmp;
  const IndexCache cache(tmp.path("c"), 1 << 20);
  const Parsed& p = parsed();
  const std::string key = IndexCache::key_of(kFixture);
  const std::string other = IndexCache::key_of("def other():\n    pass\n");
  ASSERT_TRUE(cache.store(key, p.record, p.summary, p.layout));
  ASSERT_TRUE(cache.store(other, p.record, p.summary, p.layout));
  const std::string good = read_file(cache.path_of(key));
  const std::string foreign = read_file(cache.path_of(other));
  // magic 8, format 1 (a one-byte varint), version 1 + n, key 1 + 64, then the names' and the
  // payload's lengths and checksums, 8 each; then the names section, then the payload.
  const std::size_t version = std::string_view("0.1.0").size();
  const std::size_t header = 8 + 1 + 1 + version + 1 + 64 + 4 * 8;
  uint64_t names_length = 0;
  for (std::size_t b = 0; b < 8; ++b)
    names_length |= static_cast<uint64_t>(static_cast<uint8_t>(good[header - 32 + b])) << (8 * b);
  const std::size_t payload = header + names_length;
  ASSERT_GT(names_length, 20u);
  ASSERT_GT(good.size(), payload + 100);
  const auto flipped = [&](std::size_t at) {
    std::string b = good;
    b[at] = static_cast<char>(b[at] ^ 0x20);
    return b;
  };

  struct Case {
    std::string label;
    std::string bytes;
    bool names_read = false;  // the names alone still load: the damage lies in the payload
  };
  std::vector<Case> cases = {
      {"empty", ""},
      {"magic only", good.substr(0, 8)},
      {"header cut", good.substr(0, header - 1)},
      {"header alone", good.substr(0, header)},
      {"names cut in half", good.substr(0, header + names_length / 2)},
      {"payload cut in half", good.substr(0, payload + (good.size() - payload) / 2)},
      {"last byte missing", good.substr(0, good.size() - 1)},
      {"a byte more", good + "x"},
      {"foreign magic", flipped(0)},
      {"another format version", flipped(8)},
      {"another program version", flipped(8 + 1 + 1)},
      {"a key byte changed", flipped(8 + 1 + 1 + version + 1)},
      {"a names byte flipped", flipped(header + names_length / 2)},
      {"a payload byte flipped", flipped(payload + (good.size() - payload) / 2), true},
      {"the last payload byte flipped", flipped(good.size() - 1), true},
      {"another key's entry renamed into place", foreign},
  };
  for (const Case& c : cases) {
    write_file(cache.path_of(key), c.bytes);
    EXPECT_FALSE(cache.load(key)) << c.label;
    EXPECT_EQ(cache.load_names(key).has_value(), c.names_read) << c.label;
  }
  write_file(cache.path_of(key), good);
  EXPECT_TRUE(cache.load(key)) << "the good bytes, written back the same way, load";
  EXPECT_TRUE(cache.load_names(key));
}

// Bytes with a good checksum can still be wrong (another build's bug, a forged file): the readers
// check every index on their own. Each case writes a record whose rows break a bound.
TEST(RecordBinary, RowsOutsideTheirArenaOrEnumsAreRefused) {
  struct Case {
    std::string label;
    std::function<void(AnalysisRecord&)> damage;
  };
  const std::vector<Case> cases = {
      {"function name past the arena",
       [](AnalysisRecord& r) {
         r.functions.push_back_row(FunctionRow{TextRef{0, 1000}, 1, 1, 0, 1});
       }},
      {"function name absent",
       [](AnalysisRecord& r) {
         r.functions.push_back_row(FunctionRow{TextRef::none(), 1, 1, 0, 1});
       }},
      {"call receiver ending one past the arena",
       [](AnalysisRecord& r) {
         CallRow row = r.calls.rows()[0];
         row.receiver = TextRef{static_cast<uint32_t>(r.calls.text().size()), 1};
         r.calls.push_back_row(row);
       }},
      {"absent ref with a size",
       [](AnalysisRecord& r) {
         CallRow row = r.calls.rows()[0];
         row.caller_function = TextRef{UINT32_MAX, 3};
         r.calls.push_back_row(row);
       }},
      {"caller path whose end wraps 32 bits",
       [](AnalysisRecord& r) {
         std::vector<PositionRow> rows = r.callers_by_func.find("report")->rows();
         rows[0].file_path = TextRef{UINT32_MAX - 1, 4};
         r.callers_by_func.set_rows("report", rows);
       }},
      {"caller confidence out of range",
       [](AnalysisRecord& r) {
         std::vector<PositionRow> rows = r.callers_by_func.find("report")->rows();
         rows[0].confidence = static_cast<CallerConfidence>(3);
         r.callers_by_func.set_rows("report", rows);
       }},
      {"import kind out of range",
       [](AnalysisRecord& r) {
         r.imports->push_back(ImportRecord{static_cast<ImportKind>(2), "m", {}, {}});
       }},
  };
  for (const Case& c : cases) {
    AnalysisRecord r = parsed().record;
    c.damage(r);
    std::string bytes;
    write_binary(bytes, r);
    std::string_view in = bytes;
    EXPECT_FALSE(read_binary_record(in)) << c.label;
    EXPECT_EQ(in.size(), bytes.size()) << c.label << ": the input is left where it was";
  }
}

TEST(SummaryBinary, IndexesOutOfRangeAreRefused) {
  struct Case {
    std::string label;
    std::function<void(BindingSummary&)> damage;
  };
  const auto last = [](const BindingSummary& s) { return static_cast<int32_t>(s.scopes.size()); };
  const std::vector<Case> cases = {
      {"no scope", [](BindingSummary& s) { s.scopes.clear(); }},
      {"first scope not the module", [](BindingSummary& s) { s.scopes[0].kind = ScopeKind::function; }},
      {"module with a parent", [](BindingSummary& s) { s.scopes[0].parent = 0; }},
      {"parent is the scope itself", [](BindingSummary& s) { s.scopes[2].parent = 2; }},
      {"parent comes later", [](BindingSummary& s) { s.scopes[1].parent = 3; }},
      {"bindings end past the bindings",
       [](BindingSummary& s) { s.scopes[0].bindings_end = static_cast<uint32_t>(s.bindings.size() + 1); }},
      {"bindings begin after their end",
       [](BindingSummary& s) { s.scopes[0].bindings_begin = s.scopes[0].bindings_end + 1; }},
      {"bindings range holds another scope's",
       [](BindingSummary& s) { s.scopes[0].bindings_end = static_cast<uint32_t>(s.bindings.size()); }},
      {"binding scope out of range", [&](BindingSummary& s) { s.bindings.back().scope = last(s); }},
      {"binding value scope negative", [](BindingSummary& s) { s.bindings[0].value_scope = -1; }},
      {"binding defines out of range", [&](BindingSummary& s) { s.bindings[0].defines = last(s); }},
      {"function index below -1", [](BindingSummary& s) { s.scopes[1].function = -2; }},
      {"call scope out of range", [&](BindingSummary& s) { s.call_scopes[0] = last(s); }},
      {"fewer call scopes than callees", [](BindingSummary& s) { s.call_scopes.pop_back(); }},
      {"name site scope negative", [](BindingSummary& s) { s.name_sites[0].scope = -1; }},
      {"scope kind out of range", [](BindingSummary& s) { s.scopes[1].kind = static_cast<ScopeKind>(5); }},
      {"binding kind out of range",
       [](BindingSummary& s) { s.bindings[0].kind = static_cast<BindingKind>(10); }},
  };
  for (const Case& c : cases) {
    BindingSummary s = parsed().summary;
    c.damage(s);
    std::string bytes;
    write_binary(bytes, s);
    std::string_view in = bytes;
    EXPECT_FALSE(read_binary_summary(in)) << c.label;
  }
  // A function index is bounded by the record the summary comes with.
  const Parsed& p = parsed();
  EXPECT_TRUE(fits_record(p.summary, p.record.functions.size()));
  EXPECT_FALSE(fits_record(p.summary, p.record.functions.size() - 1));
}

// 32-bit integers take one byte per seven bits; a varint that runs past 32 bits or past the end
// of the input is refused, and the reader reads nothing more after it.
TEST(BinaryVarints, RoundTripAtTheEdgesOfEachLengthAndRefuseWhatRunsOver) {
  struct Case {
    int64_t value;
    bool is_signed;  // written with put_i32 (zigzag), else put_u32
    std::size_t length;
  };
  const std::vector<Case> cases = {{0, false, 1},       {127, false, 1},        {128, false, 2},
                                   {16383, false, 2},   {16384, false, 3},      {(1 << 28) - 1, false, 4},
                                   {1 << 28, false, 5}, {UINT32_MAX, false, 5}, {0, true, 1},
                                   {-1, true, 1},       {63, true, 1},          {-64, true, 1},
                                   {64, true, 2},       {INT32_MAX, true, 5},   {INT32_MIN, true, 5}};
  for (const Case& c : cases) {
    std::string bytes;
    if (c.is_signed) {
      binary::put_i32(bytes, static_cast<int32_t>(c.value));
    } else {
      binary::put_u32(bytes, static_cast<uint32_t>(c.value));
    }
    EXPECT_EQ(bytes.size(), c.length) << c.value;
    binary::ByteReader in(bytes);
    const int64_t back = c.is_signed ? int64_t{in.i32()} : int64_t{in.u32()};
    EXPECT_EQ(back, c.value);
    EXPECT_TRUE(in.ok() && in.rest().empty()) << c.value;
  }
  for (const auto& [label, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"empty", ""},
           {"cut after a continuation", "\x80"},
           {"fifth byte past 32 bits", "\xff\xff\xff\xff\x10"},
           {"a sixth byte", "\x80\x80\x80\x80\x80\x01"},
       }) {
    binary::ByteReader in(bytes);
    EXPECT_EQ(in.u32(), 0u) << label;
    EXPECT_FALSE(in.ok()) << label;
    EXPECT_EQ(in.u8(), 0u) << label;
  }
}

// Every prefix of a good encoding is short of something; a forged count larger than the bytes
// left is refused before anything is reserved for it.
TEST(RecordAndSummaryBinary, EveryTruncationAndForgedCountsAreRefused) {
  const Parsed& p = parsed();
  std::string record;
  write_binary(record, p.record);
  std::string summary;
  write_binary(summary, p.summary);
  for (const std::string* bytes : {&record, &summary}) {
    const bool is_record = bytes == &record;
    for (std::size_t n = 0; n < bytes->size(); ++n) {
      std::string_view in = std::string_view(*bytes).substr(0, n);
      const bool read = is_record ? read_binary_record(in).has_value() : read_binary_summary(in).has_value();
      ASSERT_FALSE(read) << (is_record ? "record" : "summary") << " cut at " << n;
    }
  }
  // The record starts with the functions' arena (length, bytes), then their row count; the
  // summary with its scope count. Each count is put back as one far larger than the bytes left.
  const auto varint = [](std::size_t n) {
    std::string out;
    binary::put_count(out, n);
    return out;
  };
  const std::size_t arena = p.record.functions.text().size();
  const std::size_t rows_at = varint(arena).size() + arena;
  std::string forged = record;
  forged.replace(rows_at, varint(p.record.functions.size()).size(), varint(UINT32_MAX));
  std::string_view in = forged;
  EXPECT_FALSE(read_binary_record(in));
  forged = summary;
  forged.replace(0, varint(p.summary.scopes.size()).size(), varint(forged.size()));
  in = forged;
  EXPECT_FALSE(read_binary_summary(in));

  // Both back to back, as an entry holds them: each read takes exactly its own bytes.
  const std::string both = record + summary;
  in = both;
  ASSERT_TRUE(read_binary_record(in));
  EXPECT_EQ(in.size(), summary.size());
  ASSERT_TRUE(read_binary_summary(in));
  EXPECT_TRUE(in.empty());
}

TEST(IndexNamesBinary, RoundTripTruncationsAndRunsPastTheirBoundsAreRefused) {
  const Parsed& p = parsed();
  const IndexNames names = index_names_of(p.record, &p.summary);
  std::string bytes;
  write_binary(bytes, names);
  std::string_view in = bytes;
  const std::optional<IndexNames> back = read_binary_names(in);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == names);
  EXPECT_TRUE(in.empty());
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    std::string_view part = std::string_view(bytes).substr(0, cut);
    ASSERT_FALSE(read_binary_names(part)) << "cut at " << cut;
  }
  for (const auto& [label, forge] : std::vector<std::pair<std::string, void (*)(IndexNames&)>>{
           {"name past the names", [](IndexNames& n) { n.runs[IndexNames::calls][0].name_size += 1000; }},
           {"entries past the indices",
            [](IndexNames& n) { n.runs[IndexNames::functions][0].count += 1000; }},
       }) {
    IndexNames forged = names;
    forge(forged);
    std::string forged_bytes;
    write_binary(forged_bytes, forged);
    std::string_view forged_in = forged_bytes;
    EXPECT_FALSE(read_binary_names(forged_in)) << label;
  }
}

TEST(IndexCache, StoresLeaveNoTemporaryFileAndFailWithoutThrowing) {
  test::TempTree tmp;
  const Parsed& p = parsed();
  const IndexCache cache(tmp.path("c"), 1 << 20);
  const std::string key = IndexCache::key_of(kFixture);
  ASSERT_TRUE(cache.store(key, p.record, p.summary, p.layout));
  ASSERT_TRUE(cache.store(key, p.record, p.summary, p.layout)) << "over an existing entry";
  EXPECT_EQ(names_in(tmp.path("c/" + key.substr(0, 2))), std::set<std::string>{key});

  // A root below a regular file cannot be made.
  tmp.write("file", "x");
  const IndexCache blocked(tmp.path("file/cache"), 1 << 20);
  EXPECT_FALSE(blocked.store(key, p.record, p.summary, p.layout));
  EXPECT_FALSE(blocked.load(key));
  // A fan-out name taken by a file.
  tmp.write("d/" + key.substr(0, 2), "x");
  const IndexCache taken(tmp.path("d"), 1 << 20);
  EXPECT_FALSE(taken.store(key, p.record, p.summary, p.layout));
  EXPECT_EQ(names_in(tmp.path("d")), std::set<std::string>{key.substr(0, 2)});
}

// Threads storing and loading one key: a load sees no entry or a whole one, never a torn one.
TEST(IndexCache, ConcurrentStoresAndLoadsOfOneKeySeeWholeEntries) {
  test::TempTree tmp;
  const Parsed& p = parsed();
  const IndexCache cache(tmp.path("c"), 1 << 20);
  const std::string key = IndexCache::key_of(kFixture);
  std::vector<std::thread> threads;
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        if (t % 2 == 0 && !cache.store(key, p.record, p.summary, p.layout)) ++bad[t];
        const std::optional<CachedAnalysis> got = cache.load(key);
        if (got && !(*got->record == p.record && *got->summary == p.summary)) ++bad[t];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
  EXPECT_TRUE(cache.load(key));
  EXPECT_EQ(names_in(tmp.path("c/" + key.substr(0, 2))), std::set<std::string>{key});
}

TEST(IndexCache, TrimRemovesTheLeastRecentlyUsedAndStaleTemporaryFiles) {
  test::TempTree tmp;
  const IndexCache cache(tmp.path("c"), 1 << 20);
  // Entries of different sizes, made least recent first by their modification times.
  std::vector<std::string> keys;
  std::vector<uint64_t> sizes;
  const time_t base = std::time(nullptr) - 1000;
  for (int i = 0; i < 4; ++i) {
    const std::string text = "def f" + std::to_string(i) + "():\n" + std::string(i * 40, ' ') + "    g()\n";
    PythonParser parser;
    const FileAnalysis a = analyze_file(text, false);
    keys.push_back(IndexCache::key_of(text));
    ASSERT_TRUE(cache.store(keys[i], *a.record, *a.summary, layout_of(text, *a.record)));
    set_mtime(cache.path_of(keys[i]), base + i * 10);
    sizes.push_back(file_size(cache.path_of(keys[i])));
  }
  // Left by stores that died, an hour ago and just now; and a file the cache does not own.
  const std::string fan_out = tmp.path("c/" + keys[0].substr(0, 2));
  write_file(fan_out + "/.tmp-stale", "0123456789");
  set_mtime(fan_out + "/.tmp-stale", base - 3600);
  write_file(fan_out + "/.tmp-running", "01234");
  write_file(fan_out + "/notes.txt", "keep");

  // A load of the oldest makes it the most recent.
  ASSERT_TRUE(cache.load(keys[0]));
  EXPECT_GE(mtime(cache.path_of(keys[0])), base + 900);

  // Room for the two most recent: keys[0] (just loaded) and keys[3].
  const IndexCache bounded(tmp.path("c"), sizes[0] + sizes[3]);
  EXPECT_EQ(bounded.trim(), sizes[1] + sizes[2] + 10);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(fs::exists(cache.path_of(keys[i])), i == 0 || i == 3) << i;
  EXPECT_FALSE(fs::exists(fan_out + "/.tmp-stale"));
  EXPECT_TRUE(fs::exists(fan_out + "/.tmp-running"));
  EXPECT_TRUE(fs::exists(fan_out + "/notes.txt"));
  EXPECT_EQ(bounded.trim(), 0u) << "within budget: nothing more to remove";

  // A load minutes after the last use leaves the mark as it is: a long reading writes no inode
  // per entry. Names alone mark too.
  const time_t recent = std::time(nullptr) - 60;
  set_mtime(cache.path_of(keys[3]), recent);
  ASSERT_TRUE(cache.load(keys[3]));
  ASSERT_TRUE(cache.load_names(keys[3]));
  EXPECT_EQ(mtime(cache.path_of(keys[3])), recent);
  set_mtime(cache.path_of(keys[3]), base);
  ASSERT_TRUE(cache.load_names(keys[3]));
  EXPECT_GE(mtime(cache.path_of(keys[3])), base + 900);
}

// Sets or unsets environment variables for one scope.
class EnvScope {
 public:
  ~EnvScope() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const char* value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name.c_str(), value, 1);
    else
      ::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(IndexCache, DefaultDirectoryFollowsXdgCacheHomeThenHome) {
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"/x/cache", "/h", "/x/cache/zorbel"},
      {"/x/cache", nullptr, "/x/cache/zorbel"},
      {"relative/cache", "/h", "/h/.cache/zorbel"},
      {"", "/h", "/h/.cache/zorbel"},
      {nullptr, "/h", "/h/.cache/zorbel"},
      {nullptr, "relative", std::nullopt},
      {nullptr, nullptr, std::nullopt},
  };
  EnvScope env;
  for (const Case& c : cases) {
    env.set("XDG_CACHE_HOME", c.xdg);
    env.set("HOME", c.home);
    EXPECT_EQ(IndexCache::default_directory(), c.want)
        << "XDG_CACHE_HOME=" << (c.xdg ? c.xdg : "(unset)") << " HOME=" << (c.home ? c.home : "(unset)");
  }
}

}  // namespace
}  // namespace zorbel
