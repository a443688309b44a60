/*
 * Answers an editor's questions about Python code (definitions, callers, callees, references,
 * lenses, highlights, unused functions) from an index of analysed files, and keeps that index
 * current. Updates work out which files are affected before they change the index. Position
 * queries compare a byte offset with the spans of names and calls, then resolve what was hit. How
 * they resolve depends on mode_: name mode matches by name alone, while the other modes ask
 * CallerResolver and keep the results whose confidence passes lists(). Results refer to indexed
 * files by pointer, so they depend on those files staying in the index.
 */
#include "app/services/workspace.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <tuple>
#include <unordered_set>

#include "app/cores.h"
#include "app/services/codelens_service.h"
#include "app/services/deadcode_service.h"
#include "app/services/highlighting_service.h"
#include "app/services/resolved_callers.h"

namespace zorbel {
namespace {

uint32_t row_of(int64_t line) { return static_cast<uint32_t>(std::max<int64_t>(line, 1) - 1); }
uint32_t column_of(int64_t column) { return static_cast<uint32_t>(std::max<int64_t>(column, 0)); }

// The byte offset of a record's (line, column): lines count line feeds, columns bytes.
std::size_t offset_in(const IndexedFile& f, int64_t line, int64_t column) {
  const uint32_t row = row_of(line);
  if (row >= f.line_starts().size()) return f.text_size;
  return std::min<std::size_t>(f.line_starts()[row] + column_of(column), f.text_size);
}

TextSpan call_span(const IndexedFile& f, const CallView& call) {
  // Both ends are placed on the call's own line, since a call carries a start and an end column
  // but a single line.
  return TextSpan{offset_in(f, call.line(), call.column()), offset_in(f, call.line(), call.end_column())};
}

TextSpan position_span(const IndexedFile& f, int64_t line, int64_t column, int64_t end_column) {
  return TextSpan{offset_in(f, line, column), offset_in(f, line, end_column)};
}

// The innermost function whose definition holds (line, column); functions come in pre-order,
// so the last one that holds it is the innermost.
std::optional<uint32_t> enclosing_function(const AnalysisRecord& record, int64_t line, int64_t column) {
  std::optional<uint32_t> found;
  for (uint32_t i = 0; i < record.functions.size(); ++i) {
    const FunctionView fn = record.functions[i];
    if (fn.line() > line) break;
    const auto at = std::make_tuple(line, column);
    // The end is exclusive: a position exactly at a function's end is outside it.
    if (std::make_tuple(fn.line(), fn.start_column()) <= at &&
        at < std::make_tuple(fn.end_line(), fn.end_column())) {
      found = i;
    }
  }
  return found;
}

}  // namespace

std::vector<std::string> Workspace::put(const std::string& path, std::shared_ptr<const std::string> text,
                                        RecordPtr record, SummaryPtr summary, bool keep_text) {
  // The layout is computed before the call below, which moves the text and the record away. It is
  // needed even when the text is not kept, because later position lookups work from the layout
  // alone.
  TextLayout layout = layout_of(*text, *record);
  return put(path, std::move(layout), keep_text ? std::move(text) : nullptr, std::move(record),
             std::move(summary));
}

std::vector<std::string> Workspace::put(const std::string& path, TextLayout layout,
                                        std::shared_ptr<const std::string> text, RecordPtr record,
                                        SummaryPtr summary, bool report_affected, std::string cache_key) {
  const IndexedFile* known = index_.find(path);
  std::vector<std::string> touched;
  // This comparison needs the file's previous record and the new one together, so it has to come
  // before index_.put, which takes the new record over. A file not indexed before has no previous
  // calls, so all its called names count as added.
  if (report_affected) touched = affected(known ? known->record_ptr() : nullptr, record);
  index_.put(path, std::move(layout), std::move(text), std::move(record), std::move(summary),
             std::move(cache_key));
  return touched;
}

std::vector<std::string> Workspace::put_names(const std::string& path, uint32_t text_size, bool ascii,
                                              const IndexNames& names, bool report_affected,
                                              std::string cache_key) {
  const IndexedFile* known = index_.find(path);
  std::vector<std::string> touched;
  if (report_affected) {
    // The set holds views of the names in `names`, which outlives it. Only the names called matter
    // for the comparison, so no full record is needed here.
    std::unordered_set<std::string_view> called;
    for (const IndexNames::Run& run : names.runs[IndexNames::calls]) called.insert(names.name_of(run));
    touched = affected(known ? known->record_ptr() : nullptr, called);
  }
  index_.put_names(path, text_size, ascii, names, std::move(cache_key));
  return touched;
}

std::vector<std::string> Workspace::remove(const std::string& path) {
  const IndexedFile* known = index_.find(path);
  if (known == nullptr) return {};
  // A null record stands for a file that calls nothing, so the definers of all names it called are
  // reported. The lookup runs before the removal, while the record is still indexed; the file's
  // own path can be among the results.
  std::vector<std::string> touched = affected(known->record_ptr(), nullptr);
  index_.remove(path);
  return touched;
}

std::vector<std::string> Workspace::affected(const RecordPtr& before, const RecordPtr& after) const {
  std::unordered_set<std::string_view> called_after;
  if (after) {
    for (const CallView call : after->calls) called_after.insert(call.name());
  }
  return affected(before, called_after);
}

// Reports the files defining a name that the changed file started or stopped calling, since those
// definitions gain or lose a caller. With calls {a, b} before and {b, c} after, the definers of a
// and c are returned and b is passed over. A path is added for each matching definition, so it can
// occur more than once.
std::vector<std::string> Workspace::affected(const RecordPtr& before,
                                             const std::unordered_set<std::string_view>& called_after) const {
  std::unordered_set<std::string_view> called_before;
  if (before) {
    for (const CallView call : before->calls) called_before.insert(call.name());
  }
  std::vector<std::string> paths;
  const auto add_definers = [&](std::string_view name) {
    for (const IndexedSite& site : index_.functions_named(name)) paths.push_back(site.file->path);
  };
  for (const std::string_view name : called_before) {
    if (!called_after.contains(name)) add_definers(name);
  }
  for (const std::string_view name : called_after) {
    if (!called_before.contains(name)) add_definers(name);
  }
  return paths;
}

TextSpan Workspace::name_span(const WorkspaceFunction& function) {
  // name_starts runs parallel to the record's functions, so the same index serves both; the end is
  // the start plus the name's length in bytes.
  const std::size_t start = function.file->name_starts()[function.index];
  return TextSpan{start, start + function.view().name().size()};
}

std::optional<WorkspaceClass> Workspace::class_of(const WorkspaceFunction& method) {
  const BindingSummary* summary = method.file->summary();
  if (summary == nullptr) return std::nullopt;
  for (const SummaryScope& scope : summary->scopes) {
    // A function is tied to its scope through its index in the record. The first scope found for
    // it decides: if its direct parent is a class body, that is the class. A function at module
    // level, or nested in another function, has none, even when a class lies further out.
    if (scope.function != static_cast<int32_t>(method.index)) continue;
    if (scope.parent < 0 ||
        summary->scopes[static_cast<std::size_t>(scope.parent)].kind != ScopeKind::class_body)
      return std::nullopt;
    return WorkspaceClass{method.file, scope.parent};
  }
  return std::nullopt;
}

std::string Workspace::class_name(const WorkspaceClass& cls) {
  // Requires a file with a summary and a scope index within it; neither is checked here. The same
  // holds for the two span methods below that take a class.
  return cls.file->summary()->scopes[static_cast<std::size_t>(cls.scope)].name;
}

TextSpan Workspace::class_name_span(const WorkspaceClass& cls) {
  const SummaryScope& scope = cls.file->summary()->scopes[static_cast<std::size_t>(cls.scope)];
  const std::size_t start = offset_in(*cls.file, scope.name_start.line, scope.name_start.column);
  return TextSpan{start, std::min<std::size_t>(start + scope.name.size(), cls.file->text_size)};
}

TextSpan Workspace::class_definition_span(const WorkspaceClass& cls) {
  const SummaryScope& scope = cls.file->summary()->scopes[static_cast<std::size_t>(cls.scope)];
  return TextSpan{offset_in(*cls.file, scope.start.line, scope.start.column),
                  offset_in(*cls.file, scope.end.line, scope.end.column)};
}

std::optional<TextSpan> Workspace::class_name_span(const WorkspaceFunction& method) {
  if (const std::optional<WorkspaceClass> cls = class_of(method)) return class_name_span(*cls);
  return std::nullopt;
}

TextSpan Workspace::definition_span(const WorkspaceFunction& function) {
  const FunctionView fn = function.view();
  return TextSpan{offset_in(*function.file, fn.line(), fn.start_column()),
                  offset_in(*function.file, fn.end_line(), fn.end_column())};
}

std::vector<WorkspaceFunction> Workspace::definitions(const IndexedFile& file, std::string_view name) const {
  std::vector<WorkspaceFunction> out;
  for (uint32_t i = 0; i < file.record().functions.size(); ++i) {
    if (file.record().functions[i].name() == name) out.push_back(WorkspaceFunction{&file, i});
  }
  // A definition in the asking file hides those elsewhere: if this file and two others define
  // `load`, only this file's are returned. The whole workspace is searched only when the file
  // defines none.
  if (!out.empty()) return out;
  for (const IndexedSite& site : index_.functions_named(name)) {
    if (site.is_function()) out.push_back(WorkspaceFunction{site.file, site.index});
  }
  return out;
}

// Function names are tried before calls, and the first span that holds the offset wins. The result
// records which kind was hit, because references() treats a cursor on a definition differently
// from one on a call.
std::optional<WorkspaceSymbol> Workspace::symbol_at(const std::string& path, std::size_t offset) const {
  const IndexedFile* file = index_.find(path);
  if (file == nullptr) return std::nullopt;
  const AnalysisRecord& record = file->record();
  for (uint32_t i = 0; i < record.functions.size(); ++i) {
    const WorkspaceFunction function{file, i};
    const TextSpan name = name_span(function);
    // Both ends are inclusive, so a cursor just behind the last character still hits: a name
    // spanning 4 to 7 matches offset 7.
    if (name.start <= offset && offset <= name.end) {
      return WorkspaceSymbol{std::string(function.view().name()), {function}, true};
    }
  }
  for (uint32_t i = 0; i < record.calls.size(); ++i) {
    const CallView call = record.calls[i];
    const TextSpan span = call_span(*file, call);
    if (span.start <= offset && offset <= span.end) {
      std::vector<WorkspaceFunction> functions;
      for (const CalleeSite& callee : callees(*file, i)) {
        const WorkspaceFunction function{callee.file, callee.function};
        // One call can reach the same function in several ways, so a function is kept once, judged
        // by its file and its index.
        if (std::none_of(functions.begin(), functions.end(), [&](const WorkspaceFunction& f) {
              return f.file == function.file && f.index == function.index;
            })) {
          functions.push_back(function);
        }
      }
      return WorkspaceSymbol{std::string(call.name()), std::move(functions), false};
    }
  }
  return std::nullopt;
}

std::vector<CalleeSite> Workspace::callees(const IndexedFile& file, uint32_t call) const {
  std::vector<CalleeSite> out;
  if (mode_ == CallerMode::name) {
    // Matching by name gives no degrees of certainty, so each definition is reported as a resolved
    // plain call. That lets callers of this method treat both modes alike.
    for (const WorkspaceFunction& f : definitions(file, file.record().calls[call].name()))
      out.push_back(CalleeSite{f.file, f.index, Confidence::resolved, SiteKind::call});
    return out;
  }
  for (const CalleeSite& callee : CallerResolver(index_).callees_of_call(file, call)) {
    if (lists(callee.confidence)) out.push_back(callee);
  }
  return out;
}

namespace {

// The definition of a name of `size` bytes that starts at `at` of `file`.
WorkspaceDefinition name_at(const IndexedFile& file, SourcePoint at, std::size_t size) {
  const std::size_t start = offset_in(file, at.line, at.column);
  return WorkspaceDefinition{&file, TextSpan{start, std::min<std::size_t>(start + size, file.text_size)}};
}

// Whether `text` is a name, or with `dots` a dotted one: the callee text a declaration can be
// looked up by.
bool is_name_path(std::string_view text, bool dots) {
  // Setting bit 0x20 folds ASCII capitals to small letters, so one range covers both cases. Bytes
  // from 0x80 up are accepted, which lets UTF-8 names through. Only the characters are tested: a
  // leading digit is not refused.
  return !text.empty() && std::all_of(text.begin(), text.end(), [dots](char c) {
    return c == '_' || (dots && c == '.') || (c >= '0' && c <= '9') ||
           ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || static_cast<unsigned char>(c) >= 0x80;
  });
}

bool through_value(SiteKind kind) {
  return kind == SiteKind::through_variable || kind == SiteKind::through_parameter ||
         kind == SiteKind::through_return;
}

// Where `name`, read in `scope` of `file`, is declared: the bindings of the first scope that binds
// it, from `scope` outwards as a lookup goes (a class body seen only from itself, `global` to the
// module), in the order they come. Empty when the file does not bind it.
std::vector<WorkspaceDefinition> declarations(const IndexedFile& file, int32_t scope, std::string_view name) {
  std::vector<WorkspaceDefinition> out;
  const BindingSummary* summary = file.summary();
  if (summary == nullptr || name.empty()) return out;
  for (int32_t s = scope; s >= 0 && static_cast<std::size_t>(s) < summary->scopes.size();) {
    const SummaryScope& here = summary->scopes[static_cast<std::size_t>(s)];
    // A method that reads `x` does not see an `x` bound in its class body, so the walk passes over
    // that scope unless the read itself is in the class body.
    if (here.kind == ScopeKind::class_body && s != scope) {
      s = here.parent;
      continue;
    }
    const auto [begin, end] = summary->bindings_of(s, name);
    bool global = false;
    for (const SummaryBinding* b = begin; b != end; ++b) {
      if (b->kind == BindingKind::global_decl) global = true;
      // Instance attributes are not bare names, and `global` or `nonlocal` only redirect the
      // lookup, so none of them counts as a declaration.
      if (b->on_instance || b->kind == BindingKind::global_decl || b->kind == BindingKind::nonlocal_decl)
        continue;
      out.push_back(name_at(file, b->at, name.size()));
    }
    if (!out.empty()) break;
    // A `global` declaration skips the enclosing functions and goes straight to scope 0. At scope
    // 0 itself the walk moves to the parent instead, or it would visit the same scope for ever.
    s = global && s != 0 ? 0 : here.parent;
  }
  // Sorting puts equal spans next to each other, which std::unique needs to drop repeats.
  std::sort(out.begin(), out.end(), [](const WorkspaceDefinition& x, const WorkspaceDefinition& y) {
    return x.span.start < y.span.start;
  });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

// Finds where a call's name leads by trying the more specific answers first. A name or member
// holding a value goes to its declaration, a class without a constructor in the workspace goes to
// the class name, and otherwise the functions reached are returned. In name mode, or when the
// summary does not match the record, only the last step applies.
std::vector<WorkspaceDefinition> Workspace::call_definitions(const IndexedFile& file, uint32_t call) const {
  const AnalysisRecord& record = file.record();
  const std::vector<CalleeSite> reached = callees(file, call);
  // The class called, which may inherit its constructor from a base; worked out once.
  std::optional<std::optional<WorkspaceClass>> called_class;
  const auto class_called = [&]() -> std::optional<WorkspaceClass> {
    // The outer optional tells whether the resolver has been asked, the inner one what it
    // answered. A call that constructs no class is thus remembered too and not resolved again.
    if (!called_class) {
      const auto made = CallerResolver(index_).class_constructed(file, call);
      called_class =
          made ? std::optional<WorkspaceClass>(WorkspaceClass{made->first, made->second}) : std::nullopt;
    }
    return *called_class;
  };
  // The summary's call_scopes and callees are read at the record's call index, which makes sense
  // only while the two match.
  if (mode_ != CallerMode::name && file.summary_matches()) {
    const BindingSummary& summary = *file.summary();
    const int32_t scope = summary.call_scopes[call];
    const std::string& form = summary.callees[call];
    const bool through = std::any_of(reached.begin(), reached.end(),
                                     [](const CalleeSite& c) { return through_value(c.kind); });
    // A name that reaches no function, or one that came there as a value: where it is declared
    // (a variable, a parameter, an import), as editors go. Of a container's element
    // (`handlers[kind](x)`), where the container is.
    const std::string_view text = record.calls[call].full_text();
    const std::string_view before_subscript = text.substr(0, text.find('['));
    bool declared = false;  // a name looked up in the file's scopes
    if (reached.empty() || through) {
      // A form without dots or parentheses is a bare name. For `handlers[kind](x)` the part before
      // the bracket, `handlers`, is looked up instead.
      if (form.find_first_of(".()") == std::string::npos) {
        const std::string_view head =
            text.find('[') == std::string_view::npos ? std::string_view(form) : before_subscript;
        // This stays true even if no declaration is found, and then rules out the class fallback
        // further down.
        declared = is_name_path(head, false);
        if (declared) {
          std::vector<WorkspaceDefinition> found = declarations(file, scope, head);
          if (!found.empty()) return found;
        }
      }
      // A member that holds a value (`self.namer(x)`, `self.handlers[k](x)`): where it is bound.
      // A subscript at a key that is no constant has no form: its text up to the bracket stands in.
      const std::string dotted = form != "?"                            ? form
                                 : is_name_path(before_subscript, true) ? std::string(before_subscript)
                                                                        : std::string();
      const std::size_t dot = dotted.rfind('.');
      // A parenthesis after the last dot means the member itself is called on the way, so there is
      // no plain member to look up.
      if (dot != std::string::npos && dotted.find('(', dot) == std::string::npos) {
        // For `self.handlers[k]` the dot is at 4 and the bracket at 13, so 8 characters from 5 on
        // give `handlers`, and `self` is the receiver. Without a bracket the length is far too
        // large and substr stops at the end of the string.
        const std::string member = dotted.substr(dot + 1, dotted.find('[', dot) - dot - 1);
        std::vector<WorkspaceDefinition> found;
        for (const auto& [home, at] : CallerResolver(index_).member_declarations(
                 file, scope, std::string_view(dotted).substr(0, dot), member)) {
          const WorkspaceDefinition d = name_at(*home, at, member.size());
          if (std::find(found.begin(), found.end(), d) == found.end()) found.push_back(d);
        }
        if (!found.empty()) return found;
      }
    }
    // A class of the workspace whose constructors come from outside it.
    if (reached.empty() && !declared) {
      if (const std::optional<WorkspaceClass> cls = class_called())
        return {WorkspaceDefinition{cls->file, class_name_span(*cls)}};
    }
  }
  return reached_definitions(reached, &file, [&](const WorkspaceFunction& constructor) {
    // The class named by the call comes before the class holding the constructor: if B inherits
    // __init__ from A, then `B()` leads to B. class_of is the fallback when the resolver names no
    // class.
    const std::optional<WorkspaceClass> cls = mode_ != CallerMode::name ? class_called() : std::nullopt;
    return cls ? cls : class_of(constructor);
  });
}

std::vector<WorkspaceDefinition> Workspace::reached_definitions(
    const std::vector<CalleeSite>& reached, const IndexedFile* reading,
    const std::function<std::optional<WorkspaceClass>(const WorkspaceFunction&)>& class_made) const {
  std::vector<WorkspaceDefinition> out;
  for (const CalleeSite& callee : reached) {
    index_.safe_point(reading);
    // What the name itself stands for: not the overrides a call may dispatch to, nor the
    // wrappers a decorator puts around the function.
    if (callee.kind == SiteKind::dispatch || callee.kind == SiteKind::decorator) continue;
    const WorkspaceFunction function{callee.file, callee.function};
    WorkspaceDefinition definition{callee.file, name_span(function)};
    if (callee.kind == SiteKind::constructor) {
      if (const std::optional<WorkspaceClass> cls = class_made(function))
        definition = WorkspaceDefinition{cls->file, class_name_span(*cls)};
    }
    // A class with both __init__ and __new__ is reached twice but yields the same class name span,
    // which is listed once.
    if (std::find(out.begin(), out.end(), definition) == out.end()) out.push_back(definition);
  }
  return out;
}

std::vector<WorkspaceDefinition> Workspace::definitions_at(const std::string& path,
                                                           std::size_t offset) const {
  const IndexedFile* file = index_.find(path);
  if (file == nullptr) return {};
  const AnalysisRecord& record = file->record();
  // The tests go from function names to calls to names read, and the first hit answers, even if
  // its own answer is empty. On a definition's name the answer is that definition itself.
  for (uint32_t i = 0; i < record.functions.size(); ++i) {
    const WorkspaceFunction function{file, i};
    const TextSpan name = name_span(function);
    if (name.start <= offset && offset <= name.end) return {WorkspaceDefinition{file, name}};
  }
  for (uint32_t i = 0; i < record.calls.size(); ++i) {
    const TextSpan span = call_span(*file, record.calls[i]);
    if (span.start <= offset && offset <= span.end) return call_definitions(*file, i);
  }
  // A name read: what it reaches, else (a bare name) where it is declared.
  const BindingSummary* summary = file->summary();
  if (mode_ == CallerMode::name || summary == nullptr) return {};
  for (uint32_t i = 0; i < summary->name_sites.size(); ++i) {
    const NameSite& site = summary->name_sites[i];
    const TextSpan span = position_span(*file, site.at.line, site.at.column, site.end_column);
    // Sites that store to a name are passed over, since only a read has something to lead to.
    if (!(span.start <= offset && offset <= span.end) || site.store) continue;
    std::vector<CalleeSite> reached;
    for (const CalleeSite& callee : CallerResolver(index_).callees_of_name(*file, i)) {
      if (lists(callee.confidence)) reached.push_back(callee);
    }
    // A name with a receiver, such as `a.b`, is not looked up as a bare name, because a scope
    // binding `b` would be unrelated to it.
    if (reached.empty() && site.receiver.empty()) return declarations(*file, site.scope, site.name);
    return reached_definitions(reached, file,
                               [](const WorkspaceFunction& constructor) { return class_of(constructor); });
  }
  return {};
}

std::optional<WorkspaceFunction> Workspace::function_named(const std::string& path, std::string_view name,
                                                           std::size_t name_start) const {
  const IndexedFile* file = index_.find(path);
  if (file == nullptr) return std::nullopt;
  std::optional<WorkspaceFunction> first;
  for (uint32_t i = 0; i < file->record().functions.size(); ++i) {
    const WorkspaceFunction function{file, i};
    if (function.view().name() != name) continue;
    // Several functions can share a name, for instance methods of different classes, so the start
    // offset picks between them. If no start matches, the first function of that name is returned,
    // so an outdated offset still finds one.
    if (name_span(function).start == name_start) return function;
    if (!first) first = function;
  }
  return first;
}

std::vector<IncomingCalls> Workspace::incoming_calls(const WorkspaceFunction& target) const {
  const IndexedFile& home = *target.file;
  const std::string_view name = target.view().name();
  std::vector<IncomingCalls> groups;
  // The map stores positions in `groups`, not pointers, because the vector may move its elements
  // as it grows. The groups themselves stay in the order in which their first call was found.
  std::map<std::tuple<const IndexedFile*, int64_t, bool, SiteKind>, std::size_t> group_of;
  const auto add = [&](const IndexedFile& f, int64_t line, int64_t column, int64_t end_column,
                       bool possible = false, SiteKind kind = SiteKind::call) {
    const std::optional<uint32_t> caller = enclosing_function(f.record(), line, column);
    if (possible) kind = SiteKind::call;  // possible sites are one group, whatever they do
    // Calls outside any function share the index -1, which no function can have, so each file's
    // module-level calls form groups of their own. Two calls from one function with the same
    // certainty and kind land in one group with two spans.
    const auto key =
        std::make_tuple(&f, caller ? static_cast<int64_t>(*caller) : int64_t{-1}, possible, kind);
    auto [it, added] = group_of.try_emplace(key, groups.size());
    if (added) {
      groups.push_back(IncomingCalls{
          &f,
          caller ? std::optional<WorkspaceFunction>(WorkspaceFunction{&f, *caller}) : std::nullopt,
          {},
          possible,
          kind});
    }
    groups[it->second].calls.push_back(position_span(f, line, column, end_column));
  };
  if (mode_ != CallerMode::name) {
    // Sites are resolved for this exact function, so a function of the same name elsewhere does
    // not contribute its callers, as it would in name mode.
    for (const CallerSite& site : CallerResolver(index_).sites_of(home, target.index)) {
      index_.safe_point(&home);  // the groups hold places, not contents
      // A function handed on by its bare name is not called there.
      if (!lists(site.confidence) || site.kind == SiteKind::name_reference) continue;
      add(*site.file, site.at.line, site.at.column, site.end_column, site.confidence == Confidence::possible,
          site.kind);
    }
    return groups;
  }
  // The file's own callers, decorator credits included; then every call of the name elsewhere.
  if (const std::optional<PositionList> positions = home.record().callers_by_func.find(name)) {
    for (const PositionView p : *positions) add(home, p.line(), p.column(), p.end_column());
  }
  for (const IndexedSite& site : index_.calls_named(name)) {
    // The target's own file was covered by callers_by_func above; taking its calls here as well
    // would list them twice.
    if (site.file == &home || !site.is_call()) continue;
    const CallView call = site.file->record().calls[site.index];
    add(*site.file, call.line(), call.column(), call.end_column());
  }
  return groups;
}

std::vector<OutgoingCalls> Workspace::outgoing_calls(const WorkspaceFunction& source) const {
  const IndexedFile& file = *source.file;
  const FunctionView fn = source.view();
  // The function's range is half-open, from its first position up to but not including its end,
  // the same test enclosing_function uses.
  const auto from = std::make_tuple(fn.line(), fn.start_column());
  const auto to = std::make_tuple(fn.end_line(), fn.end_column());
  std::vector<OutgoingCalls> groups;
  if (mode_ != CallerMode::name) {
    // The calls this very function makes (not those of the functions nested in it), each under
    // what it reaches, as incoming calls list them; a call that reaches nothing listed, under
    // its name.
    std::map<std::tuple<const IndexedFile*, uint32_t, bool, SiteKind>, std::size_t> group_of;
    std::map<std::string_view, std::size_t> unreached_of;
    // The three maps index the same `groups` vector: by function reached, by unresolved name, and
    // by class constructed. A call site ends up under a class whether its constructor was found in
    // the workspace or not, so both cases share one group per class.
    std::map<std::pair<const IndexedFile*, int32_t>, std::size_t> constructed_of;
    CallerResolver resolver(index_);
    // One site of the function: a call, or a name raised or applied as a decorator. `made` is the
    // class the site constructs when it names one; `unreached` the name to list it under when it
    // reaches nothing listed (none: leave it out).
    using ClassMade = std::optional<std::pair<const IndexedFile*, int32_t>>;
    const auto add_site = [&](const TextSpan& span, const std::vector<CalleeSite>& callees,
                              const std::function<ClassMade()>& made,
                              std::optional<std::string_view> unreached) {
      const auto add_to = [&](std::size_t group) {
        std::vector<TextSpan>& calls = groups[group].calls;
        // Comparing with the last span is enough, because all callees of one site are added before
        // the next site begins.
        if (calls.empty() || !(calls.back() == span)) calls.push_back(span);  // __init__ and __new__: once
      };
      // The class a constructor call makes: the one called, which may inherit its constructor.
      std::optional<ClassMade> called_class;
      const auto class_made = [&](const WorkspaceFunction& constructor) -> std::optional<WorkspaceClass> {
        if (!called_class) called_class = made();
        if (*called_class) return WorkspaceClass{(*called_class)->first, (*called_class)->second};
        return class_of(constructor);
      };
      bool reached = false;
      for (const CalleeSite& callee : callees) {
        index_.safe_point(&file);
        // Callees below the listed confidence do not count as reached, so a call that has only
        // such callees still appears under its bare name.
        if (!lists(callee.confidence)) continue;
        reached = true;
        const bool possible = callee.confidence == Confidence::possible;
        // Possible callees are grouped as plain calls whatever their kind. A merely possible
        // constructor is therefore listed under its function, not under the class.
        const SiteKind kind = possible ? SiteKind::call : callee.kind;
        const WorkspaceFunction function{callee.file, callee.function};
        if (kind == SiteKind::constructor) {
          if (const std::optional<WorkspaceClass> cls = class_made(function)) {
            auto [it, added] =
                constructed_of.try_emplace(std::make_pair(cls->file, cls->scope), groups.size());
            if (added) groups.push_back(OutgoingCalls{class_name(*cls), function, {}, false, kind, cls});
            add_to(it->second);
            continue;
          }
        }
        auto [it, added] = group_of.try_emplace(std::make_tuple(callee.file, callee.function, possible, kind),
                                                groups.size());
        if (added) {
          groups.push_back(
              OutgoingCalls{std::string(function.view().name()), function, {}, possible, kind, std::nullopt});
        }
        add_to(it->second);
      }
      if (reached) return;
      // A class of the workspace whose constructors all come from outside it.
      if (const ClassMade cls = made()) {
        const WorkspaceClass constructed{cls->first, cls->second};
        auto [it, added] = constructed_of.try_emplace(std::make_pair(cls->first, cls->second), groups.size());
        if (added) {
          groups.push_back(OutgoingCalls{
              class_name(constructed), std::nullopt, {}, false, SiteKind::constructor, constructed});
        }
        add_to(it->second);
        return;
      }
      if (!unreached) return;
      auto [it, added] = unreached_of.try_emplace(*unreached, groups.size());
      if (added)
        groups.push_back(
            OutgoingCalls{std::string(*unreached), std::nullopt, {}, false, SiteKind::call, std::nullopt});
      add_to(it->second);
    };
    for (uint32_t i = 0; i < file.record().calls.size(); ++i) {
      const CallView call = file.record().calls[i];
      const auto at = std::make_tuple(call.line(), call.column());
      if (at < from || !(at < to)) continue;
      // The range test above also admits calls of nested functions; this one drops them, since
      // their innermost function is another. It searches the record's functions, so the cheaper
      // range test goes first.
      if (enclosing_function(file.record(), call.line(), call.column()) != source.index) continue;
      add_site(
          call_span(file, call), resolver.callees_of_call(file, i),
          [&] { return resolver.class_constructed(file, i); }, call.name());
    }
    // The names it raises (`raise Error`) and applies as decorators (`@cache`).
    if (const BindingSummary* summary = file.summary()) {
      for (uint32_t i = 0; i < summary->name_sites.size(); ++i) {
        const NameSite& site = summary->name_sites[i];
        if (site.use == NameUse::read) continue;
        const auto at =
            std::make_tuple(static_cast<int64_t>(site.at.line), static_cast<int64_t>(site.at.column));
        if (at < from || !(at < to)) continue;
        if (enclosing_function(file.record(), site.at.line, site.at.column) != source.index) continue;
        // The resolver takes the name as written: receiver `errors` and name `Missing` give
        // `errors.Missing`.
        const std::string form = site.receiver.empty() ? site.name : site.receiver + "." + site.name;
        add_site(
            position_span(file, site.at.line, site.at.column, site.end_column),
            resolver.callees_of_name(file, i),
            [&]() -> ClassMade {
              // Raising a class constructs it, while applying a decorator does not, so only raised
              // names can be listed under a class. Either kind is left out when it reaches
              // nothing, as no fallback name is passed.
              if (site.use != NameUse::raised) return std::nullopt;
              return resolver.class_named(file, site.scope, form);
            },
            std::nullopt);
      }
    }
    return groups;
  }
  std::map<std::string_view, std::size_t> group_of;
  for (const CallView call : file.record().calls) {
    const auto at = std::make_tuple(call.line(), call.column());
    // Name mode tests only the range, so calls made by nested functions are included here, unlike
    // in the other modes.
    if (at < from || !(at < to)) continue;
    auto [it, added] = group_of.try_emplace(call.name(), groups.size());
    if (added) {
      const std::vector<WorkspaceFunction> callees = definitions(file, call.name());
      groups.push_back(
          OutgoingCalls{std::string(call.name()),
                        callees.empty() ? std::nullopt : std::optional<WorkspaceFunction>(callees.front()),
                        {},
                        false,
                        SiteKind::call,
                        std::nullopt});
    }
    groups[it->second].calls.push_back(call_span(file, call));
  }
  return groups;
}

std::vector<WorkspaceLens> Workspace::code_lenses(const std::string& path) const {
  const IndexedFile* file = index_.find(path);
  if (file == nullptr) return {};
  // Callers across the workspace; callees among the file's own calls only, so that the calls of
  // other files never count by their line numbers here.
  std::unique_lock team_lock(lens_team_->mutex, std::try_to_lock);
  WorkerTeam* team = nullptr;
  if (team_lock.owns_lock()) {
    if (!lens_team_->team) lens_team_->team = std::make_unique<WorkerTeam>(usable_cores());
    team = lens_team_->team.get();
  }
  const AnalysisRecord extended =
      mode_ == CallerMode::name ? index_.extended_record(path, CrossFileExtent::callers_only)
                                : resolved_record(index_, *file, mode_ == CallerMode::possible, false, team);
  const std::vector<std::optional<CodeLensItem>> items = CodeLensService(&extended).items_by_entry();
  std::vector<WorkspaceLens> lenses;
  // The items run parallel to the record's functions, so the position of an item names its
  // function. An empty item means that the function gets no lens, and it must be skipped without
  // shifting the index.
  for (uint32_t i = 0; i < items.size(); ++i) {
    if (items[i]) lenses.push_back(WorkspaceLens{WorkspaceFunction{file, i}, items[i]->title});
  }
  return lenses;
}

std::vector<WorkspaceHighlight> Workspace::highlights(const std::string& path, std::size_t offset) const {
  const std::optional<WorkspaceSymbol> symbol = symbol_at(path, offset);
  if (!symbol) return {};
  // symbol_at has just found this path in the index, so the lookup is dereferenced without a
  // check.
  const IndexedFile& file = *index_.find(path);
  // The callees are those of the function itself when the name is one of this file's.
  std::optional<FunctionLines> lines;
  for (const WorkspaceFunction& function : symbol->functions) {
    // Only the first function in this file supplies the lines. When the symbol leads solely to
    // other files, `lines` stays empty and the highlights are found by name alone.
    if (function.file != &file) continue;
    lines = FunctionLines{function.view().line(), function.view().end_line()};
    break;
  }
  const HighlightResult result = HighlightingService(&file.record()).get_highlights(symbol->name, lines);
  std::vector<WorkspaceHighlight> out;
  for (const auto* list : {&result.callers, &result.callees}) {
    for (const HighlightInfo& h : *list) {
      if (h.file_path) continue;  // in another file
      out.push_back(WorkspaceHighlight{
          position_span(file, h.range.line, h.range.start_column, h.range.end_column), h.type});
    }
  }
  return out;
}

std::vector<WorkspaceReference> Workspace::references(const std::string& path, std::size_t offset,
                                                      bool include_declaration) const {
  const std::optional<WorkspaceSymbol> symbol = symbol_at(path, offset);
  if (!symbol) return {};
  std::vector<WorkspaceReference> out;
  if (mode_ != CallerMode::name) {
    // The definitions the symbol reaches, then every site that reaches one of them.
    const IndexedFile& file = *index_.find(path);
    CallerResolver resolver(index_);
    std::set<std::tuple<const IndexedFile*, std::size_t, std::size_t>> seen;
    for (const WorkspaceFunction& function : symbol->functions) {
      const std::vector<CallerSite> sites = resolver.sites_of(*function.file, function.index);
      // On a call, a function is kept only if its own caller sites include the one under the
      // cursor. This leaves out functions that symbol_at returned but whose callers, as the
      // resolver sees them, do not contain this place.
      if (!symbol->on_definition) {
        const bool reaches = std::any_of(sites.begin(), sites.end(), [&](const CallerSite& s) {
          if (s.file != &file || !lists(s.confidence)) return false;
          const TextSpan span = position_span(file, s.at.line, s.at.column, s.end_column);
          return span.start <= offset && offset <= span.end;
        });
        if (!reaches) continue;
      }
      if (include_declaration) out.push_back(WorkspaceReference{function.file, name_span(function)});
      for (const CallerSite& s : sites) {
        index_.safe_point(function.file);
        if (!lists(s.confidence)) continue;
        const TextSpan span = position_span(*s.file, s.at.line, s.at.column, s.end_column);
        // A site that reaches several of the functions, such as a call with two possible targets,
        // is listed once. The set spans all functions, so it has to live outside the loop.
        if (seen.emplace(s.file, span.start, span.end).second)
          out.push_back(WorkspaceReference{s.file, span});
      }
    }
    return out;
  }
  if (include_declaration) {
    for (const WorkspaceFunction& function : symbol->functions) {
      out.push_back(WorkspaceReference{function.file, name_span(function)});
    }
  }
  // In name mode every call of the name counts, in any file, whichever function of that name it
  // means.
  for (const IndexedSite& site : index_.calls_named(symbol->name)) {
    if (!site.is_call()) continue;
    out.push_back(
        WorkspaceReference{site.file, call_span(*site.file, site.file->record().calls[site.index])});
  }
  return out;
}

std::vector<UnusedFunction> Workspace::unused_functions(const std::string& path) const {
  const IndexedFile* file = index_.find(path);
  if (file == nullptr) return {};
  // The record is extended with callers from other files first; judged on the file's own record, a
  // function called only from elsewhere would look unused.
  const AnalysisRecord extended = mode_ == CallerMode::name
                                      ? index_.extended_record(path, CrossFileExtent::callers_only)
                                      : dead_code_record(index_, *file);
  const std::vector<std::optional<DeadFunction>> dead =
      DeadCodeService(&extended, mode_ != CallerMode::name).dead_by_entry();
  std::vector<UnusedFunction> out;
  for (uint32_t i = 0; i < dead.size(); ++i) {
    if (!dead[i]) continue;
    // In possible mode a function with possible callers is not called unused.
    if (mode_ == CallerMode::possible && dead[i]->possible_callers.value_or(0) > 0) continue;
    out.push_back(UnusedFunction{WorkspaceFunction{file, i}, dead[i]->message});
  }
  return out;
}

}  // namespace zorbel
