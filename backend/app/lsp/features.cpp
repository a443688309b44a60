#include "app/lsp/features.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "app/lsp/uri.h"
#include "app/services/codelens_service.h"
#include "app/services/deadcode_service.h"
#include "app/services/highlighting_service.h"

namespace zorbel::lsp {
namespace {

// A function of an indexed file.
struct FunctionRef {
  const IndexedFile* file = nullptr;
  uint32_t index = 0;
  FunctionView view() const { return file->record->functions[index]; }
};

uint32_t row_of(int64_t line) { return static_cast<uint32_t>(std::max<int64_t>(line, 1) - 1); }
uint32_t column_of(int64_t column) { return static_cast<uint32_t>(std::max<int64_t>(column, 0)); }

// The byte offset of a record's (line, column): lines count line feeds, columns bytes.
std::size_t offset_in(const IndexedFile& f, int64_t line, int64_t column) {
  const uint32_t row = row_of(line);
  if (row >= f.line_starts.size()) return f.text->size();
  return std::min<std::size_t>(f.line_starts[row] + column_of(column), f.text->size());
}

// The LSP position of a record's (line, column).
Position position(const FeatureContext& c, const IndexedFile& f, int64_t line, int64_t column) {
  return position_at(*f.text, c.lines(f), offset_in(f, line, column), c.encoding);
}

Range call_range(const FeatureContext& c, const IndexedFile& f, int64_t line, int64_t column,
                 int64_t end_column) {
  return Range{position(c, f, line, column), position(c, f, line, end_column)};
}

// The byte offset of a function's name: the first occurrence of the name after its "def".
std::size_t name_offset(const IndexedFile& f, const FunctionView& fn) {
  const std::string_view text = *f.text;
  const std::size_t start = offset_in(f, fn.line(), fn.start_column());
  const std::size_t def = text.find("def", start);
  if (def == std::string_view::npos) return start;
  const std::size_t name = text.find(fn.name(), def + 3);
  return name == std::string_view::npos ? start : name;
}

Range name_range(const FeatureContext& c, const FunctionRef& ref) {
  const IndexedFile& f = *ref.file;
  const std::size_t start = name_offset(f, ref.view());
  return Range{position_at(*f.text, c.lines(f), start, c.encoding),
               position_at(*f.text, c.lines(f), start + ref.view().name().size(), c.encoding)};
}

Range definition_range(const FeatureContext& c, const FunctionRef& ref) {
  const FunctionView fn = ref.view();
  return Range{position(c, *ref.file, fn.line(), fn.start_column()),
               position(c, *ref.file, fn.end_line(), fn.end_column())};
}

CallHierarchyItem function_item(const FeatureContext& c, const FunctionRef& ref) {
  CallHierarchyItem item;
  item.name = std::string(ref.view().name());
  item.kind = symbol_kind::kFunction;
  item.detail = display_name(ref.file->path);
  item.uri = uri_of_key(ref.file->path);
  item.range = definition_range(c, ref);
  item.selection_range = name_range(c, ref);
  return item;
}

CallHierarchyItem module_item(const FeatureContext& c, const IndexedFile& f) {
  CallHierarchyItem item;
  std::string name = display_name(f.path);
  if (name.size() > 3 && name.ends_with(".py")) name.resize(name.size() - 3);
  item.name = name;
  item.kind = symbol_kind::kModule;
  item.detail = display_name(f.path);
  item.uri = uri_of_key(f.path);
  item.range = Range{Position{}, end_position(*f.text, c.lines(f), c.encoding)};
  item.selection_range = Range{};
  return item;
}

// The innermost function whose definition holds (line, column); functions come in pre-order,
// so the last one that holds it is the innermost.
std::optional<uint32_t> enclosing_function(const AnalysisRecord& record, int64_t line, int64_t column) {
  std::optional<uint32_t> found;
  for (uint32_t i = 0; i < record.functions.size(); ++i) {
    const FunctionView fn = record.functions[i];
    if (fn.line() > line) break;
    const auto at = std::make_tuple(line, column);
    if (std::make_tuple(fn.line(), fn.start_column()) <= at &&
        at < std::make_tuple(fn.end_line(), fn.end_column())) {
      found = i;
    }
  }
  return found;
}

// The functions that a call of `name` in `file` means: those of the file itself, else those
// of the workspace.
std::vector<FunctionRef> definitions(const FeatureContext& c, const IndexedFile& file,
                                     std::string_view name) {
  std::vector<FunctionRef> out;
  for (uint32_t i = 0; i < file.record->functions.size(); ++i) {
    if (file.record->functions[i].name() == name) out.push_back(FunctionRef{&file, i});
  }
  if (!out.empty()) return out;
  for (const IndexedSite& site : c.index.functions_named(name))
    out.push_back(FunctionRef{site.file, site.index});
  return out;
}

// What stands at a position: a function's name at its definition, or a call's name.
struct Symbol {
  std::string name;
  std::vector<FunctionRef> functions;  // the definition itself, or what the call means
  bool on_definition = false;
};

std::optional<Symbol> symbol_at(const FeatureContext& c, const std::string& key, Position at) {
  const IndexedFile* file = c.index.find(key);
  if (file == nullptr) return std::nullopt;
  const std::size_t offset = offset_of(*file->text, c.lines(*file), at, c.encoding);
  const AnalysisRecord& record = *file->record;
  for (uint32_t i = 0; i < record.functions.size(); ++i) {
    const FunctionRef ref{file, i};
    const std::size_t start = name_offset(*file, ref.view());
    if (start <= offset && offset <= start + ref.view().name().size()) {
      return Symbol{std::string(ref.view().name()), {ref}, true};
    }
  }
  for (const CallView call : record.calls) {
    const std::size_t start = offset_in(*file, call.line(), call.column());
    const std::size_t end = offset_in(*file, call.line(), call.end_column());
    if (start <= offset && offset <= end) {
      return Symbol{std::string(call.name()), definitions(c, *file, call.name()), false};
    }
  }
  return std::nullopt;
}

// The function an item names: by its name and where its name stands, else the first of that
// name in its file.
std::optional<FunctionRef> function_of_item(const FeatureContext& c, const CallHierarchyItem& item) {
  const IndexedFile* file = c.index.find(document_key(item.uri));
  if (file == nullptr) return std::nullopt;
  std::optional<FunctionRef> first;
  for (uint32_t i = 0; i < file->record->functions.size(); ++i) {
    const FunctionRef ref{file, i};
    if (ref.view().name() != item.name) continue;
    if (name_range(c, ref).start == item.selection_range.start) return ref;
    if (!first) first = ref;
  }
  return first;
}

// Calls grouped by the item they belong to, groups in the order first met.
class CallGroups {
 public:
  void add(const std::tuple<const IndexedFile*, int64_t, std::string>& key, const CallHierarchyItem& item,
           const Range& range) {
    auto [it, added] = index_.try_emplace(key, calls_.size());
    if (added) calls_.push_back(CallHierarchyCall{item, {}});
    calls_[it->second].from_ranges.push_back(range);
  }
  bool has(const std::tuple<const IndexedFile*, int64_t, std::string>& key) const {
    return index_.contains(key);
  }
  std::vector<CallHierarchyCall> take() { return std::move(calls_); }

