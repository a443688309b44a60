// End to end through a real editor: Neovim's own LSP client, headless, against the built
// zorbel_lsp on a small project.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_tree.h"

namespace zorbel::test {
namespace {

// The shell's exit status is 0 only if it finds nvim on the PATH.
bool have_nvim() { return std::system("command -v nvim >/dev/null 2>&1") == 0; }

// A file that cannot be opened gives an empty string, so an editor that wrote nothing shows up as
// a mismatch in the comparison.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LspNeovim, CallersLensesHighlightsAndHintsReachTheEditor) {
  if (!have_nvim()) GTEST_SKIP() << "nvim is not installed (scripts/install-deps installs it)";
  TempTree tree;
  tree.write("main.py", "def helper():\n    pass\n\n\ndef run():\n    helper()\n\n\nhelper()\n");
  tree.write("other.py", "def use():\n    helper()\n");
  const std::string out = tree.path("out.txt");
  // HOME and the cache directory point into the temporary tree, which keeps the user's own
  // settings and caches out of the run. If the editor hangs, timeout ends it after 120 seconds
  // with a nonzero status.
  const std::string command = "ZORBEL_LSP_BIN='" + std::string(ZORBEL_LSP_PATH) + "' ZORBEL_NVIM_ROOT='" +
                              tree.root() + "' ZORBEL_NVIM_OUT='" + out + "' HOME='" + tree.root() +
                              "' XDG_CACHE_HOME='" + tree.root() + "/.cache" +
                              "' timeout 120 nvim --headless --clean -u '" + ZORBEL_FIXTURE_DIR +
                              "/nvim/init.lua' >/dev/null 2>&1 </dev/null";
  const int status = std::system(command.c_str());
  const std::string got = read_file(out);
  EXPECT_EQ(status, 0) << got;
  // Lines and columns count from 0. The three callers of helper are the module level of main.py
  // (8:0), run (5:4) and use in other.py (1:4), hence "3 callers" in its lens. Nothing calls run,
  // so it alone gets the diagnostic.
  EXPECT_EQ(got,
            "prepare helper\n"
            "incoming main main.py 8:0\n"
            "incoming run main.py 5:4\n"
            "incoming use other.py 1:4\n"
            "lens 0:4 ↑ 3 callers • ↓ 0 callees\n"
            "lens 4:4 ↑ 0 callers • ↓ 1 callees\n"
            "highlight 2 5:4-5:10\n"
            "highlight 2 8:0-8:6\n"
            "diagnostic 4:0 4 Unused function 'run' (0 callers) - safe to delete?\n");
}

}  // namespace
}  // namespace zorbel::test
