// The workspace index answers cross-file questions as project analysis does: its extended
// record equals the HTTP project record of the same files, with the workspace's definitions as
// the symbol table.
#include "app/services/workspace_index.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/parser/python_parser.h"
#include "app/services/backend.h"
#include "app/services/project_file_store.h"
#include "app/services/resolved_callers.h"
#include "app/services/workspace.h"

namespace zorbel {
namespace {

struct File {
  std::string path;
  std::string text;
};

const std::vector<File> kProject = {
    {"/p/a.py", "def f():\n    g()\n\ndef g():\n    pass\n\n@g\ndef h():\n    f()\n"},
    {"/p/b.py", "import a\n\ndef use():\n    a.f()\n    x.g()\n    f(g())\n\nf()\n"},
    {"/p/c.py", "def g():\n    use()\n\ng()\n"},
};

RecordPtr record_of(Backend& backend, std::string_view text) {
  return backend.analyze(AnalysisInput{text, std::nullopt, std::nullopt, std::nullopt}).record;
}

// The project record of `target` with every definition in the symbol table.
RecordPtr project_record(Backend& backend, const std::string& target) {
  TextMap files;
  SymbolTable symbols;
  for (const File& f : kProject) {
    files.set(f.path, f.text);
    for (const FunctionView fn : record_of(backend, f.text)->functions) {
      symbols[fn.name()].push_back(SymbolEntry{f.path});
    }
  }
  return backend.analyze_project(ProjectFile{&files, &symbols, nullptr, target});
}

TEST(WorkspaceIndex, ExtendedRecordEqualsTheProjectRecordOfTheSameFiles) {
  Backend backend(Settings{});
  WorkspaceIndex index;
  for (const File& f : kProject) {
    index.put(f.path, std::make_shared<const std::string>(f.text), record_of(backend, f.text));
  }
  for (const File& f : kProject) {
    const RecordPtr want = project_record(backend, f.path);
    const AnalysisRecord got = index.extended_record(f.path);
    EXPECT_EQ(got.functions, want->functions) << f.path;
    EXPECT_EQ(got.calls, want->calls) << f.path;
    EXPECT_EQ(got.callers_by_func, want->callers_by_func) << f.path;
  }
}

// How a test puts files in the index.
enum class PutAs {
  content,     // with their contents, held in memory
  read_back,   // with their contents and a cache key: let go at once, read back on use
  names_only,  // with their names and a cache key (as the background index does)
};

// Puts files into an index whose contents read back from `stored` (by cache key: the path) and
// are let go again by release_contents.
struct PagedIndex {
  Backend backend{Settings{}};
  WorkspaceIndex index{0};
  PythonParser parser;
  std::map<std::string, ContentPtr> stored;
  int reloads = 0;

