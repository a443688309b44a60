// CallerResolver: which sites of a workspace run or hand on one function, decided by scopes,
// imports and classes instead of by name. Each site that bears the function's name (a call, a
// read or assignment of an attribute or name, a constructor call of its class for __init__ and
// __new__) gets one answer:
//   - resolved: the callee reaches the function through scopes and imports: a bare name, a
//     module's attribute, `self.m()` / `cls.m()` along the class's method resolution order
//     (C3, bases resolved through imports), `super().m()`, `Cls.m()`, `Cls(...)` for __init__,
//     a receiver whose type the summary gives; a call in a base class that an override in a
//     subclass of it answers (dispatch) counts too;
//   - excluded: it reaches another definition (another class's method, another module's
//     function, a built-in type's method, a shadowing local), or a module outside the workspace;
//   - possible: the receiver's type is not known to the syntax; it may be the function.
// Nothing is run or imported; a broken file resolves what its summary shows, and a file whose
// summary is missing gives only possible sites.
//
// Not thread-safe: one resolver answers one question at a time and reads the index, which must
// not change meanwhile. Cheap to make: make one per question.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/parser/binding_summary.h"
#include "app/services/workspace_index.h"

namespace zorbel {

// Which callers an answer lists.
enum class CallerMode : uint8_t {
  name,      // every call of the name, as the name rule has it
  possible,  // resolved and possible sites
  resolved,  // resolved sites only
};
// "name", "possible" or "resolved"; nothing for any other text.
std::optional<CallerMode> caller_mode_named(std::string_view text);

enum class Confidence : uint8_t { resolved, possible, excluded };
const char* confidence_name(Confidence confidence);  // "resolved", "possible", "excluded"

// What a site does with the function.
enum class SiteKind : uint8_t {
  call,            // calls it
  dispatch,        // calls the method it overrides, on an instance that may be of its class
  constructor,     // `Cls(...)`, which runs `__init__` / `__new__`
  property_get,    // reads the property whose getter it is
  property_set,    // assigns the property whose setter it is
  reference,       // hands a bound method on as a value (`meth = self.handler`, a callback)
  name_reference,  // hands it on by its bare name (`atexit.register(cleanup)`): not a call site
  decorator,       // calls a function whose decorator wraps it in this one
  applied,         // applies it as a decorator (`@name` on a definition), which calls it
  // Calls it under a name its value flowed to:
  through_variable,   // a variable, attribute or import alias bound to it (`f = func; f()`)
  through_parameter,  // a parameter it is handed to (`def run(cb): cb()` with `run(func)`)
  through_return,     // what a call returns (`make()()`, `op = make(); op()`)
};

struct CallerSite {
  const IndexedFile* file = nullptr;
  SourcePoint at;  // where the name stands
  int32_t end_column = 0;
  Confidence confidence = Confidence::possible;
  SiteKind kind = SiteKind::call;
  friend bool operator==(const CallerSite&, const CallerSite&) = default;
};

// A definition that a site reaches: the function entry `function` of `file`.
struct CalleeSite {
  const IndexedFile* file = nullptr;
  uint32_t function = 0;
  Confidence confidence = Confidence::possible;
  SiteKind kind = SiteKind::call;
  friend bool operator==(const CalleeSite&, const CalleeSite&) = default;
};

class CallerResolver {
 public:
  explicit CallerResolver(const WorkspaceIndex& index) : index_(index) {}

  // Both may let go of contents read back (WorkspaceIndex::safe_point, keeping `file`'s) between
  // the sites they read, so a caller holds no reference into another file's content across them.
  //
  // Every site of the workspace that bears the name of the function `function` of `file` (or,
  // for __init__ and __new__, of its class), with its answer, excluded ones included. Files in
  // the index's order, then by place. REQUIRES: file is indexed, function < its function count.
  std::vector<CallerSite> sites_of(const IndexedFile& file, uint32_t function);

  // A resolved site of the function, if it has one: the first met, whatever its place. Stops
  // there, so that the functions in use cost one site each. Name references count only
  // `with_name_references`; constructor calls are not looked for.
  std::optional<CallerSite> first_resolved(const IndexedFile& file, uint32_t function,
                                           bool with_name_references);

