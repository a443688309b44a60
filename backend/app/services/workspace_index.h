// WorkspaceIndex: the single-file records of every file of an editor's workspace, with two
// lookups kept current file by file: a name -> the calls of that name in every file, and a name
// -> the functions of that name in every file. A warm cross-file question (who calls f?) is then
// a lookup, not a project analysis.
//
// Not thread-safe: callers serialise writers against readers (the language server's message
// thread writes while it holds the index alone); const members may run on several reader threads
// at once. Records are shared and immutable; an IndexedFile and the pointers to it stay valid
// until its path is put again or removed, and references into its content until the next
// release_contents.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/parser/binding_summary.h"
#include "app/parser/record.h"
#include "app/services/content_pager.h"
#include "app/services/cross_file_callers.h"
#include "app/services/index_names.h"
#include "app/services/module_table.h"
#include "app/services/name_tables.h"
#include "app/services/text_layout.h"

namespace zorbel {

// One file of the index. Its content (record, summary, layout) is held in memory for the files
// put without a cache key (open documents, and every file when there is no disk cache); the
// content of the others is let go once their names are in the tables and read back on use
// (see ContentPager), so the accessors below may read from disk.
struct IndexedFile {
  std::string path;
  // The text, kept only when it was put with keep_text (the open documents); null for the other
  // files, whose text a feature reads again from disk when it needs one.
  std::shared_ptr<const std::string> text;
  uint32_t text_size = 0;  // bytes of the text indexed
  bool ascii = false;      // that text is all ASCII: its UTF-16 columns are its byte columns
  uint32_t order = 0;      // files compare by it in the order they were first put
  // The disk cache's key of the content, when the content may be let go and read back; empty
  // when it stays in memory.
  std::string cache_key;

  // The content; see ContentPager::page_in for how long the reference stays valid.
  const FileContent& content() const {
    if (const FileContent* c = resident.load(std::memory_order_acquire)) return *c;
    return pager->page_in(*this);
  }
  const AnalysisRecord& record() const { return *content().record; }
  RecordPtr record_ptr() const { return content().record; }
  // The binding summary of the same tree as the record; null when none was made. Resolution
  // reads it only when it matches the record (one callee per call).
  const BindingSummary* summary() const { return content().summary.get(); }
  const std::vector<uint32_t>& line_starts() const { return content().layout.line_starts; }
  // By function entry: the byte offset of its name.
  const std::vector<uint32_t>& name_starts() const { return content().layout.name_starts; }
  bool summary_matches() const {
    const FileContent& c = content();
    return c.summary && c.summary->callees.size() == c.record->calls.size();
  }

  // The content when it is in memory, else null; `held` owns it. Written by the index's writer,
  // or by the pager under its lock.
  mutable std::atomic<const FileContent*> resident{nullptr};
  mutable ContentPtr held;
  ContentPager* pager = nullptr;
};

// One entry of a record's list: the file and the index of the call or function in it. A content
// read back as lost has empty lists, so a caller checks the index against the list it reads.
struct IndexedSite {
  const IndexedFile* file = nullptr;
  uint32_t index = 0;
  bool is_call() const { return index < file->record().calls.size(); }
  bool is_function() const { return index < file->record().functions.size(); }
  bool is_name_site() const {
    const BindingSummary* summary = file->summary();
    return summary != nullptr && index < summary->name_sites.size();
  }
};

class WorkspaceIndex {
 public:
  // `content_budget`: the bytes of contents read back that release_contents keeps.
  explicit WorkspaceIndex(std::size_t content_budget = ContentPager::kDefaultBudget)
      : pager_(std::make_unique<ContentPager>(content_budget)) {}
  // Indexes `record` of `text` under `path`, replacing what the path held; the text itself is
  // kept only with `keep_text`. REQUIRES: text and record are not null.
  // `summary`, when given, is of the same tree as `record`.
  const IndexedFile& put(const std::string& path, std::shared_ptr<const std::string> text, RecordPtr record,
                         SummaryPtr summary = nullptr, bool keep_text = true);
  // As put, with the layout made beforehand (on another thread) and the text given or not.
  // REQUIRES: record is not null; `layout` is of the record's text, which `text` is if given.
  // With a `cache_key` (the disk cache holds the content under it, see set_reload), the content
  // is let go once its names are in the tables.
  const IndexedFile& put(const std::string& path, TextLayout layout, std::shared_ptr<const std::string> text,
                         RecordPtr record, SummaryPtr summary, std::string cache_key = {});
  // As put, for a file whose content the cache holds under `cache_key`: only its names go in the
  // tables, and the content is read back on use. REQUIRES: a reload is set (set_reload), and
  // `names` are those of the content under `cache_key`.
  const IndexedFile& put_names(const std::string& path, uint32_t text_size, bool ascii,
                               const IndexNames& names, std::string cache_key);
  // One file for put_all.
  struct NamesToPut {
    std::string path;
    uint32_t text_size = 0;
    bool ascii = false;
    const IndexNames* names = nullptr;  // not null
    std::string cache_key;
  };
  // As put_names for each file in turn, with their names linked side by side on up to `threads`
  // threads (the calling one among them): for the many files of an index read back.
  void put_all(std::vector<NamesToPut>& files, std::size_t threads);
  // Forgets `path`; true when it was indexed.
  bool remove(const std::string& path);
  // Gives back the tables' spare room; see NameTables::shrink_to_fit.
  void shrink_to_fit() { names_.shrink_to_fit(); }

