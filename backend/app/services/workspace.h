// Workspace: an editor's workspace as the language server keeps it (the index of every file's
// record) and the questions its features ask of it: what stands at a place, who calls a
// function and what it calls, code lenses, highlights, references and unused functions. The
// answers follow the rules of the HTTP views: callers by name across the workspace as project
// analysis finds them (a file's own callers include those credited through its decorators);
// highlights as HighlightingService gives them; lens titles and counts as CodeLensService gives
// them, with callers across the workspace and callees among the file's own calls; unused
// functions as DeadCodeService finds them with the workspace's callers.
//
// Places are byte offsets into a file's text; a front converts them to its own positions.
//
// Not thread-safe for writers: the language server's message thread changes it while it holds
// it alone; const members may run on several reader threads, each holding a
// WorkspaceIndex::Reading, since the answers over many files let go of the contents they read
// back as they go. A WorkspaceFunction and the IndexedFile it points to stay valid until that
// file is put again or removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/services/caller_resolver.h"
#include "app/services/results.h"
#include "app/services/worker_team.h"
#include "app/services/workspace_index.h"

namespace zorbel {

// Bytes [start, end) of one file's text.
struct TextSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const TextSpan&, const TextSpan&) = default;
};

// A function of the workspace: the entry `index` of its file's record.
struct WorkspaceFunction {
  const IndexedFile* file = nullptr;
  uint32_t index = 0;
  FunctionView view() const { return file->record().functions[index]; }
};

// What stands at a place: a function's name at its definition, or the name of a call.
struct WorkspaceSymbol {
  std::string name;
  std::vector<WorkspaceFunction> functions;  // the definition itself, or what the call means
  bool on_definition = false;
};

// The calls that one caller makes of a function; `caller` is empty for a file's top level.
// With resolution on, a caller's sites form one group per kind of site, and its possible sites
// one more, marked `possible`.
struct IncomingCalls {
  const IndexedFile* file = nullptr;
  std::optional<WorkspaceFunction> caller;
  std::vector<TextSpan> calls;
  bool possible = false;
  SiteKind kind = SiteKind::call;
};

// A class of the workspace: the class scope `scope` of its file's binding summary.
struct WorkspaceClass {
  const IndexedFile* file = nullptr;
  int32_t scope = -1;
  friend bool operator==(const WorkspaceClass&, const WorkspaceClass&) = default;
};

// The calls a function makes of one callee; `callee` is empty for calls that reach nothing the
// workspace defines (a built-in, a library function), grouped by name. With resolution on, a
// callee's sites form one group per kind of site, and its possible sites one more, marked
// `possible`, as incoming calls group them.
struct OutgoingCalls {
  std::string name;
  std::optional<WorkspaceFunction> callee;
  std::vector<TextSpan> calls;  // in the calling function's file
  bool possible = false;
  SiteKind kind = SiteKind::call;
  // A constructor call's class, which stands for the callee (its __init__ or __new__, or none of
  // the workspace's when the class inherits them from outside).
  std::optional<WorkspaceClass> constructed;
};

// Where what a site reaches is defined: a function's name, or for a constructor call
// (`Cls(...)` reaching `__init__`) the class's name.
struct WorkspaceDefinition {
  const IndexedFile* file = nullptr;
  TextSpan span;
  friend bool operator==(const WorkspaceDefinition&, const WorkspaceDefinition&) = default;
};

struct WorkspaceLens {
  WorkspaceFunction function;
  std::string title;
};

struct WorkspaceHighlight {
  TextSpan span;
  HighlightKind kind = HighlightKind::caller;
};

struct WorkspaceReference {
  const IndexedFile* file = nullptr;
  TextSpan span;
};

struct UnusedFunction {
  WorkspaceFunction function;
  std::string message;
};

class Workspace {
 public:
  // Indexes `record` of `text` under `path`, replacing what the path held, and returns the
  // other indexed files whose unused functions the change may have touched (see affected).
  // REQUIRES: text and record are not null.
  // `summary`, of the same tree as `record`, lets resolution read the file. The text itself is
  // kept only with `keep_text` (see IndexedFile::text).
  std::vector<std::string> put(const std::string& path, std::shared_ptr<const std::string> text,
                               RecordPtr record, SummaryPtr summary = nullptr, bool keep_text = true);
  // As put, with the layout made beforehand and the text given or not (see WorkspaceIndex::put).
  // Without `report_affected` no files are worked out (empty): for a first index, after which
  // every hint is due anyway. A `cache_key` lets the content go (see WorkspaceIndex::put).
  std::vector<std::string> put(const std::string& path, TextLayout layout,
                               std::shared_ptr<const std::string> text, RecordPtr record, SummaryPtr summary,
                               bool report_affected = true, std::string cache_key = {});
  // As put, with only the names of a content the cache holds (see WorkspaceIndex::put_names).
  std::vector<std::string> put_names(const std::string& path, uint32_t text_size, bool ascii,
                                     const IndexNames& names, bool report_affected, std::string cache_key);
  // See WorkspaceIndex::shrink_to_fit.
  void shrink_to_fit() { index_.shrink_to_fit(); }
  // As put_names without report_affected for each file (see WorkspaceIndex::put_all).
  void put_all(std::vector<WorkspaceIndex::NamesToPut>& files, std::size_t threads) {
    index_.put_all(files, threads);
  }
  // Forgets `path` and returns the files the change may have touched; empty when it was not
  // indexed.
  std::vector<std::string> remove(const std::string& path);