  PagedIndex() {
    index.set_reload([this](const std::string&, const std::string& key) -> ContentPtr {
      ++reloads;
      const auto it = stored.find(key);
      return it == stored.end() ? nullptr : it->second;
    });
  }
  void put(const std::string& path, const std::string& text, PutAs as) {
    const FileAnalysis analysis = analyze_file(text, false);
    const RecordPtr record = analysis.record;
    TextLayout layout = layout_of(text, *record);
    stored[path] = std::make_shared<const FileContent>(FileContent{record, analysis.summary, layout});
    switch (as) {
      case PutAs::content:
        index.put(path, std::move(layout), nullptr, record, analysis.summary);
        break;
      case PutAs::read_back:
        index.put(path, std::move(layout), nullptr, record, analysis.summary, path);
        break;
      case PutAs::names_only:
        index.put_names(path, layout.text_size, layout.ascii, index_names_of(*record, analysis.summary.get()),
                        path);
        break;
    }
  }
  std::vector<std::string> calls(std::string_view name) {
    std::vector<std::string> out;
    for (const IndexedSite& s : index.calls_named(name)) {
      if (s.is_call())
        out.push_back(s.file->path + ":" + std::to_string(s.file->record().calls[s.index].line()));
    }
    index.release_contents();
    return out;
  }
};

TEST(WorkspaceIndex, LookupsFollowFilesPutAgainAndRemoved) {
  for (const PutAs as : {PutAs::content, PutAs::read_back, PutAs::names_only}) {
    SCOPED_TRACE(static_cast<int>(as));
    PagedIndex p;
    WorkspaceIndex& index = p.index;
    const auto put = [&](const std::string& path, const std::string& text) { p.put(path, text, as); };
    const auto calls = [&](std::string_view name) { return p.calls(name); };
    put("/a.py", "f()\nf()\n");
    put("/b.py", "f()\n");
    EXPECT_EQ(calls("f"), (std::vector<std::string>{"/a.py:1", "/a.py:2", "/b.py:1"}));
    put("/a.py", "g()\nf()\n");  // keeps its place before b.py
    EXPECT_EQ(calls("f"), (std::vector<std::string>{"/a.py:2", "/b.py:1"}));
    EXPECT_EQ(calls("g"), (std::vector<std::string>{"/a.py:1"}));
    EXPECT_TRUE(index.remove("/a.py"));
    EXPECT_FALSE(index.remove("/a.py"));
    EXPECT_EQ(calls("f"), (std::vector<std::string>{"/b.py:1"}));
    EXPECT_TRUE(calls("g").empty());
    EXPECT_EQ(index.text_bytes(), 4u);
    put("/d.py", "def f():\n    pass\n");
    ASSERT_EQ(index.functions_named("f").size(), 1u);
    EXPECT_EQ(index.functions_named("f")[0].file->path, "/d.py");
    // Contents are read back only when held elsewhere, and let go again.
    EXPECT_EQ(p.reloads > 0, as != PutAs::content);
    EXPECT_EQ(index.find("/b.py")->resident.load() != nullptr, as == PutAs::content);
  }
}

// Names put in one batch, on several threads, give the lookups of names put one file at a time,
// a path put twice in the batch included: it keeps its first place and its second names.
TEST(WorkspaceIndex, NamesPutTogetherAreFoundAsNamesPutInTurn) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"/a.py", "f()\nf()\n"}, {"/b.py", "f()\ng()\n"}, {"/a.py", "g()\nf()\n"}, {"/c.py", "g()\n"}};
  PagedIndex in_turn;
  for (const auto& [path, text] : files) in_turn.put(path, text, PutAs::names_only);

  PagedIndex together;
  std::vector<IndexNames> names;
  names.reserve(files.size());
  std::vector<WorkspaceIndex::NamesToPut> batch;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& [path, text] = files[i];
    const FileAnalysis analysis = analyze_file(text, false);
    const TextLayout layout = layout_of(text, *analysis.record);
    // Each content under a key of its own, as in the cache, so that the first /a.py is read back
    // as itself when the second replaces it.
    const std::string key = path + "#" + std::to_string(i);
    together.stored[key] =
        std::make_shared<const FileContent>(FileContent{analysis.record, analysis.summary, layout});
    names.push_back(index_names_of(*analysis.record, analysis.summary.get()));
    batch.push_back({path, layout.text_size, layout.ascii, &names.back(), key});
  }
  together.index.put_all(batch, 4);

  for (const char* name : {"f", "g"}) EXPECT_EQ(together.calls(name), in_turn.calls(name)) << name;
  EXPECT_EQ(together.calls("f"), (std::vector<std::string>{"/a.py:2", "/b.py:1"}));
  EXPECT_EQ(together.index.size(), 3u);
  EXPECT_EQ(together.index.text_bytes(), in_turn.index.text_bytes());
}

// A long reading (the callers of every function of a file) lets go of what it read back between
// functions, when no other thread reads, and answers as with every content held.
TEST(WorkspaceIndex, ALongReadingLetsGoBetweenStepsAndAnswersTheSame) {
  const std::map<std::string, std::string> files = {
      {"/w/a.py", "class A:\n    def run(self): pass\n    def stop(self): pass\ndef unused(): pass\n"},
      {"/w/b.py", "from a import A\nA().run()\n"},
      {"/w/c.py", "from a import A\ndef go(x):\n    x.stop()\n    A().stop()\n"},
      {"/w/d.py", "def run(): pass\nrun()\n"},
  };
  const auto answers = [&](PutAs as, bool other_reader, int* reloads) {
    PagedIndex p;
    p.index.set_roots({"/w"});
    for (const auto& [path, text] : files) p.put(path, text, as);
    const WorkspaceIndex::Reading reading(p.index);
    std::optional<WorkspaceIndex::Reading> other;
    if (other_reader) other.emplace(p.index);
    const IndexedFile& a = *p.index.find("/w/a.py");
    const AnalysisRecord resolved = resolved_record(p.index, a, true, false);
    const AnalysisRecord dead = dead_code_record(p.index, a);
    if (reloads != nullptr) *reloads = p.reloads;
    return std::make_pair(resolved.callers_by_func, dead.callers_by_func);
  };
  const auto held = answers(PutAs::content, false, nullptr);
  ASSERT_FALSE(held.first.empty());
  int alone = 0;
  int beside_another = 0;
  EXPECT_EQ(answers(PutAs::names_only, false, &alone), held);
  EXPECT_EQ(answers(PutAs::names_only, true, &beside_another), held);
  // Let go between functions, the contents are read again; beside another reader they are kept.
  EXPECT_GT(alone, beside_another);
}

