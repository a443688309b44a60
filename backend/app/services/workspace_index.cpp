#include "app/services/workspace_index.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <unordered_set>

namespace zorbel {

const IndexedFile& WorkspaceIndex::put(const std::string& path, std::shared_ptr<const std::string> text,
                                       RecordPtr record, SummaryPtr summary, bool keep_text) {
  TextLayout layout = layout_of(*text, *record);
  return put(path, std::move(layout), keep_text ? std::move(text) : nullptr, std::move(record),
             std::move(summary));
}

IndexedFile& WorkspaceIndex::add_file(const std::string& path, uint32_t text_size, bool ascii,
                                      std::string cache_key, std::shared_ptr<const std::string> text) {
  auto [id_it, added] = ids_.try_emplace(path, next_id_);
  if (added) ++next_id_;
  const FileId id = id_it->second;
  auto& slot = files_[id];
  drop(id, slot);
  slot = std::make_unique<IndexedFile>();
  IndexedFile& file = *slot;
  file.path = path;
  file.text_size = text_size;
  file.ascii = ascii;
  file.text = std::move(text);
  file.order = id;
  file.pager = pager_.get();
  if (pager_->can_reload()) file.cache_key = std::move(cache_key);
  text_bytes_ += text_size;
  if (added) modules_.add(path);
  return file;
}

const IndexedFile& WorkspaceIndex::put(const std::string& path, TextLayout layout,
                                       std::shared_ptr<const std::string> text, RecordPtr record,
                                       SummaryPtr summary, std::string cache_key) {
  IndexedFile& file = add_file(path, layout.text_size, layout.ascii, std::move(cache_key), std::move(text));
  link(file.order, index_names_of(*record, summary.get()));
  // A content the cache holds is read back when it is used again.
  if (file.cache_key.empty()) {
    auto content = std::make_shared<FileContent>();
    content->record = std::move(record);
    content->summary = std::move(summary);
    content->layout = std::move(layout);
    file.held = std::move(content);
    file.resident.store(file.held.get(), std::memory_order_release);
  }
  return file;
}

const IndexedFile& WorkspaceIndex::put_names(const std::string& path, uint32_t text_size, bool ascii,
                                             const IndexNames& names, std::string cache_key) {
  IndexedFile& file = add_file(path, text_size, ascii, std::move(cache_key), nullptr);
  link(file.order, names);
  return file;
}

void WorkspaceIndex::drop(FileId id, std::unique_ptr<IndexedFile>& slot) {
  if (!slot) return;
  unlink(id, *slot);
  text_bytes_ -= slot->text_size;
  pager_->forget(*slot);
  slot.reset();
}

WorkspaceIndex::NameTable* WorkspaceIndex::table(IndexNames::Table t) {
  switch (t) {
    case IndexNames::calls:
      return &calls_;
    case IndexNames::functions:
      return &functions_;
    case IndexNames::name_sites:
      return &name_sites_;
    case IndexNames::bases:
      return &bases_;
    default:
      return &aliases_;
  }
}

void WorkspaceIndex::link(FileId id, const IndexNames& names) {
  for (uint8_t t = 0; t < IndexNames::table_count; ++t) {
    NameTable& table = *this->table(static_cast<IndexNames::Table>(t));
    for (const IndexNames::Run& run : names.runs[t]) {
      const std::string_view name = names.name_of(run);
      auto it = table.find(name);
      if (it == table.end()) it = table.emplace(std::string(name), std::vector<Posting>{}).first;
      std::vector<Posting>& list = it->second;
      // A new file has the largest id: its entries go at the end, the common case.
      const std::size_t at =
          list.empty() || list.back().file < id
              ? list.size()
              : static_cast<std::size_t>(std::lower_bound(list.begin(), list.end(), Posting{id, 0}) -
                                         list.begin());
      list.resize(list.size() + run.count);
      std::move_backward(list.begin() + static_cast<std::ptrdiff_t>(at), list.end() - run.count, list.end());
      for (uint32_t k = 0; k < run.count; ++k) list[at + k] = Posting{id, names.indices[run.first + k]};
    }
  }
}

void WorkspaceIndex::unlink(FileId id, const IndexNames& names) {
  for (uint8_t t = 0; t < IndexNames::table_count; ++t) {
    NameTable& table = *this->table(static_cast<IndexNames::Table>(t));
    for (const IndexNames::Run& run : names.runs[t]) {
      auto it = table.find(names.name_of(run));
      if (it == table.end()) continue;
      std::vector<Posting>& list = it->second;
      const auto from = std::lower_bound(list.begin(), list.end(), Posting{id, 0});
      const auto to = std::lower_bound(from, list.end(), Posting{id + 1, 0});
      list.erase(from, to);
      if (list.empty()) {
        table.erase(it);
      } else if (list.capacity() > 2 * list.size() + 8) {
        list.shrink_to_fit();
      }
    }
  }
}

void WorkspaceIndex::unlink(FileId id, const IndexedFile& file) {
  const FileContent& content = file.content();
  if (content.lost) {
    sweep(id);  // the names it was linked under are not known any more
    return;
  }
  unlink(id, index_names_of(*content.record, content.summary.get()));
}

void WorkspaceIndex::sweep(FileId id) {
  for (NameTable* table : {&calls_, &functions_, &name_sites_, &bases_, &aliases_}) {
    for (auto it = table->begin(); it != table->end();) {
      std::vector<Posting>& list = it->second;
      std::erase_if(list, [id](const Posting& p) { return p.file == id; });
      it = list.empty() ? table->erase(it) : std::next(it);
    }
  }
}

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
  std::sort(out.begin(), out.end(),
            [](const IndexedFile* a, const IndexedFile* b) { return a->order < b->order; });
  return out;
}

