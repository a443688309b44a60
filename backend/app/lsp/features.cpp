/*
 * Answers editor requests by turning a cursor position into a byte offset, putting the question to
 * the workspace index, and turning the byte spans that come back into line and column ranges. The
 * requests that take a position or a call hierarchy item give an empty answer when their document
 * is not indexed. Call hierarchy runs in two steps: the first request makes items, and later ones
 * find the function again from an item's URI, name and selection start, so no state is kept
 * between them. All conversions go through the context, which holds the texts read from disk, so
 * one context should serve one answer while the index stays unchanged.
 */
#include "app/lsp/features.h"

#include <algorithm>

#include "app/lsp/uri.h"
#include "app/lsp/workspace_scan.h"
#include "app/services/workspace_symbols.h"

namespace zorbel::lsp {

// The pointer stays valid only while the context and the indexed file live: it points into the
// index's own text or into `disk_texts`.
const std::string* FeatureContext::text_of(const IndexedFile& f) const {
  if (f.text) return f.text.get();
  // In UTF-8 a column is a byte count, and in an ASCII text each character is one byte in any
  // encoding, so byte columns are exact here without reading the file.
  if (encoding == PositionEncoding::utf8 || f.ascii) return nullptr;
  // The entry is made before the read and stays null if the read fails or the size differs, so a
  // missing or changed file is tried once per context, not once per span. The key is the file's
  // address, which ties the map to the index as it stands.
  auto [it, added] = disk_texts.try_emplace(&f);
  if (added) {
    std::optional<std::string> text = read_python_file(f.path, f.text_size);
    // The spans are byte offsets into the indexed text. A file of another size has surely changed,
    // and its characters would give wrong columns.
    if (text && text->size() == f.text_size)
      it->second = std::make_shared<const std::string>(std::move(*text));
  }
  return it->second.get();
}

std::string FeatureContext::uri_of(const IndexedFile& f) const {
  if (open_uri) {
    if (const std::string* uri = open_uri(f.path)) return *uri;
  }
  return uri_of_key(f.path);
}

namespace {

// Byte columns on the lines `lines` of a text of `size` bytes.
Position byte_position(std::span<const uint32_t> lines, std::size_t offset, std::size_t size) {
  offset = std::min(offset, size);
  // The line is the last one that starts at or before the offset. With starts 0, 10, 20 and offset
  // 12, the first start beyond it is the third, so the line is 1 and the column 12 - 10 = 2. An
  // offset exactly on a start, such as 10, belongs to the line it opens.
  const auto after = std::upper_bound(lines.begin(), lines.end(), offset);
  const auto line = static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, (after - lines.begin()) - 1));
  // Reached only with an empty line table, which has no start to subtract.
  if (line >= lines.size()) return Position{};
  return Position{static_cast<uint32_t>(line), static_cast<uint32_t>(offset - lines[line])};
}

std::size_t byte_offset(std::span<const uint32_t> lines, Position at, std::size_t size) {
  if (at.line >= lines.size()) return size;
  const std::size_t end = at.line + 1 < lines.size() ? lines[at.line + 1] - 1 : size;
  return std::min<std::size_t>(lines[at.line] + at.character, std::max<std::size_t>(end, lines[at.line]));
}

// Must choose between text and byte columns just as `offset` does, or a position sent to the
// editor would not come back as the same offset.
Position position(const FeatureContext& c, const IndexedFile& f, std::size_t offset) {
  if (const std::string* text = c.text_of(f)) return position_at(*text, c.lines(f), offset, c.encoding);
  return byte_position(c.lines(f), offset, f.text_size);
}

Range range(const FeatureContext& c, const IndexedFile& f, const TextSpan& span) {
  return Range{position(c, f, span.start), position(c, f, span.end)};
}

// The byte offset of an LSP position in the indexed file `key`, if it is indexed.
std::optional<std::size_t> offset(const FeatureContext& c, const std::string& key, Position at) {
  const IndexedFile* file = c.workspace.find(key);
  if (file == nullptr) return std::nullopt;
  if (const std::string* text = c.text_of(*file)) return offset_of(*text, c.lines(*file), at, c.encoding);
  return byte_offset(c.lines(*file), at, file->text_size);
}

