/*
 * Walks a parsed Python syntax tree once and writes down what each scope binds, which calls it
 * makes and where names are read or stored, with expressions reduced to short dotted texts such as
 * `self.repo.find`. The walk runs on an explicit stack of frames: a visit handles one node,
 * appends to the summary and pushes the children still to be seen, each with the scope it is
 * evaluated in. The same walk can feed a record builder and an import list, so that one pass over
 * the tree serves all three. When the stack is empty the bindings are sorted and given to their
 * scopes as ranges; lookup by name is a binary search over such a range and so works only after
 * that step. Call arguments travel as one encoded string per call, written and read back by a pair
 * of functions near the end.
 */
#include "app/parser/binding_summary.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "app/parser/imports.h"
#include "app/parser/named_children.h"
#include "app/parser/record_builder.h"

// The entry point of the Python grammar library; C linkage, because the generated parser is C
// code.
extern "C" const TSLanguage* tree_sitter_python();

namespace zorbel {
namespace {

// The node types the summary tells apart; every other type is `other`.
enum class Node : uint8_t {
  other,
  module,
  decorated_definition,
  decorator,
  function_definition,
  class_definition,
  lambda,
  comprehension,
  for_in_clause,
  for_statement,
  import_statement,
  import_from_statement,
  future_import_statement,
  aliased_import,
  dotted_name,
  relative_import,
  import_prefix,
  wildcard_import,
  global_statement,
  nonlocal_statement,
  assignment,
  augmented_assignment,
  named_expression,
  with_item,
  as_pattern,
  except_clause,
  call,
  attribute,
  identifier,
  keyword_argument,
  // Nodes of this kind are opened by bind_target and their parts bound one by one. An
  // `expression_list` is mapped here too, so on the right of an assignment or in a return, form()
  // gives it "?" and not "<builtin>".
  pattern,  // tuples, lists and the like as assignment targets
  parameter_identifier_holder,
  typed_parameter,
  default_parameter,
  typed_default_parameter,
  splat_pattern,
  subscript,
  parenthesized_expression,
  // Literals that form() reduces to "<builtin>". A plain string has a kind of its own, since as an
  // annotation it may quote the name of a class; a concatenated string is not read that way and
  // belongs here.
  builtin_literal,
  none,
  type,
  binary_operator,
  string,
  comment,
  return_statement,
  raise_statement,
};

// The grammar's numbers, looked up once, so that the walk compares small integers where it would
// otherwise compare names. A field id is 0 when the grammar has no field of that name.
struct Grammar {
  std::vector<Node> node_of;  // by symbol
  TSFieldId name = 0, value = 0, left = 0, right = 0, type = 0, body = 0, parameters = 0, return_type = 0,
            superclasses = 0, definition = 0, function = 0, arguments = 0, object = 0, attribute = 0,
            alias = 0, module_name = 0, key = 0;
};

// Built on first use and only read afterwards. The initialisation of a function's static runs once
// even when several threads arrive together, so no lock is needed here.
const Grammar& grammar() {
  static const Grammar g = [] {
    Grammar out;
    const TSLanguage* lang = tree_sitter_python();
    const uint32_t count = ts_language_symbol_count(lang);
    out.node_of.assign(count, Node::other);
    // Names that the walk treats alike share a kind: the four comprehension forms become one, as
    // do the pattern lists and the literals. A node type left out of this table stays `other`, and
    // visit() then just goes through its children.
    static const std::vector<std::pair<std::string_view, Node>> kNames = {
        {"module", Node::module},
        {"decorated_definition", Node::decorated_definition},
        {"decorator", Node::decorator},
        {"function_definition", Node::function_definition},
        {"class_definition", Node::class_definition},
        {"lambda", Node::lambda},
        {"list_comprehension", Node::comprehension},
        {"set_comprehension", Node::comprehension},
        {"dictionary_comprehension", Node::comprehension},
        {"generator_expression", Node::comprehension},
        {"for_in_clause", Node::for_in_clause},
        {"for_statement", Node::for_statement},
        {"import_statement", Node::import_statement},
        {"import_from_statement", Node::import_from_statement},
        {"future_import_statement", Node::future_import_statement},
        {"aliased_import", Node::aliased_import},
        {"dotted_name", Node::dotted_name},
        {"relative_import", Node::relative_import},
        {"import_prefix", Node::import_prefix},
        {"wildcard_import", Node::wildcard_import},
        {"global_statement", Node::global_statement},
        {"nonlocal_statement", Node::nonlocal_statement},
        {"assignment", Node::assignment},
        {"augmented_assignment", Node::augmented_assignment},
        {"named_expression", Node::named_expression},
        {"with_item", Node::with_item},
        {"as_pattern", Node::as_pattern},
        {"except_clause", Node::except_clause},
        {"call", Node::call},
        {"attribute", Node::attribute},
        {"identifier", Node::identifier},
        {"keyword_argument", Node::keyword_argument},
        {"pattern_list", Node::pattern},
        {"tuple_pattern", Node::pattern},
        {"list_pattern", Node::pattern},
        {"expression_list", Node::pattern},
        {"as_pattern_target", Node::pattern},
        {"typed_parameter", Node::typed_parameter},
        {"default_parameter", Node::default_parameter},
        {"typed_default_parameter", Node::typed_default_parameter},
        {"list_splat_pattern", Node::splat_pattern},
        {"dictionary_splat_pattern", Node::splat_pattern},
        {"subscript", Node::subscript},
        {"parenthesized_expression", Node::parenthesized_expression},
        {"concatenated_string", Node::builtin_literal},
        {"integer", Node::builtin_literal},
        {"float", Node::builtin_literal},
        {"list", Node::builtin_literal},
        {"dictionary", Node::builtin_literal},
        {"set", Node::builtin_literal},
        {"tuple", Node::builtin_literal},
        {"true", Node::builtin_literal},
        {"false", Node::builtin_literal},
        {"none", Node::none},
        {"type", Node::type},
        {"binary_operator", Node::binary_operator},
        {"string", Node::string},
        {"comment", Node::comment},
        {"return_statement", Node::return_statement},
        {"raise_statement", Node::raise_statement},
    };
    for (uint32_t s = 0; s < count; ++s) {
      const auto symbol = static_cast<TSSymbol>(s);
      // Keywords and punctuation are symbols as well, and some are spelled like a node type: the
      // token `lambda` inside a lambda has the same name as the node. Only regular symbols are
      // mapped, so a token is not taken for the construct it belongs to.
      if (ts_language_symbol_type(lang, symbol) != TSSymbolTypeRegular) continue;
      const std::string_view name = ts_language_symbol_name(lang, symbol);
      // The table is filled by symbol, not by looking up one id for each name, because a grammar
      // may have several symbols with the same name; each of them gets the kind.
      for (const auto& [n, node] : kNames) {
        if (n == name) out.node_of[s] = node;
      }
    }
    // The length is passed along with the pointer, so the name need not end in a null byte.
    const auto field = [lang](std::string_view n) {
      return ts_language_field_id_for_name(lang, n.data(), static_cast<uint32_t>(n.size()));
    };
    out.name = field("name");
    out.value = field("value");
    out.left = field("left");
    out.right = field("right");
    out.type = field("type");
    out.body = field("body");
    out.parameters = field("parameters");
    out.return_type = field("return_type");
    out.superclasses = field("superclasses");
    out.definition = field("definition");
    out.function = field("function");
    out.arguments = field("arguments");
    out.object = field("object");
    out.attribute = field("attribute");
    out.alias = field("alias");
    out.module_name = field("module_name");
    out.key = field("key");
    return out;
  }();
  return g;
}

// The kind of a node by table lookup. An error node carries a symbol beyond the language's own
// count, which the bound check turns into `other`; the walk then still visits what the broken
// piece of source holds.
Node node_kind(TSNode node) {
  const std::vector<Node>& table = grammar().node_of;
  const TSSymbol symbol = ts_node_symbol(node);
  return symbol < table.size() ? table[symbol] : Node::other;
}

SourcePoint point(TSPoint p) {
  return SourcePoint{static_cast<int32_t>(p.row + 1), static_cast<int32_t>(p.column)};
}

// A child with its field, as a cursor reports them.
using Child = ZorbelNamedChild;

// The named children of a node, with their fields; held inline when they are few, as most are.
class NamedChildren {
 public:
  // The first call fills at most kInline entries and gives the full count. With 5 children that is
  // all; with 12 the count shows that the inline array was too short, and a second call fills a
  // vector of 12 from the start. Entries of the inline array past the count are not initialised
  // and must not be read.
  explicit NamedChildren(TSNode node) : size_(zorbel_named_children(node, inline_.data(), kInline)) {
    if (size_ > kInline) {
      heap_.resize(size_);
      zorbel_named_children(node, heap_.data(), size_);
    }
  }
  // Which storage is in use is decided by the count on each call and no pointer is kept, so a copy
  // of the object does not point into the one it was copied from.
  const Child* begin() const { return size_ > kInline ? heap_.data() : inline_.data(); }
  const Child* end() const { return begin() + size_; }
  // The first child in `field` (as ts_node_child_by_field_id finds a named one); null if none.
  TSNode in_field(TSFieldId field) const {
    // Fields can repeat among siblings; the first in document order wins. The null node returned
    // for a missing field is one that push() and form() accept, so their callers can pass the
    // result on unchecked.
    for (const Child& c : *this) {
      if (c.field == field) return c.node;
    }
    return TSNode{};
  }

