#include "app/services/workspace_index.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <unordered_set>

namespace zorbel {

namespace {

// The names of a list's entries, by index: calls, functions or name sites.
template <typename List>
struct NameList {
  const List& list;
  std::size_t size() const { return list.size(); }
  uint32_t index(uint32_t i) const { return i; }
  std::string_view name(uint32_t i) const {
    if constexpr (std::is_same_v<List, std::vector<NameSite>>) {
      return list[i].name;
    } else {
      return list[i].name();
    }
  }
};
template <typename List>
NameList(const List&) -> NameList<List>;

// Entries named apart from their list's order: a name and the index it stands for.
struct NamedEntries {
  std::vector<std::pair<std::string_view, uint32_t>> entries;
  std::size_t size() const { return entries.size(); }
  std::string_view name(uint32_t i) const { return entries[i].first; }
  uint32_t index(uint32_t i) const { return entries[i].second; }
};

// The last part of a dotted form: the name a class or value is known by where it is defined.
std::string_view last_part(std::string_view dotted) {
  const std::size_t dot = dotted.rfind('.');
  return dot == std::string_view::npos ? dotted : dotted.substr(dot + 1);
}

// Each base of each class, by its last part, for the class's scope.
NamedEntries base_entries(const BindingSummary& summary) {
  NamedEntries out;
  for (uint32_t s = 0; s < summary.scopes.size(); ++s) {
    for (const std::string& base : summary.scopes[s].bases) out.entries.emplace_back(last_part(base), s);
  }
  return out;
}

// The names that stand for another under a name of their own (`from m import A as B`, `B = m.A`),
// by the last part of what they stand for, for the binding.
NamedEntries alias_entries(const BindingSummary& summary) {
  NamedEntries out;
  for (uint32_t b = 0; b < summary.bindings.size(); ++b) {
    const SummaryBinding& binding = summary.bindings[b];
    if (binding.kind != BindingKind::alias && binding.kind != BindingKind::from_import) continue;
    const std::string_view target = last_part(binding.value);
    if (!target.empty() && target != binding.name) out.entries.emplace_back(target, b);
  }
  return out;
}

}  // namespace

const IndexedFile& WorkspaceIndex::put(const std::string& path, std::shared_ptr<const std::string> text,
                                       RecordPtr record, SummaryPtr summary, bool keep_text) {
  TextLayout layout = layout_of(*text, *record);
  return put(path, std::move(layout), keep_text ? std::move(text) : nullptr, std::move(record),
             std::move(summary));
}

const IndexedFile& WorkspaceIndex::put(const std::string& path, TextLayout layout,
                                       std::shared_ptr<const std::string> text, RecordPtr record,
                                       SummaryPtr summary, std::string cache_key) {
  auto [id_it, added] = ids_.try_emplace(path, next_id_);
  if (added) ++next_id_;
  const FileId id = id_it->second;
  auto& slot = files_[id];
  drop(id, slot);
  auto file = std::make_unique<IndexedFile>();
  file->path = path;
  file->text_size = layout.text_size;
  file->ascii = layout.ascii;
  file->text = std::move(text);
  file->order = id;
  file->pager = pager_.get();
  if (pager_->can_reload()) file->cache_key = std::move(cache_key);
  auto content = std::make_shared<FileContent>();
  content->record = std::move(record);
  content->summary = std::move(summary);
  content->layout = std::move(layout);
  text_bytes_ += file->text_size;
  if (added) modules_.add(path);

  link(calls_, id, NameList{content->record->calls});
  link(functions_, id, NameList{content->record->functions});
  if (content->summary) {
    link(name_sites_, id, NameList{content->summary->name_sites});
    link(bases_, id, base_entries(*content->summary));
    link(aliases_, id, alias_entries(*content->summary));
  }
  // A content the cache holds is read back when it is used again.
  if (file->cache_key.empty()) {
    file->held = std::move(content);
    file->resident.store(file->held.get(), std::memory_order_release);
  }
  slot = std::move(file);
  return *slot;
}

void WorkspaceIndex::drop(FileId id, std::unique_ptr<IndexedFile>& slot) {
  if (!slot) return;
  unlink(id, *slot);
  text_bytes_ -= slot->text_size;
  pager_->forget(*slot);
  slot.reset();
}

template <typename Names>
void WorkspaceIndex::link(NameTable& table, FileId id, const Names& names) {
  // By name, so that each name's list is found and grown once.
  std::vector<std::pair<std::string_view, uint32_t>> by_name;
  by_name.reserve(names.size());
  for (uint32_t i = 0; i < names.size(); ++i) by_name.emplace_back(names.name(i), names.index(i));
  std::sort(by_name.begin(), by_name.end());
  for (std::size_t run = 0; run < by_name.size();) {
    const std::string_view name = by_name[run].first;
    std::size_t end = run;
    while (end < by_name.size() && by_name[end].first == name) ++end;
    auto it = table.find(name);
    if (it == table.end()) it = table.emplace(std::string(name), std::vector<Posting>{}).first;
    std::vector<Posting>& list = it->second;
    // A new file has the largest id: its entries go at the end, the common case.
    const auto at = list.empty() || list.back().file < id
                        ? list.end()
                        : std::lower_bound(list.begin(), list.end(), Posting{id, 0});
    std::vector<Posting> added;
    added.reserve(end - run);
    for (std::size_t k = run; k < end; ++k) added.push_back(Posting{id, by_name[k].second});
    list.insert(at, added.begin(), added.end());
    run = end;
  }
}

template <typename Names>
void WorkspaceIndex::unlink(NameTable& table, FileId id, const Names& names) {
  std::vector<std::string_view> distinct;
  distinct.reserve(names.size());
  for (uint32_t i = 0; i < names.size(); ++i) distinct.push_back(names.name(i));
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  for (const std::string_view name : distinct) {
    auto it = table.find(name);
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

void WorkspaceIndex::unlink(FileId id, const IndexedFile& file) {
  const FileContent& content = file.content();
  if (content.lost) {
    sweep(id);  // the names it was linked under are not known any more
    return;
  }
  unlink(calls_, id, NameList{content.record->calls});
  unlink(functions_, id, NameList{content.record->functions});
  if (content.summary) {
    unlink(name_sites_, id, NameList{content.summary->name_sites});
    unlink(bases_, id, base_entries(*content.summary));
    unlink(aliases_, id, alias_entries(*content.summary));
  }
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

std::vector<IndexedSite> WorkspaceIndex::sites(const NameTable& table, std::string_view name,
                                               std::size_t (*size_of)(const FileContent&)) const {
  std::vector<IndexedSite> out;
  auto it = table.find(name);
  if (it == table.end()) return out;
  out.reserve(it->second.size());
  const IndexedFile* file = nullptr;
  std::size_t size = 0;
  for (const Posting& p : it->second) {
    if (file == nullptr || file->order != p.file) {
      file = files_.at(p.file).get();
      // Contents are not read back here: a caller may stop at its first site.
      const FileContent* resident = file->resident.load(std::memory_order_acquire);
      size = resident != nullptr ? size_of(*resident) : SIZE_MAX;
    }
    if (p.index < size) out.push_back(IndexedSite{file, p.index});
  }
  return out;
}

std::vector<IndexedSite> WorkspaceIndex::calls_named(std::string_view name) const {
  return sites(calls_, name, [](const FileContent& c) { return c.record->calls.size(); });
}

std::vector<IndexedSite> WorkspaceIndex::functions_named(std::string_view name) const {
  return sites(functions_, name, [](const FileContent& c) { return c.record->functions.size(); });
}

std::vector<IndexedSite> WorkspaceIndex::classes_based_on(std::string_view name) const {
  return sites(bases_, name,
               [](const FileContent& c) { return c.summary ? c.summary->scopes.size() : std::size_t{0}; });
}

std::vector<IndexedSite> WorkspaceIndex::aliases_of(std::string_view name) const {
  return sites(aliases_, name,
               [](const FileContent& c) { return c.summary ? c.summary->bindings.size() : std::size_t{0}; });
}

std::vector<IndexedSite> WorkspaceIndex::name_sites_named(std::string_view name) const {
  return sites(name_sites_, name, [](const FileContent& c) {
    return c.summary ? c.summary->name_sites.size() : std::size_t{0};
  });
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
