/*
 * Turns the server's protocol records into JSON and client JSON back into records. The writers
 * build on each other, from position to range to location or item, and each leaves one complete
 * value in the JsonWriter, so the caller places the key or array around it. The readers nest the
 * same way and throw at the first bad field, so a record comes back whole or not at all. No state
 * is kept between calls.
 */
#include "app/lsp/protocol.h"

#include <limits>
#include <utility>
#include <vector>

namespace zorbel::lsp {
namespace {

// The value is read as a signed 64-bit integer and checked before it is narrowed, so the cast
// cannot wrap: 4294967295 passes, while -1 and 4294967296 throw with the key in the message.
uint32_t read_coordinate(const Message& m, const JsonValue& v, std::string_view key) {
  const int64_t value = require_integer(m, &v, key);
  if (value < 0 || value > std::numeric_limits<uint32_t>::max()) {
    throw RpcError(error_code::kInvalidParams, "'" + std::string(key) + "' must be a uinteger");
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

void write_position(JsonWriter& w, const Position& p) {
  w.StartObject();
  write_key(w, "line");
  w.Uint(p.line);
  write_key(w, "character");
  w.Uint(p.character);
  w.EndObject();
}

void write_range(JsonWriter& w, const Range& r) {
  w.StartObject();
  write_key(w, "start");
  write_position(w, r.start);
  write_key(w, "end");
  write_position(w, r.end);
  w.EndObject();
}

void write_location(JsonWriter& w, const Location& l) {
  w.StartObject();
  write_key(w, "uri");
  write_string(w, l.uri);
  write_key(w, "range");
  write_range(w, l.range);
  w.EndObject();
}

void write_call_hierarchy_item(JsonWriter& w, const CallHierarchyItem& item) {
  w.StartObject();
  write_key(w, "name");
  write_string(w, item.name);
  write_key(w, "kind");
  w.Int(item.kind);
  // An absent detail leaves the key out instead of writing null.
  if (item.detail) {
    write_key(w, "detail");
    write_string(w, *item.detail);
  }
  write_key(w, "uri");
  write_string(w, item.uri);
  write_key(w, "range");
  write_range(w, item.range);
  write_key(w, "selectionRange");
  write_range(w, item.selection_range);
  w.EndObject();
}

void write_call_hierarchy_call(JsonWriter& w, const CallHierarchyCall& call, std::string_view direction) {
  w.StartObject();
  write_key(w, direction);
  write_call_hierarchy_item(w, call.item);
  write_key(w, "fromRanges");
  w.StartArray();
  // A call without ranges still writes an empty array, so the key is present in either case.
  for (const Range& r : call.from_ranges) write_range(w, r);
  w.EndArray();
  w.EndObject();
}

void write_document_highlight(JsonWriter& w, const DocumentHighlight& h) {
  w.StartObject();
  write_key(w, "range");
  write_range(w, h.range);
  write_key(w, "kind");
  w.Int(h.kind);
  w.EndObject();
}

void write_code_lens(JsonWriter& w, const CodeLens& lens) {
  w.StartObject();
  write_key(w, "range");
  write_range(w, lens.range);
  write_key(w, "command");
  w.StartObject();
  write_key(w, "title");
  write_string(w, lens.title);
  // No command to run: editors show the title as a label.
  write_key(w, "command");
  write_string(w, "");
  w.EndObject();
  w.EndObject();
}

void write_unused_hint(JsonWriter& w, const UnusedHint& hint) {
  constexpr int kHint = 4;
  constexpr int kUnnecessary = 1;
  w.StartObject();
  write_key(w, "range");
  write_range(w, hint.range);
  write_key(w, "severity");
  w.Int(kHint);
  write_key(w, "tags");
  w.StartArray();
  w.Int(kUnnecessary);
  w.EndArray();
  write_key(w, "source");
  write_string(w, "zorbel");
  write_key(w, "message");
  write_string(w, hint.message);
  w.EndObject();
}

// For a symbol A holding B, the loop opens A up to its children array and pushes A's list, then
// does the same for B. B's empty list closes B's array and object, and A's exhausted list closes
// A's. The symbols must not change meanwhile, since the stack points into them.
void write_document_symbols(JsonWriter& w, const std::vector<DocumentSymbol>& symbols) {
  // The lists being written, outermost first, each with the index of its next symbol.
  std::vector<std::pair<const std::vector<DocumentSymbol>*, std::size_t>> open{{&symbols, 0}};
  w.StartArray();
  while (!open.empty()) {
    auto& [list, next] = open.back();
    if (next == list->size()) {
      w.EndArray();
      open.pop_back();
      // The outermost list belongs to no symbol, so once the stack is empty there is no object
      // left to close.
      if (!open.empty()) w.EndObject();  // the symbol whose children these were
      continue;
    }
    // The index moves on before the emplace_back below, which may reallocate the stack and leave
    // list and next dangling. The symbol itself lies in the caller's vectors and stays valid.
    const DocumentSymbol& s = (*list)[next++];
    w.StartObject();
    write_key(w, "name");
    write_string(w, s.name);
    write_key(w, "kind");
    w.Int(s.kind);
    write_key(w, "range");
    write_range(w, s.range);
    write_key(w, "selectionRange");
    write_range(w, s.selection_range);
    write_key(w, "children");
    w.StartArray();
    open.emplace_back(&s.children, 0);
  }
}

void write_symbol_information(JsonWriter& w, const SymbolInformation& symbol) {
  w.StartObject();
  write_key(w, "name");
  write_string(w, symbol.name);
  write_key(w, "kind");
  w.Int(symbol.kind);
  write_key(w, "location");
  write_location(w, symbol.location);
  if (symbol.container_name) {
    write_key(w, "containerName");
    write_string(w, *symbol.container_name);
  }
  w.EndObject();
}

Position read_position(const Message& m, const JsonValue& v) {
  if (!v.IsObject()) throw RpcError(error_code::kInvalidParams, "a position must be an object");
  // Braced initialisers are evaluated left to right, so a bad line is reported before a bad
  // character.
  return Position{read_coordinate(m, v, "line"), read_coordinate(m, v, "character")};
}

Range read_range(const Message& m, const JsonValue& v) {
  return Range{read_position(m, require_object(&v, "start")), read_position(m, require_object(&v, "end"))};
}

TextDocumentPosition read_text_document_position(const Message& m, const JsonValue* params) {
  const JsonValue& document = require_object(params, "textDocument");
  return TextDocumentPosition{require_string(&document, "uri"),
                              read_position(m, require_object(params, "position"))};
}

CallHierarchyItem read_call_hierarchy_item(const Message& m, const JsonValue& v) {
  CallHierarchyItem item;
  item.name = require_string(&v, "name");
  item.uri = require_string(&v, "uri");
  // A missing kind falls back to a function. The detail is not read back, so an item that went to
  // the client and returned has none.
  item.kind = static_cast<int>(optional_integer(m, &v, "kind").value_or(symbol_kind::kFunction));
  item.range = read_range(m, require_object(&v, "range"));
  item.selection_range = read_range(m, require_object(&v, "selectionRange"));
  return item;
}

}  // namespace zorbel::lsp