// The start of `selection_range` has to be the function's name: function_of_item finds the
// function again by it. The detail set here is the file's display name, which the call lists
// replace when they have more to say of the sites.
CallHierarchyItem function_item(const FeatureContext& c, const WorkspaceFunction& function) {
  CallHierarchyItem item;
  item.name = std::string(function.view().name());
  item.kind = symbol_kind::kFunction;
  item.detail = display_name(function.file->path);
  item.uri = c.uri_of(*function.file);
  item.range = range(c, *function.file, Workspace::definition_span(function));
  item.selection_range = range(c, *function.file, Workspace::name_span(function));
  return item;
}

CallHierarchyItem class_item(const FeatureContext& c, const WorkspaceClass& cls) {
  CallHierarchyItem item;
  item.name = Workspace::class_name(cls);
  item.kind = symbol_kind::kClass;
  item.detail = display_name(cls.file->path);
  item.uri = c.uri_of(*cls.file);
  item.range = range(c, *cls.file, Workspace::class_definition_span(cls));
  item.selection_range = range(c, *cls.file, Workspace::class_name_span(cls));
  return item;
}

// Stands for the caller when the calls are in no function. Its range is the whole text, with an
// empty selection at the top.
CallHierarchyItem module_item(const FeatureContext& c, const IndexedFile& f) {
  CallHierarchyItem item;
  std::string name = display_name(f.path);
  // "util.py" becomes "util"; a file called just ".py" keeps its name, since nothing would be left
  // of it.
  if (name.size() > 3 && name.ends_with(".py")) name.resize(name.size() - 3);
  item.name = name;
  item.kind = symbol_kind::kModule;
  item.detail = display_name(f.path);
  item.uri = c.uri_of(f);
  item.range = Range{Position{}, position(c, f, f.text_size)};
  item.selection_range = Range{};
  return item;
}

// The function an item names: by its name and where its name stands, else the first of that
// name in its file.
std::optional<WorkspaceFunction> function_of_item(const FeatureContext& c, const CallHierarchyItem& item) {
  // The item comes back from the client, so only its URI, name and selection start are used, and
  // the file may have left the index since the item was made.
  const std::string key = document_key(item.uri);
  const std::optional<std::size_t> name_start = offset(c, key, item.selection_range.start);
  if (!name_start) return std::nullopt;
  return c.workspace.function_named(key, item.name, *name_start);
}

// The detail of a caller's item whose sites are not plain calls.
const char* site_kind_detail(SiteKind kind) {
  // With no default case, compilers can warn when a new kind has no text here. A plain call yields
  // null, and the item then keeps its file's name as detail.
  switch (kind) {
    case SiteKind::dispatch:
      return "dispatch: calls the method this one overrides";
    case SiteKind::constructor:
      return "constructor: Cls(...) runs it";
    case SiteKind::property_get:
      return "property read";
    case SiteKind::property_set:
      return "property assignment";
    case SiteKind::reference:
    case SiteKind::name_reference:
      return "reference: handed on as a value";
    case SiteKind::decorator:
      return "decorator: wraps the called function";
    case SiteKind::applied:
      return "applied: a decorator, called with the definition below it";
    case SiteKind::through_variable:
      return "through a variable: called under a name bound to it";
    case SiteKind::through_parameter:
      return "through a parameter: called where it is handed";
    case SiteKind::through_return:
      return "through a return value: called as a call's result";
    case SiteKind::call:
      break;
  }
  return nullptr;
}

}  // namespace

std::vector<CallHierarchyItem> prepare_call_hierarchy(const FeatureContext& c, const std::string& key,
                                                      Position at) {
  std::vector<CallHierarchyItem> items;
  const std::optional<std::size_t> at_offset = offset(c, key, at);
  if (!at_offset) return items;
  if (const std::optional<WorkspaceSymbol> symbol = c.workspace.symbol_at(key, *at_offset)) {
    for (const WorkspaceFunction& function : symbol->functions) items.push_back(function_item(c, function));
  }
  return items;
}