 private:
  static constexpr uint32_t kInline = 8;
  std::array<Child, kInline> inline_;
  std::vector<Child> heap_;
  // Declared after `inline_` on purpose: members are initialised in the order of declaration, and
  // the initialiser of this one writes into that array.
  uint32_t size_;
};

// The bound on the recursion of form(), which would otherwise use native stack in step with how
// deeply the source nests. Depths 0 to 48 are worked out; anything below becomes "?". It also
// limits the cost of long attribute chains, whose form is computed again at each link.
constexpr int kMaxFormDepth = 48;
// The return values kept per function: enough for the usual early returns.
constexpr std::size_t kMaxReturned = 4;

// How identifiers and attributes met under a node count.
// How an expression is met: read, assigned, raised (`raise X`) or applied as a decorator.
enum class Role : uint8_t { load, target, raised, decorates };

// Only the two special roles have a use of their own; whether a site is a store is told by a
// separate flag of the site, not by its use.
NameUse use_of(Role role) {
  return role == Role::raised      ? NameUse::raised
         : role == Role::decorates ? NameUse::decorates
                                   : NameUse::read;
}

// Decorators of a definition that change how it binds.
struct Decorations {
  // Filled by decorated_definition and carried in the frame of the definition, since the function
  // is visited later and its own node does not contain the decorators.
  bool static_method = false;
  bool class_method = false;
  bool property = false;
  bool setter = false;
  std::string outermost;  // the dotted form of the first decorator written, which runs last
};

// One walk over one tree. It keeps a reference to the tree, and pending name sites view its source
// text, so the tree must outlive the object. An object serves for a single run(), which moves the
// finished summary out.
class Summarizer {
 public:
  // With `record`, the walk also feeds it the tree's definitions and calls; with `imports`, it
  // collects the tree's imports as extract_imports does.
  Summarizer(const ParseTree& tree, RecordBuilder* record, std::vector<ImportRecord>* imports = nullptr)
      : tree_(tree), record_(record), imports_(imports) {}
  Summarizer(const Summarizer&) = delete;
  Summarizer& operator=(const Summarizer&) = delete;

  // The driver of the walk: opens the module scope, works the stack until it is empty, then
  // finishes the summary. The module scope is added before anything else, so it has index 0, the
  // scope the root's frame is given. The explicit stack keeps deeply nested source from exhausting
  // the native one.
  BindingSummary run() {
    SummaryScope module;
    module.kind = ScopeKind::module;
    module.start = point(ts_node_start_point(tree_.root()));
    module.end = point(ts_node_end_point(tree_.root()));
    module.name_start = module.start;
    out_.scopes.push_back(module);
    // Room for the usual: the standard library has a name site per 40 to 50 bytes of text.
    sites_.reserve(tree_.source.size() / 32);
    stack_.reserve(256);
    push(tree_.root(), 0, Role::load);
    while (!stack_.empty()) {
      // Copied before the pop, and the visit is given the copy: its pushes may make the vector
      // reallocate, which would leave a reference to the popped element dangling.
      const Frame frame = stack_.back();
      stack_.pop_back();
      const std::size_t pushed_from = stack_.size();
      visit(frame);
      // The visit pushed in document order: the first it pushed is visited next.
      std::reverse(stack_.begin() + static_cast<std::ptrdiff_t>(pushed_from), stack_.end());
    }
    // This has to wait for the end of the walk: an assignment further down a function makes a name
    // local in the whole function, so a read met earlier can be judged only when all bindings are
    // known.
    finish();
    // A summary is kept for as long as its file is indexed: without the room kept for growth.
    out_.shrink_to_fit();
    // The explicit move is needed because a member, unlike a local variable, is not moved by a
    // plain return.
    return std::move(out_);
  }

 private:
  // What is left to do for one node. The scope is an index into the summary's scopes, not a
  // pointer, because that vector grows while frames wait on the stack.
  struct Frame {
    TSNode node;
    int32_t scope;
    Role role;
    Decorations decorations;
    int32_t function;  // the record's entry of the named function definition that holds the node
  };

  // The source text of a node, as a view that is valid as long as the tree is. A range that is
  // reversed or runs past the source gives an empty view, which bind() then ignores.
  std::string_view text(TSNode node) const {
    const uint32_t start = ts_node_start_byte(node);
    const uint32_t end = ts_node_end_byte(node);
    if (start > end || end > tree_.source.size()) return {};
    return std::string_view(tree_.source).substr(start, end - start);
  }

  static NamedChildren children(TSNode node) { return NamedChildren(node); }

  // Handlers push in document order; run() then turns a visit's pushes around so that they
  // are visited in that order, as the record's walk meets them.
  void push(TSNode node, int32_t scope, Role role, Decorations decorations = {}) {
    // Null nodes are dropped here, so handlers can push an optional field without asking whether
    // it is there. The frame takes the function entry current at the time of the push, which is
    // how it is handed down to descendants.
    if (!ts_node_is_null(node)) stack_.push_back(Frame{node, scope, role, decorations, function_});
  }
  void push_all(const std::vector<Child>& list, int32_t scope, Role role) {
    for (const Child& c : list) push(c.node, scope, role);
  }
  // Pushes the named children of `node` as loads in `scope`: the common case. A token other
  // than a name (a number, a string's content, a comment) has nothing to visit.
  void push_children(TSNode node, int32_t scope) {
    for (const Child& c : children(node)) {
      if (c.leaf && node_kind(c.node) != Node::identifier) continue;
      stack_.push_back(Frame{c.node, scope, Role::load, {}, function_});
    }
  }

  // Adds a binding in the order met; sort_bindings groups them later. `value` is a form to be
  // looked up in `value_scope`, which starts as the scope of the binding itself. Where the value
  // belongs to another scope, as for parameter defaults and instance attributes, the caller
  // changes it on the binding just added.
  void bind(int32_t scope, std::string_view name, BindingKind kind, std::string value = {}, TSNode at = {}) {
    if (name.empty()) return;
    SummaryBinding b;
    if (!ts_node_is_null(at)) b.at = point(ts_node_start_point(at));
    b.name = std::string(name);
    b.kind = kind;
    b.scope = scope;
    b.value_scope = scope;
    b.value = std::move(value);
    out_.bindings.push_back(std::move(b));
  }

  // `name_node`, of a class or function, may be null (also for a definition without a name).
  int32_t open_scope(ScopeKind kind, int32_t parent, TSNode node, std::string_view name,
                     TSNode name_node = TSNode{}) {
    SummaryScope s;
    s.kind = kind;
    s.parent = parent;
    s.start = point(ts_node_start_point(node));
    s.end = point(ts_node_end_point(node));
    s.name = std::string(name);
    s.name_start = ts_node_is_null(name_node) ? s.start : point(ts_node_start_point(name_node));
    out_.scopes.push_back(std::move(s));
    // The new scope's index is its identity in bindings, calls and sites. A scope is opened only
    // while its parent is already in the list, so a parent's index is smaller than that of its
    // children. The push may move the whole vector, so no reference to a scope may be held across
    // this method.
    return static_cast<int32_t>(out_.scopes.size() - 1);
  }