// A large file's callers sought by a team of threads side by side are those sought by one, with
// contents read back on every use and beside the threads' own readings.
TEST(WorkspaceIndex, CallersSoughtSideBySideAreThoseSoughtAlone) {
  std::string big;
  std::string user = "import big\n";
  for (int k = 0; k < 300; ++k) {
    const std::string n = std::to_string(k);
    const std::string before = std::to_string(k == 0 ? 299 : k - 1);
    big += "class C" + n + ":\n    def run(self, cb):\n        cb()\n        self.step()\n";
    big += "    def step(self): pass\n";
    big += "def f" + n + "(x):\n    return C" + n + "().run(f" + before + ")\n";
    user += "big.f" + n + "(1)\nthing.step()\n";
  }
  PagedIndex p;
  p.index.set_roots({"/w"});
  p.put("/w/big.py", big, PutAs::names_only);
  p.put("/w/user.py", user, PutAs::names_only);
  const WorkspaceIndex::Reading reading(p.index);
  const IndexedFile& file = *p.index.find("/w/big.py");
  const AnalysisRecord alone = resolved_record(p.index, file, true, false);
  WorkerTeam team(4);
  const AnalysisRecord side_by_side = resolved_record(p.index, file, true, false, &team);
  ASSERT_GE(alone.callers_by_func.size(), 302u);  // every f, run and step have callers
  EXPECT_EQ(side_by_side.callers_by_func, alone.callers_by_func);
}

// A content that cannot be read back (its entry gone, its file changed) reads as an empty file:
// its sites are left out, never read past, and putting the file again drops all it was indexed under.
TEST(WorkspaceIndex, AContentThatCannotBeReadBackIsLeftOutAndReplacedCleanly) {
  PagedIndex p;
  p.put("/a.py", "def f():\n    g()\n", PutAs::names_only);
  p.put("/b.py", "f()\ng()\nf()\n", PutAs::names_only);
  p.stored.erase("/b.py");
  EXPECT_EQ(p.calls("f"), std::vector<std::string>{});
  EXPECT_EQ(p.calls("g"), (std::vector<std::string>{"/a.py:2"}));
  const AnalysisRecord extended = p.index.extended_record("/a.py");
  EXPECT_FALSE(extended.callers_by_func.find("f")) << "no caller from the lost file";

  p.put("/b.py", "h()\n", PutAs::names_only);
  EXPECT_EQ(p.calls("h"), (std::vector<std::string>{"/b.py:1"}));
  p.stored.clear();  // nothing can be read back now: the tables alone must hold no old entry
  for (const char* name : {"f", "g", "h"}) {
    std::size_t from_b = 0;
    for (const IndexedSite& s : p.index.calls_named(name)) from_b += s.file->path == "/b.py" ? 1 : 0;
    EXPECT_EQ(from_b, name == std::string("h") ? 1u : 0u) << name;
  }
}

// The workspace's own answers: lenses count callers across the workspace but callees among the
// file's own calls only, and each change names the files whose unused functions it may touch.
TEST(Workspace, LensesAndUnusedFunctionsAndTheFilesAChangeTouches) {
  Backend backend(Settings{});
  Workspace workspace;
  const auto put = [&](const std::string& path, const std::string& text) {
    return workspace.put(path, std::make_shared<const std::string>(text), record_of(backend, text));
  };
  using Paths = std::vector<std::string>;
  EXPECT_EQ(put("/a.py", "def f():\n    g()\n\ndef g():\n    pass\n"), Paths{});
  // b.py's calls of f stand on lines 1 and 2, inside f's own lines in a.py: they are callers of
  // f, never callees of it.
  EXPECT_EQ(put("/b.py", "f()\nf()\n"), Paths{"/a.py"});
  std::vector<std::string> titles;
  for (const WorkspaceLens& lens : workspace.code_lenses("/a.py")) {
    titles.push_back(std::string(lens.function.view().name()) + ": " + lens.title);
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"f: \u2191 2 callers \u2022 \u2193 1 callees",
                                              "g: \u2191 1 callers \u2022 \u2193 0 callees"}));
  EXPECT_TRUE(workspace.unused_functions("/a.py").empty());

  EXPECT_EQ(put("/b.py", "f()\nh()\n"), Paths{}) << "f is still called and nothing defines h";
  EXPECT_EQ(workspace.remove("/b.py"), Paths{"/a.py"});
  EXPECT_EQ(workspace.remove("/b.py"), Paths{});
  const std::vector<UnusedFunction> unused = workspace.unused_functions("/a.py");
  ASSERT_EQ(unused.size(), 1u);
  EXPECT_EQ(unused[0].function.view().name(), "f");
  EXPECT_EQ(unused[0].message, "Unused function 'f' (0 callers) - safe to delete?");
}

}  // namespace
}  // namespace zorbel
