/*
 * Gives each path a numeric id and answers name lookups from posting tables keyed by that id,
 * without reading file contents. The put functions all go through add_file, which clears what the
 * path held and installs a fresh file, and then link the new file's names. Names are taken out
 * again by deriving them from the old content, so a file has to be unlinked while that content can
 * still be reached. The path-to-id and id-to-file maps change together, which is why lookups
 * follow an id with at().
 */
#include "app/services/workspace_index.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <unordered_set>

namespace zorbel {

const IndexedFile& WorkspaceIndex::put(const std::string& path, std::shared_ptr<const std::string> text,
                                       RecordPtr record, SummaryPtr summary, bool keep_text) {
  // Taken before the moves below; the text is needed here even when it is not kept.
  TextLayout layout = layout_of(*text, *record);
  return put(path, std::move(layout), keep_text ? std::move(text) : nullptr, std::move(record),
             std::move(summary));
}

IndexedFile& WorkspaceIndex::add_file(const std::string& path, uint32_t text_size, bool ascii,
                                      std::string cache_key, std::shared_ptr<const std::string> text) {
  // A path put again keeps its id, and so its place in the file order: after a, b, a the ids are a
  // = 0, b = 1 and the next is 2.
  auto [id_it, added] = ids_.try_emplace(path, next_id_);
  if (added) ++next_id_;
  const FileId id = id_it->second;
  auto& slot = files_[id];
  // Must come before the slot is refilled: the old content tells which names to unlink, and the
  // old size which bytes to subtract.
  drop(id, slot);
  slot = std::make_unique<IndexedFile>();
  IndexedFile& file = *slot;
  file.path = path;
  file.text_size = text_size;
  file.ascii = ascii;
  file.text = std::move(text);
  file.order = id;
  file.pager = pager_.get();
  // Without a reload the key stays empty, which tells put to hold the content in memory.
  if (pager_->can_reload()) file.cache_key = std::move(cache_key);
  text_bytes_ += text_size;
  if (added) modules_.add(path);
  return file;
}

const IndexedFile& WorkspaceIndex::put(const std::string& path, TextLayout layout,
                                       std::shared_ptr<const std::string> text, RecordPtr record,
                                       SummaryPtr summary, std::string cache_key) {
  IndexedFile& file = add_file(path, layout.text_size, layout.ascii, std::move(cache_key), std::move(text));
  // Linked while record and summary are still owned here; with a cache key they are not stored,
  // and the tables keep the names alone.
  names_.link(file.order, index_names_of(*record, summary.get()));
  // A content the cache holds is read back when it is used again.
  if (file.cache_key.empty()) {
    auto content = std::make_shared<FileContent>();
    content->record = std::move(record);
    content->summary = std::move(summary);
    content->layout = std::move(layout);
    file.held = std::move(content);
    // Stored last, with release, to pair with the acquire load in IndexedFile::content: a thread
    // that sees the pointer sees the finished content.
    file.resident.store(file.held.get(), std::memory_order_release);
  }
  return file;
}

const IndexedFile& WorkspaceIndex::put_names(const std::string& path, uint32_t text_size, bool ascii,
                                             const IndexNames& names, std::string cache_key) {
  IndexedFile& file = add_file(path, text_size, ascii, std::move(cache_key), nullptr);
  names_.link(file.order, names);
  return file;
}

void WorkspaceIndex::put_all(std::vector<NamesToPut>& files, std::size_t threads) {
  std::vector<std::pair<FileId, const IndexNames*>> pending;
  // The views point into `files`, whose paths are not moved from or resized in the loop.
  std::unordered_set<std::string_view> paths;  // of `pending`
  for (NamesToPut& f : files) {
    // A path put twice replaces its first names, which must be in before they go.
    if (!paths.insert(f.path).second) {
      names_.link_all(pending, threads);
      pending.clear();
      // For a, b, a the second a links the first two, then starts a batch of its own. A later b
      // needs no flush, as its earlier names are already in.
      paths = {f.path};
    }
    const IndexedFile& file = add_file(f.path, f.text_size, f.ascii, std::move(f.cache_key), nullptr);
    pending.emplace_back(file.order, f.names);
  }
  names_.link_all(pending, threads);
}

// Runs in a fixed order: unlinking may page the content in, and the pager is told to forget the
// file while it still exists.
void WorkspaceIndex::drop(FileId id, std::unique_ptr<IndexedFile>& slot) {
  if (!slot) return;
  unlink(id, *slot);
  text_bytes_ -= slot->text_size;
  pager_->forget(*slot);
  slot.reset();
}

void WorkspaceIndex::unlink(FileId id, const IndexedFile& file) {
  const FileContent& content = file.content();
  if (content.lost) {
    names_.sweep(id);  // the names it was linked under are not known any more
    return;
  }
  // Records are immutable, so this yields the names that were linked. For put_names this rests on
  // the caller's names being those of the cached content.
  names_.unlink(id, index_names_of(*content.record, content.summary.get()));
}

// The id is retired with the path. With a = 0 and b = 1, removing a and putting it again gives it
// id 2, after b.
bool WorkspaceIndex::remove(const std::string& path) {
  auto id_it = ids_.find(path);
  if (id_it == ids_.end()) return false;
  auto file_it = files_.find(id_it->second);
  drop(id_it->second, file_it->second);
  files_.erase(file_it);
  ids_.erase(id_it);
  modules_.remove(path);
  return true;
}

const IndexedFile* WorkspaceIndex::find(const std::string& path) const {
  auto id_it = ids_.find(path);
  if (id_it == ids_.end()) return nullptr;
  return files_.at(id_it->second).get();
}

std::vector<const IndexedFile*> WorkspaceIndex::files() const {
  std::vector<const IndexedFile*> out;
  out.reserve(files_.size());
  for (const auto& [id, file] : files_) out.push_back(file.get());
  // The map has no order of its own; ids are unique, so no ties arise.
  std::sort(out.begin(), out.end(),
            [](const IndexedFile* a, const IndexedFile* b) { return a->order < b->order; });
  return out;
}

std::vector<IndexedSite> WorkspaceIndex::sites(IndexNames::Table table, std::string_view name) const {
  std::vector<IndexedSite> out;
  const NameTables::Postings* list = names_.find(table, name);
  if (list == nullptr) return out;
  out.reserve(list->size());
  const IndexedFile* file = nullptr;
  for (const NameTables::Posting& p : *list) {
    // Looks the file up only when the id changes: postings for files 3, 3, 5 cost two lookups.
    if (file == nullptr || file->order != p.file) file = files_.at(p.file).get();
    out.push_back(IndexedSite{file, p.index});
  }
  return out;
}

std::vector<IndexedSite> WorkspaceIndex::calls_named(std::string_view name) const {
  return sites(IndexNames::calls, name);
}

std::vector<IndexedSite> WorkspaceIndex::functions_named(std::string_view name) const {
  return sites(IndexNames::functions, name);
}

std::vector<IndexedSite> WorkspaceIndex::classes_based_on(std::string_view name) const {
  return sites(IndexNames::bases, name);
}

std::vector<IndexedSite> WorkspaceIndex::aliases_of(std::string_view name) const {
  return sites(IndexNames::aliases, name);
}

std::vector<IndexedSite> WorkspaceIndex::aliases_named(std::string_view name) const {
  return sites(IndexNames::alias_names, name);
}

std::vector<IndexedSite> WorkspaceIndex::calls_handing_on(std::string_view name) const {
  return sites(IndexNames::arguments, name);
}

std::vector<IndexedSite> WorkspaceIndex::functions_returning(std::string_view name) const {
  return sites(IndexNames::returns, name);
}

std::vector<IndexedSite> WorkspaceIndex::classes_named(std::string_view name) const {
  return sites(IndexNames::classes, name);
}

std::vector<IndexedSite> WorkspaceIndex::name_sites_named(std::string_view name) const {
  return sites(IndexNames::name_sites, name);
}

AnalysisRecord WorkspaceIndex::extended_record(const std::string& path, CrossFileExtent extent) const {
  // Throws std::out_of_range when the path is not indexed.
  const FileId target = ids_.at(path);
  const IndexedFile& file = *files_.at(target);
  const AnalysisRecord& record = file.record();
  // A copy, because the indexed record is shared and must not change.
  AnalysisRecord out = record;

  // Every call elsewhere whose name this file defines, in the files' order, then call order:
  // the order in which project analysis meets them.
  std::vector<std::pair<FileId, uint32_t>> found;
  std::unordered_set<std::string_view> seen;
  for (const FunctionView function : record.functions) {
    // A name defined twice in the file would otherwise add each of its callers twice.
    if (!seen.insert(function.name()).second) continue;
    const NameTables::Postings* calls = names_.find(IndexNames::calls, function.name());
    if (calls == nullptr) continue;
    for (const NameTables::Posting& p : *calls) {
      if (p.file != target) found.emplace_back(p.file, p.index);
    }
  }
  // Postings were gathered name by name: (2,5), (4,0) for one and (2,1) for the next become (2,1),
  // (2,5), (4,0).
  std::sort(found.begin(), found.end());
  for (const auto& [id, i] : found) {
    const IndexedFile& other = *files_.at(id);
    const CallList& calls = other.record().calls;
    // A content read back as lost has no calls, so its postings are skipped.
    if (i < calls.size()) add_cross_file_caller(out, calls[i], other.path, extent);
  }
  return out;
}

}  // namespace zorbel
