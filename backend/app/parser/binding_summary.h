// The binding summary of one file: what its names are bound to, as the syntax shows it, made
// from the same tree as the file's record so that an edit re-summarises one file only. It holds
// the scopes (module, class, function, lambda, comprehension) with the names each binds, the
// imports as written (relative ones with their level, resolved later against the file's
// package), class bases as written, the value or annotation that gives a name its type where
// the syntax shows one, the scope and callee of every call (in the record's call order), and
// the places where a name is read or assigned without being called (property reads and
// setters, functions handed on as values).
//
// Expressions are kept in one small form, a "dotted form": parts joined by ".", a part that
// ends in "()" is a call of what comes before, "?" stands for an expression the summary does
// not follow (a subscript, an operator) and "<builtin>" for a literal of a built-in type
// (a string, a list, a number...). `self.parser.feed` is "self.parser.feed", `Cls(x).run` is
// "Cls().run", `"".join` is "<builtin>.join", `items[0].close` is "?.close".
//
// Thread-safe as a value: made once, then only read.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/parser/python_parser.h"
#include "app/parser/record_builder.h"

namespace zorbel {

// A place in the text as records give it: line from 1, column in bytes from 0.
struct SourcePoint {
  int32_t line = 0;
  int32_t column = 0;
  friend auto operator<=>(const SourcePoint&, const SourcePoint&) = default;
  friend bool operator==(const SourcePoint&, const SourcePoint&) = default;
};

enum class ScopeKind : uint8_t { module, class_body, function, lambda, comprehension };

// How a function defined in a class body is bound to its class.
enum class MethodKind : uint8_t { plain, static_method, class_method, property };

enum class BindingKind : uint8_t {
  function,     // a def; `defines` is the scope it makes
  class_def,    // a class; `defines` is its body
  module,       // `import a.b as c` binds c to "a.b"; `import a.b` binds a to "a"
  from_import,  // `from m import n as x`: `module` and `level` say where, `value` is n
  star_import,  // `from m import *`, under the name "*"
  typed,        // an instance of the type whose dotted form is `value` (an annotation)
  alias,        // the value of the expression whose dotted form is `value`
  unknown,      // a parameter, a loop variable, a value the syntax does not type
  global_decl,  // `global x`: the name lives in the module scope
  nonlocal_decl,
};

struct SummaryBinding {
  std::string name;
  BindingKind kind = BindingKind::unknown;
  int32_t scope = 0;        // the scope that binds it
  int32_t value_scope = 0;  // the scope `value` is read in: `scope`, or the method of `self.x = ...`
  std::string value;        // see BindingKind
  std::string module;       // from_import and star_import: the module as written, dots of level cut
  int32_t level = 0;        // from_import and star_import: the leading dots of a relative import
  int32_t defines = -1;     // function and class_def: the scope made
  // An attribute of the instances of the class `scope` (`self.x = ...` in one of its methods),
  // which only member lookups see.
  bool on_instance = false;
  SourcePoint at;  // where the bound name stands (a star import: the star)
  friend bool operator==(const SummaryBinding&, const SummaryBinding&) = default;
};

struct SummaryScope {
  ScopeKind kind = ScopeKind::module;
  int32_t parent = -1;
  SourcePoint start;
  SourcePoint end;
  std::string name;        // of a class or function
  SourcePoint name_start;  // where that name starts; `start` for a scope without a name
  int32_t function = -1;   // a function scope: the index of its entry in the record's functions
  // A function in a class body: how it binds, and the name of its first parameter when that
  // stands for the instance (or, for a classmethod, the class).
  MethodKind method = MethodKind::plain;
  bool is_property_setter = false;  // `@name.setter`
  std::string self_name;
  std::string returns;                // the dotted form of the return annotation, if any
  std::vector<std::string> returned;  // the dotted forms of its `return` values (a few at most)
  // A decorated function: the dotted form of its first decorator, the one whose result its name
  // holds and that runs first at each call ("?" when it has no dotted form).
  std::string decorator;
  // The elements of the tuples it returns (`return token, rest`), each "INDEX\x1eFORM".
  std::vector<std::string> returned_items;
  std::vector<std::string> bases;  // a class: the dotted forms of its bases, in order
  // A function or lambda: its parameters' names in order; `*name` (or `*` alone) for the star,
  // `**name` for the double star. A parameter after a star is keyword-only.
  std::vector<std::string> parameters;
  // The bindings of this scope: summary.bindings[bindings_begin, bindings_end), sorted by name.
  uint32_t bindings_begin = 0;
  uint32_t bindings_end = 0;
  friend bool operator==(const SummaryScope&, const SummaryScope&) = default;
};

// What a name site does beside being read.
enum class NameUse : uint8_t {
  read,       // any read or assignment
  raised,     // `raise name`: constructs the class it names
  decorates,  // `@name` on a definition: calls it with the definition
};

// A name read or assigned, not called: `x.name` or a bare `name`.
struct NameSite {
  std::string name;
  std::string receiver;  // the dotted form of what stands before the last "."; empty for a bare name
  SourcePoint at;        // where the name starts
  int32_t end_column = 0;
  int32_t scope = 0;
  bool store = false;  // assigned to (`x.name = ...`)
  NameUse use = NameUse::read;
  friend bool operator==(const NameSite&, const NameSite&) = default;
};

struct BindingSummary {
  std::vector<SummaryScope> scopes;  // in document order; scopes[0] is the module
  std::vector<SummaryBinding> bindings;
  // By the record's calls, in their order: the innermost scope of each call and the dotted form
  // of its callee.
  std::vector<int32_t> call_scopes;
  std::vector<std::string> callees;
  // By the same calls: the arguments whose dotted form is known, encoded (see CallArgument).
  std::vector<std::string> call_arguments;
  std::vector<NameSite> name_sites;