std::vector<CallHierarchyCall> incoming_calls(const FeatureContext& c, const CallHierarchyItem& item) {
  const std::optional<WorkspaceFunction> target = function_of_item(c, item);
  if (!target) return {};
  std::vector<CallHierarchyCall> out;
  for (const IncomingCalls& group : c.workspace.incoming_calls(*target)) {
    // The item describes the caller, and the ranges added below are the call sites, which lie in
    // that same file.
    CallHierarchyCall call{group.caller ? function_item(c, *group.caller) : module_item(c, *group.file), {}};
    // What the sites are, for editors to show apart: possible ones may reach another function.
    if (group.possible) {
      // Uncertainty goes before the kind of site: a possible group does not show its kind.
      call.item.detail = "possible: receiver type unknown";
    } else if (const char* kind = site_kind_detail(group.kind)) {
      call.item.detail = kind;
    }
    if (!c.indexing_note.empty()) {
      // The note is added after whatever detail is there, as in "property read · indexing: 3 of 10
      // files".
      call.item.detail = call.item.detail ? *call.item.detail + " · " + c.indexing_note : c.indexing_note;
    }
    for (const TextSpan& span : group.calls) call.from_ranges.push_back(range(c, *group.file, span));
    out.push_back(std::move(call));
  }
  return out;
}

std::vector<CallHierarchyCall> outgoing_calls(const FeatureContext& c, const CallHierarchyItem& item) {
  const std::optional<WorkspaceFunction> source = function_of_item(c, item);
  if (!source) return {};
  const IndexedFile& file = *source->file;
  std::vector<CallHierarchyCall> out;
  for (const OutgoingCalls& group : c.workspace.outgoing_calls(*source)) {
    CallHierarchyCall call;
    // These ranges lie in the calling function's file, not the callee's. They are filled before
    // the item because an undefined name takes its place from the first of them.
    for (const TextSpan& span : group.calls) call.from_ranges.push_back(range(c, file, span));
    if (group.constructed || group.callee) {
      // A constructor call shows the class it makes, as editors name it.
      call.item = group.constructed ? class_item(c, *group.constructed) : function_item(c, *group.callee);
      if (group.possible) {
        call.item.detail = "possible: receiver type unknown";
      } else if (const char* kind = site_kind_detail(group.kind)) {
        call.item.detail = kind;
      }
    } else {
      // A name the workspace does not define: the item stands at its first call.
      call.item.name = group.name;
      call.item.detail = "not defined in the workspace";
      call.item.uri = c.uri_of(file);
      // Relies on each group having at least one call; `front()` of an empty list is undefined.
      call.item.range = call.from_ranges.front();
      call.item.selection_range = call.from_ranges.front();
    }
    out.push_back(std::move(call));
  }
  return out;
}

std::vector<Location> definitions(const FeatureContext& c, const std::string& key, Position at) {
  const std::optional<std::size_t> at_offset = offset(c, key, at);
  if (!at_offset) return {};
  std::vector<Location> out;
  for (const WorkspaceDefinition& d : c.workspace.definitions_at(key, *at_offset)) {
    // A definition may be in another file than `key`, so both the URI and the line table come from
    // the definition's own file.
    out.push_back(Location{c.uri_of(*d.file), range(c, *d.file, d.span)});
  }
  return out;
}

std::vector<CodeLens> code_lenses(const FeatureContext& c, const std::string& key) {
  std::vector<CodeLens> lenses;
  for (const WorkspaceLens& lens : c.workspace.code_lenses(key)) {
    // The lens is anchored to the name alone, while an unused hint covers the whole definition.
    lenses.push_back(
        CodeLens{range(c, *lens.function.file, Workspace::name_span(lens.function)), lens.title});
  }
  return lenses;
}