  // The dotted form of an expression (see the header).
  std::string form(TSNode node, bool annotation = false, int depth = 0) {
    if (ts_node_is_null(node) || depth > kMaxFormDepth) return "?";
    const Grammar& g = grammar();
    switch (node_kind(node)) {
      case Node::identifier:
        return std::string(text(node));
      case Node::attribute: {
        const NamedChildren parts = children(node);
        const std::string object = form(parts.in_field(g.object), annotation, depth + 1);
        const TSNode attr = parts.in_field(g.attribute);
        // An unknown object does not make the whole form unknown: `(a + b).x` gives "?.x", which
        // still tells the attribute's name.
        return object + "." + (ts_node_is_null(attr) ? std::string("?") : std::string(text(attr)));
      }
      case Node::call:
        // Arguments are left out of the form; call() encodes them separately. The callee is read
        // as an ordinary expression even inside an annotation, so a string or subscript in it is
        // not taken for a type.
        return form(children(node).in_field(g.function), false, depth + 1) + "()";
      case Node::parenthesized_expression:
      case Node::type: {
        // Both kinds just wrap an expression. Passing through a `type` node turns on the
        // annotation reading for all that is inside it, parentheses keep whichever reading they
        // were met with.
        const TSNode inner = ts_node_named_child(node, 0);
        return form(inner, annotation || node_kind(node) == Node::type, depth + 1);
      }
      case Node::builtin_literal:
        return "<builtin>";
      case Node::none:
        return "<none>";
      case Node::string: {
        if (!annotation) return "<builtin>";
        // A forward reference: "Cls" as an annotation.
        std::string_view t = text(node);
        // The quotes must be the first and last characters, so a prefixed string such as `r"Repo"`
        // is refused. `"pkg.Repo"` loses its quotes and is returned as pkg.Repo; `"List[Repo]"`
        // contains brackets, fails the test of characters and gives "?". Setting bit 0x20 folds
        // ASCII capitals to small letters, so one range covers both.
        if (t.size() >= 2 && (t.front() == '"' || t.front() == '\'') && t.back() == t.front()) {
          t = t.substr(1, t.size() - 2);
          const bool dotted = !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
            return c == '.' || c == '_' || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
          });
          if (dotted) return std::string(t);
        }
        return "?";
      }
      case Node::subscript: {
        if (!annotation) {
          // An element of a container at a constant key: `ops["add"]`, `handlers[0]`.
          const NamedChildren parts = children(node);
          // Named child 0 is the container and child 1 the key; exactly two are required, so `m[0,
          // 1]` gives "?". The key keeps its quotes as written, and bind_elements makes its keys
          // with the same method, so that `ops["add"]` at a call equals the name bound for the
          // element.
          const std::string key = constant_key(ts_node_named_child(node, 1));
          if (key.empty() || ts_node_named_child_count(node) != 2) return "?";
          const std::string outer = form(parts.in_field(g.value), false, depth + 1);
          return outer == "?" ? outer : outer + "[" + key + "]";
        }
        const std::string outer = form(children(node).in_field(g.value), true, depth + 1);
        // The last part of the dotted name: for "typing.Optional" it is "Optional". Without a dot,
        // rfind gives npos, and npos + 1 wraps to 0, so the whole name is taken.
        const std::string_view last = std::string_view(outer).substr(outer.rfind('.') + 1);
        // These wrappers say nothing about which class the value has, so their first argument is
        // used: `Optional[Repo]` gives "Repo", and so does `Annotated[Repo, meta]`. Another
        // generic is reduced to its container: `List[Repo]` gives "List".
        if (last == "Optional" || last == "Annotated" || last == "Final" || last == "ClassVar") {
          return form(ts_node_named_child(node, 1), true, depth + 1);
        }
        return outer;
      }
      case Node::binary_operator: {
        if (!annotation) return "?";
        const NamedChildren sides = children(node);
        const std::string left = form(sides.in_field(g.left), true, depth + 1);
        const std::string right = form(sides.in_field(g.right), true, depth + 1);
        // `Repo | None` is as good as `Repo` for finding the class, on whichever side the None
        // stands. A union of two classes names no single one and gives "?".
        if (right == "<none>") return left;
        if (left == "<none>") return right;
        return "?";
      }
      case Node::comprehension:
        return "<builtin>";
      default:
        return "?";
    }
  }

  // The scope a `self.x = ...` in `scope` adds to: the class of the method it is in, when the
  // receiver is the method's instance parameter.
  int32_t instance_class(int32_t scope, std::string_view receiver) const {
    // Gives the class scope's index, or -1 when the receiver is not the instance. `self_name` is
    // set only on a function directly in a class body, so the parent returned is that class; in a
    // function nested in a method it is empty and `self.x = ...` there adds nothing. A class
    // method's first parameter is the class and not an instance, hence the second test. The
    // method's own visit sets these fields before its body is visited.
    const SummaryScope& s = out_.scopes[static_cast<std::size_t>(scope)];
    if (s.kind != ScopeKind::function || s.self_name.empty() || s.self_name != receiver) return -1;
    if (s.method == MethodKind::static_method || s.method == MethodKind::class_method) return -1;
    return s.parent;
  }

  // Notes where a name is read or stored. A bare name has an empty receiver, an attribute has the
  // form of its object: the `find` of `self.repo.find` has the receiver "self.repo". The name
  // stays a view into the source until finish() decides whether the site is kept.
  void name_site(TSNode name_node, std::string receiver, int32_t scope, bool store,
                 NameUse use = NameUse::read) {
    if (ts_node_is_null(name_node)) return;
    PendingSite site;
    site.use = use;
    site.name = text(name_node);
    site.receiver = std::move(receiver);
    site.at = point(ts_node_start_point(name_node));
    const TSPoint end = ts_node_end_point(name_node);
    // An end column makes sense only on the line the name starts on. The row counts from 0 and the
    // line from 1, hence the + 1; a name that ends on another line gets its start column, an empty
    // range.
    site.end_column = end.row + 1 == static_cast<uint32_t>(site.at.line) ? static_cast<int32_t>(end.column)
                                                                         : site.at.column;
    site.scope = scope;
    site.store = store;
    sites_.push_back(std::move(site));
  }

  // Binds the names an assignment target introduces: `value` for a lone name (or an instance
  // attribute), unknown for the parts of a tuple.
  void bind_target(TSNode node, int32_t scope, BindingKind kind, const std::string& value) {
    // Follows the shape of the target down to its names. An attribute target is always noted as a
    // store, but becomes a binding only when it is set on the method's instance.
    const Grammar& g = grammar();
    switch (node_kind(node)) {
      case Node::identifier:
        bind(scope, text(node), kind, value, node);
        return;
      case Node::attribute: {
        const NamedChildren parts = children(node);
        const TSNode object = parts.in_field(g.object);
        const TSNode attr = parts.in_field(g.attribute);
        const std::string receiver = form(object);
        if (node_kind(object) == Node::identifier && !ts_node_is_null(attr)) {
          // In a method, `self.repo = make()` binds `repo` in the class, with the value "make()"
          // and `on_instance` set. The value scope is set back to the method, because `make` has
          // to be looked up where the assignment stands and not in the class body. An object that
          // is more than a bare name, as in `self.a.b = x`, is not bound.
          const int32_t cls = instance_class(scope, receiver);
          if (cls >= 0) {
            bind(cls, text(attr), kind, value, attr);
            out_.bindings.back().on_instance = true;
            out_.bindings.back().value_scope = scope;
          }
        }
        name_site(attr, receiver, scope, true);
        push(object, scope, Role::load);
        return;
      }
      case Node::pattern:
      case Node::splat_pattern:
      case Node::parenthesized_expression:
      case Node::builtin_literal:  // a tuple or list as a target
        // Which part of the value a nested name receives is not worked out here, so the parts are
        // bound as unknown whatever value was passed in. The binding still matters: it makes the
        // name local to its scope.
        for (const Child& c : children(node)) bind_target(c.node, scope, BindingKind::unknown, {});
        return;
      default:
        // A target such as `rows[i]` binds no name; `rows` and `i` are merely read, so the node is
        // visited as a load.
        push(node, scope, Role::load);
        return;
    }
  }

  // The name a parameter list gives the parameter `node`, as SummaryScope::parameters holds it;
  // empty for what is no parameter (a comment, a positional-only marker).
  std::string parameter_name(TSNode node) {
    // Keeps the stars as part of the name: `*args` gives "*args", `**kw` gives "**kw", and a lone
    // star gives "*". The star tells a parameter that collects arguments from one that takes a
    // single argument.
    const std::string_view type = ts_node_type(node);
    if (type == "keyword_separator") return "*";
    if (type == "list_splat_pattern" || type == "dictionary_splat_pattern") {
      const TSNode inner = ts_node_named_child(node, 0);
      const std::string stars = type == "list_splat_pattern" ? "*" : "**";
      return ts_node_is_null(inner) || node_kind(inner) != Node::identifier
                 ? stars
                 : stars + std::string(text(inner));
    }
    if (node_kind(node) == Node::identifier) return std::string(text(node));
    if (node_kind(node) == Node::typed_parameter) {
      const TSNode inner = ts_node_named_child(node, 0);
      // The child may itself be a starred pattern, so the method calls itself: `*args: int` gives
      // "*args".
      return ts_node_is_null(inner) ? std::string() : parameter_name(inner);
    }
    if (node_kind(node) == Node::default_parameter || node_kind(node) == Node::typed_default_parameter) {
      const TSNode n = children(node).in_field(grammar().name);
      return !ts_node_is_null(n) && node_kind(n) == Node::identifier ? std::string(text(n)) : std::string();
    }
    return {};
  }