  // The bindings of `name` in `scope`; empty when it binds none.
  std::pair<const SummaryBinding*, const SummaryBinding*> bindings_of(int32_t scope,
                                                                      std::string_view name) const;
  std::size_t heap_bytes() const;
  // Gives back the room kept for growth, for a summary that is complete and kept long.
  void shrink_to_fit();
  friend bool operator==(const BindingSummary&, const BindingSummary&) = default;
};
using SummaryPtr = std::shared_ptr<const BindingSummary>;

// One argument of a call whose value has a dotted form: `f(handler)`, `f(key=self.on_done)`.
struct CallArgument {
  int32_t position = -1;     // among the positional arguments; -1 for a keyword argument
  std::string_view keyword;  // a keyword argument's name
  std::string_view form;     // the value's dotted form
};
// The arguments of one call, as BindingSummary::call_arguments holds them: each
// "POSITION\x1eFORM" or "=KEYWORD\x1eFORM", ended by '\x1f'. Positional arguments after a `*`
// splat have no known position and are left out.
void append_call_argument(std::string& encoded, int32_t position, std::string_view keyword,
                          std::string_view form);
std::vector<CallArgument> decode_call_arguments(std::string_view encoded);

// The summary of `tree`: its calls and functions come in the order the record of the same tree
// lists them. Only the module scope when the tree is null. Never throws but for want of
// memory; a tree with errors gives what its valid parts show.
BindingSummary summarize_bindings(const ParseTree* tree);

// The record of `tree`, as PythonParser::analyze_tree makes it, with its summary: both from one
// walk of the tree. For a null tree, the empty record (no note) and the module scope alone.
// `notes` and `decorators` as for analyze_tree.
struct SummarizedRecord {
  AnalysisRecord record;
  BindingSummary summary;
};
SummarizedRecord analyze_and_summarize(const ParseTree* tree, std::string_view code,
                                       ParseNotes* notes = nullptr, const DecoratorMap* decorators = nullptr);

// The summary of `tree`, the record's entries of the same tree (without callers or counts) and
// its imports (as extract_imports gives them): all from one walk. For one piece of a text parsed
// piece by piece (see block_analysis.h).
struct SummarizedRows {
  RecordRows rows;
  BindingSummary summary;
  std::vector<ImportRecord> imports;
};
SummarizedRows summarize_rows(const ParseTree& tree);

// The builtin names whose calls and members never reach a workspace definition.
bool is_builtin_name(std::string_view name);

}  // namespace zorbel
