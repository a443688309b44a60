/*
 * Turns one file's text into an analysis and keeps finished analyses by text digest within a byte
 * budget. Parsing works on its own local result and takes no lock, so callers can run it side by
 * side. The store only locks to look up or insert, and hands out shared pointers that outlive
 * eviction. A charge is estimated once, when an analysis is put in.
 */
#include "app/services/project_file_store.h"

#include <exception>

#include "app/parser/block_analysis.h"
#include "app/services/result_cache.h"

namespace zorbel {

FileAnalysis analyze_file(std::string_view text, bool with_imports) {
  FileAnalysis out;
  try {
    // Null blocks are no failure: the result goes back with has_tree false and whatever notes
    // parsing left.
    const std::unique_ptr<BlockedText> blocks = analyze_blocks(text, nullptr, {}, nullptr, &out.tree_notes);
    if (!blocks) return out;
    out.has_tree = true;
    if (with_imports) out.imports = merge_imports(*blocks);
    AnalysisRecord record = merge_record(*blocks, text, &out.record_notes);
    // Kept for as long as the file is indexed: without the room its lists kept for growth.
    record.functions.shrink_to_fit();
    record.calls.shrink_to_fit();
    out.record = std::make_shared<const AnalysisRecord>(std::move(record));
    BindingSummary summary = merge_summary(*blocks);
    summary.shrink_to_fit();
    out.summary = std::make_shared<const BindingSummary>(std::move(summary));
  } catch (const std::exception& e) {
    // Fields set before the throw stay set, so has_tree can be true while record or summary is
    // null. Check failure before relying on them.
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
  if (analysis.summary) bytes += sizeof(BindingSummary) + analysis.summary->heap_bytes();
  // Import strings are not measured here; each slot is charged a flat 32 bytes on top of its own
  // size.
  if (analysis.imports) bytes += analysis.imports->capacity() * (sizeof(ImportRecord) + 32);
  return bytes;
}

ProjectFileStore::ProjectFileStore(std::size_t budget_bytes) : entries_(budget_bytes) {}

FileAnalysisPtr ProjectFileStore::find(const std::string& digest) {
  std::lock_guard lock(mutex_);
  // The pointer leads into the map, so the shared pointer is copied while the lock is still held.
  const FileAnalysisPtr* found = entries_.lookup(digest);
  return found ? *found : nullptr;
}

void ProjectFileStore::put(const std::string& digest, FileAnalysisPtr analysis) {
  // The digest counts twice: its own copy, and about as much again for the entry's map and
  // order nodes.
  const std::size_t bytes = approximate_bytes(*analysis) + 2 * digest.size();
  // Declared before the lock because locals are destroyed in reverse order.
  std::vector<FileAnalysisPtr> dropped;  // freed after the lock is released
  std::lock_guard lock(mutex_);
  // Two threads may miss on the same digest and both analyse the text; the later put is then
  // discarded here.
  if (bytes > entries_.capacity() || entries_.contains(digest)) return;
  entries_.insert(digest, std::move(analysis), bytes, dropped);
}

std::size_t ProjectFileStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t ProjectFileStore::total_bytes() const {
  std::lock_guard lock(mutex_);
  return entries_.total_charge();
}

}  // namespace zorbel