  // Binds the parameters in `scope`, the function's own, but visits annotations and defaults in
  // `outer`, since Python evaluates them where the definition stands. `first_name` receives the
  // name of the first entry if that is a plain, typed or defaulted parameter; for `def f(*args)`
  // it is left as it was. A lambda passes null because it has no receiver.
  void parameters(TSNode list, int32_t scope, int32_t outer, std::string* first_name) {
    const Grammar& g = grammar();
    bool first = true;
    for (const Child& c : children(list)) {
      if (std::string name = parameter_name(c.node); !name.empty() && ts_node_is_named(c.node)) {
        out_.scopes[static_cast<std::size_t>(scope)].parameters.push_back(std::move(name));
      } else if (std::string_view(ts_node_type(c.node)) == "keyword_separator") {
        out_.scopes[static_cast<std::size_t>(scope)].parameters.emplace_back("*");
      }
      std::string_view name;
      switch (node_kind(c.node)) {
        case Node::identifier:
          name = text(c.node);
          bind(scope, name, BindingKind::unknown, {}, c.node);
          break;
        case Node::typed_parameter: {
          const TSNode type = ts_node_child_by_field_id(c.node, g.type);
          const TSNode inner = ts_node_named_child(c.node, 0);
          if (node_kind(inner) == Node::identifier) {
            name = text(inner);
            // An annotated parameter is bound by its type: `repo: Repo` binds `repo` as typed with
            // the value "Repo".
            bind(scope, name, BindingKind::typed, form(type, true), inner);
          } else {
            // A starred parameter holds a tuple or dict of what its annotation names, so the
            // annotation is not used as the type of the name.
            bind_target(inner, scope, BindingKind::unknown, {});
            first = false;
          }
          push(type, outer, Role::load);
          break;
        }
        case Node::default_parameter:
        case Node::typed_default_parameter: {
          const NamedChildren parts = children(c.node);
          const TSNode n = parts.in_field(g.name);
          const TSNode type = parts.in_field(g.type);
          name = node_kind(n) == Node::identifier ? text(n) : std::string_view();
          if (ts_node_is_null(type)) {
            // Typed by its default, as a type checker infers it; None says nothing.
            const std::string given = form(parts.in_field(g.value));
            // `repo=None` or a default without a dotted form tells nothing about later arguments
            // and is bound as unknown. `repo=Repo()` is bound as an alias of "Repo()", and `n=0`
            // as an alias of "<builtin>".
            if (given == "<none>" || given == "?") {
              bind(scope, name, BindingKind::unknown, {}, n);
            } else {
              bind(scope, name, BindingKind::alias, given, n);
              // The default is looked up outside the function. The check matters because bind()
              // adds nothing for an empty name, and the last binding would then be some other one.
              if (!name.empty()) out_.bindings.back().value_scope = outer;
            }
          } else {
            bind(scope, name, BindingKind::typed, form(type, true), n);
            push(type, outer, Role::load);
          }
          push(parts.in_field(g.value), outer, Role::load);
          break;
        }
        case Node::splat_pattern:
          bind_target(c.node, scope, BindingKind::unknown, {});
          first = false;
          break;
        default:
          push(c.node, outer, Role::load);  // separators, and what a broken list holds
          break;
      }
      // Only the first entry of the list can be the receiver, so the flag is cleared after each
      // round whether or not that entry gave a name.
      if (first && !name.empty() && first_name != nullptr) *first_name = std::string(name);
      first = false;
    }
  }

  // Opens the function's scope, binds its name outside and its parameters inside, and leaves the
  // body for later. What is known about the method (its kind, its receiver, its return type) is
  // written before this visit ends, because the body's visits depend on it through instance_class.
  void function_definition(const Frame& f) {
    const Grammar& g = grammar();
    const NamedChildren parts = children(f.node);
    const TSNode name_node = parts.in_field(g.name);
    const std::string_view name = ts_node_is_null(name_node) ? std::string_view() : text(name_node);
    const int32_t scope = open_scope(ScopeKind::function, f.scope, f.node, name, name_node);
    if (record_ != nullptr) {
      const int32_t entry = record_->add_function(f.node, name_node);
      // Set before anything is pushed, so the parameters, annotations and body of this function
      // carry its entry and their calls are credited to it. If the builder gives no entry, the
      // enclosing function's stays in force.
      if (entry != RecordBuilder::kNoFunction) function_ = entry;
    }
    if (!ts_node_is_null(name_node)) {
      // Numbers the named functions from 0 in document order, which the reversal of pushes in
      // run() guarantees. A definition without a name takes no number.
      out_.scopes[static_cast<std::size_t>(scope)].function = function_count_++;
      // The name belongs to the scope around the definition, while `defines` points to the scope
      // just opened; a lookup can step from the name to the body that way.
      bind(f.scope, name, BindingKind::function, {}, name_node);
      out_.bindings.back().defines = scope;
    }
    std::string first;
    for (const Child& c : parts) {
      // Fields are told apart here because each belongs elsewhere. The name is skipped, or it
      // would be noted as a read of itself.
      if (c.field == g.name) continue;
      if (c.field == g.parameters) {
        parameters(c.node, scope, f.scope, &first);
      } else if (c.field == g.body) {
        push(c.node, scope, Role::load);
      } else {
        push(c.node, f.scope, Role::load);  // annotations and whatever else belongs outside
      }
    }
    // The reference is sound only because no scope is opened between here and the end of the
    // method.
    SummaryScope& s = out_.scopes[static_cast<std::size_t>(scope)];
    s.decorator = f.decorations.outermost;
    // Only a function directly in a class body is a method; a function nested in a method has a
    // function as its parent and keeps the defaults. When decorators are combined the order of the
    // tests decides: static before class, class before property.
    if (out_.scopes[static_cast<std::size_t>(f.scope)].kind == ScopeKind::class_body) {
      s.method = f.decorations.static_method                      ? MethodKind::static_method
                 : f.decorations.class_method                     ? MethodKind::class_method
                 : f.decorations.property || f.decorations.setter ? MethodKind::property
                                                                  : MethodKind::plain;
      s.is_property_setter = f.decorations.setter;
      // For a class method this is the name of the class parameter, such as `cls`; instance_class
      // looks at the method kind before it takes the name for an instance.
      if (s.method != MethodKind::static_method) s.self_name = first;
    }
    const TSNode returns = parts.in_field(g.return_type);
    // Read as an annotation, so `-> "Repo"` and `-> Optional[Repo]` both give "Repo".
    if (!ts_node_is_null(returns)) s.returns = form(returns, true);
  }

  // The body is visited in the class's own scope, the bases and anything else in the scope around
  // it, where Python evaluates them. `function_` is not changed: statements of a class body inside
  // a function still belong to that function's entry.
  void class_definition(const Frame& f) {
    const Grammar& g = grammar();
    const NamedChildren parts = children(f.node);
    const TSNode name_node = parts.in_field(g.name);
    const std::string_view name = ts_node_is_null(name_node) ? std::string_view() : text(name_node);
    const int32_t scope = open_scope(ScopeKind::class_body, f.scope, f.node, name, name_node);
    bind(f.scope, name, BindingKind::class_def, {}, name_node);
    out_.bindings.back().defines = scope;
    for (const Child& c : parts) {
      if (c.field == g.name) continue;
      if (c.field == g.body) {
        push(c.node, scope, Role::load);
      } else if (c.field == g.superclasses) {
        for (const Child& base : children(c.node)) {
          // `metaclass=Meta` stands in the same list but is no base. It is still pushed below, so
          // that the names and calls in its value are met.
          if (node_kind(base.node) != Node::keyword_argument) {
            out_.scopes[static_cast<std::size_t>(scope)].bases.push_back(form(base.node));
          }
          push(base.node, f.scope, Role::load);
        }
      } else {
        push(c.node, f.scope, Role::load);
      }
    }
  }

  // Takes two passes over the children: the decorators must all be read before the definition is
  // pushed, since its frame carries a copy of what they say.
  void decorated_definition(const Frame& f) {
    const Grammar& g = grammar();
    Decorations d;
    const NamedChildren list = children(f.node);
    for (const Child& c : list) {
      if (node_kind(c.node) != Node::decorator) continue;
      const std::string written = form(ts_node_named_child(c.node, 0));
      if (d.outermost.empty()) d.outermost = written;
      // The last part lets `functools.cached_property` count the same as the bare name.
      // `@size.setter` has the form "size.setter" and is an accessor; a plain `@setter` has no dot
      // and is not. A decorator called with arguments ends in "()" and so matches none of these
      // names.
      const std::string_view last = std::string_view(written).substr(written.rfind('.') + 1);
      if (written == "staticmethod") d.static_method = true;
      if (written == "classmethod") d.class_method = true;
      if (written == "property" || last == "cached_property") d.property = true;
      if (written.find('.') != std::string::npos && (last == "setter" || last == "deleter")) d.setter = true;
    }
    for (const Child& c : list) {
      // A decorator's name (not a call of it) is called with the definition.
      const TSNode applied = node_kind(c.node) == Node::decorator ? ts_node_named_child(c.node, 0) : TSNode{};
      if (!ts_node_is_null(applied) &&
          (node_kind(applied) == Node::identifier || node_kind(applied) == Node::attribute)) {
        push(applied, f.scope, Role::decorates);
      } else {
        // Only the child in the definition field gets the decorations; a decorator that is a call,
        // or a comment in between, is visited as ordinary code.
        push(c.node, f.scope, Role::load, c.field == g.definition ? d : Decorations{});
      }
    }
  }