  // The other direction of the same graph. The functions that the call `call` of `file` reaches,
  // excluded ones left out: exactly the functions whose sites_of lists this call as resolved or
  // possible, each with that answer and kind (a decorator credit included), once each, files in
  // the index's order, then by entry. REQUIRES: call < the file's call count.
  std::vector<CalleeSite> callees_of_call(const IndexedFile& file, uint32_t call);
  // The same for the name site `site` of the file's summary. REQUIRES: the file has a summary
  // and site < its name site count.
  std::vector<CalleeSite> callees_of_name(const IndexedFile& file, uint32_t site);
  // The class of the workspace that the call `call` of `file` constructs, as its summary shows:
  // the class scope in its file, when the callee stands for that one class only.
  std::optional<std::pair<const IndexedFile*, int32_t>> class_constructed(const IndexedFile& file,
                                                                          uint32_t call);
  // Where the member `name` of what `receiver` (a dotted form read in `scope` of `file`) stands for
  // is bound: the bindings of the first class of its method resolution order that binds it (an
  // instance's attributes too), for a receiver that is one class or instance. Empty otherwise.
  std::vector<std::pair<const IndexedFile*, SourcePoint>> member_declarations(const IndexedFile& file,
                                                                              int32_t scope,
                                                                              std::string_view receiver,
                                                                              std::string_view name);
  // The same for the dotted form `form` read in `scope` of `file` (`raise pkg.Error`).
  std::optional<std::pair<const IndexedFile*, int32_t>> class_named(const IndexedFile& file, int32_t scope,
                                                                    std::string_view form);

 private:
  // What an expression stands for, as far as the summaries show it.
  struct Value {
    enum class Kind : uint8_t {
      unknown,           // the syntax does not say
      outside,           // something outside the workspace: a built-in, a library
      nothing,           // no such name where it was looked up
      module,            // `module`; `file` is its file, null for a folder
      klass,             // the class whose body is `scope` in `file`
      instance,          // an instance of that class
      super_of,          // `super()` in a method of that class
      function,          // the function whose scope is `scope` in `file`
      builtin_function,  // a built-in function: its members are outside, its results unknown
    };
    Kind kind = Kind::unknown;
    const IndexedFile* file = nullptr;
    int32_t scope = -1;
    std::string module;
    // A class or instance whose runtime class is exactly this one, not a subclass (`Cls()`).
    bool exact = false;
    // Unknown, and bound by a function to a value of its own (a parameter, a local variable):
    // a call of it by name is not a call of a function that only shares the name.
    bool local = false;

    static Value of(Kind kind) { return Value{kind, nullptr, -1, {}, false, false}; }
  };

  struct Mro {
    std::vector<std::pair<const IndexedFile*, int32_t>> classes;  // the class itself first
    bool complete = true;                                         // false when a base could not be followed
    bool computing = false;
  };

  // The function whose callers are sought.
  struct Target {
    const IndexedFile* file = nullptr;
    int32_t scope = -1;  // its scope in the file's summary; -1 when the summary lacks it
    int32_t cls = -1;    // the class body it is defined in, if any
    std::string name;
    MethodKind method = MethodKind::plain;
    bool setter = false;
    bool is(const Value& v) const {
      return v.kind == Value::Kind::function && v.file == file && v.scope == scope;
    }
  };
  using Values = std::vector<Value>;

  Values lookup(const IndexedFile& file, int32_t scope, std::string_view name, int depth);
  Values binding_values(const IndexedFile& file, const SummaryBinding& binding, int depth);
  Values eval(const IndexedFile& file, int32_t scope, std::string_view form, int depth);
  Values member(const Value& value, std::string_view name, int depth);
  Values call_result(const Value& value, int depth);
  // The element `key` of what calls of `callees` return: the items of the tuples a function
  // returns (`return a, b`), and unknown for what else it may return.
  Values returned_element(const Values& callees, std::string_view key, int depth);
  Values module_value(const std::string& name);
  // What values of the annotated `types` are: instances of a class (or of its subclasses),
  // outside values, else unknown.
  static Values annotated(Values types);
  const Mro& mro(const IndexedFile& file, int32_t scope, int depth);
  // The values of the first class of `order` (from `from`) that binds `name` (instance
  // attributes too when `instance`); `found` says whether one does.
  Values find_in_mro(const Mro& order, std::size_t from, std::string_view name, bool instance, bool* found,
                     int depth);

