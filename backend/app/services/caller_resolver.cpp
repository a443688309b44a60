/*
 * Decides which calls and name uses in indexed Python files run a given function, and in reverse
 * which functions a call or name may run, with a confidence and a kind for each site. A dotted
 * form is evaluated symbolically into a few candidate values, and these are compared with the
 * target function. The evaluation is mutually recursive across names, members, call results and
 * parameters, so a depth limit and a shared step counter bound it, and running out gives unknown.
 * Entry points reset the counter and then walk the index entries that carry the wanted names.
 * Class orders, parameter values and examined names are memoised in the resolver, and an
 * unfinished entry in those tables is what ends a recursion back into the same question.
 */
#include "app/services/caller_resolver.h"

#include <algorithm>
#include <set>
#include <tuple>

namespace zorbel {
namespace {

// Chains of aliases, imports and bases deeper than this are not followed: the answer is then
// possible, never a loop.
constexpr int kMaxDepth = 16;
// A name bound in several ways is followed in at most this many of them.
constexpr std::size_t kMaxAlternatives = 8;
// Lookups, evaluations and member reads for one site; ordinary code takes a few dozen.
constexpr std::size_t kMaxSteps = 4096;
// The names whose calls one function's callers are sought among (its own, its class's and
// subclasses', the aliases of those).
constexpr std::size_t kMaxExaminedNames = 64;
// The calls of one function read for what they hand one of its parameters.
constexpr std::size_t kMaxArgumentSites = 256;

// Calling a class can run either of these, so decide() searches the class's method resolution
// order when the target has one of the two names. For a target with another name, a class value in
// call position is excluded.
bool is_constructor_name(std::string_view name) { return name == "__init__" || name == "__new__"; }

// Built-in functions whose result may be anything, a workspace function or instance included;
// every other built-in gives a value of a built-in type.
bool hands_back_unknown(std::string_view name) {
  // Membership here decides between unknown and outside. The form `getattr()` looks up a
  // builtin_function, whose call result is unknown, so calling that result stays possible. The
  // form `len()` looks up an outside value, whose call result is outside too, so calling that is
  // excluded.
  static const std::set<std::string_view> kAny = {"staticmethod", "classmethod", "property", "getattr",
                                                  "next",         "max",         "min",      "type",
                                                  "vars",         "__import__",  "eval",     "iter"};
  return kAny.contains(name);
}

// "a.b().c" -> {"a", "b()", "c"}.
std::vector<std::string_view> parts_of(std::string_view form) {
  // At least one part is pushed, even for an empty form, which is why eval() may read `parts[0]`
  // unchecked. Calls and element reads stay attached to their part, for called() and
  // called_element() to take off.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = form.find('.', start);
    parts.push_back(form.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// A part that takes an element of a call's result: "f()[1]" -> ("f", "1"); else empty.
std::pair<std::string_view, std::string_view> called_element(std::string_view part) {
  if (!part.ends_with(']')) return {};
  const std::size_t open = part.rfind('[');
  // `open < 2` keeps `open - 2` from wrapping around below zero. For "f()[1]" `open` is 3, the two
  // characters before it are "()", the name is the first character and the key is the single
  // character after the bracket. An element of something that was not called, such as "f[1]",
  // gives the empty pair.
  if (open == std::string_view::npos || open < 2 || part.substr(open - 2, 2) != "()") return {};
  return {part.substr(0, open - 2), part.substr(open + 1, part.size() - open - 2)};
}

// Strips the calls from a part: "f()()" -> ("f", 2).
std::pair<std::string_view, int> called(std::string_view part) {
  int calls = 0;
  // The form "super()" is a head of its own in eval(), so its brackets must stay on. "super()()"
  // loses one pair and stops there, giving ("super()", 1).
  while (part.ends_with("()") && part != "super()") {
    part.remove_suffix(2);
    ++calls;
  }
  return {part, calls};
}

// A lower enumerator is the stronger confidence, and a tie keeps `a`. Callers start from excluded
// and fold their candidates in, so the site kind that survives is the one that first reached the
// strongest confidence.
std::pair<Confidence, SiteKind> best(std::pair<Confidence, SiteKind> a, std::pair<Confidence, SiteKind> b) {
  return static_cast<int>(b.first) < static_cast<int>(a.first) ? b : a;
}

}  // namespace

// The match is exact and case-sensitive. Other text, the empty string included, gives nullopt,
// which leaves the reaction to the caller.
std::optional<CallerMode> caller_mode_named(std::string_view text) {
  if (text == "name") return CallerMode::name;
  if (text == "possible") return CallerMode::possible;
  if (text == "resolved") return CallerMode::resolved;
  return std::nullopt;
}

const char* confidence_name(Confidence confidence) {
  switch (confidence) {
    case Confidence::resolved:
      return "resolved";
    case Confidence::possible:
      return "possible";
    case Confidence::excluded:
      // Leaving the switch for the return below gives the function a result on every path, while
      // the switch without a default lets a compiler warn about an enumerator that is not handled.
      break;
  }
  return "excluded";
}

// Turns what an annotation names into what a value of that annotation is. A class becomes an
// instance that is not exact, since a subclass instance fits the annotation too, and that lets
// decide_member() consider overrides. An outside type stays outside, and whatever else the
// annotation evaluated to, such as a function or a module, says nothing about the value and
// becomes unknown.
CallerResolver::Values CallerResolver::annotated(Values types) {
  for (Value& v : types) {
    if (v.kind == Value::Kind::klass) {
      v.kind = Value::Kind::instance;
      v.exact = false;
    } else if (v.kind != Value::Kind::outside) {
      v = Value::of(Value::Kind::unknown);
    }
  }
  return types;
}

// Tries a module with a file first, then a package without one, and takes what remains for a
// module outside the workspace. Both workspace cases keep the dotted name in `module`, because
// member() appends to it to find submodules.
CallerResolver::Values CallerResolver::module_value(const std::string& name) {
  const ModuleTable& modules = index_.modules();
  if (const std::string* path = modules.file_of(name)) {
    Value v = Value::of(Value::Kind::module);
    v.file = index_.find(*path);
    v.module = name;
    return {v};
  }
  if (modules.is_package(name)) {
    Value v = Value::of(Value::Kind::module);
    v.module = name;
    return {v};
  }
  return {Value::of(Value::Kind::outside)};
}

// Gives the values one binding may stand for. Definitions answer at once, while imports,
// annotations, aliases and parameters go back into eval(), member() or parameter_values() one
// level deeper, which is what lets the depth limit stop a chain such as `a = b` and `b = a`. The
// file must have a summary, as it is dereferenced unchecked.
CallerResolver::Values CallerResolver::binding_values(const IndexedFile& file, const SummaryBinding& b,
                                                      int depth) {
  const BindingSummary& summary = *file.summary();
  switch (b.kind) {
    case BindingKind::function:
      return {Value{Value::Kind::function, &file, b.defines, {}, false, false}};
    case BindingKind::class_def:
      // The class is marked exact: an instance made by calling it is of this very class, so
      // call_result() passes the mark on and no subclass override is considered for it.
      return {Value{Value::Kind::klass, &file, b.defines, {}, true, false}};
    case BindingKind::module:
      return module_value(b.value);
    case BindingKind::from_import: {
      std::string base = b.module;
      if (b.level > 0) {
        const std::optional<std::string> package = index_.modules().relative_base(file.path, b.level);
        if (!package) return {Value::of(Value::Kind::unknown)};
        // Joins the package that the dots lead to with the module written after them. In a package
        // `a`, `from .b import c` gives "a.b" and `from . import c` gives "a". When the package is
        // the empty name, the written module stands alone.
        base = package->empty() ? b.module : b.module.empty() ? *package : *package + "." + b.module;
      }
      // With neither a package nor a module name, the imported name is itself a top-level module,
      // so there is no module to read a member from.
      if (base.empty()) return module_value(b.value);
      Values out;
      for (const Value& m : module_value(base)) {
        for (Value& v : member(m, b.value, depth + 1)) out.push_back(std::move(v));
      }
      return out;
    }
    case BindingKind::typed:
      return annotated(eval(file, b.value_scope, b.value, depth + 1));
    case BindingKind::alias:
      return eval(file, b.value_scope, b.value, depth + 1);
    case BindingKind::unknown: {
      // The first parameter of a method stands for the instance, or the class.
      const SummaryScope& s = summary.scopes[static_cast<std::size_t>(b.scope)];
      if (s.kind == ScopeKind::function && !s.self_name.empty() && s.self_name == b.name && s.parent >= 0 &&
          summary.scopes[static_cast<std::size_t>(s.parent)].kind == ScopeKind::class_body) {
        // A class method receives the class, other methods an instance. Neither is exact, because
        // the method may be running for a subclass, and a call such as `self.step()` must then be
        // able to reach that subclass's override.
        const auto kind = s.method == MethodKind::class_method ? Value::Kind::klass : Value::Kind::instance;
        return {Value{kind, &file, s.parent, {}, false, false}};
      }
      // A parameter holds what its function's calls hand it.
      if (std::find(s.parameters.begin(), s.parameters.end(), b.name) != s.parameters.end())
        return parameter_values(file, b.scope, b.name, depth + 1);
      return {Value::of(Value::Kind::unknown)};
    }
    default:
      return {Value::of(Value::Kind::unknown)};
  }
}

CallerResolver::Values CallerResolver::lookup(const IndexedFile& file, int32_t scope, std::string_view name,
                                              int depth) {
  // The counter is shared by the whole question, so it bounds wide searches that the depth limit
  // alone would let branch. Too deep, out of steps or without a summary, the answer is unknown,
  // which keeps a site possible where an empty answer would exclude it.
  if (depth > kMaxDepth || !file.summary() || ++steps_ > kMaxSteps) return {Value::of(Value::Kind::unknown)};
  const BindingSummary& summary = *file.summary();
  const auto values_of = [&](const SummaryBinding* begin, const SummaryBinding* end) {
    Values out;
    for (const SummaryBinding* b = begin; b != end && out.size() < kMaxAlternatives; ++b) {
      if (b->on_instance) continue;
      for (Value& v : binding_values(file, *b, depth + 1)) out.push_back(std::move(v));
    }
    return out;
  };
  // Walks outwards from the scope of the use to the module, scope 0, whose parent is negative. The
  // first scope that binds the name and yields a value answers, as in Python's own scoping.
  for (int32_t s = scope; s >= 0;) {
    const SummaryScope& here = summary.scopes[static_cast<std::size_t>(s)];
    // A class body's names are not seen from the functions inside it.
    if (here.kind == ScopeKind::class_body && s != scope) {
      s = here.parent;
      continue;
    }
    const auto [begin, end] = summary.bindings_of(s, name);
    bool global = false;
    bool nonlocal = false;
    bool bound = false;
    for (const SummaryBinding* b = begin; b != end; ++b) {
      if (b->kind == BindingKind::global_decl) {
        global = true;
      } else if (b->kind == BindingKind::nonlocal_decl) {
        nonlocal = true;
      } else if (!b->on_instance) {
        bound = true;
      }
    }
    // A `global` declaration jumps straight to the module scope, past enclosing functions that
    // bind the same name. The test for `s != 0` matters: such a declaration at module level would
    // otherwise send the walk back to scope 0 without end.
    if (global && s != 0) {
      s = 0;
      continue;
    }
    // With a `nonlocal` declaration, assignments in this scope belong to an outer function, so the
    // walk goes on to the parent as if the name were not bound here.
    if (bound && !nonlocal) {
      Values out = values_of(begin, end);
      if (here.kind != ScopeKind::module && here.kind != ScopeKind::class_body) {
        // Marks an unknown held by a function's own variable. decide() excludes a direct call of
        // such a value: a local called `run` that holds something unreadable is no evidence for a
        // function elsewhere that is also named `run`. Module and class names stay unmarked, so
        // their unknowns count as possible.
        for (Value& v : out) v.local = v.kind == Value::Kind::unknown;
      }
      if (!out.empty()) return out;
    }
    s = here.parent;
  }
  // Not bound in the file: what a star import brings, or a built-in.
  const auto [stars, stars_end] = summary.bindings_of(0, "*");
  // Reads a star import as if it had imported this very name, by rewriting a copy of the binding.
  // A module that is known not to have the name gives nothing, which is erased so that the next
  // star import gets its turn. The first one with a value left answers.
  for (const SummaryBinding* b = stars; b != stars_end; ++b) {
    SummaryBinding as_name = *b;
    as_name.kind = BindingKind::from_import;
    as_name.value = std::string(name);
    Values found = binding_values(file, as_name, depth + 1);
    std::erase_if(found, [](const Value& v) { return v.kind == Value::Kind::nothing; });
    if (!found.empty()) return found;
  }
  if (is_builtin_name(name)) {
    // A built-in type's instances are outside; what a built-in function hands back (the
    // function `staticmethod` wraps, the attribute `getattr` finds) the syntax does not say.
    return {Value::of(hands_back_unknown(name) ? Value::Kind::builtin_function : Value::Kind::outside)};
  }
  return {Value::of(Value::Kind::unknown)};
}

// Evaluates a form such as `f()[1].g()` from left to right. The head `f()[1]` is split into "f"
// and "1" and answered by returned_element(); then `g` is read as a member of each value and
// called once. The scope is where the form was written, which decides what its first name and
// `super()` mean. The result holds at least one value, since an empty outcome is turned into
// unknown at the end.
CallerResolver::Values CallerResolver::eval(const IndexedFile& file, int32_t scope, std::string_view form,
                                            int depth) {
  if (depth > kMaxDepth || form.empty() || ++steps_ > kMaxSteps) return {Value::of(Value::Kind::unknown)};
  const std::vector<std::string_view> parts = parts_of(form);
  Values current;
  const auto [head, head_calls] = called(parts[0]);
  if (head == "?") {
    return {Value::of(Value::Kind::unknown)};
  } else if (head == "<builtin>" || head == "<none>") {
    // A built-in value or None is outside the workspace, so its members and call results stay
    // outside and a site that goes through it is excluded.
    current = {Value::of(Value::Kind::outside)};
  } else if (head == "super()") {
    // The class of the method that encloses the call.
    const BindingSummary& summary = *file.summary();
    // Climbs until it meets a function whose parent is a class body, so `super()` in a helper
    // nested in a method still finds that method's class. The value carries the class itself, and
    // member lookups on it start one place later in the order.
    int32_t s = scope;
    while (
        s >= 0 &&
        !(summary.scopes[static_cast<std::size_t>(s)].kind == ScopeKind::function &&
          summary.scopes[static_cast<std::size_t>(s)].parent >= 0 &&
          summary.scopes[static_cast<std::size_t>(summary.scopes[static_cast<std::size_t>(s)].parent)].kind ==
              ScopeKind::class_body)) {
      s = summary.scopes[static_cast<std::size_t>(s)].parent;
    }
    if (s < 0) return {Value::of(Value::Kind::unknown)};
    current = {Value{
        Value::Kind::super_of, &file, summary.scopes[static_cast<std::size_t>(s)].parent, {}, false, false}};
  } else if (const auto [callee, key] = called_element(head); !callee.empty()) {
    current = returned_element(eval(file, scope, callee, depth + 1), key, depth + 1);
  } else {
    current = lookup(file, scope, head, depth + 1);
  }
  // Each pair of brackets replaces the whole set of values by the results of calling them. For
  // `make()()` the first round gives what `make` returns and the second what calling that returns.
  for (int i = 0; i < head_calls; ++i) {
    Values next;
    for (const Value& v : current) {
      for (Value& r : call_result(v, depth + 1)) next.push_back(std::move(r));
    }
    current = std::move(next);
  }
  for (std::size_t p = 1; p < parts.size(); ++p) {
    const auto [name, calls] = called(parts[p]);
    Values next;
    const auto [method, key] = called_element(name);
    for (const Value& v : current) {
      for (Value& m : member(v, method.empty() ? name : method, depth + 1)) {
        // Keeps at most kMaxAlternatives members per step, so that several receivers with several
        // bindings each do not multiply along a long chain.
        if (next.size() < kMaxAlternatives) next.push_back(std::move(m));
      }
    }
    if (!method.empty()) next = returned_element(next, key, depth + 1);
    for (int i = 0; i < calls; ++i) {
      Values results;
      for (const Value& v : next) {
        for (Value& r : call_result(v, depth + 1)) results.push_back(std::move(r));
      }
      next = std::move(results);
    }
    current = std::move(next);
  }
  if (current.empty()) current.push_back(Value::of(Value::Kind::unknown));
  return current;
}

// Answers `f()[key]` from the summary's list of returned elements, without building a tuple value.
// An item is the key, the separator character 0x1e and the form of that element, which is
// evaluated in the scope of the function that returns it. Callees other than functions give
// unknown.
CallerResolver::Values CallerResolver::returned_element(const Values& callees, std::string_view key,
                                                        int depth) {
  Values out;
  for (const Value& v : callees) {
    if (v.kind != Value::Kind::function || v.file == nullptr || v.file->summary() == nullptr) {
      out.push_back(Value::of(Value::Kind::unknown));
      continue;
    }
    const SummaryScope& fn = v.file->summary()->scopes[static_cast<std::size_t>(v.scope)];
    bool found = false;
    for (const std::string& item : fn.returned_items) {
      const std::size_t split = item.find('\x1e');
      if (split == std::string::npos || std::string_view(item).substr(0, split) != key) continue;
      found = true;
      for (Value& r : eval(*v.file, v.scope, std::string_view(item).substr(split + 1), depth + 1)) {
        // The mark means local to the function that was read. For the code that receives the
        // element an unreadable value may be anything, so it has to count as possible again and
        // not as excluded.
        r.local = false;
        if (out.size() < kMaxAlternatives) out.push_back(std::move(r));
      }
    }
    // It may also return something else: fewer of its returns give an element 0 than it has.
    const auto tuples = std::count_if(fn.returned_items.begin(), fn.returned_items.end(),
                                      [](const std::string& item) { return item.starts_with("0\x1e"); });
    // An element 0 stands for one return that gives a tuple. A function with two returns, of which
    // one is `return a, b`, has one such item against two returns, so unknown joins the values
    // found for the key.
    if (!found || static_cast<std::size_t>(tuples) < fn.returned.size())
      out.push_back(Value::of(Value::Kind::unknown));
  }
  if (out.empty()) out.push_back(Value::of(Value::Kind::unknown));
  return out;
}

// Calling a class gives an instance that inherits its exactness, and calling a function gives what
// it returns, by annotation where there is one. Calling a workspace instance or a `super()` value
// falls to the default and gives unknown. Each branch gives at least one value, which member()
// relies on when it takes the first.
CallerResolver::Values CallerResolver::call_result(const Value& v, int depth) {
  switch (v.kind) {
    case Value::Kind::klass:
      return {Value{Value::Kind::instance, v.file, v.scope, {}, v.exact, false}};
    case Value::Kind::function: {
      const SummaryScope& fn = v.file->summary()->scopes[static_cast<std::size_t>(v.scope)];
      if (fn.returns.empty()) {
        // What its `return` statements give, read in its own scope.
        Values out;
        for (const std::string& returned : fn.returned) {
          // A return of None adds no value, so a function that returns either `handler` or None
          // counts as returning `handler`. One that returns nothing but None leaves the list empty
          // and gives unknown.
          if (returned == "<none>") continue;
          for (Value& r : eval(*v.file, v.scope, returned, depth + 1)) {
            r.local = false;
            out.push_back(std::move(r));
          }
        }
        // Past kMaxAlternatives the values are given up as a whole, not cut to the first few, so a
        // function that returns many different things is unknown and does not favour its early
        // returns.
        if (out.empty() || out.size() > kMaxAlternatives) return {Value::of(Value::Kind::unknown)};
        return out;
      }
      // The annotation is written in the function's header, so its names are looked up in the
      // enclosing scope and not among the function's own variables.
      return annotated(eval(*v.file, fn.parent, fn.returns, depth + 1));
    }
    case Value::Kind::outside:
      return {Value::of(Value::Kind::outside)};
    case Value::Kind::module:
    case Value::Kind::nothing:
      return {Value::of(Value::Kind::nothing)};
    default:
      return {Value::of(Value::Kind::unknown)};
  }
}

// Computes a class's method resolution order once and keeps it. The entry is created with
// `computing` set before the bases are evaluated, so a class that reaches itself through its bases
// gets the empty, incomplete order and the recursion ends. `complete` tells later lookups whether
// a name that is not found is truly missing or may come from a base that could not be read.
const CallerResolver::Mro& CallerResolver::mro(const IndexedFile& file, int32_t scope, int depth) {
  const auto key = std::make_pair(&file, scope);
  auto [it, added] = mros_.try_emplace(key);
  Mro& entry = it->second;
  if (!added) {
    if (entry.computing) {  // a cycle of bases: the order stops here
      static const Mro kCycle{{}, false, false};
      return kCycle;
    }
    return entry;
  }
  entry.computing = true;
  // A class's order is its own, whatever question needs it: it is worked out as a question of
  // its own (a fresh budget, from depth 0), so that one needed deep in a chain of values is not
  // kept cut short for the questions after. The caller's budget goes on afterwards.
  const std::size_t caller_steps = steps_;
  steps_ = 0;
  depth = 0;
  std::vector<std::vector<std::pair<const IndexedFile*, int32_t>>> sequences;
  std::vector<std::pair<const IndexedFile*, int32_t>> direct;
  bool complete = true;
  const SummaryScope& cls = file.summary()->scopes[static_cast<std::size_t>(scope)];
  for (const std::string& base : cls.bases) {
    if (depth > kMaxDepth) {
      complete = false;
      break;
    }
    const Values values = eval(file, cls.parent, base, depth + 1);
    // A base has to come down to one value. Several candidates leave no order to merge, so the
    // base is passed over and the order is marked incomplete, which turns a failed lookup into a
    // possible match.
    if (values.size() != 1) {
      complete = false;
      continue;
    }
    const Value& v = values.front();
    // A workspace base brings its own order and passes on its incompleteness. A base from outside,
    // such as a built-in type, adds no classes but leaves the order complete, so a name no
    // workspace class binds counts as missing on the class.
    if (v.kind == Value::Kind::klass) {
      const Mro& base_order = mro(*v.file, v.scope, depth + 1);
      complete = complete && base_order.complete;
      sequences.push_back(base_order.classes);
      direct.emplace_back(v.file, v.scope);
    } else if (v.kind != Value::Kind::outside) {
      complete = false;  // a base the syntax does not give
    }
  }
  // C3: the class, then a merge of its bases' orders and the bases themselves.
  sequences.push_back(direct);
  std::vector<std::pair<const IndexedFile*, int32_t>> order{key};
  // Each round takes the first head that stands in no other sequence's tail. For D(B, C) with B(A)
  // and C(A) the sequences are B A, C A and B C. B is taken first; A must then wait, since it is
  // in the tail of C A; C follows, and A comes last. The order is D, B, C, A.
  for (;;) {
    std::erase_if(sequences, [](const auto& s) { return s.empty(); });
    if (sequences.empty()) break;
    std::optional<std::pair<const IndexedFile*, int32_t>> head;
    for (const auto& s : sequences) {
      const auto candidate = s.front();
      const bool in_tail = std::any_of(sequences.begin(), sequences.end(), [&](const auto& other) {
        // `begin() + 1` is valid because the erase at the top of the round left no sequence empty.
        return std::find(other.begin() + 1, other.end(), candidate) != other.end();
      });
      if (!in_tail) {
        head = candidate;
        break;
      }
    }
    if (!head) {  // no consistent order: the bases depth first, each class once
      for (const auto& s : sequences) {
        for (const auto& c : s) {
          if (std::find(order.begin(), order.end(), c) == order.end()) order.push_back(c);
        }
      }
      break;
    }
    order.push_back(*head);
    for (auto& s : sequences) {
      // The chosen class is removed wherever it leads, so that it is not emitted twice and the
      // classes behind it can become heads in the next round.
      if (!s.empty() && s.front() == *head) s.erase(s.begin());
    }
  }
  // The entry may have moved while the bases were worked out: find it again.
  Mro& done = mros_[key];
  done.classes = std::move(order);
  done.complete = complete;
  done.computing = false;
  steps_ = caller_steps;
  return done;
}

// Searches the order from place `from` and stops at the first class whose bindings give a value,
// so an override hides the definitions of later classes. `super()` passes 1 to skip the class
// itself. All bindings of the name in that class count, up to the limit, since a class may define
// a name in both branches of an `if`.
CallerResolver::Values CallerResolver::find_in_mro(const Mro& order, std::size_t from, std::string_view name,
                                                   bool instance, bool* found, int depth) {
  *found = false;
  for (std::size_t i = from; i < order.classes.size(); ++i) {
    const auto [file, scope] = order.classes[i];
    const auto [begin, end] = file->summary()->bindings_of(scope, name);
    Values out;
    for (const SummaryBinding* b = begin; b != end && out.size() < kMaxAlternatives; ++b) {
      // A name bound through the instance, such as `self.x = ...` in a method, exists for
      // instances. A lookup on the class or through `super()` must not see it.
      if (b->on_instance && !instance) continue;
      if (b->kind == BindingKind::global_decl || b->kind == BindingKind::nonlocal_decl) continue;
      for (Value& v : binding_values(*file, *b, depth + 1)) out.push_back(std::move(v));
    }
    if (!out.empty()) {
      *found = true;
      return out;
    }
  }
  return {};
}

// Reads one attribute of one value. Two kinds of failure have to stay apart: nothing says that the
// attribute cannot exist there and leads to exclusion, while unknown says that the syntax does not
// tell and keeps a site possible.
CallerResolver::Values CallerResolver::member(const Value& v, std::string_view name, int depth) {
  if (depth > kMaxDepth || ++steps_ > kMaxSteps) return {Value::of(Value::Kind::unknown)};
  switch (v.kind) {
    case Value::Kind::module: {
      if (v.file != nullptr && v.file->summary()) {
        const auto [begin, end] = v.file->summary()->bindings_of(0, name);
        Values out;
        for (const SummaryBinding* b = begin; b != end && out.size() < kMaxAlternatives; ++b) {
          if (b->kind == BindingKind::global_decl || b->on_instance) continue;
          for (Value& x : binding_values(*v.file, *b, depth + 1)) out.push_back(std::move(x));
        }
        if (!out.empty()) return out;
      }
      // The module's own names come first, and a submodule answers only when none of them gave a
      // value. For the package `a` and the name `b` this looks for "a.b".
      const std::string sub = v.module + "." + std::string(name);
      if (index_.modules().file_of(sub) != nullptr || index_.modules().is_package(sub))
        return module_value(sub);
      if (v.file != nullptr && v.file->summary()) {
        Values star = lookup(*v.file, 0, name, depth + 1);
        // lookup() also covers star imports and built-in names, but it reports a name it cannot
        // find as unknown. Those values are dropped here, so that a name missing from a workspace
        // module ends as nothing below.
        std::erase_if(star, [](const Value& x) { return x.kind == Value::Kind::unknown; });
        if (!star.empty()) return star;
      }
      return {Value::of(v.file == nullptr && !index_.modules().is_package(v.module) ? Value::Kind::outside
                                                                                    : Value::Kind::nothing)};
    }
    case Value::Kind::klass:
    case Value::Kind::instance:
    case Value::Kind::super_of: {
      const Mro& order = mro(*v.file, v.scope, depth + 1);
      bool found = false;
      // The order starts at 1 for `super()`, which leaves out the class it was written in.
      // Instance bindings are passed on for instances alone.
      Values out = find_in_mro(order, v.kind == Value::Kind::super_of ? 1 : 0, name,
                               v.kind == Value::Kind::instance, &found, depth + 1);
      // An instance attribute may be set from anywhere (`obj.attr = ...`, setattr): one that no
      // class of the order binds is unknown, not missing.
      if (!found) {
        const bool missing = order.complete && v.kind != Value::Kind::instance;
        return {Value::of(missing ? Value::Kind::nothing : Value::Kind::unknown)};
      }
      // Reading a property on an instance gives what its getter returns.
      if (v.kind != Value::Kind::klass) {
        for (Value& x : out) {
          if (x.kind != Value::Kind::function) continue;
          const SummaryScope& fn = x.file->summary()->scopes[static_cast<std::size_t>(x.scope)];
          // The getter's result replaces the function itself, so `obj.conn.send()` goes on from
          // what `conn` returns. Taking the first value is valid because call_result() does not
          // return an empty list.
          if (fn.method == MethodKind::property) x = call_result(x, depth + 1).front();
        }
      }
      return out;
    }
    case Value::Kind::function:
    case Value::Kind::builtin_function:
    case Value::Kind::outside:
      return {Value::of(Value::Kind::outside)};
    case Value::Kind::nothing:
      return {Value::of(Value::Kind::nothing)};
    case Value::Kind::unknown:
      break;
  }
  return {Value::of(Value::Kind::unknown)};
}

// Judges one value in call position. Suppose the target is `A.__init__` and the call is `B()` with
// B(A): the search of B's order finds `A.__init__` when B defines no `__init__`, and the site is a
// resolved constructor call. If B defines its own, that one is found first and the site is
// excluded. If none is found, an incomplete order leaves it possible.
std::pair<Confidence, SiteKind> CallerResolver::decide(const Target& target, const Value& callee, int depth) {
  if (target.is(callee)) return {Confidence::resolved, SiteKind::call};
  if (callee.kind == Value::Kind::unknown) {
    // A `local` unknown is a function's own variable or a parameter that could not be traced, and
    // a match of names alone does not connect it with the target.
    return {callee.local ? Confidence::excluded : Confidence::possible, SiteKind::call};
  }
  if (callee.kind == Value::Kind::klass && is_constructor_name(target.name) && target.cls >= 0) {
    const Mro& order = mro(*callee.file, callee.scope, depth + 1);
    bool found = false;
    const Values init = find_in_mro(order, 0, target.name, false, &found, depth + 1);
    if (!found) return {order.complete ? Confidence::excluded : Confidence::possible, SiteKind::constructor};
    for (const Value& v : init) {
      if (target.is(v)) return {Confidence::resolved, SiteKind::constructor};
    }
  }
  return {Confidence::excluded, SiteKind::call};
}

// Judges `receiver.name` for one receiver. Unlike member(), it keeps a property as a function
// instead of reading through it, so a property can itself be recognised as the target. `is_call`
// is false for plain reads, where a class held in an attribute is not constructed.
std::pair<Confidence, SiteKind> CallerResolver::decide_member(const Target& target, const Value& receiver,
                                                              std::string_view name, bool is_call,
                                                              int depth) {
  switch (receiver.kind) {
    case Value::Kind::unknown:
      return {Confidence::possible, SiteKind::call};
    case Value::Kind::klass:
    case Value::Kind::instance:
    case Value::Kind::super_of: {
      const Mro& order = mro(*receiver.file, receiver.scope, depth + 1);
      bool found = false;
      const Values values = find_in_mro(order, receiver.kind == Value::Kind::super_of ? 1 : 0, name,
                                        receiver.kind == Value::Kind::instance, &found, depth + 1);
      std::pair<Confidence, SiteKind> answer{Confidence::excluded, SiteKind::call};
      for (const Value& v : values) {
        if (target.is(v)) return {Confidence::resolved, SiteKind::call};
        if (v.kind == Value::Kind::unknown) answer = best(answer, {Confidence::possible, SiteKind::call});
        // A constructor call of a class held in an attribute, `self.factory_cls(...)`.
        if (is_call && v.kind == Value::Kind::klass) answer = best(answer, decide(target, v, depth + 1));
      }
      // Dispatch: the receiver may be an instance of a subclass that overrides the name with
      // the target.
      if (!receiver.exact && receiver.kind != Value::Kind::super_of && target.cls >= 0 &&
          !(target.file == receiver.file && target.cls == receiver.scope)) {
        // Take a parameter annotated `Base`, a call `p.run()` and the target `Sub.run`. The direct
        // search finds `Base.run`, which is not the target. Sub's order holds Base and its first
        // `run` is the target, so the call is resolved as dispatch. A receiver made by `Base()` is
        // exact and does not come here.
        const Mro& sub = mro(*target.file, target.cls, depth + 1);
        const auto receiver_class = std::make_pair(receiver.file, receiver.scope);
        if (std::find(sub.classes.begin(), sub.classes.end(), receiver_class) != sub.classes.end()) {
          bool sub_found = false;
          const Values first = find_in_mro(sub, 0, name, true, &sub_found, depth + 1);
          for (const Value& v : first) {
            if (target.is(v)) return {Confidence::resolved, SiteKind::dispatch};
          }
        }
      }
      // With a base that could not be read, a name found nowhere may still be inherited from it,
      // so the site is possible and not excluded.
      if (!found && !order.complete) answer = best(answer, {Confidence::possible, SiteKind::call});
      return answer;
    }
    case Value::Kind::module: {
      std::pair<Confidence, SiteKind> answer{Confidence::excluded, SiteKind::call};
      for (const Value& v : member(receiver, name, depth + 1))
        answer = best(answer, decide(target, v, depth + 1));
      return answer;
    }
    default:
      return {Confidence::excluded, SiteKind::call};
  }
}

// Starts a question with a full step budget. Code that is already inside an evaluation calls
// classify_call_at() instead, so that the steps it spends count against the question that led
// there.
std::pair<Confidence, SiteKind> CallerResolver::classify_call(const Target& target, const IndexedFile& file,
                                                              uint32_t call) {
  steps_ = 0;
  return classify_call_at(target, file, call, 0);
}

std::pair<Confidence, SiteKind> CallerResolver::classify_call_at(const Target& target,
                                                                 const IndexedFile& file, uint32_t call,
                                                                 int depth) {
  // The index of a call is used for both the record and the summary. When the two do not match, or
  // the target has no scope to compare with, nothing can be ruled out and the site stays possible.
  if (!file.summary_matches() || target.scope < 0) return {Confidence::possible, SiteKind::call};
  const BindingSummary& summary = *file.summary();
  const std::string_view form = summary.callees[call];
  const int32_t scope = summary.call_scopes[call];
  const std::size_t dot = form.rfind('.');
  std::pair<Confidence, SiteKind> answer{Confidence::excluded, SiteKind::call};
  if (dot == std::string_view::npos) {
    // A name, or what calls give (`make()()` calls what `make` returns).
    const Values callee =
        form.ends_with("()") ? eval(file, scope, form, depth) : lookup(file, scope, form, depth);
    for (const Value& v : callee) answer = best(answer, decide(target, v, depth));
    return answer;
  }
  // The form is cut at its last dot: for "self.store.save" the receiver "self.store" is evaluated
  // and "save" is judged on each value that gives.
  const std::string_view name = form.substr(dot + 1);
  for (const Value& receiver : eval(file, scope, form.substr(0, dot), depth)) {
    answer = best(answer, decide_member(target, receiver, name, true, depth));
    // No later receiver can improve on resolved, so the remaining ones are not searched.
    if (answer.first == Confidence::resolved) break;
  }
  return answer;
}

// Works out what a parameter may hold by finding the function's calls and evaluating the argument
// that each one hands it, in the caller's scope. Doubt about the list of calls or arguments clears
// `complete`, and an unknown is then added to what was found. The result is kept per file, scope
// and name.
CallerResolver::Values CallerResolver::parameter_values(const IndexedFile& file, int32_t scope,
                                                        std::string_view name, int depth) {
  const BindingSummary& summary = *file.summary();
  const SummaryScope& fn = summary.scopes[static_cast<std::size_t>(scope)];
  const Values unknown{Value::of(Value::Kind::unknown)};
  if (fn.kind != ScopeKind::function || fn.function < 0 || depth > kMaxDepth) return unknown;
  const auto key = std::make_tuple(&file, scope, std::string(name));
  if (const auto known = parameters_.find(key); known != parameters_.end()) {
    return known->second.empty() ? unknown : known->second;  // empty: being worked out
  }
  parameters_[key];  // a function that hands its parameter on to itself finds it unknown
  // Its place: a position when it comes before every star, else a keyword only.
  int32_t index = -1;
  bool keyword_only = false;
  for (std::size_t i = 0; i < fn.parameters.size(); ++i) {
    const std::string& p = fn.parameters[i];
    if (p.starts_with('*')) {
      const std::size_t stars = p.find_first_not_of('*');
      if (stars != std::string::npos && p.substr(stars) == name) return unknown;  // *args, **kwargs
      keyword_only = true;
      continue;
    }
    if (p == name) {
      // -1 marks a parameter that can be given by keyword alone. In `def f(a, *, b)` the lone star
      // sets `keyword_only`, so `a` has place 0 and `b` has -1, and the search below matches `b`
      // by its keyword.
      index = keyword_only ? -1 : static_cast<int32_t>(i);
      break;
    }
  }
  const Target callee = target_of(file, static_cast<uint32_t>(fn.function));
  // A method's first parameter is the instance (or class) its calls are made on.
  const int32_t shift = callee.cls >= 0 && callee.method != MethodKind::static_method ? 1 : 0;
  Values out;
  std::size_t sites = 0;
  // Whether every call that may reach the function is a resolved one that hands the parameter a
  // value of a dotted form; else it may hold anything besides.
  bool complete = true;
  const ExaminedNames& examined = examined_names(callee);
  // The first `own` names are the function's own and, for a constructor, those of classes that use
  // it. The names its value flows to are left out of this walk.
  for (std::size_t n = 0; n < examined.own && complete; ++n) {
    for (const IndexedSite& site : index_.calls_named(examined.names[n].name)) {
      if (!site.is_call() || !site.file->summary_matches() || ++sites > kMaxArgumentSites ||
          out.size() >= kMaxAlternatives) {
        // Reaching a limit counts as doubt, not as an answer: the sites not read might hand over
        // something else, so the values found so far get an unknown beside them.
        complete = false;
        break;
      }
      const Confidence reached = classify_call_at(callee, *site.file, site.index, depth + 1).first;
      // A call that was shown to reach something else says nothing about this parameter and does
      // not spoil completeness. A call that is merely possible does, further down.
      if (reached == Confidence::excluded) continue;
      const BindingSummary& at = *site.file->summary();
      const std::vector<CallArgument> arguments = decode_call_arguments(at.call_arguments[site.index]);
      const auto given = std::find_if(arguments.begin(), arguments.end(), [&](const CallArgument& a) {
        // A keyword argument matches by name, whatever the order. A position counts when the
        // parameter has a usable index; `index >= shift` shuts out both -1 and the instance
        // parameter.
        return a.keyword == name || (index >= shift && a.position == index - shift);
      });
      // A call that may be another's, or hands it nothing known (its default, a literal, a splat).
      if (reached != Confidence::resolved || given == arguments.end()) {
        complete = false;
        break;
      }
      for (Value& v : eval(*site.file, at.call_scopes[site.index], given->form, depth + 1)) {
        v.local = false;
        if (out.size() < kMaxAlternatives) out.push_back(std::move(v));
      }
    }
  }
  // A function handed on by its name may be called with anything.
  if (complete) {
    // The calls found are the full list only if the function's name is not read as a value
    // somewhere. One such read, as in `register(handler)`, means it may be called under another
    // name with other arguments. Assignments to the name do not hand the function on and are
    // passed over.
    for (const IndexedSite& site : index_.name_sites_named(callee.name)) {
      if (site.is_name_site() && !site.file->summary()->name_sites[site.index].store) {
        complete = false;
        break;
      }
    }
  }
  if (out.empty()) complete = false;
  if (!complete) {
    Value rest = Value::of(Value::Kind::unknown);
    rest.local = true;  // a value of its own, as an unbound parameter is
    out.push_back(rest);
  }
  // Replaces the empty placeholder. The vector holds at least one value by now, since an empty
  // outcome received an unknown, so later questions do not mistake it for one still in progress.
  parameters_[key] = out;
  return out;
}

// Sorts a use of a name outside a call by what the statement does with it. Raising a class runs
// its constructor and decorating runs the named function, while other uses are judged as plain
// reads or assignments by classify_name_read().
std::pair<Confidence, SiteKind> CallerResolver::classify_name(const Target& target, const IndexedFile& file,
                                                              const NameSite& site) {
  steps_ = 0;
  if (target.scope < 0) return {Confidence::possible, SiteKind::reference};
  // `raise Error` constructs the class it names, as `raise Error()` does.
  if (site.use == NameUse::raised && is_constructor_name(target.name) && target.cls >= 0) {
    std::pair<Confidence, SiteKind> raised{Confidence::excluded, SiteKind::constructor};
    // Both ways of writing the class lead to a list of values: a bare `Error` is looked up, and
    // `errors.Error` is read as a member of each value of `errors`. Only class values are judged
    // below, since raising an existing instance runs no constructor here.
    const Values named = site.receiver.empty() ? lookup(file, site.scope, site.name, 0) : [&] {
      Values members;
      for (const Value& receiver : eval(file, site.scope, site.receiver, 0)) {
        for (Value& m : member(receiver, site.name, 1)) members.push_back(std::move(m));
      }
      return members;
    }();
    for (const Value& v : named) {
      if (v.kind == Value::Kind::klass) raised = best(raised, decide(target, v, 0));
    }
    return raised;
  }
  // `@name` calls it with the definition below.
  if (site.use == NameUse::decorates && !is_constructor_name(target.name)) {
    auto [confidence, kind] = classify_name_read(target, file, site);
    // Applying a decorator calls it, so a plain reference is reported as applied. Other kinds,
    // such as a property read, keep their own name.
    if (kind == SiteKind::name_reference || kind == SiteKind::reference) kind = SiteKind::applied;
    return {confidence, kind};
  }
  return classify_name_read(target, file, site);
}

// Judges a name that is read or assigned without being called. The confidence is worked out first,
// from a lookup for a bare name or from the receivers for a dotted one. The kind is then adjusted
// to the target, and assignments that do not run or replace the function are excluded.
std::pair<Confidence, SiteKind> CallerResolver::classify_name_read(const Target& target,
                                                                   const IndexedFile& file,
                                                                   const NameSite& site) {
  std::pair<Confidence, SiteKind> answer{Confidence::excluded, SiteKind::reference};
  // A property's own name read in its class body (`@size.setter`) does not run it.
  if (target.method == MethodKind::property && site.receiver.empty())
    return {Confidence::excluded, SiteKind::name_reference};
  if (site.receiver.empty()) {
    answer.second = SiteKind::name_reference;
    for (const Value& v : lookup(file, site.scope, site.name, 0)) {
      if (target.is(v))
        return {site.store ? Confidence::excluded : Confidence::resolved, SiteKind::name_reference};
      if (v.kind == Value::Kind::unknown) answer.first = Confidence::possible;
    }
  } else {
    for (const Value& receiver : eval(file, site.scope, site.receiver, 0)) {
      const auto [confidence, kind] = decide_member(target, receiver, site.name, false, 0);
      // Takes over the confidence alone. The kind found by decide_member() describes calls, while
      // this site is a reference or a property access, which is settled further down.
      if (static_cast<int>(confidence) < static_cast<int>(answer.first)) answer.first = confidence;
      if (answer.first == Confidence::resolved) break;
    }
  }
  // A module's function handed on through its module (`staticmethod(parser.parse)`) is handed
  // on as by its bare name.
  if (target.cls < 0 && answer.second == SiteKind::reference) answer.second = SiteKind::name_reference;
  if (target.method == MethodKind::property) {
    answer.second = site.store ? SiteKind::property_set : SiteKind::property_get;
    // A getter runs on reads, a setter on assignments.
    if (site.store != target.setter) answer.first = Confidence::excluded;
  } else if (site.store && (target.cls < 0 || site.receiver.empty())) {
    answer.first = Confidence::excluded;  // assigning a name does not run the function
  }
  // Assigning a method's name on an instance (`self.handler = other`) replaces it there: a
  // reference site, as reading it is.
  return answer;
}

// Gathers what the judging methods need to know about a function: its file and name from the
// record, and its scope, method kind and enclosing class from the summary. Scope and class are
// filled in only where the summary has them. Callers must therefore test `scope` and `cls` for
// being negative before using them as indexes.
CallerResolver::Target CallerResolver::target_of(const IndexedFile& file, uint32_t function) {
  Target target;
  target.file = &file;
  target.name = std::string(file.record().functions[function].name());
  if (file.summary()) {
    const std::vector<SummaryScope>& scopes = file.summary()->scopes;
    // The first scope of each function entry, worked out once per file.
    auto [it, added] = function_scopes_.try_emplace(&file);
    if (added) {
      it->second.assign(file.record().functions.size(), -1);
      // Runs backwards so that the lowest scope index is written last and stays. If scopes 3 and 7
      // both name function 2, the entry first gets 7 and then 3. Functions without a scope keep
      // -1.
      for (std::size_t s = scopes.size(); s-- > 0;) {
        const int32_t f = scopes[s].function;
        if (f >= 0 && static_cast<std::size_t>(f) < it->second.size())
          it->second[static_cast<std::size_t>(f)] = static_cast<int32_t>(s);
      }
    }
    const int32_t s = function < it->second.size() ? it->second[function] : -1;
    if (s >= 0) {
      const SummaryScope& scope = scopes[static_cast<std::size_t>(s)];
      target.scope = s;
      target.method = scope.method;
      target.setter = scope.is_property_setter;
      const int32_t parent = scope.parent;
      if (parent >= 0 && scopes[static_cast<std::size_t>(parent)].kind == ScopeKind::class_body)
        target.cls = parent;
    }
  }
  return target;
}

const std::unordered_map<uint64_t, std::vector<uint32_t>>& CallerResolver::calls_at(const IndexedFile& file) {
  const auto found = calls_at_.find(&file);
  if (found != calls_at_.end()) return found->second;
  std::unordered_map<uint64_t, std::vector<uint32_t>>& by_position = calls_at_[&file];
  const CallList& calls = file.record().calls;
  by_position.reserve(calls.size());
  for (uint32_t i = 0; i < calls.size(); ++i) {
    const CallView call = calls[i];
    by_position[static_cast<uint64_t>(call.line()) << 32 | static_cast<uint32_t>(call.column())].push_back(i);
  }
  return by_position;
}

// Tells whether `wrapper` belongs to the decorator recorded for the decorated function. It errs
// towards true: a missing scope, no recorded decorator, an unknown value or a decorator defined
// elsewhere all let the credit stand. It gives false when the decorator is a function of this file
// and the wrapper does not lie inside it.
bool CallerResolver::wrapped_by_outermost(const Target& wrapper, const IndexedFile& home,
                                          uint32_t decorated) {
  const Target fn = target_of(home, decorated);
  if (fn.scope < 0 || wrapper.scope < 0 || wrapper.file != &home || home.summary() == nullptr) return true;
  const BindingSummary& summary = *home.summary();
  const SummaryScope& scope = summary.scopes[static_cast<std::size_t>(fn.scope)];
  if (scope.decorator.empty()) return true;
  // The check can come up while another question is being answered, so it spends a budget of its
  // own and then restores the caller's count.
  const std::size_t caller_steps = steps_;
  steps_ = 0;
  const Values values = eval(home, scope.parent, scope.decorator, 0);
  steps_ = caller_steps;
  bool known = false;
  for (const Value& v : values) {
    if (v.kind == Value::Kind::unknown) return true;  // it may be any decorator
    if (v.kind != Value::Kind::function || v.file != &home) continue;
    known = true;
    // Climbs from the wrapper to the module. For `def log(fn)` with an inner `def inner()`, the
    // climb from `inner` reaches the scope of `log`, so a function decorated with `@log` is
    // wrapped by `inner`.
    for (int32_t s = wrapper.scope; s >= 0; s = summary.scopes[static_cast<std::size_t>(s)].parent) {
      if (s == v.scope) return true;
    }
  }
  // A decorator from outside the file may run any of those it wraps: their credits stay.
  return !known;
}

// Adds the calls that run the target through a decorated function. The file's record lists such a
// position under the target's name although the call there is written with another name. Each
// listed position is matched with the calls at the same line and column, and the credit takes the
// confidence of the call of the decorated function.
void CallerResolver::add_decorator_credits(const Target& target, std::vector<CallerSite>& out) {
  const IndexedFile& home = *target.file;
  const std::optional<PositionList> positions = home.record().callers_by_func.find(target.name);
  if (!positions) return;
  const CallList& calls = home.record().calls;
  const auto& by_position = calls_at(home);
  for (const PositionView p : *positions) {
    const auto at =
        by_position.find(static_cast<uint64_t>(p.line()) << 32 | static_cast<uint32_t>(p.column()));
    if (at == by_position.end()) continue;
    for (const uint32_t i : at->second) {
      const CallView call = calls[i];
      // A call written with the target's own name is an ordinary call, which the walk over the
      // index judges. Counting it here would list it twice.
      if (call.name() == target.name) continue;
      // The call of the decorated function: the credit is as sure as that call.
      for (uint32_t f = 0; f < home.record().functions.size(); ++f) {
        if (home.record().functions[f].name() != call.name()) continue;
        const auto [confidence, kind] = classify_call(target_of(home, f), home, i);
        if (confidence != Confidence::excluded && wrapped_by_outermost(target, home, f)) {
          out.push_back(
              CallerSite{&home, SourcePoint{static_cast<int32_t>(p.line()), static_cast<int32_t>(p.column())},
                         static_cast<int32_t>(p.end_column()), confidence, SiteKind::decorator});
        }
        // Only the first function entry with the called name is tried, whether or not it led to a
        // credit.
        break;
      }
      // One call of another name is read per position. callees_of_call() picks the same one, the
      // first in the record's order, so both directions report the same credits.
      break;
    }
  }
}

// A plain call under a name the target flowed to is reported by the way it flowed there, such as
// through a variable or a parameter. More telling kinds, such as constructor or dispatch, are
// kept, and so are those of the target's own names.
SiteKind CallerResolver::flowed(const ExaminedName& name, SiteKind kind) {
  return !name.own && kind == SiteKind::call ? name.flow : kind;
}

bool CallerResolver::ExaminedName::admits(const IndexedFile& f, int64_t line, int64_t column) const {
  if (file == nullptr) return true;
  const SourcePoint at{static_cast<int32_t>(line), static_cast<int32_t>(column)};
  // The range is half open: a call at the function's start is admitted and one exactly at `to` is
  // not. Names without a file are admitted everywhere, by the test above.
  return &f == file && from <= at && at < to;
}

// Returns the first entry that fits. Own names stand at the front of the list, so a site that fits
// both an own name and a flowed one is treated as own and may count as possible.
const CallerResolver::ExaminedName* CallerResolver::ExaminedNames::admitting(std::string_view name,
                                                                             const IndexedFile& f,
                                                                             int64_t line,
                                                                             int64_t column) const {
  for (const ExaminedName& n : names) {
    if (n.name == name && n.admits(f, line, column)) return &n;
  }
  return nullptr;
}

// Collects the names under which a value may later be called. From `cb = handler` it takes `cb`;
// from a function `make` that returns it, `make()`; and from `run(handler)` the parameter of
// `run`, limited to the body of `run`. Each name found is walked in turn, so a value passed on
// through several steps is followed until the limit is reached.
const std::vector<CallerResolver::ExaminedName>& CallerResolver::flows_of(const std::string& name,
                                                                          bool method) {
  const std::string key = name + (method ? "\0m" : "\0f");
  if (const auto known = flows_.find(key); known != flows_.end()) return known->second;
  flows_[key];  // asked again while it is worked out: nothing more
  std::vector<ExaminedName> out;
  // Entries are told apart by name, file and start. Two functions with a parameter `fn` are thus
  // two entries, while an alias met twice is one. Without this, `a = b` and `b = a` would fill the
  // list with repeats.
  std::set<std::tuple<std::string, const IndexedFile*, SourcePoint>> seen{{name, nullptr, SourcePoint{}}};
  const auto add = [&](ExaminedName n) {
    if (out.size() < kMaxExaminedNames && seen.emplace(n.name, n.file, n.from).second)
      out.push_back(std::move(n));
  };
  // Breadth first from `name`: entry k of `out` is walked after the name itself (k = -1).
  for (int64_t next = -1; next < static_cast<int64_t>(out.size()) && out.size() < kMaxExaminedNames; ++next) {
    // A parameter's value goes on only from within its function.
    const ExaminedName within = next < 0 ? ExaminedName{name, true, SiteKind::call, nullptr, {}, {}}
                                         : out[static_cast<std::size_t>(next)];
    // `within` is a copy on purpose: `add` appends to the vector it came from, and a reference
    // into that vector could be left dangling when it grows.
    const std::string& here = within.name;
    for (const IndexedSite& a : index_.aliases_of(here)) {
      const BindingSummary* summary = a.file->summary();
      if (summary == nullptr || a.index >= summary->bindings.size()) continue;
      const SummaryBinding& b = summary->bindings[a.index];
      const SourcePoint at = summary->scopes[static_cast<std::size_t>(b.value_scope)].start;
      // An alias of a parameter counts only if the scope of its value begins inside the
      // parameter's function, since the same name elsewhere is bound to something else.
      if (within.file != nullptr && !within.admits(*a.file, at.line, at.column)) continue;
      add(ExaminedName{b.name, false, SiteKind::through_variable, nullptr, {}, {}});
    }
    // The calls of the functions that return it: `make()()` calls what `make` returns.
    for (const IndexedSite& r : index_.functions_returning(here)) {
      const BindingSummary* summary = r.file->summary();
      if (summary == nullptr || r.index >= summary->scopes.size()) continue;
      const SummaryScope& returner = summary->scopes[r.index];
      if (within.file != nullptr && !within.admits(*r.file, returner.start.line, returner.start.column))
        continue;
      if (returner.kind == ScopeKind::function && !returner.name.empty())
        add(ExaminedName{returner.name + "()", false, SiteKind::through_return, nullptr, {}, {}});
    }
    // The parameters it is handed to: `run(here)` binds the parameter of `run` in its place.
    for (const IndexedSite& c : index_.calls_handing_on(here)) {
      const BindingSummary* summary = c.file->summary();
      if (summary == nullptr || !c.is_call() || c.index >= summary->call_arguments.size()) continue;
      const CallView call = c.file->record().calls[c.index];
      if (!within.admits(*c.file, call.line(), call.column())) continue;
      const std::string callee(call.name());
      for (const CallArgument& a : decode_call_arguments(summary->call_arguments[c.index])) {
        const std::size_t dot = a.form.rfind('.');
        // Compares the last component, so the argument `mod.handle` matches `handle`. The index
        // entry covers a whole call, and its other arguments are passed over here.
        if ((dot == std::string_view::npos ? a.form : a.form.substr(dot + 1)) != here) continue;
        // A method is handed on through what it is bound to (`self.handle`), a function by its
        // name or its module's (`handle`, `mod.handle`); a name it flowed to, either way.
        if (next < 0 && method && dot == std::string_view::npos) continue;
        if (next < 0 && !method && a.form.starts_with("self.")) continue;
        for (const ExaminedName& parameter : parameters_bound(callee, a)) add(parameter);
      }
    }
  }
  // Looked up again by key: the walk can come back into this method, since finding a callee's
  // constructors may evaluate parameters, and add further entries meanwhile.
  std::vector<ExaminedName>& entry = flows_.at(key);
  entry = std::move(out);
  return entry;
}

// Builds the list of names under which the target may be called: first its own, then those its
// value flows to. sites_of() reads the index by this list and callees_of_call() tests a call
// against it, so both directions depend on the same answer. It is kept per file, scope and name.
const CallerResolver::ExaminedNames& CallerResolver::examined_names(const Target& target) {
  const auto key = std::make_tuple(target.file, target.scope, target.name);
  if (const auto found = examined_.find(key); found != examined_.end()) return found->second;
  // Asked again while it is worked out (a walk that reads a parameter of a function whose names
  // are being sought): its own name only, so that the walk ends.
  examined_.emplace(key,
                    ExaminedNames{{ExaminedName{target.name, true, SiteKind::call, nullptr, {}, {}}}, 1});
  // Each walk starts with a full budget, so that the names do not depend on the questions asked
  // before, and gives the caller's back.
  const std::size_t caller_steps = steps_;
  steps_ = 0;
  std::vector<std::string> names{target.name};
  const IndexedFile& file = *target.file;
  // A constructor is called by the name of a class, not by `__init__`. For `Job.__init__` the list
  // gains "Job", and also "Task" when Task(Job) defines no constructor of that name, since
  // `Task()` then runs the target.
  if (is_constructor_name(target.name) && target.cls >= 0) {
    // The class's own calls, and those of every subclass that inherits the target.
    const std::string& class_name = file.summary()->scopes[static_cast<std::size_t>(target.cls)].name;
    std::set<std::string> classes{class_name};
    const auto target_class = std::make_pair(&file, target.cls);
    // The candidates are the classes with a base named as a class found so far, or as a name that
    // stands for one; each is then checked by its method resolution order.
    std::set<std::string> reached{class_name};
    std::vector<std::string> frontier{class_name};
    std::set<std::pair<const IndexedFile*, uint32_t>> checked;
    // A work list, in which `reached` admits each name once, so the loop ends even when classes
    // and aliases refer to each other in a circle. `checked` does the same for single classes,
    // which may be met under several base names.
    while (!frontier.empty()) {
      const std::string name = std::move(frontier.back());
      frontier.pop_back();
      for (const IndexedSite& a : index_.aliases_of(name)) {
        const BindingSummary* summary = a.file->summary();
        if (summary == nullptr || a.index >= summary->bindings.size()) continue;
        const std::string& alias = summary->bindings[a.index].name;
        if (reached.insert(alias).second) frontier.push_back(alias);
      }
      for (const IndexedSite& c : index_.classes_based_on(name)) {
        index_.safe_point(target.file);
        const BindingSummary* summary = c.file->summary();
        if (summary == nullptr || c.index >= summary->scopes.size() ||
            !checked.emplace(c.file, c.index).second)
          continue;
        const SummaryScope& scope = summary->scopes[c.index];
        if (scope.kind != ScopeKind::class_body) continue;
        const Mro& order = mro(*c.file, static_cast<int32_t>(c.index), 0);
        // The index matched the base by name alone. A class whose order does not hold the target's
        // class merely has a base with the same name, and is dropped.
        if (std::find(order.classes.begin(), order.classes.end(), target_class) == order.classes.end())
          continue;
        // Its own subclasses may inherit the target through it.
        if (reached.insert(scope.name).second) frontier.push_back(scope.name);
        if (classes.contains(scope.name)) continue;
        bool found = false;
        const Values first = find_in_mro(order, 0, target.name, false, &found, 0);
        // Being a subclass is not enough: the first constructor found in its order must be the
        // target. A subclass with its own `__init__` does not lend its name, though it was queued
        // above.
        if (std::any_of(first.begin(), first.end(), [&](const Value& v) { return target.is(v); })) {
          classes.insert(scope.name);
        }
      }
    }
    for (const std::string& name : classes) {
      if (name != target.name) names.push_back(name);
    }
  }
  ExaminedNames out;
  for (const std::string& name : names)
    out.names.push_back(ExaminedName{name, true, SiteKind::call, nullptr, {}, {}});
  // Records where the own names end. parameter_values() and the constructor walk in sites_of()
  // take just this leading part, so flowed names have to be appended after it.
  out.own = out.names.size();
  // Then the names its value flows to: a call of one of them may run the target.
  std::set<std::tuple<std::string, const IndexedFile*, SourcePoint>> seen;
  for (const std::string& name : names) seen.emplace(name, nullptr, SourcePoint{});
  for (const std::string& name : names) {
    // flows_of() treats a method's name and a plain name differently when it is an argument. A
    // class name listed for a constructor is handed on as a plain name, so the flag is set for the
    // target's own name alone.
    const bool method = target.cls >= 0 && name == target.name;
    for (const ExaminedName& n : flows_of(name, method)) {
      if (out.names.size() < kMaxExaminedNames && seen.emplace(n.name, n.file, n.from).second)
        out.names.push_back(n);
    }
  }
  index_.safe_point(target.file);
  steps_ = caller_steps;
  // Puts the finished list in the place of the one-name placeholder that answered questions asked
  // during the walk.
  ExaminedNames& entry = examined_.at(key);
  entry = std::move(out);
  return entry;
}

// Walks aliases backwards, from a name to those it may stand for. With `go = mod.run`, "go" leads
// to "run", the last component of the value. The name itself comes first, and `seen` together with
// the limit ends the walk on circular aliases.
std::vector<std::string> CallerResolver::origins_of(std::string_view name) {
  std::vector<std::string> origins{std::string(name)};
  std::set<std::string, std::less<>> seen{std::string(name)};
  for (std::size_t next = 0; next < origins.size() && origins.size() < kMaxExaminedNames; ++next) {
    const std::string here = origins[next];
    for (const IndexedSite& a : index_.aliases_named(here)) {
      const BindingSummary* summary = a.file->summary();
      if (summary == nullptr || a.index >= summary->bindings.size()) continue;
      const std::string_view value = summary->bindings[a.index].value;
      const std::size_t dot = value.rfind('.');
      const std::string_view origin = dot == std::string_view::npos ? value : value.substr(dot + 1);
      if (origins.size() < kMaxExaminedNames && seen.emplace(origin).second) origins.emplace_back(origin);
    }
  }
  return origins;
}

// Collects the functions a call written with this name might run, by name alone: functions of that
// name or of one it is an alias for, and the constructors of such classes. It is a wide first
// choice, and callees_of_call() judges each candidate before reporting it.
const std::vector<std::pair<const IndexedFile*, uint32_t>>& CallerResolver::candidate_callees(
    std::string_view name) {
  if (const auto known = candidates_.find(std::string(name)); known != candidates_.end())
    return known->second;
  std::set<std::pair<const IndexedFile*, uint32_t>> found;
  const auto add_function_of_scope = [&](const IndexedFile& f, int32_t scope) {
    const BindingSummary* summary = f.summary();
    if (summary == nullptr || scope < 0 || static_cast<std::size_t>(scope) >= summary->scopes.size()) return;
    const int32_t function = summary->scopes[static_cast<std::size_t>(scope)].function;
    if (function >= 0 && static_cast<std::size_t>(function) < f.record().functions.size())
      found.emplace(&f, static_cast<uint32_t>(function));
  };
  for (const std::string& origin : origins_of(name)) {
    for (const IndexedSite& s : index_.functions_named(origin)) {
      if (s.is_function()) found.emplace(s.file, s.index);
    }
    for (const IndexedSite& c : index_.classes_named(origin)) {
      const BindingSummary* summary = c.file->summary();
      if (summary == nullptr || c.index >= summary->scopes.size()) continue;
      const auto cls = static_cast<int32_t>(c.index);
      // The class's own constructors, and the first ones its method resolution order gives.
      for (std::size_t s = 0; s < summary->scopes.size(); ++s) {
        const SummaryScope& scope = summary->scopes[s];
        if (scope.parent == cls && scope.kind == ScopeKind::function && is_constructor_name(scope.name))
          add_function_of_scope(*c.file, static_cast<int32_t>(s));
      }
      steps_ = 0;
      const Mro& order = mro(*c.file, cls, 0);
      for (const std::string_view constructor : {"__init__", "__new__"}) {
        bool defined = false;
        // An inherited constructor has to be a candidate as well: for Task(Job) without its own
        // `__init__`, a call `Task()` must lead to `Job.__init__`, which lies in another class and
        // perhaps another file.
        for (const Value& v : find_in_mro(order, 0, constructor, false, &defined, 0)) {
          if (v.kind == Value::Kind::function && v.file != nullptr) add_function_of_scope(*v.file, v.scope);
        }
      }
    }
  }
  std::vector<std::pair<const IndexedFile*, uint32_t>> out(found.begin(), found.end());
  // The set is ordered by file address, which can differ between runs. Sorting by the file's own
  // order and the function index gives the same sequence each time.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first->order, a.second) < std::tie(b.first->order, b.second);
  });
  return candidates_.emplace(std::string(name), std::move(out)).first->second;
}

// Finds the parameters that one argument of a call lands in, across the functions the callee's
// name may mean. In `pool.submit(handler)` the argument has position 0. For a method `def
// submit(self, fn)` the shift is 1, so it binds index 1, `fn`. The entry is limited to the
// function's own range.
const std::vector<CallerResolver::ExaminedName>& CallerResolver::parameters_bound(
    std::string_view callee, const CallArgument& argument) {
  std::string key(callee);
  // The zero character separates the callee from the argument, and `=` marks a keyword. Position 0
  // and a keyword spelled `0` therefore get different keys.
  key += '\0';
  if (argument.position >= 0) {
    key += std::to_string(argument.position);
  } else {
    key += '=';
    key += argument.keyword;
  }
  if (const auto known = bound_.find(key); known != bound_.end()) return known->second;
  std::vector<ExaminedName> out;
  for (const auto& [home, function] : candidate_callees(callee)) {
    const Target receiver = target_of(*home, function);
    if (receiver.scope < 0) continue;
    const SummaryScope& fn = home->summary()->scopes[static_cast<std::size_t>(receiver.scope)];
    const int32_t shift = receiver.cls >= 0 && receiver.method != MethodKind::static_method ? 1 : 0;
    for (std::size_t i = 0; i < fn.parameters.size(); ++i) {
      const std::string& p = fn.parameters[i];
      if (p.starts_with('*')) {
        if (argument.position >= 0) break;  // no position reaches past a star
        // A keyword may still name a parameter behind the star, such as `key` in `def f(*items,
        // key)`, so the search goes on for keywords.
        continue;
      }
      const bool bound = argument.position >= 0 ? static_cast<int32_t>(i) == argument.position + shift
                                                : p == argument.keyword;
      if (bound) {
        // Its calls within the function only: elsewhere the name is another's.
        out.push_back(ExaminedName{p, false, SiteKind::through_parameter, home, fn.start, fn.end});
        break;
      }
    }
  }
  return bound_.emplace(std::move(key), std::move(out)).first->second;
}

// Answers the reverse of sites_of(): which functions this one call may run. Candidates come from
// the written name and from evaluating the callee, and the same examined names and the same
// classification judge them. Keeping both directions alike matters, since a rule changed in one of
// them would make callers and callees disagree.
std::vector<CalleeSite> CallerResolver::callees_of_call(const IndexedFile& file, uint32_t call) {
  const CallView site = file.record().calls[call];
  const std::string name(site.name());
  std::vector<CalleeSite> out;
  std::vector<std::pair<const IndexedFile*, uint32_t>> candidates = candidate_callees(name);  // grows below
  // And what the callee's value may be, where it flows from elsewhere (a parameter's arguments).
  if (file.summary_matches()) {
    steps_ = 0;
    const BindingSummary& summary = *file.summary();
    // The name alone misses a function that arrives through a parameter or a returned value under
    // a different name. Evaluating the callee form finds it, and it is appended if it is not yet a
    // candidate.
    for (const Value& v : eval(file, summary.call_scopes[call], summary.callees[call], 0)) {
      if (v.kind != Value::Kind::function || v.file == nullptr || !v.file->summary()) continue;
      const int32_t function = v.file->summary()->scopes[static_cast<std::size_t>(v.scope)].function;
      const auto candidate = std::make_pair(v.file, static_cast<uint32_t>(function));
      if (function >= 0 && std::find(candidates.begin(), candidates.end(), candidate) == candidates.end())
        candidates.push_back(candidate);
    }
  }
  for (const auto& [home, function] : candidates) {
    const Target target = target_of(*home, function);
    const ExaminedName* examined = examined_names(target).admitting(name, file, site.line(), site.column());
    if (examined == nullptr) continue;
    const auto [confidence, kind] = classify_call(target, file, call);
    // A possible match counts under an own name but not under a flowed one, where a name such as
    // `fn` would connect the call to far too much. sites_of() applies the same rule by turning
    // such sites into excluded.
    if (confidence == Confidence::resolved || (confidence == Confidence::possible && examined->own))
      out.push_back(CalleeSite{home, function, confidence, flowed(*examined, kind)});
  }
  // The functions a decorator of this file wraps around the one called here: the credits of
  // add_decorator_credits, seen from the call.
  const uint64_t at = static_cast<uint64_t>(site.line()) << 32 | static_cast<uint32_t>(site.column());
  const auto& by_position = calls_at(file);
  const auto calls_here = by_position.find(at);
  std::set<std::string_view> credited;
  for (const auto& entry : file.record().callers_by_func) {
    const std::string_view credited_name = entry.first;
    const auto& positions = entry.second;
    if (credited_name == name || credited.contains(credited_name)) continue;
    const bool holds = std::any_of(positions.begin(), positions.end(), [&](const PositionView p) {
      return p.line() == site.line() && p.column() == site.column();
    });
    // A credit needs both a position listed under the other name and a call recorded at this
    // position.
    if (!holds || calls_here == by_position.end()) continue;
    // The credit is read from the first call here of another name than the credited one.
    const auto first = std::find_if(calls_here->second.begin(), calls_here->second.end(), [&](uint32_t i) {
      return file.record().calls[i].name() != credited_name;
    });
    if (first == calls_here->second.end() || *first != call) continue;
    credited.insert(credited_name);
    for (uint32_t f = 0; f < file.record().functions.size(); ++f) {
      if (file.record().functions[f].name() != name) continue;
      const Confidence confidence = classify_call(target_of(file, f), file, call).first;
      if (confidence == Confidence::excluded) break;
      for (uint32_t t = 0; t < file.record().functions.size(); ++t) {
        if (file.record().functions[t].name() != credited_name) continue;
        if (!wrapped_by_outermost(target_of(file, t), file, f)) continue;
        const CalleeSite credit{&file, t, confidence, SiteKind::decorator};
        // The function may already be listed as an ordinary callee, or be met again under the same
        // credited name. An equal entry is not added twice.
        if (std::find(out.begin(), out.end(), credit) == out.end()) out.push_back(credit);
      }
      break;
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const CalleeSite& a, const CalleeSite& b) {
    return std::tie(a.file->order, a.function) < std::tie(b.file->order, b.function);
  });
  return out;
}

// Gives the class a call constructs, if its callee comes down to a single class. The summary has
// to match the record, because the index of the call is used on the summary's lists.
std::optional<std::pair<const IndexedFile*, int32_t>> CallerResolver::class_constructed(
    const IndexedFile& file, uint32_t call) {
  if (!file.summary_matches()) return std::nullopt;
  const BindingSummary& summary = *file.summary();
  return class_named(file, summary.call_scopes[call], summary.callees[call]);
}

// Finds where an attribute is bound, as positions and not as values. The receiver must evaluate to
// one class or instance. Its order is then searched up to the first class that binds the name, and
// each binding there is returned, so an attribute assigned in two methods of one class gives two
// positions. An empty result covers failures of all kinds.
std::vector<std::pair<const IndexedFile*, SourcePoint>> CallerResolver::member_declarations(
    const IndexedFile& file, int32_t scope, std::string_view receiver, std::string_view name) {
  std::vector<std::pair<const IndexedFile*, SourcePoint>> out;
  if (file.summary() == nullptr) return out;
  steps_ = 0;
  const Values values = eval(file, scope, receiver, 0);
  if (values.size() != 1) return out;
  const Value& v = values.front();
  if ((v.kind != Value::Kind::klass && v.kind != Value::Kind::instance) || v.file == nullptr) return out;
  for (const auto& [home, cls] : mro(*v.file, v.scope, 0).classes) {
    const BindingSummary* summary = home->summary();
    if (summary == nullptr) continue;
    const auto [begin, end] = summary->bindings_of(cls, name);
    for (const SummaryBinding* b = begin; b != end; ++b) {
      // Attributes set through the instance are declarations for an instance receiver, but do not
      // exist on the class object.
      if (b->on_instance && v.kind != Value::Kind::instance) continue;
      out.emplace_back(home, b->at);
    }
    if (!out.empty()) break;
  }
  return out;
}

// Demands agreement: each value of the form must be a class, and the same one. A form that may be
// `A` or `B`, or `A` or something unknown, gives nullopt, so the caller gets no arbitrary choice
// among them.
std::optional<std::pair<const IndexedFile*, int32_t>> CallerResolver::class_named(const IndexedFile& file,
                                                                                  int32_t scope,
                                                                                  std::string_view form) {
  if (file.summary() == nullptr) return std::nullopt;
  steps_ = 0;
  std::optional<std::pair<const IndexedFile*, int32_t>> found;
  for (const Value& v : eval(file, scope, form, 0)) {
    if (v.kind != Value::Kind::klass || v.file == nullptr) return std::nullopt;
    const auto cls = std::make_pair(v.file, v.scope);
    if (found && *found != cls) return std::nullopt;
    found = cls;
  }
  return found;
}

// The counterpart of callees_of_call() for a name that is used without a call. The file must have
// a summary and `site` must be an index into its name sites, as both are used unchecked. Excluded
// functions are left out.
std::vector<CalleeSite> CallerResolver::callees_of_name(const IndexedFile& file, uint32_t site) {
  const NameSite name = file.summary()->name_sites[site];
  std::vector<CalleeSite> out;
  for (const IndexedSite& s : index_.functions_named(name.name)) {
    if (!s.is_function()) continue;
    const auto [confidence, kind] = classify_name(target_of(*s.file, s.index), file, name);
    if (confidence != Confidence::excluded) out.push_back(CalleeSite{s.file, s.index, confidence, kind});
  }
  // A class raised by its name: the constructors whose callers its raises are.
  if (name.use == NameUse::raised) {
    const std::vector<std::pair<const IndexedFile*, uint32_t>> candidates = candidate_callees(name.name);
    for (const auto& [home, function] : candidates) {
      const Target target = target_of(*home, function);
      if (!is_constructor_name(target.name) || target.cls < 0) continue;
      const ExaminedNames& examined = examined_names(target);
      // A raise counts for a constructor when the name raised is one of its own, the class or a
      // subclass that inherits it. The walk over raises in sites_of() is limited to the same
      // names.
      const bool own = std::any_of(examined.names.begin(),
                                   examined.names.begin() + static_cast<std::ptrdiff_t>(examined.own),
                                   [&](const ExaminedName& n) { return n.name == name.name; });
      if (!own) continue;
      const auto [confidence, kind] = classify_name(target, file, name);
      if (confidence != Confidence::excluded) out.push_back(CalleeSite{home, function, confidence, kind});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const CalleeSite& a, const CalleeSite& b) {
    return std::tie(a.file->order, a.function) < std::tie(b.file->order, b.function);
  });
  return out;
}

// Lists the sites that might run the function: calls under its examined names, calls of functions
// it wraps as a decorator, and uses of its name outside calls. Excluded sites stay in the list
// with that confidence, so a caller can tell a site that was ruled out from one that was not seen.
std::vector<CallerSite> CallerResolver::sites_of(const IndexedFile& file, uint32_t function) {
  const Target target = target_of(file, function);
  std::vector<CallerSite> out;
  const ExaminedNames& examined = examined_names(target);
  const auto add_calls = [&](std::string_view name) {
    for (const IndexedSite& site : index_.calls_named(name)) {
      index_.safe_point(target.file);  // nothing read for the sites before is held
      if (!site.is_call()) continue;
      const CallView call = site.file->record().calls[site.index];
      const ExaminedName* entry = examined.admitting(name, *site.file, call.line(), call.column());
      // The name alone is not enough for a parameter: a call of `fn` outside the function that
      // owns that parameter is another `fn` and is not listed.
      if (entry == nullptr) continue;
      auto [confidence, kind] = classify_call(target, *site.file, site.index);
      if (!entry->own && confidence == Confidence::possible) confidence = Confidence::excluded;
      kind = flowed(*entry, kind);
      out.push_back(CallerSite{
          site.file, SourcePoint{static_cast<int32_t>(call.line()), static_cast<int32_t>(call.column())},
          static_cast<int32_t>(call.end_column()), confidence, kind});
    }
  };
  std::set<std::string_view> read;
  for (const ExaminedName& n : examined.names) {
    // The same name can stand in the list several times, as a parameter of different functions.
    // Its calls are read from the index once, and admitting() picks the entry for each site;
    // reading them per entry would list sites twice.
    if (read.insert(n.name).second) add_calls(n.name);
  }
  add_decorator_credits(target, out);
  for (const IndexedSite& site : index_.name_sites_named(target.name)) {
    index_.safe_point(target.file);
    if (!site.is_name_site()) continue;
    const NameSite& name = site.file->summary()->name_sites[site.index];
    const auto [confidence, kind] = classify_name(target, *site.file, name);
    out.push_back(CallerSite{site.file, name.at, name.end_column, confidence, kind});
  }
  // A constructor's class raised by its name (`raise Error`).
  if (is_constructor_name(target.name) && target.cls >= 0) {
    // Starts at 1 because entry 0 is the constructor's own name, whose sites were read just above.
    // The others are class names, and of their uses only raises run the constructor.
    for (std::size_t n = 1; n < examined.own; ++n) {
      for (const IndexedSite& site : index_.name_sites_named(examined.names[n].name)) {
        index_.safe_point(target.file);
        if (!site.is_name_site()) continue;
        const NameSite& name = site.file->summary()->name_sites[site.index];
        if (name.use != NameUse::raised) continue;
        const auto [confidence, kind] = classify_name(target, *site.file, name);
        out.push_back(CallerSite{site.file, name.at, name.end_column, confidence, kind});
      }
    }
  }
  // The sites were gathered by name and kind, so they are put in file order and then in order of
  // position for the reader.
  std::sort(out.begin(), out.end(), [](const CallerSite& a, const CallerSite& b) {
    return std::tie(a.file->order, a.at) < std::tie(b.file->order, b.at);
  });
  return out;
}

// A quicker question than sites_of(): is there a resolved site, and which one comes up first. It
// stops at the first hit and tries calls under the function's own name, then name uses, then
// decorator credits. "First" is the order of these searches and of the index, not of positions. It
// does not walk the examined names.
std::optional<CallerSite> CallerResolver::first_resolved(const IndexedFile& file, uint32_t function,
                                                         bool with_name_references) {
  const Target target = target_of(file, function);
  for (const IndexedSite& site : index_.calls_named(target.name)) {
    index_.safe_point(target.file);
    if (!site.is_call()) continue;
    const auto [confidence, kind] = classify_call(target, *site.file, site.index);
    if (confidence != Confidence::resolved) continue;
    const CallView call = site.file->record().calls[site.index];
    return CallerSite{site.file,
                      SourcePoint{static_cast<int32_t>(call.line()), static_cast<int32_t>(call.column())},
                      static_cast<int32_t>(call.end_column()), confidence, kind};
  }
  for (const IndexedSite& site : index_.name_sites_named(target.name)) {
    index_.safe_point(target.file);
    if (!site.is_name_site()) continue;
    const NameSite& name = site.file->summary()->name_sites[site.index];
    const auto [confidence, kind] = classify_name(target, *site.file, name);
    // A bare mention such as `table = [handler]` hands the function on without running it. The
    // flag lets the caller choose whether that counts, while applied decorators and property
    // accesses count either way.
    if (confidence != Confidence::resolved || (kind == SiteKind::name_reference && !with_name_references))
      continue;
    return CallerSite{site.file, name.at, name.end_column, confidence, kind};
  }
  std::vector<CallerSite> credits;
  add_decorator_credits(target, credits);
  for (const CallerSite& c : credits) {
    if (c.confidence == Confidence::resolved) return c;
  }
  return std::nullopt;
}

}  // namespace zorbel