  void import_statement(const Frame& f) {
    const Grammar& g = grammar();
    // The import records are added at the visit, so they come in document order, like the
    // bindings.
    if (imports_ != nullptr) append_imports(tree_, f.node, *imports_);
    for (const Child& c : children(f.node)) {
      if (node_kind(c.node) == Node::dotted_name) {
        const std::string_view dotted = text(c.node);
        // `import os.path` makes only `os` available, so the name bound and its value are both
        // "os". With an alias the name stands for the whole path: `import os.path as p` binds `p`
        // to "os.path".
        const std::string_view top = dotted.substr(0, dotted.find('.'));
        bind(f.scope, top, BindingKind::module, std::string(top), c.node);
      } else if (node_kind(c.node) == Node::aliased_import) {
        const TSNode alias = ts_node_child_by_field_id(c.node, g.alias);
        bind(f.scope, text(alias), BindingKind::module,
             std::string(text(ts_node_child_by_field_id(c.node, g.name))), alias);
      }
    }
  }

  // Binds each imported name with the module it comes from and the number of leading dots. `from
  // ..pkg import a as b` binds `b` with value "a", module "pkg" and level 2; `from . import x` has
  // an empty module and level 1. Nothing is pushed, so the names in an import are not noted as
  // reads.
  void import_from_statement(const Frame& f) {
    const Grammar& g = grammar();
    if (imports_ != nullptr) append_imports(tree_, f.node, *imports_);
    std::string module;
    int32_t level = 0;
    const TSNode from = ts_node_child_by_field_id(f.node, g.module_name);
    if (node_kind(from) == Node::dotted_name) {
      module = std::string(text(from));
    } else if (node_kind(from) == Node::relative_import) {
      for (const Child& c : children(from)) {
        if (node_kind(c.node) == Node::import_prefix) {
          const std::string_view dots = text(c.node);
          level = static_cast<int32_t>(std::count(dots.begin(), dots.end(), '.'));
        } else if (node_kind(c.node) == Node::dotted_name) {
          module = std::string(text(c.node));
        }
      }
    } else {
      return;  // broken: nothing to bind
    }
    const auto add = [&](std::string_view name, BindingKind kind, std::string value, TSNode at) {
      bind(f.scope, name, kind, std::move(value), at);
      out_.bindings.back().module = module;
      out_.bindings.back().level = level;
    };
    for (const Child& c : children(f.node)) {
      // The module and the imported names can be nodes of the same kind; only the field tells them
      // apart. Without this test `from pkg import a` would bind `pkg` as well.
      if (c.field == g.module_name) continue;
      if (node_kind(c.node) == Node::dotted_name) {
        add(text(c.node), BindingKind::from_import, std::string(text(c.node)), c.node);
      } else if (node_kind(c.node) == Node::aliased_import) {
        const TSNode alias = ts_node_child_by_field_id(c.node, g.alias);
        add(text(alias), BindingKind::from_import,
            std::string(text(ts_node_child_by_field_id(c.node, g.name))), alias);
      } else if (node_kind(c.node) == Node::wildcard_import) {
        // Bound under the name "*", which no identifier can be, so a lookup of an ordinary name
        // does not hit it.
        add("*", BindingKind::star_import, {}, c.node);
      }
    }
  }

  // The text of a container key that names one element for sure: an integer, or a string
  // without a dot or a line break; empty for any other.
  std::string constant_key(TSNode key) const {
    // The characters refused are those that forms use as structure: with the key `"a.b"`, code
    // that cuts a form at its last dot would cut inside the key. The text is returned as written,
    // quotes included and escapes not decoded. The limit of 64 bytes counts the quotes.
    if (ts_node_is_null(key)) return {};
    const std::string_view type = ts_node_type(key);
    const std::string_view t = text(key);
    if (type == "integer") return std::string(t);
    if (type != "string" || t.size() < 2 || t.size() > 64) return {};
    if (t.find_first_of(".\n()[]") != std::string_view::npos) return {};
    const char quote = t.front();
    if ((quote != '"' && quote != '\'') || t.back() != quote) return {};
    return std::string(t);
  }

  // The elements of a container literal bound to `left` (a name, or an instance attribute), each
  // bound as `left[key]` to its value: `ops = {"add": add}` binds `ops["add"]`, `fs = [f, g]`
  // binds `fs[0]` and `fs[1]`, as a call of them names them.
  void bind_elements(TSNode left, TSNode right, int32_t scope) {
    // The target is bound to the container itself by bind_target; this adds the elements that can
    // be named. Sets and comprehensions have no keys to name and add nothing.
    const std::string_view type = ts_node_type(right);
    const bool indexed = type == "list" || type == "tuple";
    if (!indexed && type != "dictionary") return;
    const Grammar& g = grammar();
    int32_t index = 0;
    for (const Child& c : children(right)) {
      if (!ts_node_is_named(c.node) || std::string_view(ts_node_type(c.node)) == "comment") continue;
      std::string key;
      TSNode value;
      if (indexed) {
        // Elements before the splat stay bound, as their positions are certain: `[f, *more, g]`
        // binds only the element at 0.
        if (std::string_view(ts_node_type(c.node)) == "list_splat") return;  // positions unknown past it
        // The index moves on even when the element is not bound below, so later ones keep their
        // true position: in `[1, f]` the literal is passed over and `f` is bound at 1.
        key = std::to_string(index++);
        value = c.node;
      } else {
        if (std::string_view(ts_node_type(c.node)) != "pair") continue;
        const NamedChildren pair = children(c.node);
        key = constant_key(pair.in_field(g.key));
        value = pair.in_field(g.value);
      }
      const std::string given = form(value);
      if (key.empty() || !names_a_value(given)) continue;
      if (node_kind(left) == Node::identifier) {
        bind(scope, std::string(text(left)) + "[" + key + "]", BindingKind::alias, given, value);
      } else if (node_kind(left) == Node::attribute) {
        const NamedChildren parts = children(left);
        const TSNode object = parts.in_field(g.object);
        const TSNode attr = parts.in_field(g.attribute);
        if (node_kind(object) != Node::identifier || ts_node_is_null(attr)) return;
        // For `self.ops = {"add": add}` the element is bound in the class as `ops["add"]`, with
        // `add` looked up in the method, the same split as for an instance attribute in
        // bind_target.
        const int32_t cls = instance_class(scope, form(object));
        if (cls < 0) return;
        bind(cls, std::string(text(attr)) + "[" + key + "]", BindingKind::alias, given, value);
        out_.bindings.back().on_instance = true;
        out_.bindings.back().value_scope = scope;
      }
    }
  }

  // `a, b = value` with names alone on the left: each name is bound to its element of the value
  // (`value[0]`, `value[1]`), which a tuple a function returns or a container literal gives.
  // False, binding nothing, for any other assignment.
  bool unpack(TSNode left, TSNode right, int32_t scope) {
    // For `a, b = pair()` this binds `a` to "pair()[0]" and `b` to "pair()[1]". A right side
    // written as a bare list, `a, b = f, g`, has the form "?" and is refused, as is a
    // parenthesised tuple.
    const std::string_view type = ts_node_type(left);
    if (type != "pattern_list" && type != "tuple_pattern") return false;
    const std::string value = form(right);
    // A value that already has a key is refused, so the names made here have one level of index
    // and not two.
    if (!names_a_value(value) || value.find('[') != std::string::npos) return false;
    std::vector<TSNode> names;
    for (const Child& c : children(left)) {
      if (!ts_node_is_named(c.node)) continue;
      // The names are collected before any is bound: `a, *rest = f()` fails at its second part,
      // and by then nothing may have been added, since the caller goes on to bind the target in
      // the ordinary way.
      if (node_kind(c.node) != Node::identifier) return false;
      names.push_back(c.node);
    }
    for (std::size_t i = 0; i < names.size(); ++i)
      bind(scope, text(names[i]), BindingKind::alias, value + "[" + std::to_string(i) + "]", names[i]);
    return true;
  }

  // A literal or an expression without a dotted form can hand on no function, class or instance.
  static bool names_a_value(std::string_view form) { return !form.empty() && form != "?" && form[0] != '<'; }

