#include "app/services/project_file_store.h"

#include <exception>

#include "app/parser/imports.h"
#include "app/services/result_cache.h"

namespace zorbel {

FileAnalysis analyze_file(PythonParser& parser, std::string_view text, bool with_imports) {
  FileAnalysis out;
  try {
    const std::unique_ptr<ParseTree> tree = parser.get_tree(text, &out.tree_notes);
    if (!tree) return out;
    out.has_tree = true;
    if (with_imports) out.imports = extract_imports(tree.get());
    out.record =
        std::make_shared<const AnalysisRecord>(parser.analyze_tree(tree.get(), text, &out.record_notes));
  } catch (const std::exception& e) {
    out.failure = e.what();
  }
  return out;
}

std::size_t approximate_bytes(const FileAnalysis& analysis) {
  std::size_t bytes = sizeof(FileAnalysis);
  for (const auto* notes : {&analysis.tree_notes, &analysis.record_notes}) {
    for (const auto& n : *notes) bytes += sizeof(ParseNote) + n.text.capacity();
  }
  if (analysis.record) bytes += approximate_bytes(*analysis.record);
  if (analysis.imports) bytes += analysis.imports->capacity() * (sizeof(ImportRecord) + 32);
  return bytes;
}

ProjectFileStore::ProjectFileStore(std::size_t budget_bytes) : budget_bytes_(budget_bytes) {}

FileAnalysisPtr ProjectFileStore::find(const std::string& digest) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(digest);
  if (it == entries_.end()) return nullptr;
  recency_.splice(recency_.begin(), recency_, it->second.recency);
  return it->second.analysis;
}

void ProjectFileStore::put(const std::string& digest, FileAnalysisPtr analysis) {
  const std::size_t bytes = approximate_bytes(*analysis) + 2 * digest.size();
  std::vector<FileAnalysisPtr> dropped;  // freed after the lock is released
  std::lock_guard lock(mutex_);
  if (bytes > budget_bytes_ || entries_.count(digest) != 0) return;
  while (total_bytes_ + bytes > budget_bytes_ && !recency_.empty()) {
    auto oldest = entries_.find(recency_.back());
    total_bytes_ -= oldest->second.bytes;
    dropped.push_back(std::move(oldest->second.analysis));
    entries_.erase(oldest);
    recency_.pop_back();
  }
  recency_.push_front(digest);
  try {
    entries_.emplace(digest, Entry{std::move(analysis), bytes, recency_.begin()});
  } catch (...) {
    recency_.pop_front();
    throw;
  }
  total_bytes_ += bytes;
}

std::size_t ProjectFileStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t ProjectFileStore::total_bytes() const {
  std::lock_guard lock(mutex_);
  return total_bytes_;
}

}  // namespace zorbel