std::vector<IndexedSite> WorkspaceIndex::sites(const NameTable& table, std::string_view name) const {
  std::vector<IndexedSite> out;
  auto it = table.find(name);
  if (it == table.end()) return out;
  out.reserve(it->second.size());
  const IndexedFile* file = nullptr;
  for (const Posting& p : it->second) {
    if (file == nullptr || file->order != p.file) file = files_.at(p.file).get();
    out.push_back(IndexedSite{file, p.index});
  }
  return out;
}

std::vector<IndexedSite> WorkspaceIndex::calls_named(std::string_view name) const {
  return sites(calls_, name);
}

std::vector<IndexedSite> WorkspaceIndex::functions_named(std::string_view name) const {
  return sites(functions_, name);
}

std::vector<IndexedSite> WorkspaceIndex::classes_based_on(std::string_view name) const {
  return sites(bases_, name);
}

std::vector<IndexedSite> WorkspaceIndex::aliases_of(std::string_view name) const {
  return sites(aliases_, name);
}

std::vector<IndexedSite> WorkspaceIndex::name_sites_named(std::string_view name) const {
  return sites(name_sites_, name);
}

AnalysisRecord WorkspaceIndex::extended_record(const std::string& path, CrossFileExtent extent) const {
  const FileId target = ids_.at(path);
  const IndexedFile& file = *files_.at(target);
  const AnalysisRecord& record = file.record();
  AnalysisRecord out = record;

  // Every call elsewhere whose name this file defines, in the files' order, then call order:
  // the order in which project analysis meets them.
  std::vector<std::pair<FileId, uint32_t>> found;
  std::unordered_set<std::string_view> seen;
  for (const FunctionView function : record.functions) {
    if (!seen.insert(function.name()).second) continue;
    auto it = calls_.find(function.name());
    if (it == calls_.end()) continue;
    for (const Posting& p : it->second) {
      if (p.file != target) found.emplace_back(p.file, p.index);
    }
  }
  std::sort(found.begin(), found.end());
  for (const auto& [id, i] : found) {
    const IndexedFile& other = *files_.at(id);
    const CallList& calls = other.record().calls;
    if (i < calls.size()) add_cross_file_caller(out, calls[i], other.path, extent);
  }
  return out;
}

}  // namespace zorbel