  const IndexedFile* find(const std::string& path) const;
  // Every indexed file, in the order they were first put.
  std::vector<const IndexedFile*> files() const;
  std::size_t size() const { return files_.size(); }
  std::size_t text_bytes() const { return text_bytes_; }

  // The calls named `name` in every file, files in the order they were first put, calls in
  // record order.
  std::vector<IndexedSite> calls_named(std::string_view name) const;
  // The functions named `name` in every file, in the same order.
  std::vector<IndexedSite> functions_named(std::string_view name) const;
  // The reads and assignments of `name` that are not calls (the summaries' name sites), in the
  // same order.
  std::vector<IndexedSite> name_sites_named(std::string_view name) const;
  // The classes with a base whose last part is `name` (`class C(m.name)`): the index is of the
  // class's scope in its file's summary. Same order.
  std::vector<IndexedSite> classes_based_on(std::string_view name) const;
  // The bindings that stand for a `name` under another name (`from m import name as x`,
  // `x = m.name`): the index is of the binding in its file's summary. Same order.
  std::vector<IndexedSite> aliases_of(std::string_view name) const;
  // The bindings of aliases_of by their own name: those named `name` that stand for another
  // name. Same order.
  std::vector<IndexedSite> aliases_named(std::string_view name) const;
  // The calls with an argument whose dotted form ends in `name` (`run(self.name)`): the index is
  // of the call. Same order.
  std::vector<IndexedSite> calls_handing_on(std::string_view name) const;
  // The functions that return a value whose dotted form ends in `name`: the index is of the
  // function's scope in its file's summary. Same order.
  std::vector<IndexedSite> functions_returning(std::string_view name) const;
  // The classes named `name`: the index is of the class's scope in its file's summary. Same order.
  std::vector<IndexedSite> classes_named(std::string_view name) const;

  // How contents let go are read back. Without it every content put stays in memory (cache keys
  // are ignored), and a content let go reads as lost. Safe beside readers; put runs on the
  // thread that sets it.
  void set_reload(ContentReload reload) { pager_->set_reload(std::move(reload)); }
  // Lets go of the contents read back beyond the pager's budget. REQUIRES: no reader runs and no
  // reference into a content is held.
  void release_contents() { pager_->release(); }
  bool contents_over_budget() const { return pager_->over_budget(); }
  // While one lives, its thread reads the index and may call safe_point (see ContentPager).
  class Reading {
   public:
    explicit Reading(const WorkspaceIndex& index) : pager_(*index.pager_) { pager_.enter(); }
    ~Reading() { pager_.leave(); }
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;

   private:
    ContentPager& pager_;
  };
  // Between the steps of a long reading: see ContentPager::safe_point. REQUIRES: the calling
  // thread holds a Reading and no reference into a content but `keep`'s.
  void safe_point(const IndexedFile* keep) const { pager_->safe_point(keep); }

  // The module names of the indexed files; roots are the workspace's folders.
  const ModuleTable& modules() const { return modules_; }
  void set_roots(std::vector<std::string> roots) { modules_.set_roots(std::move(roots)); }

  // The record of `path` extended by the cross-file caller rule, with the workspace as the
  // project and its definitions as the symbol table: every call in another file whose name
  // this file defines is added as a caller (see add_cross_file_caller), other files in the
  // order they were first put. REQUIRES: path is indexed.
  AnalysisRecord extended_record(const std::string& path,
                                 CrossFileExtent extent = CrossFileExtent::calls_and_callers) const;

 private:
  using FileId = NameTables::FileId;
  // Registers a new file under `path` in place of what it held; the caller fills it and links it.
  IndexedFile& add_file(const std::string& path, uint32_t text_size, bool ascii, std::string cache_key,
                        std::shared_ptr<const std::string> text);
  void unlink(FileId id, const IndexedFile& file);
  // Destroys the file in `slot`, if any, after unlinking it.
  void drop(FileId id, std::unique_ptr<IndexedFile>& slot);
  // The entries of `name` in `table`; contents are not read back (a caller may stop at its first).
  std::vector<IndexedSite> sites(IndexNames::Table table, std::string_view name) const;

  std::unordered_map<std::string, FileId> ids_;
  std::unordered_map<FileId, std::unique_ptr<IndexedFile>> files_;
  FileId next_id_ = 0;
  NameTables names_;
  ModuleTable modules_;
  std::size_t text_bytes_ = 0;
  // Behind a pointer: files point at it, and the index stays movable.
  std::unique_ptr<ContentPager> pager_;
};

}  // namespace zorbel