std::vector<DocumentHighlight> document_highlights(const FeatureContext& c, const std::string& key,
                                                   Position at) {
  const std::optional<std::size_t> at_offset = offset(c, key, at);
  if (!at_offset) return {};
  // The dereference holds because `offset` has just found this file: it returns a value only for
  // an indexed key.
  const IndexedFile& file = *c.workspace.find(key);
  std::vector<DocumentHighlight> out;
  for (const WorkspaceHighlight& h : c.workspace.highlights(key, *at_offset)) {
    out.push_back(DocumentHighlight{range(c, file, h.span), h.kind == HighlightKind::caller
                                                                ? highlight_kind::kRead
                                                                : highlight_kind::kText});
  }
  return out;
}

std::vector<Location> references(const FeatureContext& c, const std::string& key, Position at,
                                 bool include_declaration) {
  const std::optional<std::size_t> at_offset = offset(c, key, at);
  if (!at_offset) return {};
  std::vector<Location> out;
  for (const WorkspaceReference& r : c.workspace.references(key, *at_offset, include_declaration)) {
    // Many references may share one file; the context's cache then spares a disk read for each.
    out.push_back(Location{c.uri_of(*r.file), range(c, *r.file, r.span)});
  }
  return out;
}

std::vector<UnusedHint> unused_hints(const FeatureContext& c, const std::string& key) {
  std::vector<UnusedHint> hints;
  for (const UnusedFunction& unused : c.workspace.unused_functions(key)) {
    hints.push_back(UnusedHint{range(c, *unused.function.file, Workspace::definition_span(unused.function)),
                               unused.message});
  }
  return hints;
}

namespace {

// Functions leave the switch through `break`, so the last return serves them.
int kind_of(SymbolKind kind) {
  switch (kind) {
    case SymbolKind::method:
      return symbol_kind::kMethod;
    case SymbolKind::class_type:
      return symbol_kind::kClass;
    case SymbolKind::function:
      break;
  }
  return symbol_kind::kFunction;
}

}  // namespace

std::vector<DocumentSymbol> document_symbols(const FeatureContext& c, const std::string& key) {
  const IndexedFile* file = c.workspace.find(key);
  if (file == nullptr) return {};
  // Converted list by list, as the outline nests, without recursion.
  const std::vector<OutlineSymbol> outline = zorbel::document_symbols(c.workspace.index(), key);
  std::vector<DocumentSymbol> out;
  // A stack of pairs: an outline list still to convert, and the list its symbols go to. For a
  // class with two methods, the first round writes the class and stacks its children; the next
  // writes the methods into the class just made. The pointers lead into `outline` and `out`, so
  // both must outlive the loop.
  std::vector<std::pair<const std::vector<OutlineSymbol>*, std::vector<DocumentSymbol>*>> lists{
      {&outline, &out}};
  while (!lists.empty()) {
    // The pair is copied out before the pop, which destroys the stacked one. Taking the last list
    // first does not affect the result, as each list keeps its own order.
    const auto [from, to] = lists.back();
    lists.pop_back();
    to->reserve(from->size());
    for (const OutlineSymbol& s : *from) {
      to->push_back(DocumentSymbol{
          s.name, kind_of(s.kind), range(c, *file, s.definition), range(c, *file, s.name_span), {}});
    }
    // `to` is complete: pointers to its symbols stay valid.
    for (std::size_t i = 0; i < from->size(); ++i)
      lists.emplace_back(&(*from)[i].children, &(*to)[i].children);
  }
  return out;
}

std::vector<SymbolInformation> workspace_symbols(const FeatureContext& c, std::string_view query) {
  std::vector<SymbolInformation> out;
  // The matches are taken by non-const reference so that their strings can be moved out; the order
  // that find_symbols gives is kept.
  for (SymbolMatch& m : find_symbols(c.workspace.index(), query)) {
    SymbolInformation symbol{std::move(m.name), kind_of(m.kind),
                             Location{c.uri_of(*m.file), range(c, *m.file, m.definition)}, std::nullopt};
    // A symbol with no container leaves the field unset, not an empty string.
    if (!m.container.empty()) symbol.container_name = std::move(m.container);
    out.push_back(std::move(symbol));
  }
  return out;
}

}  // namespace zorbel::lsp