  // The arguments of an argument list whose values have a dotted form, encoded as
  // BindingSummary::call_arguments holds them.
  std::string arguments(TSNode list) {
    // For `f(a, 1, key=b)` this gives "0", `\x1e`, "a", `\x1f`, then "=key", `\x1e`, "b", `\x1f`.
    // The literal is left out but still uses up position 1. A generator expression as the sole
    // argument is no argument list and gives an empty string.
    std::string encoded;
    if (ts_node_is_null(list) || std::string_view(ts_node_type(list)) != "argument_list") return encoded;
    const Grammar& g = grammar();
    int32_t position = 0;
    for (const Child& c : children(list)) {
      const std::string_view type = ts_node_type(c.node);
      if (type == "list_splat" || type == "parenthesized_list_splat") {
        // After `f(a, *rest, b)` has passed the splat, the place of `b` depends on the length of
        // `rest`, so it is dropped. Keyword arguments go by name and are still taken.
        position = -1;  // what follows has no known position
      } else if (node_kind(c.node) == Node::keyword_argument) {
        const NamedChildren parts = children(c.node);
        const TSNode name = parts.in_field(g.name);
        const std::string value = form(parts.in_field(g.value));
        if (!ts_node_is_null(name) && names_a_value(value))
          append_call_argument(encoded, -1, text(name), value);
      } else if (type != "dictionary_splat" && type != "comment" && ts_node_is_named(c.node)) {
        if (position >= 0) {
          const std::string value = form(c.node);
          if (names_a_value(value)) append_call_argument(encoded, position, {}, value);
          ++position;
        }
      }
    }
    return encoded;
  }

  // Notes the call, then visits what is inside it. The callee's last name gets no name site, as
  // the call itself already tells of it.
  void call(const Frame& f) {
    const Grammar& g = grammar();
    const NamedChildren parts = children(f.node);
    const TSNode callee = parts.in_field(g.function);
    if (ts_node_is_null(callee)) {
      push_children(f.node, f.scope);
      return;
    }
    // These three lists run in parallel: entry i of each describes the same call. They must grow
    // together, which is why an empty argument string is stored too.
    out_.call_scopes.push_back(f.scope);
    out_.callees.push_back(form(callee));
    out_.call_arguments.push_back(arguments(parts.in_field(g.arguments)));
    if (record_ != nullptr) record_->add_call(f.node, callee, function_);
    // The callee's object (a name called is not read as a value), then the arguments.
    for (const Child& c : parts) {
      // For `a.b(x)` the object `a` and the arguments are pushed, but not the attribute `b`; for
      // `f(x)` only the arguments. Any other callee, such as the inner call of `f()(x)`, is an
      // expression of its own and is visited in full.
      if (c.field != g.function) {
        push(c.node, f.scope, Role::load);
      } else if (node_kind(c.node) == Node::attribute) {
        push(children(c.node).in_field(g.object), f.scope, Role::load);
      } else if (node_kind(c.node) != Node::identifier) {
        push(c.node, f.scope, Role::load);
      }
    }
  }

  // Handles one node: a kind that binds names, opens a scope or is read in a special way has its
  // own case, the rest fall through to their children in the same scope. Children are pushed, not
  // visited here, apart from targets and parameter lists, which are bound at once.
  void visit(const Frame& f) {
    const Grammar& g = grammar();
    // Restored from the frame each time, because the function visited last may have left its own
    // entry here.
    function_ = f.function;
    switch (node_kind(f.node)) {
      case Node::function_definition:
        return function_definition(f);
      case Node::class_definition:
        return class_definition(f);
      case Node::decorated_definition:
        return decorated_definition(f);
      case Node::lambda: {
        // Only the body runs in the lambda's scope; defaults are evaluated outside. A lambda gets
        // no entry in the record, so calls in its body count for the function around it.
        const int32_t scope = open_scope(ScopeKind::lambda, f.scope, f.node, {});
        for (const Child& c : children(f.node)) {
          if (c.field == g.parameters) {
            parameters(c.node, scope, f.scope, nullptr);
          } else {
            push(c.node, c.field == g.body ? scope : f.scope, Role::load);
          }
        }
        return;
      }
      case Node::comprehension: {
        // Loop variables of a comprehension do not leak into the code around it. All its parts are
        // visited in the new scope, so the for clauses bind their targets there.
        const int32_t scope = open_scope(ScopeKind::comprehension, f.scope, f.node, {});
        push_children(f.node, scope);
        return;
      }
      case Node::for_in_clause:
      case Node::for_statement: {
        std::vector<Child> rest;
        for (const Child& c : children(f.node)) {
          if (c.field == g.left) {
            // The target gets an element of the iterable, for which there is no dotted form, so it
            // is bound as unknown. A for statement binds in the scope around it, a clause in that
            // of its comprehension.
            bind_target(c.node, f.scope, BindingKind::unknown, {});
          } else {
            rest.push_back(c);
          }
        }
        push_all(rest, f.scope, Role::load);
        return;
      }
      case Node::import_statement:
        return import_statement(f);
      case Node::import_from_statement:
        return import_from_statement(f);
      case Node::future_import_statement:
      case Node::dotted_name:
      case Node::import_prefix:
      case Node::comment:
        return;
      case Node::global_statement:
      case Node::nonlocal_statement: {
        // The declaration is kept as a binding of its own kind in the scope it stands in. It also
        // keeps reads of the name from being dropped in finish(): with such a binding present the
        // name does not count as a local value.
        const BindingKind kind = node_kind(f.node) == Node::global_statement ? BindingKind::global_decl
                                                                             : BindingKind::nonlocal_decl;
        for (const Child& c : children(f.node)) {
          if (node_kind(c.node) == Node::identifier) bind(f.scope, text(c.node), kind, {}, c.node);
        }
        return;
      }
      case Node::assignment: {
        const NamedChildren parts = children(f.node);
        const TSNode left = parts.in_field(g.left);
        const TSNode right = parts.in_field(g.right);
        const TSNode type = parts.in_field(g.type);
        // Three ways to bind, tried in this order. An annotation wins over the value, so `r: Repo
        // = make()` is typed as "Repo". unpack() does its binding as part of the test, and its
        // branch has nothing left to do. Otherwise the target becomes an alias of the value's
        // form, and the elements of a literal are added. In `a = b = f()` the right side is itself
        // an assignment: `a` gets "?", and `b` gets "f()" when that node is visited.
        if (!ts_node_is_null(left)) {
          if (!ts_node_is_null(type)) {
            bind_target(left, f.scope, BindingKind::typed, form(type, true));
          } else if (!ts_node_is_null(right) && unpack(left, right, f.scope)) {
          } else {
            bind_target(left, f.scope, BindingKind::alias, ts_node_is_null(right) ? "?" : form(right));
            if (!ts_node_is_null(right)) bind_elements(left, right, f.scope);
          }
        }
        push(type, f.scope, Role::load);
        push(right, f.scope, Role::load);
        return;
      }
      case Node::augmented_assignment: {
        const NamedChildren parts = children(f.node);
        const TSNode left = parts.in_field(g.left);
        // The result of `x += y` depends on the operator and has no form. The extra unknown
        // binding records that the name no longer stands only for what it was first assigned.
        if (!ts_node_is_null(left)) bind_target(left, f.scope, BindingKind::unknown, {});
        push(parts.in_field(g.right), f.scope, Role::load);
        return;
      }
      case Node::named_expression: {
        const NamedChildren parts = children(f.node);
        const TSNode value = parts.in_field(g.value);
        const TSNode name = parts.in_field(g.name);
        // `(m := find())` binds `m` to "find()", just as a plain assignment would.
        if (!ts_node_is_null(name)) bind(f.scope, text(name), BindingKind::alias, form(value), name);
        push(value, f.scope, Role::load);
        return;
      }
      case Node::with_item: {
        const TSNode value = children(f.node).in_field(g.value);
        // With a target, the item's value is a pattern holding the expression and the name: `with
        // connect() as c` binds `c` to "connect()". A target of several names is bound as unknown.
        if (node_kind(value) == Node::as_pattern) {
          const TSNode expression = ts_node_named_child(value, 0);
          const TSNode target = ts_node_child_by_field_id(value, g.alias);
          push(expression, f.scope, Role::load);
          if (!ts_node_is_null(target)) {
            // A context manager's __enter__ usually hands back the manager itself.
            const TSNode inner = ts_node_named_child(target, 0);
            if (node_kind(inner) == Node::identifier) {
              bind(f.scope, text(inner), BindingKind::alias, form(expression), inner);
            } else {
              bind_target(target, f.scope, BindingKind::unknown, {});
            }
          }
        } else {
          push(value, f.scope, Role::load);
        }
        return;
      }
      case Node::as_pattern:
      case Node::except_clause: {
        for (const Child& c : children(f.node)) {
          if (c.field == g.alias) {
            // Unlike in a with item, the name is not an alias of the expression: in `except Error
            // as e` the expression is a class and `e` an instance of it.
            bind_target(c.node, f.scope, BindingKind::unknown, {});
          } else {
            push(c.node, f.scope, Role::load);
          }
        }
        return;
      }
      case Node::call:
        return call(f);
      case Node::attribute: {
        const NamedChildren parts = children(f.node);
        const TSNode object = parts.in_field(g.object);
        // A chain gives a site for each link: `a.b.c` notes `c` with receiver "a.b", then the
        // pushed object notes `b` with receiver "a", and at last `a` with none.
        name_site(parts.in_field(g.attribute), form(object), f.scope, f.role == Role::target, use_of(f.role));
        push(object, f.scope, Role::load);
        return;
      }
      case Node::identifier:
        if (f.role != Role::target) name_site(f.node, {}, f.scope, false, use_of(f.role));
        return;
      case Node::raise_statement: {
        // What is raised is constructed when it names a class: `raise Error` runs Error().
        bool first = true;
        for (const Child& c : children(f.node)) {
          // Only the first value is the one raised; in `raise Error from cause` the second is an
          // ordinary read. `raise Error()` needs no special role, as it is met as a call. Tokens
          // that hold no name are passed over without using up the first place.
          const bool named_value =
              first && (node_kind(c.node) == Node::identifier || node_kind(c.node) == Node::attribute);
          if (!c.leaf || node_kind(c.node) == Node::identifier) {
            push(c.node, f.scope, named_value ? Role::raised : Role::load);
            first = false;
          }
        }
        return;
      }
      case Node::keyword_argument:
        // The keyword names a parameter of the callee and is no variable read here, so only the
        // value is visited.
        push(children(f.node).in_field(g.value), f.scope, Role::load);
        return;
      case Node::return_statement: {
        SummaryScope& s = out_.scopes[static_cast<std::size_t>(f.scope)];
        if (s.kind == ScopeKind::function && s.returned.size() < kMaxReturned) {
          const TSNode value = ts_node_named_child(f.node, 0);
          s.returned.push_back(ts_node_is_null(value) ? std::string("<none>") : form(value));
          const std::string_view type = ts_node_is_null(value) ? std::string_view() : ts_node_type(value);
          // `return a, 1, b` is kept as "?" with the items "0", `\x1e`, "a" and "2", `\x1e`, "b":
          // the literal is left out but counted. These positions are the ones unpack() writes
          // behind a call, so `x, y = pair()` can be matched with what `pair` returns. Items of
          // several returns share one list.
          if (type == "expression_list" || type == "tuple") {
            int index = 0;
            for (const Child& c : children(value)) {
              if (!ts_node_is_named(c.node) || std::string_view(ts_node_type(c.node)) == "comment") continue;
              const std::string item = form(c.node);
              if (names_a_value(item)) s.returned_items.push_back(std::to_string(index) + '\x1e' + item);
              ++index;
            }
          }
        }
        push_children(f.node, f.scope);
        return;
      }
      default:
        push_children(f.node, f.scope);
        return;
    }
  }

