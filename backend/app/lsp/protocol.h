// Protocol records of the language server that its features answer with or read, as plain
// structs with free read and write functions. Positions are already in the negotiated encoding.
//
// Thread-safe: plain values and pure functions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/lsp/json_rpc.h"
#include "app/lsp/position_encoding.h"

namespace zorbel::lsp {

struct Range {
  Position start;
  Position end;
  friend bool operator==(const Range&, const Range&) = default;
};

struct Location {
  std::string uri;
  Range range;
  friend bool operator==(const Location&, const Location&) = default;
};

namespace symbol_kind {
inline constexpr int kModule = 2;
inline constexpr int kClass = 5;
inline constexpr int kMethod = 6;
inline constexpr int kFunction = 12;
}  // namespace symbol_kind

struct CallHierarchyItem {
  std::string name;
  int kind = symbol_kind::kFunction;
  std::optional<std::string> detail;
  std::string uri;
  Range range;
  Range selection_range;
};

// One caller (incoming) or callee (outgoing) with the ranges of the calls, in the caller's file.
struct CallHierarchyCall {
  CallHierarchyItem item;
  std::vector<Range> from_ranges;
};

namespace highlight_kind {
inline constexpr int kText = 1;
inline constexpr int kRead = 2;
}  // namespace highlight_kind

struct DocumentHighlight {
  Range range;
  int kind = highlight_kind::kText;
};

struct CodeLens {
  Range range;
  std::string title;
};

// A hint that a function is unused, tagged Unnecessary so that editors fade it.
struct UnusedHint {
  Range range;
  std::string message;
};

// A definition of a document's outline, with those it holds.
struct DocumentSymbol {
  std::string name;
  int kind = symbol_kind::kFunction;
  Range range;            // the whole definition
  Range selection_range;  // its name
  std::vector<DocumentSymbol> children;
};

// A definition that workspace/symbol found.
struct SymbolInformation {
  std::string name;
  int kind = symbol_kind::kFunction;
  Location location;
  std::optional<std::string> container_name;
};

struct TextDocumentPosition {
  std::string uri;
  Position position;
};

void write_position(JsonWriter& w, const Position& p);
void write_range(JsonWriter& w, const Range& r);
void write_location(JsonWriter& w, const Location& l);
void write_call_hierarchy_item(JsonWriter& w, const CallHierarchyItem& item);
// `direction` is "from" (incoming calls) or "to" (outgoing calls).
void write_call_hierarchy_call(JsonWriter& w, const CallHierarchyCall& call, std::string_view direction);
void write_document_highlight(JsonWriter& w, const DocumentHighlight& h);
void write_code_lens(JsonWriter& w, const CodeLens& lens);
void write_unused_hint(JsonWriter& w, const UnusedHint& hint);
// The array of `symbols`, each with its children (an empty array when it has none), nested to
// any depth without recursion.
void write_document_symbols(JsonWriter& w, const std::vector<DocumentSymbol>& symbols);
void write_symbol_information(JsonWriter& w, const SymbolInformation& symbol);

// Readers throw RpcError(kInvalidParams) naming the first bad field.
Position read_position(const Message& m, const JsonValue& v);
Range read_range(const Message& m, const JsonValue& v);
TextDocumentPosition read_text_document_position(const Message& m, const JsonValue* params);
CallHierarchyItem read_call_hierarchy_item(const Message& m, const JsonValue& v);

}  // namespace zorbel::lsp
