// A directory of files under the system's temporary directory, removed when the object goes.
//
// Not thread-safe: one owner.
#pragma once

#include <filesystem>
#include <string>

namespace zorbel::test {

class TempTree {
 public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  std::string uri() const;
  std::string path(const std::string& relative) const { return root_ + "/" + relative; }
  std::string uri(const std::string& relative) const;
  // Writes `text` to `relative`, creating directories on the way.
  void write(const std::string& relative, const std::string& text) const;

 private:
  std::string root_;
};

}  // namespace zorbel::test