  // Sorts each scope's bindings by name and drops the reads of names that a function binds
  // as a local variable: they can never be a function of another scope.
  void finish() {
    // The sort comes first: the ranges set below need the bindings of a scope side by side, and
    // bindings_of, used further down, needs them in order of name.
    sort_bindings();
    for (SummaryScope& s : out_.scopes) s.bindings_begin = s.bindings_end = 0;
    // Each round takes one run of equal scopes. Bindings in scopes 0, 0 and 2 give scope 0 the
    // range 0 to 2 and scope 2 the range 2 to 3, ends excluded; scope 1 keeps the empty range set
    // above.
    for (uint32_t i = 0; i < out_.bindings.size();) {
      const int32_t scope = out_.bindings[i].scope;
      uint32_t j = i;
      while (j < out_.bindings.size() && out_.bindings[j].scope == scope) ++j;
      out_.scopes[static_cast<std::size_t>(scope)].bindings_begin = i;
      out_.scopes[static_cast<std::size_t>(scope)].bindings_end = j;
      i = j;
    }
    // Decides which reads can be dropped. An attribute stays, as do names in module and class
    // bodies, and a name bound by a def, class, import or global statement. Only the scope of the
    // site is asked, so a nested function's read of an outer variable stays as well.
    const auto is_local_value = [this](const PendingSite& site) {
      if (!site.receiver.empty()) return false;
      const SummaryScope& s = out_.scopes[static_cast<std::size_t>(site.scope)];
      if (s.kind == ScopeKind::module || s.kind == ScopeKind::class_body) return false;
      const auto [begin, end] = out_.bindings_of(site.scope, site.name);
      // The test for an empty range is needed: all_of is true of nothing, and names not bound
      // here, the very ones to look up elsewhere, would be dropped.
      return begin != end && std::all_of(begin, end, [](const SummaryBinding& b) {
               return b.kind == BindingKind::unknown || b.kind == BindingKind::alias ||
                      b.kind == BindingKind::typed;
             });
    };
    out_.name_sites.reserve(sites_.size());
    for (PendingSite& site : sites_) {
      if (is_local_value(site)) continue;
      out_.name_sites.push_back(NameSite{std::string(site.name), std::move(site.receiver), site.at,
                                         site.end_column, site.scope, site.store, site.use});
    }
    sites_.clear();
  }

  // Orders the bindings by scope, then name, keeping the order met among equals. Small keys
  // are sorted and each binding is moved once: a binding holds three strings.
  void sort_bindings() {
    struct Key {
      int32_t scope;
      uint32_t index;
      // A view into the binding's own string, valid only while the bindings stay where they are;
      // the sort must be over before the first one is moved.
      std::string_view name;
    };
    std::vector<Key> keys;
    keys.reserve(out_.bindings.size());
    for (uint32_t i = 0; i < out_.bindings.size(); ++i)
      keys.push_back(Key{out_.bindings[i].scope, i, out_.bindings[i].name});
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
      if (a.scope != b.scope) return a.scope < b.scope;
      if (a.name != b.name) return a.name < b.name;
      // The index breaks ties, which makes the unstable std::sort keep the order in the source for
      // several bindings of the same name.
      return a.index < b.index;
    });
    std::vector<SummaryBinding> sorted;
    sorted.reserve(keys.size());
    for (const Key& k : keys) sorted.push_back(std::move(out_.bindings[k.index]));
    out_.bindings = std::move(sorted);
  }

  const ParseTree& tree_;
  RecordBuilder* const record_;
  std::vector<ImportRecord>* const imports_;
  // The record's entry of the function that holds the nodes the visit under way pushes.
  int32_t function_ = RecordBuilder::kNoFunction;
  std::vector<Frame> stack_;
  // Name sites as met, their names still in the source: most are local variables, dropped at
  // the end without ever being copied.
  struct PendingSite {
    std::string_view name;
    std::string receiver;
    SourcePoint at;
    int32_t end_column = 0;
    int32_t scope = 0;
    bool store = false;
    NameUse use = NameUse::read;
  };
  std::vector<PendingSite> sites_;
  BindingSummary out_;
  int32_t function_count_ = 0;
};

}  // namespace

// The bindings of `name` in one scope, in the order met, as a half-open range. It relies on the
// ranges and the order that the end of the walk sets up. An index outside the scopes gives two
// null pointers, which a loop over the range treats as empty.
std::pair<const SummaryBinding*, const SummaryBinding*> BindingSummary::bindings_of(
    int32_t scope, std::string_view name) const {
  if (scope < 0 || static_cast<std::size_t>(scope) >= scopes.size()) return {nullptr, nullptr};
  const SummaryScope& s = scopes[static_cast<std::size_t>(scope)];
  const SummaryBinding* begin = bindings.data() + s.bindings_begin;
  const SummaryBinding* end = bindings.data() + s.bindings_end;
  const auto lower = std::lower_bound(begin, end, name, [](const SummaryBinding& b, std::string_view n) {
    return std::string_view(b.name) < n;
  });
  auto upper = lower;
  while (upper != end && upper->name == name) ++upper;
  return {lower, upper};
}

// Gives back the spare room of the outer lists; the lists held inside a scope are not touched. The
// standard makes this a request, so capacities may stay larger than the sizes.
void BindingSummary::shrink_to_fit() {
  scopes.shrink_to_fit();
  bindings.shrink_to_fit();
  call_scopes.shrink_to_fit();
  callees.shrink_to_fit();
  call_arguments.shrink_to_fit();
  name_sites.shrink_to_fit();
}