  const IndexedFile* find(const std::string& path) const { return index_.find(path); }

  // The index, for a WorkspaceIndex::Reading around a thread's reads.
  const WorkspaceIndex& index() const { return index_; }
  // See WorkspaceIndex::set_reload, release_contents and contents_over_budget.
  void set_reload(ContentReload reload) { index_.set_reload(std::move(reload)); }
  void release_contents() { index_.release_contents(); }
  bool contents_over_budget() const { return index_.contents_over_budget(); }

  // Which callers the answers list: by name (the HTTP views' rule), or resolved (and possible).
  // Possible by default.
  CallerMode caller_mode() const { return mode_; }
  void set_caller_mode(CallerMode mode) { mode_ = mode; }
  // The workspace folders, which name the modules.
  void set_roots(std::vector<std::string> roots) { index_.set_roots(std::move(roots)); }
  std::size_t size() const { return index_.size(); }
  std::size_t text_bytes() const { return index_.text_bytes(); }

  // Where a function's name stands, and its whole definition.
  static TextSpan name_span(const WorkspaceFunction& function);
  static TextSpan definition_span(const WorkspaceFunction& function);
  // The name of the class whose method `method` is, when it is one.
  static std::optional<TextSpan> class_name_span(const WorkspaceFunction& method);
  // The class whose method `method` is, when it is one.
  static std::optional<WorkspaceClass> class_of(const WorkspaceFunction& method);
  static std::string class_name(const WorkspaceClass& cls);
  static TextSpan class_name_span(const WorkspaceClass& cls);
  static TextSpan class_definition_span(const WorkspaceClass& cls);

  // What stands at `offset` of the file `path`; empty when it is on neither a function's name
  // nor a call, or the file is not indexed.
  std::optional<WorkspaceSymbol> symbol_at(const std::string& path, std::size_t offset) const;
  // The function `name` of the file `path` whose name starts at `name_start`, else the first
  // of that name in the file.
  std::optional<WorkspaceFunction> function_named(const std::string& path, std::string_view name,
                                                  std::size_t name_start) const;

  // Grouped by caller (or callee), groups in the order first met. With resolution on, both are
  // one graph: a site that one lists for a pair of functions, the other lists, with the same
  // confidence and kind. The calls of a function are those whose innermost function it is.
  std::vector<IncomingCalls> incoming_calls(const WorkspaceFunction& target) const;
  std::vector<OutgoingCalls> outgoing_calls(const WorkspaceFunction& source) const;
  // Where what stands at `offset` of `path` is defined: a function's name gives itself; a call
  // or a name read gives what it reaches (in the current mode; by name in the name mode, as
  // symbol_at), leaving out the overrides it may dispatch to and the wrappers of decorators; a
  // constructor call, the class called. A bare name that reaches no function, or one that came
  // there as a value (a variable, a parameter, a call's result), gives where the name is
  // declared in the scopes of the file. Empty on anything else.
  std::vector<WorkspaceDefinition> definitions_at(const std::string& path, std::size_t offset) const;

  std::vector<WorkspaceLens> code_lenses(const std::string& path) const;
  std::vector<WorkspaceHighlight> highlights(const std::string& path, std::size_t offset) const;
  std::vector<WorkspaceReference> references(const std::string& path, std::size_t offset,
                                             bool include_declaration) const;
  std::vector<UnusedFunction> unused_functions(const std::string& path) const;

 private:
  // The files that define a name that `before` calls and `after` does not, or the other way
  // round: a function is unused exactly when no call anywhere has its name, so only those can
  // change.
  std::vector<std::string> affected(const RecordPtr& before, const RecordPtr& after) const;
  std::vector<std::string> affected(const RecordPtr& before,
                                    const std::unordered_set<std::string_view>& called_after) const;
  // The functions that a call of `name` in `file` means by name: those of the file itself, else
  // those of the workspace.
  std::vector<WorkspaceFunction> definitions(const IndexedFile& file, std::string_view name) const;
  // definitions_at for the call `call` of `file`.
  std::vector<WorkspaceDefinition> call_definitions(const IndexedFile& file, uint32_t call) const;
  // Where the functions `reached` are defined, leaving out dispatch overrides and decorator
  // wrappers; a constructor gives the class `class_made` names for it, when it names one.
  // `reading` is the file whose content is kept between the steps.
  std::vector<WorkspaceDefinition> reached_definitions(
      const std::vector<CalleeSite>& reached, const IndexedFile* reading,
      const std::function<std::optional<WorkspaceClass>(const WorkspaceFunction&)>& class_made) const;
  // What the call `call` of `file` reaches in the current mode, as the resolver answers; by
  // name (definitions) in the name mode.
  std::vector<CalleeSite> callees(const IndexedFile& file, uint32_t call) const;

  // Whether answers in the current mode list a site of this confidence.
  bool lists(Confidence confidence) const {
    return confidence == Confidence::resolved ||
           (confidence == Confidence::possible && mode_ == CallerMode::possible);
  }

  WorkspaceIndex index_;
  CallerMode mode_ = CallerMode::possible;
  // The threads that seek a large file's callers for its lenses side by side, made on first use
  // (one per core the process may use); a reader that finds them busy seeks alone.
  struct LensTeam {
    std::mutex mutex;
    std::unique_ptr<WorkerTeam> team;  // GUARDED_BY(mutex)
  };
  std::unique_ptr<LensTeam> lens_team_ = std::make_unique<LensTeam>();
};

}  // namespace zorbel