  std::pair<Confidence, SiteKind> decide(const Target& target, const Value& callee, int depth);
  std::pair<Confidence, SiteKind> decide_member(const Target& target, const Value& receiver,
                                                std::string_view name, bool is_call, int depth);
  std::pair<Confidence, SiteKind> classify_call(const Target& target, const IndexedFile& file, uint32_t call);
  // As classify_call, within the question under way: its budget goes on, its depth grows.
  std::pair<Confidence, SiteKind> classify_call_at(const Target& target, const IndexedFile& file,
                                                   uint32_t call, int depth);
  // What the parameter `name` of the function whose scope is `scope` holds: what its resolved
  // calls (by its own names) hand it in its place, else unknown. Worked out once per resolver.
  Values parameter_values(const IndexedFile& file, int32_t scope, std::string_view name, int depth);
  std::pair<Confidence, SiteKind> classify_name(const Target& target, const IndexedFile& file,
                                                const NameSite& site);
  // classify_name for a name that is only read (or assigned).
  std::pair<Confidence, SiteKind> classify_name_read(const Target& target, const IndexedFile& file,
                                                     const NameSite& site);
  Target target_of(const IndexedFile& file, uint32_t function);
  // The calls of the functions that a decorator of the home file wraps in `target`: the
  // positions its record credits to the target beyond the calls of its own name.
  void add_decorator_credits(const Target& target, std::vector<CallerSite>& out);
  // Whether the function `decorated` of `home`, at a call, runs `wrapper` first: the wrapper lies
  // in the first decorator written (the outermost), or that decorator is not one of the file's
  // functions. A wrapper of an inner decorator of a stack runs only when the outer one calls on.
  bool wrapped_by_outermost(const Target& wrapper, const IndexedFile& home, uint32_t decorated);
  // A name whose calls may run a function: its own name, its class's, or a name its value flows
  // to, anywhere or (a parameter handed it) within one function's scope only.
  struct ExaminedName {
    std::string name;
    bool own = false;                   // every answer counts; else only a resolved one
    SiteKind flow = SiteKind::call;     // a name it flowed to: how it got there
    const IndexedFile* file = nullptr;  // with `from` and `to`: the calls there only
    SourcePoint from;
    SourcePoint to;
    bool admits(const IndexedFile& f, int64_t line, int64_t column) const;
  };
  // The names whose calls sites_of reads for `target`: its own name (for __init__ and __new__
  // also the names of its class and of the subclasses that inherit it), the first `own`; then
  // the names its value flows to (flows_of), a bounded number in all. A call of a name it flowed
  // to is a site only when it resolves to the target: one that may be anything of the name would
  // make every `x.alias()` a possible site of it. Made on first use per target.
  struct ExaminedNames {
    std::vector<ExaminedName> names;
    std::size_t own = 0;
    // The first entry that takes in a call named `name` at that place; null for none.
    const ExaminedName* admitting(std::string_view name, const IndexedFile& f, int64_t line,
                                  int64_t column) const;
  };
  // The names a value called `name` flows to: what stands for it through aliases (`f = func`,
  // `from m import func as f`, `self.cb = self.handler`) and the parameters it is handed to
  // (`run(func)` with `def run(cb)`), and on from those. A `method` is handed on as `x.name`, a
  // function by its bare or dotted name. Made on first use per name.
  const std::vector<ExaminedName>& flows_of(const std::string& name, bool method);
  // The kind of a call site admitted by `name`: how the value got there, for a plain call.
  static SiteKind flowed(const ExaminedName& name, SiteKind kind);
  const ExaminedNames& examined_names(const Target& target);
  // The parameters of the functions a call named `callee` may reach that `argument` binds.
  const std::vector<ExaminedName>& parameters_bound(std::string_view callee, const CallArgument& argument);
  // `name` and the names it stands for, back through aliases: the names whose functions and
  // classes a call of `name` may reach. Bounded as examined_names is.
  std::vector<std::string> origins_of(std::string_view name);
  // The functions a call named `name` may construct or call: functions named as one of its
  // origins, and the __init__ and __new__ that classes so named define or inherit.
  const std::vector<std::pair<const IndexedFile*, uint32_t>>& candidate_callees(std::string_view name);

  // The calls of `file` by the position of their called name (line << 32 | column), each list in
  // the record's order; made on first use, for the lifetime of the resolver.
  const std::unordered_map<uint64_t, std::vector<uint32_t>>& calls_at(const IndexedFile& file);

  const WorkspaceIndex& index_;
  std::map<std::pair<const IndexedFile*, int32_t>, Mro> mros_;
  std::unordered_map<const IndexedFile*, std::unordered_map<uint64_t, std::vector<uint32_t>>> calls_at_;
  std::map<std::tuple<const IndexedFile*, int32_t, std::string>, ExaminedNames> examined_;
  std::map<std::tuple<const IndexedFile*, int32_t, std::string>, Values> parameters_;
  // Made on first use, for the lifetime of the resolver (which reads an index that does not change).
  std::unordered_map<const IndexedFile*, std::vector<int32_t>> function_scopes_;
  std::unordered_map<std::string, std::vector<std::pair<const IndexedFile*, uint32_t>>> candidates_;
  // By callee name, '\0', position or '=' keyword.
  std::unordered_map<std::string, std::vector<ExaminedName>> bound_;
  std::unordered_map<std::string, std::vector<ExaminedName>> flows_;  // by name, '\0', "m" or "f"
  // Steps taken for the site being classified: names bound many ways to names bound many ways
  // could multiply without end, so past a budget the answer is unknown.
  std::size_t steps_ = 0;
};

}  // namespace zorbel