std::size_t BindingSummary::heap_bytes() const {
  // A string of up to 15 characters of capacity lies inside the string object, as in libstdc++,
  // and is already counted with its holder; a longer one adds its capacity and the terminating
  // null. Capacity 15 adds 0, capacity 30 adds 31.
  const auto str = [](const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; };
  std::size_t total =
      scopes.capacity() * sizeof(SummaryScope) + bindings.capacity() * sizeof(SummaryBinding) +
      call_scopes.capacity() * sizeof(int32_t) + callees.capacity() * sizeof(std::string) +
      call_arguments.capacity() * sizeof(std::string) + name_sites.capacity() * sizeof(NameSite);
  for (const SummaryScope& s : scopes) {
    total += str(s.name) + str(s.self_name) + str(s.returns) + s.bases.capacity() * sizeof(std::string) +
             s.parameters.capacity() * sizeof(std::string);
    for (const std::string& p : s.parameters) total += str(p);
  }
  for (const std::string& a : call_arguments) total += str(a);
  for (const SummaryBinding& b : bindings) total += str(b.name) + str(b.value) + str(b.module);
  for (const std::string& c : callees) total += str(c);
  for (const NameSite& n : name_sites) total += str(n.name) + str(n.receiver);
  return total;
}

// Writes one entry: a position, or `=` and the keyword when the position is negative, then `\x1e`,
// the form and `\x1f`. Position 2 with the form "repo" gives "2", `\x1e`, "repo", `\x1f`. Neither
// separator may occur in the keyword or form, as nothing is escaped.
void append_call_argument(std::string& encoded, int32_t position, std::string_view keyword,
                          std::string_view form) {
  if (position >= 0) {
    encoded += std::to_string(position);
  } else {
    encoded += '=';
    encoded += keyword;
  }
  encoded += '\x1e';
  encoded += form;
  encoded += '\x1f';
}

// The reverse of append_call_argument, taking one entry off the front each round. Entries that do
// not fit the format are left out and reading goes on with the next; a last entry without its end
// mark is still read.
std::vector<CallArgument> decode_call_arguments(std::string_view encoded) {
  std::vector<CallArgument> out;
  while (!encoded.empty()) {
    const std::size_t end = encoded.find('\x1f');
    const std::string_view entry = encoded.substr(0, end);
    encoded = end == std::string_view::npos ? std::string_view() : encoded.substr(end + 1);
    const std::size_t split = entry.find('\x1e');
    // An entry needs its separator and something in front of it. The second test also makes the
    // look at the first character below valid.
    if (split == std::string_view::npos || split == 0) continue;
    CallArgument a;
    a.form = entry.substr(split + 1);
    if (entry[0] == '=') {
      a.keyword = entry.substr(1, split - 1);
    } else {
      int32_t position = 0;
      for (const char c : entry.substr(0, split)) {
        // The bound is checked before the next digit is added, so the largest value that can come
        // out is 10,000,009 and the 32-bit integer cannot overflow. "12" goes from 0 to 1 to 12; a
        // stray character or a longer number rejects the entry.
        if (c < '0' || c > '9' || position > 1'000'000) {
          position = -1;
          break;
        }
        position = position * 10 + (c - '0');
      }
      if (position < 0) continue;
      a.position = position;
    }
    out.push_back(a);
  }
  return out;
}

// The summary alone, without a record or imports. A null or unparsed tree gives a summary with a
// single default scope, so that index 0 exists in either case.
BindingSummary summarize_bindings(const ParseTree* tree) {
  if (tree == nullptr || !tree->tree) {
    BindingSummary empty;
    empty.scopes.emplace_back();
    return empty;
  }
  return Summarizer(*tree, nullptr).run();
}

// Record and summary from a single walk. The builder is filled while the summary is made, so the
// walk has to be complete before the builder is moved into finish_record.
SummarizedRecord analyze_and_summarize(const ParseTree* tree, std::string_view code, ParseNotes* notes,
                                       const DecoratorMap* decorators) {
  if (tree == nullptr || !tree->tree) return {AnalysisRecord{}, summarize_bindings(nullptr)};
  RecordBuilder builder(*tree);
  BindingSummary summary = Summarizer(*tree, &builder).run();
  return {PythonParser::finish_record(std::move(builder), code, notes, decorators), std::move(summary)};
}

// Like analyze_and_summarize, but the builder's rows are taken as they are, without finish_record,
// and the imports are gathered in the same walk. There is no fallback for a missing tree: the
// caller must pass one that was parsed.
SummarizedRows summarize_rows(const ParseTree& tree) {
  RecordBuilder builder(tree);
  std::vector<ImportRecord> imports;
  BindingSummary summary = Summarizer(tree, &builder, &imports).run();
  return {std::move(builder).take_rows(), std::move(summary), std::move(imports)};
}

// Matches the whole name, with case: "print" is found, "builtins.print" is not. The set is built
// on first use, and its views point at string literals, which live as long as the program.
bool is_builtin_name(std::string_view name) {
  static const std::unordered_set<std::string_view> kBuiltins = {"abs",
                                                                 "aiter",
                                                                 "all",
                                                                 "anext",
                                                                 "any",
                                                                 "ascii",
                                                                 "bin",
                                                                 "bool",
                                                                 "breakpoint",
                                                                 "bytearray",
                                                                 "bytes",
                                                                 "callable",
                                                                 "chr",
                                                                 "classmethod",
                                                                 "compile",
                                                                 "complex",
                                                                 "delattr",
                                                                 "dict",
                                                                 "dir",
                                                                 "divmod",
                                                                 "enumerate",
                                                                 "eval",
                                                                 "exec",
                                                                 "filter",
                                                                 "float",
                                                                 "format",
                                                                 "frozenset",
                                                                 "getattr",
                                                                 "globals",
                                                                 "hasattr",
                                                                 "hash",
                                                                 "help",
                                                                 "hex",
                                                                 "id",
                                                                 "input",
                                                                 "int",
                                                                 "isinstance",
                                                                 "issubclass",
                                                                 "iter",
                                                                 "len",
                                                                 "list",
                                                                 "locals",
                                                                 "map",
                                                                 "max",
                                                                 "memoryview",
                                                                 "min",
                                                                 "next",
                                                                 "object",
                                                                 "oct",
                                                                 "open",
                                                                 "ord",
                                                                 "pow",
                                                                 "print",
                                                                 "property",
                                                                 "range",
                                                                 "repr",
                                                                 "reversed",
                                                                 "round",
                                                                 "set",
                                                                 "setattr",
                                                                 "slice",
                                                                 "sorted",
                                                                 "staticmethod",
                                                                 "str",
                                                                 "sum",
                                                                 "super",
                                                                 "tuple",
                                                                 "type",
                                                                 "vars",
                                                                 "zip",
                                                                 "__import__",
                                                                 "BaseException",
                                                                 "BaseExceptionGroup",
                                                                 "Exception",
                                                                 "ExceptionGroup",
                                                                 "ArithmeticError",
                                                                 "AssertionError",
                                                                 "AttributeError",
                                                                 "BlockingIOError",
                                                                 "BrokenPipeError",
                                                                 "BufferError",
                                                                 "ChildProcessError",
                                                                 "ConnectionAbortedError",
                                                                 "ConnectionError",
                                                                 "ConnectionRefusedError",
                                                                 "ConnectionResetError",
                                                                 "EOFError",
                                                                 "EnvironmentError",
                                                                 "FileExistsError",
                                                                 "FileNotFoundError",
                                                                 "FloatingPointError",
                                                                 "GeneratorExit",
                                                                 "IOError",
                                                                 "ImportError",
                                                                 "IndentationError",
                                                                 "IndexError",
                                                                 "InterruptedError",
                                                                 "IsADirectoryError",
                                                                 "KeyError",
                                                                 "KeyboardInterrupt",
                                                                 "LookupError",
                                                                 "MemoryError",
                                                                 "ModuleNotFoundError",
                                                                 "NameError",
                                                                 "NotADirectoryError",
                                                                 "NotImplementedError",
                                                                 "OSError",
                                                                 "OverflowError",
                                                                 "PermissionError",
                                                                 "ProcessLookupError",
                                                                 "RecursionError",
                                                                 "ReferenceError",
                                                                 "RuntimeError",
                                                                 "StopAsyncIteration",
                                                                 "StopIteration",
                                                                 "SyntaxError",
                                                                 "SystemError",
                                                                 "SystemExit",
                                                                 "TabError",
                                                                 "TimeoutError",
                                                                 "TypeError",
                                                                 "UnboundLocalError",
                                                                 "UnicodeDecodeError",
                                                                 "UnicodeEncodeError",
                                                                 "UnicodeError",
                                                                 "UnicodeTranslateError",
                                                                 "ValueError",
                                                                 "ZeroDivisionError",
                                                                 "Warning",
                                                                 "UserWarning",
                                                                 "DeprecationWarning",
                                                                 "PendingDeprecationWarning",
                                                                 "SyntaxWarning",
                                                                 "RuntimeWarning",
                                                                 "FutureWarning",
                                                                 "ImportWarning",
                                                                 "UnicodeWarning",
                                                                 "BytesWarning",
                                                                 "ResourceWarning",
                                                                 "EncodingWarning",
                                                                 "NotImplemented",
                                                                 "Ellipsis",
                                                                 "__build_class__"};
  return kBuiltins.contains(name);
}

}  // namespace zorbel
