#include "app/services/workspace_index.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <unordered_set>

namespace zorbel {

std::vector<uint32_t> line_starts_of(std::string_view text) {
  std::vector<uint32_t> starts{0};
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  for (const char* at = begin; at < end;) {
    const void* found = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
    if (found == nullptr) break;
    at = static_cast<const char*>(found) + 1;
    starts.push_back(static_cast<uint32_t>(at - begin));
  }
  starts.shrink_to_fit();
  return starts;
}

namespace {

// The names of a list's entries, by index: calls, functions or name sites.
template <typename List>
struct NameList {
  const List& list;
  std::size_t size() const { return list.size(); }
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

// The byte offset of the name of each function of `record` in `text`: the first occurrence of
// the name after the "def" that its definition starts with.
std::vector<uint32_t> name_starts_of(std::string_view text, const std::vector<uint32_t>& line_starts,
                                     const AnalysisRecord& record) {
  std::vector<uint32_t> out;
  out.reserve(record.functions.size());
  for (const FunctionView fn : record.functions) {
    const auto row = static_cast<std::size_t>(std::max<int64_t>(fn.line(), 1) - 1);
    const std::size_t start =
        row < line_starts.size()
            ? std::min<std::size_t>(
                  line_starts[row] + static_cast<std::size_t>(std::max<int64_t>(fn.start_column(), 0)),
                  text.size())
            : text.size();
    std::size_t name = start;
    if (const std::size_t def = text.find("def", start); def != std::string_view::npos) {
      if (const std::size_t found = text.find(fn.name(), def + 3); found != std::string_view::npos)
        name = found;
    }
    out.push_back(static_cast<uint32_t>(name));
  }
  return out;
}

}  // namespace

TextLayout layout_of(std::string_view text, const AnalysisRecord& record) {
  TextLayout out;
  out.line_starts = line_starts_of(text);
  out.name_starts = name_starts_of(text, out.line_starts, record);
  out.text_size = static_cast<uint32_t>(text.size());
  out.ascii =
      std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return out;
}

const IndexedFile& WorkspaceIndex::put(const std::string& path, std::shared_ptr<const std::string> text,
                                       RecordPtr record, SummaryPtr summary, bool keep_text) {
  TextLayout layout = layout_of(*text, *record);
  return put(path, std::move(layout), keep_text ? std::move(text) : nullptr, std::move(record),
             std::move(summary));
}

const IndexedFile& WorkspaceIndex::put(const std::string& path, TextLayout layout,
                                       std::shared_ptr<const std::string> text, RecordPtr record,
                                       SummaryPtr summary) {
  auto [id_it, added] = ids_.try_emplace(path, next_id_);
  if (added) ++next_id_;
  const FileId id = id_it->second;
  auto& slot = files_[id];
  if (slot) {
    unlink(id, *slot);
    text_bytes_ -= slot->text_size;
  }
  auto file = std::make_unique<IndexedFile>();
  file->path = path;
  file->line_starts = std::move(layout.line_starts);
  file->name_starts = std::move(layout.name_starts);
  file->text_size = layout.text_size;
  file->ascii = layout.ascii;
  file->text = std::move(text);
  file->record = std::move(record);
  file->summary = std::move(summary);
  file->order = id;
  text_bytes_ += file->text_size;
  if (added) modules_.add(path);

  link(calls_, id, NameList{file->record->calls});
  link(functions_, id, NameList{file->record->functions});
  if (file->summary) link(name_sites_, id, NameList{file->summary->name_sites});
  slot = std::move(file);
  return *slot;
}

template <typename Names>
void WorkspaceIndex::link(NameTable& table, FileId id, const Names& names) {
  // By name, so that each name's list is found and grown once.
  std::vector<std::pair<std::string_view, uint32_t>> by_name;
  by_name.reserve(names.size());
  for (uint32_t i = 0; i < names.size(); ++i) by_name.emplace_back(names.name(i), i);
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
  unlink(calls_, id, NameList{file.record->calls});
  unlink(functions_, id, NameList{file.record->functions});
  if (file.summary) unlink(name_sites_, id, NameList{file.summary->name_sites});
}

bool WorkspaceIndex::remove(const std::string& path) {
  auto id_it = ids_.find(path);
  if (id_it == ids_.end()) return false;
  auto file_it = files_.find(id_it->second);
  unlink(id_it->second, *file_it->second);
  text_bytes_ -= file_it->second->text_size;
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

std::vector<IndexedSite> WorkspaceIndex::name_sites_named(std::string_view name) const {
  return sites(name_sites_, name);
}

AnalysisRecord WorkspaceIndex::extended_record(const std::string& path, CrossFileExtent extent) const {
  const FileId target = ids_.at(path);
  const IndexedFile& file = *files_.at(target);
  AnalysisRecord out = *file.record;

  // Every call elsewhere whose name this file defines, in the files' order, then call order:
  // the order in which project analysis meets them.
  std::vector<std::pair<FileId, uint32_t>> found;
  std::unordered_set<std::string_view> seen;
  for (const FunctionView function : file.record->functions) {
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
    add_cross_file_caller(out, other.record->calls[i], other.path, extent);
  }
  return out;
}

}  // namespace zorbel
