/*
 * Makes a uniquely named directory on construction, resolves relative names against it, and
 * removes it with its contents on destruction.
 */
#include "support/temp_tree.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

#include "app/lsp/uri.h"

namespace zorbel::test {

TempTree::TempTree() {
  // mkdtemp replaces the six X characters in place, so the pattern must be a writable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "zorbel-lsp-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
}

TempTree::~TempTree() {
  // The overload taking an error code does not throw on a failed removal, which in a destructor
  // would end the program.
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::string TempTree::uri() const { return lsp::uri_of_path(root_); }

std::string TempTree::uri(const std::string& relative) const { return lsp::uri_of_path(path(relative)); }

void TempTree::write(const std::string& relative, const std::string& text) const {
  const std::filesystem::path p = path(relative);
  // For a file directly under the root the parent is the root itself, which already exists.
  std::filesystem::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the file can be read on return;
  // binary mode keeps line ends as given.
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace zorbel::test
