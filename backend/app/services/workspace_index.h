// WorkspaceIndex: the single-file records of every file of an editor's workspace, with two
// lookups kept current file by file: a name -> the calls of that name in every file, and a name
// -> the functions of that name in every file. A warm cross-file question (who calls f?) is then
// a lookup, not a project analysis.
//
// Not thread-safe: callers serialise (the language server's one worker thread owns it). Records
// are shared and immutable; an IndexedFile and the pointers to it stay valid until its path is
// put again or removed.
#pragma once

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
#include "app/services/cross_file_callers.h"
#include "app/services/module_table.h"

namespace zorbel {

struct IndexedFile {
  std::string path;
  // The text, kept only when it was put with keep_text (the open documents); null for the other
  // files, whose text a feature reads again from disk when it needs one.
  std::shared_ptr<const std::string> text;
  uint32_t text_size = 0;             // bytes of the text indexed
  bool ascii = false;                 // that text is all ASCII: its UTF-16 columns are its byte columns
  std::vector<uint32_t> name_starts;  // by function entry: the byte offset of its name
  RecordPtr record;                   // never null
  // The binding summary of the same tree as `record`; null when none was made. Resolution
  // reads it only when it matches the record (one callee per call).
  SummaryPtr summary;
  std::vector<uint32_t> line_starts;  // byte offset of each line; lines end at line feeds
  uint32_t order = 0;                 // files compare by it in the order they were first put
  bool summary_matches() const { return summary && summary->callees.size() == record->calls.size(); }
};

// What the index keeps of a text besides its record: enough to place the record's positions
// and to convert them to an editor's columns without the text (see IndexedFile).
struct TextLayout {
  std::vector<uint32_t> line_starts;
  std::vector<uint32_t> name_starts;
  uint32_t text_size = 0;
  bool ascii = false;
};

// The layout of `text`, whose record is `record`.
TextLayout layout_of(std::string_view text, const AnalysisRecord& record);

// One entry of a record's list: the file and the index of the call or function in it.
struct IndexedSite {
  const IndexedFile* file = nullptr;
  uint32_t index = 0;
};

class WorkspaceIndex {
 public:
  // Indexes `record` of `text` under `path`, replacing what the path held; the text itself is
  // kept only with `keep_text`. REQUIRES: text and record are not null.
  // `summary`, when given, is of the same tree as `record`.
  const IndexedFile& put(const std::string& path, std::shared_ptr<const std::string> text, RecordPtr record,
                         SummaryPtr summary = nullptr, bool keep_text = true);
  // As put, with the layout made beforehand (on another thread) and the text given or not.
  // REQUIRES: record is not null; `layout` is of the record's text, which `text` is if given.
  const IndexedFile& put(const std::string& path, TextLayout layout, std::shared_ptr<const std::string> text,
                         RecordPtr record, SummaryPtr summary);
  // Forgets `path`; true when it was indexed.
  bool remove(const std::string& path);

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
  using FileId = uint32_t;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // One entry of a name's list: a file and the index in that file's list.
  struct Posting {
    FileId file = 0;
    uint32_t index = 0;
    friend auto operator<=>(const Posting&, const Posting&) = default;
  };
  // name -> its entries, sorted by file id (the order of first put), then index: eight bytes an
  // entry, so that a workspace of 200,000 files keeps its lookups small.
  using NameTable = std::unordered_map<std::string, std::vector<Posting>, Hash, std::equal_to<>>;
  // Adds the entries of file `id` named by `names` (index i named names[i]) to `table`.
  template <typename Names>
  static void link(NameTable& table, FileId id, const Names& names);
  template <typename Names>
  static void unlink(NameTable& table, FileId id, const Names& names);

  void unlink(FileId id, const IndexedFile& file);
  std::vector<IndexedSite> sites(const NameTable& table, std::string_view name) const;

  std::unordered_map<std::string, FileId> ids_;
  std::unordered_map<FileId, std::unique_ptr<IndexedFile>> files_;
  FileId next_id_ = 0;
  NameTable calls_;
  NameTable functions_;
  NameTable name_sites_;
  ModuleTable modules_;
  std::size_t text_bytes_ = 0;
};

// Byte offsets of the starts of the lines of `text` (line feeds end lines).
std::vector<uint32_t> line_starts_of(std::string_view text);

}  // namespace zorbel