 private:
  std::map<std::tuple<const IndexedFile*, int64_t, std::string>, std::size_t> index_;
  std::vector<CallHierarchyCall> calls_;
};

}  // namespace

std::vector<CallHierarchyItem> prepare_call_hierarchy(const FeatureContext& c, const std::string& key,
                                                      Position at) {
  std::vector<CallHierarchyItem> items;
  if (const std::optional<Symbol> symbol = symbol_at(c, key, at)) {
    for (const FunctionRef& ref : symbol->functions) items.push_back(function_item(c, ref));
  }
  return items;
}

std::vector<CallHierarchyCall> incoming_calls(const FeatureContext& c, const CallHierarchyItem& item) {
  const std::optional<FunctionRef> target = function_of_item(c, item);
  if (!target) return {};
  const IndexedFile& home = *target->file;
  const std::string_view name = target->view().name();
  CallGroups groups;
  const auto add = [&](const IndexedFile& f, int64_t line, int64_t column, int64_t end_column) {
    const std::optional<uint32_t> caller = enclosing_function(*f.record, line, column);
    const auto group = std::make_tuple(&f, caller ? static_cast<int64_t>(*caller) : -1, std::string());
    const Range range = call_range(c, f, line, column, end_column);
    if (groups.has(group)) {
      groups.add(group, CallHierarchyItem{}, range);
    } else {
      groups.add(group, caller ? function_item(c, FunctionRef{&f, *caller}) : module_item(c, f), range);
    }
  };
  // The file's own callers, decorator credits included; then every call of the name elsewhere.
  if (const std::optional<PositionList> positions = home.record->callers_by_func.find(name)) {
    for (const PositionView p : *positions) add(home, p.line(), p.column(), p.end_column());
  }
  for (const IndexedSite& site : c.index.calls_named(name)) {
    if (site.file == &home) continue;
    const CallView call = site.file->record->calls[site.index];
    add(*site.file, call.line(), call.column(), call.end_column());
  }
  return groups.take();
}

std::vector<CallHierarchyCall> outgoing_calls(const FeatureContext& c, const CallHierarchyItem& item) {
  const std::optional<FunctionRef> source = function_of_item(c, item);
  if (!source) return {};
  const IndexedFile& file = *source->file;
  const FunctionView fn = source->view();
  const auto from = std::make_tuple(fn.line(), fn.start_column());
  const auto to = std::make_tuple(fn.end_line(), fn.end_column());
  CallGroups groups;
  for (const CallView call : file.record->calls) {
    const auto at = std::make_tuple(call.line(), call.column());
    if (at < from || !(at < to)) continue;
    const auto group = std::make_tuple(&file, int64_t{0}, std::string(call.name()));
    const Range range = call_range(c, file, call.line(), call.column(), call.end_column());
    if (groups.has(group)) {
      groups.add(group, CallHierarchyItem{}, range);
      continue;
    }
    const std::vector<FunctionRef> callees = definitions(c, file, call.name());
    CallHierarchyItem callee;
    if (!callees.empty()) {
      callee = function_item(c, callees.front());
    } else {
      // A name the workspace does not define (a built-in, a library function): the item
      // stands at the call.
      callee.name = std::string(call.name());
      callee.detail = "not defined in the workspace";
      callee.uri = uri_of_key(file.path);
      callee.range = range;
      callee.selection_range = range;
    }
    groups.add(group, callee, range);
  }
  return groups.take();
}

std::vector<CodeLens> code_lenses(const FeatureContext& c, const std::string& key) {
  const IndexedFile* file = c.index.find(key);
  if (file == nullptr) return {};
  // Callers across the workspace, by the project rules; callees among the file's own calls only,
  // so that the calls of other files never count by their line numbers here.
  AnalysisRecord extended = c.index.extended_record(key);
  extended.calls = file->record->calls;
  const std::vector<CodeLensItem> items = CodeLensService(&extended).get_codelens_data();
  // Items follow the function entries in order, skipping entries without a name.
  std::vector<CodeLens> lenses;
  std::size_t next = 0;
  for (uint32_t i = 0; i < file->record->functions.size() && next < items.size(); ++i) {
    const FunctionRef ref{file, i};
    if (items[next].name != ref.view().name() || items[next].line != ref.view().line()) continue;
    lenses.push_back(CodeLens{name_range(c, ref), items[next].title});
    ++next;
  }
  return lenses;
}

std::vector<DocumentHighlight> document_highlights(const FeatureContext& c, const std::string& key,
                                                   Position at) {
  const std::optional<Symbol> symbol = symbol_at(c, key, at);
  if (!symbol) return {};
  const IndexedFile& file = *c.index.find(key);
  // The callees are those of the function itself when the name is one of this file's.
  std::optional<FunctionLines> context;
  for (const FunctionRef& ref : symbol->functions) {
    if (ref.file != &file) continue;
    context = FunctionLines{ref.view().line(), ref.view().end_line()};
    break;
  }
  const HighlightResult result = HighlightingService(file.record.get()).get_highlights(symbol->name, context);
  std::vector<DocumentHighlight> out;
  for (const auto* list : {&result.callers, &result.callees}) {
    for (const HighlightInfo& h : *list) {
      if (h.file_path) continue;  // in another file
      out.push_back(
          DocumentHighlight{call_range(c, file, h.range.line, h.range.start_column, h.range.end_column),
                            h.type == HighlightKind::caller ? highlight_kind::kRead : highlight_kind::kText});
    }
  }
  return out;
}

std::vector<Location> references(const FeatureContext& c, const std::string& key, Position at,
                                 bool include_declaration) {
  const std::optional<Symbol> symbol = symbol_at(c, key, at);
  if (!symbol) return {};
  std::vector<Location> out;
  if (include_declaration) {
    for (const FunctionRef& ref : symbol->functions) {
      out.push_back(Location{uri_of_key(ref.file->path), name_range(c, ref)});
    }
  }
  for (const IndexedSite& site : c.index.calls_named(symbol->name)) {
    const CallView call = site.file->record->calls[site.index];
    out.push_back(Location{uri_of_key(site.file->path),
                           call_range(c, *site.file, call.line(), call.column(), call.end_column())});
  }
  return out;
}

std::vector<UnusedHint> unused_hints(const FeatureContext& c, const std::string& key) {
  const IndexedFile* file = c.index.find(key);
  if (file == nullptr) return {};
  const AnalysisRecord extended = c.index.extended_record(key);
  const DeadCodeReport report = DeadCodeService(&extended).get_report();
  std::vector<UnusedHint> hints;
  std::size_t next = 0;
  for (uint32_t i = 0; i < file->record->functions.size() && next < report.dead_functions.size(); ++i) {
    const FunctionRef ref{file, i};
    const DeadFunction& dead = report.dead_functions[next];
    if (dead.name != ref.view().name() || dead.line != ref.view().line()) continue;
    hints.push_back(UnusedHint{definition_range(c, ref), dead.message});
    ++next;
  }
  return hints;
}

}  // namespace zorbel::lsp
