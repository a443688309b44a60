// The workspace index answers cross-file questions as project analysis does: its extended
// record equals the HTTP project record of the same files, with the workspace's definitions as
// the symbol table.
#include "app/services/workspace_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/services/backend.h"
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

TEST(WorkspaceIndex, LookupsFollowFilesPutAgainAndRemoved) {
  Backend backend(Settings{});
  WorkspaceIndex index;
  const auto put = [&](const std::string& path, const std::string& text) {
    index.put(path, std::make_shared<const std::string>(text), record_of(backend, text));
  };
  const auto calls = [&](std::string_view name) {
    std::vector<std::string> out;
    for (const IndexedSite& s : index.calls_named(name)) {
      out.push_back(s.file->path + ":" + std::to_string(s.file->record().calls[s.index].line()));
    }
    return out;
  };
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
