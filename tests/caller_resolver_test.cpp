// Resolution of callers, on small annotated workspaces. In each case one function is marked
// `$t[[name]]`; every site the resolver returns for it must be marked, and every marked site
// must be returned, with the answer the mark names: the first letter is the confidence
// (r resolved, p possible, x excluded), the rest the kind of site (none: a call; d dispatch,
// c constructor, g property read, s property assignment, f method handed on, n function handed
// on by its bare name, k call of a function a decorator wraps; v, a, u a call through a variable,
// a parameter, a return value; y a decorator applied).
#include "app/services/caller_resolver.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/parser/binding_summary.h"
#include "app/parser/python_parser.h"
#include "app/services/workspace_index.h"
#include "support/annotations.h"

namespace zorbel {
namespace {

using test::Annotations;

// Indexes small marked-up Python workspaces and compares the resolver's answers with the marks,
// both sides turned into sets of short strings. check starts from a function and asks for its
// callers, check_callees starts from a call and asks for its functions, and both end in
// expect_one_graph, which holds the two directions against each other over the whole index. A
// mark's position is taken in the code left after the marks are stripped, so that code is what
// gets parsed. In the tables, an unmarked site is a claim too: the resolver must not return it at
// all.
struct SourceFile {
  std::string path;  // under the workspace root /w
  std::string annotated;
};

// The files form one workspace and are put in the order listed. One of them carries the target
// mark; with several, the last one found would win.
struct ResolverCase {
  std::string label;
  std::vector<SourceFile> files;
};

// The letter is joined to the confidence letter to form a mark's label: resolved and constructor
// give "rc", while a plain call adds nothing and leaves "r".
const char* kind_letter(SiteKind kind) {
  switch (kind) {
    case SiteKind::call:
      return "";
    case SiteKind::dispatch:
      return "d";
    case SiteKind::constructor:
      return "c";
    case SiteKind::property_get:
      return "g";
    case SiteKind::property_set:
      return "s";
    case SiteKind::reference:
      return "f";
    case SiteKind::name_reference:
      return "n";
    case SiteKind::decorator:
      return "k";
    case SiteKind::applied:
      return "y";
    case SiteKind::through_variable:
      return "v";
    case SiteKind::through_parameter:
      return "a";
    case SiteKind::through_return:
      return "u";
  }
  // Reached only by a value that no case lists. No mark uses "?", so such a site fails the
  // comparison.
  return "?";
}

// Expected and actual sites both pass through this one format, so equal strings mean the same
// file, position and answer, and a failed comparison prints readable places.
std::string place(const std::string& path, int64_t line, int64_t column, const std::string& label) {
  return path + ":" + std::to_string(line) + ":" + std::to_string(column) + " " + label;
}

// How the index holds the files' contents while the resolver reads them.
enum class Contents {
  held,       // in memory, as put
  read_back,  // let go at once and read back (as from the disk cache) on every use
};

// Incoming and outgoing are one graph: every site that sites_of gives a function as resolved or
// possible gives that function back from callees_of_call (or callees_of_name), with the same
// answer and kind, and the sites give nothing else.
void expect_one_graph(const WorkspaceIndex& index) {
  using Edge = std::tuple<std::string, int64_t, int64_t, std::string, uint32_t, Confidence, SiteKind>;
  // An edge names the calling place first and the called function second, whichever direction
  // found it, so the two sets can be compared directly. Being sets, they ignore order and repeats.
  std::set<Edge> incoming;
  std::set<Edge> outgoing;
  for (const IndexedFile* f : index.files()) {
    for (uint32_t i = 0; i < f->record().functions.size(); ++i) {
      // A new resolver is made for each question, so no answer can lean on state that an earlier
      // question left in the resolver.
      for (const CallerSite& site : CallerResolver(index).sites_of(*f, i)) {
        // An excluded site says the call does not reach this function, so it is no edge. The
        // outgoing loops have no such filter: an excluded callee there would show up as a
        // disagreement.
        if (site.confidence == Confidence::excluded) continue;
        // The site may lie in another file than the function: site.file is where the call stands,
        // f is where the function is defined.
        incoming.emplace(site.file->path, site.at.line, site.at.column, f->path, i, site.confidence,
                         site.kind);
      }
    }
  }
  for (const IndexedFile* f : index.files()) {
    for (uint32_t call = 0; call < f->record().calls.size(); ++call) {
      const CallView view = f->record().calls[call];
      for (const CalleeSite& callee : CallerResolver(index).callees_of_call(*f, call)) {
        outgoing.emplace(f->path, view.line(), view.column(), callee.file->path, callee.function,
                         callee.confidence, callee.kind);
      }
    }
    // A file without a summary has no name sites to ask about; its calls have already been asked
    // above.
    if (f->summary() == nullptr) continue;
    for (uint32_t site = 0; site < f->summary()->name_sites.size(); ++site) {
      const NameSite& name = f->summary()->name_sites[site];
      // Name sites are numbered apart from calls, so they need their own query. They cover places
      // where a function is named without being called, such as a callback passed as an argument.
      for (const CalleeSite& callee : CallerResolver(index).callees_of_name(*f, site)) {
        outgoing.emplace(f->path, name.at.line, name.at.column, callee.file->path, callee.function,
                         callee.confidence, callee.kind);
      }
    }
  }
  // Text is compared instead of the tuples so that a failure lists one edge per line. The called
  // function appears as its file and its index in that file's record.
  const auto show = [](const std::set<Edge>& edges) {
    std::string out;
    for (const auto& [path, line, column, home, function, confidence, kind] : edges) {
      out += place(path, line, column, confidence_name(confidence) + std::string(kind_letter(kind))) +
             " -> " + home + "#" + std::to_string(function) + "\n";
    }
    return out;
  };
  EXPECT_EQ(show(incoming), show(outgoing)) << "incoming (left) and outgoing (right) disagree";
}

// The record and binding summary of one fixture's code, from one tree.
std::pair<RecordPtr, SummaryPtr> analyzed(PythonParser& parser, const std::string& code) {
  // The tree is freed when this returns, while the record and summary live on in shared pointers.
  // Building both from one tree keeps their positions in step.
  const std::unique_ptr<ParseTree> tree = parser.get_tree(code);
  return {std::make_shared<const AnalysisRecord>(parser.analyze_tree(tree.get(), code)),
          std::make_shared<const BindingSummary>(summarize_bindings(tree.get()))};
}

// Parses and indexes each file, collects the marked sites, finds the marked function, then asks
// for its callers. The sets must be equal, so a missing site, an extra site and a wrong answer all
// fail.
void check(const ResolverCase& c, Contents contents) {
  SCOPED_TRACE(c.label + (contents == Contents::read_back ? " (contents read back)" : ""));
  PythonParser parser;
  WorkspaceIndex index(0);
  index.set_roots({"/w"});
  std::map<std::string, ContentPtr> stored;  // by cache key: the path
  if (contents == Contents::read_back) {
    // The lookup throws for a key that was never stored, so a reload under a wrong key cannot pass
    // for an empty file.
    index.set_reload([&stored](const std::string&, const std::string& key) { return stored.at(key); });
  }
  std::set<std::string> expected;
  const IndexedFile* target_file = nullptr;
  uint32_t target = 0;
  for (const SourceFile& f : c.files) {
    const Annotations a(f.annotated);
    const std::string path = "/w/" + f.path;
    const auto [record, summary] = analyzed(parser, a.code());
    TextLayout layout = layout_of(a.code(), *record);
    // The layout is copied here before the next statement moves it into the index; swapping the
    // two would store a moved-from layout.
    stored[path] = std::make_shared<const FileContent>(FileContent{record, summary, layout});
    // The last argument is the cache key. It has to equal the key used for stored just above,
    // since the reload function looks contents up by it.
    const IndexedFile& indexed = index.put(path, std::move(layout), nullptr, record, summary, path);
    // Only the labels listed here are collected. A mark with another label, say "xd", would not
    // enter expected, and its site would then be reported as unexpected, so a new combination has
    // to be added to this list.
    for (const std::string label :
         {"r",  "rd", "rc", "rg", "rs", "rf", "rn", "rk", "rv", "ra", "ru", "ry", "p",
          "pc", "pg", "ps", "pf", "pn", "pk", "x",  "xc", "xg", "xs", "xf", "xn", "xv"}) {
      // Only the start of the marked range counts. A mark around make() in make()() therefore
      // stands for the place where make begins.
      for (const auto& r : a.ranges_or_none(label)) expected.insert(place(path, r.line, r.column, label));
    }
    for (const auto& t : a.ranges_or_none("t")) {
      for (uint32_t i = 0; i < record->functions.size(); ++i) {
        // The target is matched by line alone, so the mark must stand on the def line. Under a
        // decorator such as @property that is the line of the def, not the one of the decorator.
        if (record->functions[i].line() == t.line) {
          // This pointer is kept while later files are put, so it relies on the index leaving its
          // files at the same address as it grows.
          target_file = &indexed;
          target = i;
        }
      }
    }
  }
  // A failed assertion leaves this function only; the calling loop goes on with the next case.
  ASSERT_NE(target_file, nullptr) << "no $t[[...]] on a def line";
  // Runs in both modes, after the last put. Only in read_back has the index been given a function
  // to fetch the contents again.
  index.release_contents();
  std::set<std::string> got;
  for (const CallerSite& site : CallerResolver(index).sites_of(*target_file, target)) {
    // The word for excluded starts with "e", but the marks write it as "x"; the other answers use
    // their own first letter.
    const char confidence =
        confidence_name(site.confidence)[0] == 'e' ? 'x' : confidence_name(site.confidence)[0];
    // The letter must become a std::string before the char is added: a char plus a const char
    // pointer would be pointer arithmetic, not joined text.
    got.insert(place(site.file->path, site.at.line, site.at.column,
                     confidence + std::string(kind_letter(site.kind))));
  }
  EXPECT_EQ(got, expected);
  // This goes beyond the marked function: it asks about every function, call and name site in the
  // case.
  expect_one_graph(index);
}

// The class of the receiver decides where the search for a method starts, and the first definition
// in that class's order wins. A definition found before the target makes the site excluded.
TEST(CallerResolver, ClassesAndTheirOrder) {
  // In the diamond, B has no hello of its own and the search goes on to A, so B().hello is "r",
  // while D meets C's first and gives "x". In the shapes case Own() and Loose() are unmarked: one
  // has its own __init__, the other an unknown base, and neither may be returned. That is stricter
  // than "x", which requires the site to be returned as excluded.
  const std::vector<ResolverCase> cases = {
      {"a diamond follows C3: D's order is D, B, C, A, so D().hello is C's", {{"m.py", R"py(
class A:
    def $t[[hello]](self): pass
class B(A): pass
class C(A):
    def hello(self): pass
class D(B, C): pass
D().$x[[hello]]()
B().$r[[hello]]()
A.$r[[hello]](None)
)py"}}},
      {"super() starts after the class; a class without that base is excluded", {{"m.py", R"py(
class Base:
    def $t[[save]](self): pass
class Child(Base):
    def save(self):
        super().$r[[save]]()
class Other:
    def save(self):
        super().$x[[save]]()
)py"}}},
      {"cls in a classmethod is the class or a subclass; another class's classmethod is excluded",
       {{"m.py", R"py(
class Model:
    @classmethod
    def $t[[create]](cls): return cls()
    @classmethod
    def clone(cls):
        return cls.$r[[create]]()
class Other:
    @classmethod
    def create(cls): pass
Other.$x[[create]]()
Model.$r[[create]]()
)py"}}},
      {"a base class calling a method only its subclass defines reaches the override (dispatch)",
       {{"m.py", R"py(
class Loader:
    def load(self):
        self.$rd[[_really_load]]()
class FileLoader(Loader):
    def $t[[_really_load]](self): pass
class Unrelated:
    def go(self):
        self.$x[[_really_load]]()
)py"}}},
      {"Cls(...) runs __init__, also through a subclass that does not define one", {{"m.py", R"py(
class Point:
    def $t[[__init__]](self, x): pass
class Point3(Point): pass
class Other:
    def __init__(self):
        super().$x[[__init__]]()
$rc[[Point]](1)
$rc[[Point3]](2)
p = Point.$rf[[__init__]]
)py"}}},
      {"subclasses through a base imported under another name, or bound to one, run its __init__",
       {{"shapes.py", R"py(
class Shape:
    def $t[[__init__]](self): pass
)py"},
        {"solids.py", R"py(
from shapes import Shape as S
class Square(S): pass
class Cube(Square): pass
Alias = S
class Tri(Alias): pass
class Own(S):
    def __init__(self): pass
class Loose(Unknown): pass
$rc[[Square]]()
$rc[[Cube]]()
$rc[[Tri]]()
Own()
Loose()
)py"}}},
      {"a base the syntax does not give leaves a missing method possible", {{"m.py", R"py(
def make(): pass
class Mixed(make()):
    def run(self):
        self.$p[[stop]]()
class Known:
    def run(self):
        self.$x[[stop]]()
class Svc:
    def $t[[stop]](self): pass
)py"}}},
  };
  // Both modes are held to the same marks, so an answer that depends on the contents staying in
  // memory fails in one of them.
  for (const auto& c : cases) {
    check(c, Contents::held);
    check(c, Contents::read_back);
  }
}

// What a name or receiver means is settled by the scope it is read in, the imports, and the types
// that annotations, constructor calls, defaults and returns give.
TEST(CallerResolver, ScopesAndImports) {
  // In use.py the same name gives two answers: inside run the parameter hides the import, so the
  // call is "x", while g sees the import and gives "rn". A return of None beside Conn() does not
  // weaken the type, so connect().send is "r"; a default of None gives no type, so d.send is only
  // "p". With global, inner skips outer's task and gives "r"; inner2 finds outer's and gives "x".
  const std::vector<ResolverCase> cases = {
      {"module attributes, package imports and relative imports reach the function; a local def "
       "of the same name shadows it",
       {{"pkg/__init__.py", ""},
        {"pkg/util.py", "def $t[[helper]](): pass\n"},
        {"pkg/other.py",
         "from .util import helper\nfrom . import util\n$r[[helper]]()\nutil.$r[[helper]]()\n"},
        {"main.py", R"py(
import pkg.util
from pkg import util as u
pkg.util.$r[[helper]]()
u.$r[[helper]]()
def helper(): pass
$x[[helper]]()
)py"}}},
      {"a parameter of that name is a value of the function's own; so is an outside module's function",
       {{"lib.py", "def $t[[dumps]](x): pass\n"}, {"use.py", R"py(
import json_std as json
from lib import dumps
def run(dumps):
    $x[[dumps]](1)
json.$x[[dumps]](2)
def g():
    return $rn[[dumps]]
)py"}}},
      {"a typed receiver is resolved; an unknown receiver is possible; literals are builtins", {{"m.py", R"py(
class Writer:
    def $t[[join]](self, parts): pass
def f(w: Writer, other, o: "Writer"):
    w.$r[[join]]([])
    o.$r[[join]]([])
    other.$p[[join]]([])
    ", ".$x[[join]]([])
    x = Writer()
    x.$r[[join]]([])
    with Writer() as y:
        y.$r[[join]]([])
)py"}}},
      {"what a function returns, and a parameter's default, give a type", {{"m.py", R"py(
class Conn:
    def $t[[send]](self): pass
def connect():
    if not ready:
        return None
    return Conn()
def use(c=Conn(), d=None):
    connect().$r[[send]]()
    c.$r[[send]]()
    d.$p[[send]]()
)py"}}},
      {"instance attributes typed in any method carry their class", {{"m.py", R"py(
class Parser:
    def $t[[feed]](self, data): pass
class Reader:
    def __init__(self):
        self.parser = Parser()
    def read(self):
        self.parser.$r[[feed]]("x")
        self.other.$p[[feed]]("y")
)py"}}},
      {"global and nonlocal declarations send the name to the scope that binds it", {{"m.py", R"py(
def $t[[task]](): pass
def outer():
    def task(): pass
    def inner():
        global task
        $r[[task]]()
    def inner2():
        $x[[task]]()
)py"}}},
  };
  for (const auto& c : cases) {
    check(c, Contents::held);
    check(c, Contents::read_back);
  }
}

// These sites either run or name a function without calling it in the usual form, or stand in text
// that does not parse as a whole.
TEST(CallerResolver, SitesWithoutCallSyntaxAndBrokenFiles) {
  // Box has two functions named size, and the mark picks the getter by its line. A read is then
  // "rg", an assignment runs the setter and is "xs", and the name in the setter's decorator is
  // "xn". In the broken file the call stands before the unfinished if and is still "r". For the
  // decorator, the target is wrapper, so job() is its "rk" site and the return that names it is
  // "rn".
  const std::vector<ResolverCase> cases = {
      {"a property's getter runs on reads, its setter on assignments", {{"m.py", R"py(
class Box:
    @property
    def $t[[size]](self): return 1
    @$xn[[size]].setter
    def size(self, v): pass
def f(b: Box, any):
    print(b.$rg[[size]])
    b.$xs[[size]] = 3
    any.$pg[[size]]
)py"}}},
      {"a bound method handed on is a reference site", {{"m.py", R"py(
class Server:
    def $t[[handle]](self): pass
    def start(self, loop):
        loop.register(self.$rf[[handle]])
        cb = self.$rf[[handle]]
)py"}}},
      {"a broken file still resolves what it shows", {{"m.py", R"py(
class Svc:
    def $t[[start]](self):
        pass
    def run(self):
        self.$r[[start]]()
        if x ==
    def stop(self): pass
)py"}}},
      {"calls of a decorated function credit the decorator's inner function", {{"m.py", R"py(
def deco(fn):
    def $t[[wrapper]]():
        return fn()
    return $rn[[wrapper]]
@deco
def job(): pass
$rk[[job]]()
)py"}}},
  };
  for (const auto& c : cases) {
    check(c, Contents::held);
    check(c, Contents::read_back);
  }
}

// Names bound many ways to names bound many ways: followed within a budget, then possible.
TEST(CallerResolver, ChainsOfManyBindingsEndInAnAnswer) {
  // Builds x0 to x39, each bound eight times to the next name. Following every binding separately
  // would mean 8 to the 40th power of paths, so the resolver has to stop early to finish at all.
  std::string code = "class K:\n    def $t[[go]](self): pass\n";
  for (int i = 0; i < 40; ++i) {
    for (int way = 0; way < 8; ++way) code += "x" + std::to_string(i) + " = x" + std::to_string(i + 1) + "\n";
  }
  // The name at the end of the chain, x40, is never bound, so no path leads to a class. The
  // receiver stays unknown and the answer is "p", not excluded.
  code += "x0.$p[[go]]()\n";
  check({"a deep fan of aliases", {{"m.py", code}}}, Contents::held);
}

// Values that flow to a call under another name: the call is a site of what flows there.
TEST(CallerResolver, CallsThroughAliases) {
  // One function can have several kinds of site: naming it in an assignment is "rn", calling the
  // variable is "rv", calling it directly is "r". With constant keys only the matching element
  // counts: handlers[1]() reaches add, while handlers[0]() holds print and must not be returned.
  // In the last case obj has no known type, so obj.func is "pn", and that doubt is not carried
  // through the variable: cb() is "xv".
  const std::vector<ResolverCase> cases = {
      {"a variable bound to the function", {{"m.py", R"py(
def $t[[func]](): pass
a = $rn[[func]]
$rv[[a]]()
$r[[func]]()
)py"}}},
      {"an import under another name",
       {{"m.py", R"py(
def $t[[func]](): pass
)py"},
        {"n.py", R"py(
from m import func as f
$rv[[f]]()
)py"}}},
      {"an attribute set to a bound method", {{"m.py", R"py(
class Handler:
    def __init__(self):
        self.cb = self.$rf[[handle]]
    def $t[[handle]](self): pass
    def run(self):
        self.$rv[[cb]]()
)py"}}},
      {"an alias of a class constructs it", {{"m.py", R"py(
class A:
    def $t[[__init__]](self): pass
B = A
$rc[[B]]()
$rc[[A]]()
)py"}}},
      {"an element of a container at a constant key", {{"m.py", R"py(
def $t[[add]](): pass
ops = {"add": $rn[[add]], "other": print}
$rv[[ops]]["add"]()
ops["other"]()
handlers = [print, $rn[[add]]]
$rv[[handlers]][1]()
handlers[0]()
class Table:
    def __init__(self):
        self.ops = {'add': $rn[[add]]}
    def run(self):
        self.$rv[[ops]]['add']()
)py"}}},
      {"a call of an alias counts only when the alias surely holds the function", {{"m.py", R"py(
def $t[[func]](): pass
cb = obj.$pn[[func]]
$xv[[cb]]()
)py"}}},
  };
  for (const auto& c : cases) {
    check(c, Contents::held);
    check(c, Contents::read_back);
  }
}

// A function handed to a parameter is called where the parameter is: positional, keyword and
// method parameters, constructor arguments, and receivers typed by what a parameter is handed.
TEST(CallerResolver, CallsThroughParameters) {
  // Arguments are matched to parameters as Python binds them. In run(1, cb=on_done) the 1 goes to
  // job, the star takes nothing and cb is found by name; in loop.add(self.handle) self is already
  // bound, so the first argument goes to handler. Where run is handed only other, cb() is unmarked
  // and must not be returned. In the recursive case the inner call hands cb its own value, which
  // adds nothing new, and the search must still end.
  const std::vector<ResolverCase> cases = {
      {"a callback handed by position", {{"m.py", R"py(
def $t[[on_done]](): pass
def run(cb):
    $ra[[cb]]()
run($rn[[on_done]])
)py"}}},
      {"a callback handed by keyword, past a keyword-only star", {{"m.py", R"py(
def $t[[on_done]](): pass
def run(job, *, cb=None):
    $ra[[cb]]()
run(1, cb=$rn[[on_done]])
)py"}}},
      {"a method's parameter after self, handed a bound method", {{"m.py", R"py(
class Loop:
    def add(self, handler):
        $ra[[handler]]()
class Server:
    def $t[[handle]](self): pass
    def start(self, loop: Loop):
        loop.add(self.$rf[[handle]])
)py"}}},
      {"a constructor's parameter kept on the instance types its receiver", {{"m.py", R"py(
class Parser:
    def $t[[feed]](self, data): pass
class Other:
    def feed(self, data): pass
class Handler:
    def __init__(self, parser):
        self.parser = parser
    def run(self):
        self.parser.$r[[feed]](1)
Handler(parser=Parser())
)py"}}},
      {"a parameter no call hands the function leaves it out", {{"m.py", R"py(
def $t[[on_done]](): pass
def other(): pass
def run(cb):
    cb()
run(other)
)py"}}},
      {"a function handing its parameter on to itself ends", {{"m.py", R"py(
def $t[[tick]](): pass
def loop(cb, n):
    $ra[[cb]]()
    loop(cb, n - 1)
loop($rn[[tick]], 3)
)py"}}},
  };
  for (const auto& c : cases) {
    check(c, Contents::held);
    check(c, Contents::read_back);
  }
}

// A function returned is called where the call's result is.
TEST(CallerResolver, CallsThroughReturnValues) {
  // Calling the result at once is "ru", placed where make begins; keeping it in op first makes the
  // later call "rv". For the tuple, values are matched by position: token gets Token() and is "r",
  // while rest gets the parameter value, whose type does not settle the method, and stays "p". In
  // the last case the function passes in through fn and out again through the return.
  const std::vector<ResolverCase> cases = {
      {"the result of a call called, or kept and called", {{"m.py", R"py(
def $t[[add]](): pass
def make():
    return $rn[[add]]
$ru[[make()]]()
op = make()
$rv[[op]]()
)py"}}},
      {"a tuple a function returns, unpacked, types its names", {{"m.py", R"py(
class Token:
    def $t[[strip]](self): pass
class Other:
    def strip(self): pass
def get_token(value):
    return Token(), value
token, rest = get_token(1)
token.$r[[strip]]()
rest.$p[[strip]]()
)py"}}},
      {"a factory handing back its parameter", {{"m.py", R"py(
def $t[[job]](): pass
def wrap(fn):
    return fn
op = wrap($rn[[job]])
$rv[[op]]()
)py"}}},
  };
  for (const auto& c : cases) {
    check(c, Contents::held);
    check(c, Contents::read_back);
  }
}

// Code that runs without a call's parentheses: a class raised by its name, a decorator applied.
TEST(CallerResolver, ImplicitCalls) {
  // For a raise, the site is the class name itself, and Sub leads to the __init__ it inherits from
  // Error. Applying a decorator is a site at the name after the @, even though job is never
  // called; @other names nothing known and is unmarked.
  const std::vector<ResolverCase> cases = {
      {"raising a class by its name constructs it, inherited constructor too", {{"m.py", R"py(
class Error(Exception):
    def $t[[__init__]](self): pass
class Sub(Error): pass
def f():
    raise $rc[[Error]]
def g():
    raise $rc[[Sub]] from None
def h():
    raise $rc[[Error]]()
)py"}}},
      // The call runs the outermost wrapper, which calls on; the inner one is no site of the call.
      {"an inner decorator's wrapper is not run by the call itself", {{"m.py", R"py(
def outer(fn):
    def outer_wrap():
        return fn()
    return outer_wrap
def inner(fn):
    def $t[[inner_wrap]]():
        return fn()
    return $rn[[inner_wrap]]
@outer
@inner
def job(): pass
job()
)py"}}},
      {"applying a decorator calls it", {{"m.py", R"py(
def $t[[deco]](fn): return fn
@$ry[[deco]]
def job(): pass
@other
def work(): pass
)py"}}},
  };
  for (const auto& c : cases) {
    check(c, Contents::held);
    check(c, Contents::read_back);
  }
}

// The other direction: in each case the call marked `$s[[...]]` must reach exactly the
// functions whose names are marked with an answer (the letters as above).
void check_callees(const ResolverCase& c) {
  // Works like check with the roles swapped: one call is marked "s", and the other marks stand on
  // the functions it may reach. Contents stay in memory here, as nothing is released.
  SCOPED_TRACE(c.label);
  PythonParser parser;
  WorkspaceIndex index(0);
  index.set_roots({"/w"});
  std::set<std::string> expected;
  const IndexedFile* site_file = nullptr;
  test::Range site;
  for (const SourceFile& f : c.files) {
    const Annotations a(f.annotated);
    const std::string path = "/w/" + f.path;
    const auto [record, summary] = analyzed(parser, a.code());
    const IndexedFile& indexed =
        index.put(path, std::make_shared<const std::string>(a.code()), record, summary);
    // There are no excluded labels: a function the call does not reach is simply left unmarked.
    for (const std::string label : {"r", "rd", "rc", "rk", "rv", "ra", "ru", "p", "pc"}) {
      for (const auto& r : a.ranges_or_none(label))
        expected.insert(path + ":" + std::to_string(r.line) + " " + label);
    }
    for (const auto& r : a.ranges_or_none("s")) {
      site_file = &indexed;
      site = r;
    }
  }
  ASSERT_NE(site_file, nullptr) << "no $s[[...]] call";
  // An optional keeps "no such call" apart from call number 0.
  std::optional<uint32_t> call;
  for (uint32_t i = 0; i < site_file->record().calls.size(); ++i) {
    const CallView view = site_file->record().calls[i];
    // Line and column must both match. For b.func() the position is that of func, not b; for
    // ops["sub"]() it is the start of ops, so the mark has to stand there.
    if (view.line() == site.line && view.column() == site.column) call = i;
  }
  ASSERT_TRUE(call) << "no call at " << test::to_string(site);
  std::set<std::string> got;
  for (const CalleeSite& callee : CallerResolver(index).callees_of_call(*site_file, *call)) {
    got.insert(callee.file->path + ":" +
               std::to_string(callee.file->record().functions[callee.function].line()) + " " +
               confidence_name(callee.confidence)[0] + kind_letter(callee.kind));
  }
  EXPECT_EQ(got, expected);
  expect_one_graph(index);
}

TEST(CallerResolver, CalleesOfACall) {
  // A call may reach several functions. With run(first) and run(cb=second), cb() reaches both as
  // "ra", and third, which is never handed over, stays out. Calling the decorated job gives job
  // itself as "r" and the wrapper as "rk". With an untyped receiver, each class that has a run
  // method is "p". The last case has no marked function, so the expected set is empty and the call
  // on a string literal must return nothing.
  const std::vector<ResolverCase> cases = {
      {"a receiver typed by its constructor reaches its own class's method", {{"m.py", R"py(
class B:
    def $r[[func]](self): pass
class C:
    def func(self): pass
def use():
    b = B()
    b.$s[[func]]()
)py"}}},
      {"super() reaches the next class's method", {{"m.py", R"py(
class A:
    def __init__(self): pass
class B(A):
    def $r[[__init__]](self): pass
class C(B):
    def __init__(self):
        super().$s[[__init__]]()
)py"}}},
      {"a constructor call reaches __init__, inherited or not", {{"m.py", R"py(
class Base:
    def $rc[[__init__]](self): pass
class Sub(Base):
    pass
$s[[Sub]]()
)py"}}},
      {"a call through a variable reaches the function bound to it", {{"m.py", R"py(
def $rv[[func]](): pass
def other(): pass
a = func
$s[[a]]()
)py"}}},
      {"a receiver of unknown type may be any class's method of the name", {{"m.py", R"py(
class A:
    def $p[[run]](self): pass
class B:
    def $p[[run]](self): pass
def go(x):
    x.$s[[run]]()
)py"}}},
      {"a name from another module reaches its function there",
       {{"m.py", R"py(
def $r[[helper]](): pass
)py"},
        {"n.py", R"py(
from m import helper
def helper_user():
    $s[[helper]]()
)py"}}},
      {"a call of a decorated function also runs the decorator's wrapper", {{"m.py", R"py(
def deco(fn):
    def $rk[[wrapper]]():
        return fn()
    return wrapper
@deco
def $r[[job]](): pass
$s[[job]]()
)py"}}},
      {"a call through a parameter reaches what the calls hand it", {{"m.py", R"py(
def $ra[[first]](): pass
def $ra[[second]](): pass
def third(): pass
def run(cb):
    $s[[cb]]()
run(first)
run(cb=second)
)py"}}},
      {"a container's element reaches what it holds", {{"m.py", R"py(
def add(): pass
def $rv[[sub]](): pass
ops = {"add": add, "sub": sub}
$s[[ops]]["sub"]()
)py"}}},
      {"a method of a built-in type's value reaches nothing of the workspace", {{"m.py", R"py(
class Text:
    def upper(self): pass
def f():
    return "abc".$s[[upper]]()
)py"}}},
  };
  for (const auto& c : cases) check_callees(c);
}

}  // namespace
}  // namespace zorbel
