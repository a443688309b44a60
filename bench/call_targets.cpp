#include "call_targets.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <set>
#include <string_view>
#include <tuple>

#include "comparison_figures.h"
#include "source_text.h"

namespace zorbel::bench::lsp_compare {

using testkit::json_string;
using testkit::LspMessage;

namespace {

// Whether the text before a name on its line ends with the keyword `def`.
bool follows_def(std::string_view before_name) {
  const std::size_t end = before_name.find_last_not_of(" \t");
  if (end == std::string_view::npos || end < 2) return false;
  if (before_name.substr(end - 2, 3) != "def") return false;
  return end == 2 || before_name[end - 3] == ' ' || before_name[end - 3] == '\t';
}

// A class or function body, lines [first, last] (0-based), as pyright's symbols give it.
struct Body {
  int first = 0;
  int last = 0;
  Scope scope = Scope::module;
  std::string owner;
};

constexpr int kSymbolClass = 5;

// The definitions among pyright's symbols (a name that follows `def` on its line), and the
// bodies of classes and functions.
void collect_symbols(const rapidjson::Value& symbols, const std::string& file, const std::string& text,
                     Scope scope, const std::string& owner, std::vector<Target>& targets,
                     std::vector<Body>& bodies) {
  if (!symbols.IsArray()) return;
  for (const auto& s : symbols.GetArray()) {
    const int line = int_at(s, {"selectionRange", "start", "line"});
    const int character = int_at(s, {"selectionRange", "start", "character"});
    const std::string_view line_text = line_of(text, line);
    const std::string name = string_at(s, {"name"});
    // A definition or a class opens a body; other symbols (variables) leave the scope as it is.
    std::optional<Scope> opens;
    if (follows_def(line_text.substr(0, byte_column(line_text, character)))) {
      targets.push_back(Target{file, line, character, name, owner, scope, Kind::module_function});
      opens = Scope::function_body;
    } else if (int_at(s, {"kind"}) == kSymbolClass) {
      opens = Scope::class_body;
    }
    if (opens) {
      bodies.push_back(
          Body{int_at(s, {"range", "start", "line"}), int_at(s, {"range", "end", "line"}), *opens, name});
    }
    if (const rapidjson::Value* children = member(s, {"children"})) {
      collect_symbols(*children, file, text, opens.value_or(scope), opens ? name : owner, targets, bodies);
    }
  }
}

// A line that opens a definition: `def NAME` or `async def NAME` after the indentation, outside
// triple-quoted strings.
struct DefLine {
  int line = 0;
  int character = 0;  // of the name
  std::string name;
};

// For each line of Python source, whether it starts inside a triple-quoted string (a docstring's
// example code is no definition). Comments, escapes and one-line strings are skipped over.
std::vector<bool> starts_in_string(std::string_view text) {
  std::vector<bool> inside{false};
  std::string_view quote;  // the open string's delimiter, empty outside strings
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      if (quote.size() == 1) quote = {};  // an unterminated one-line string ends with its line
      inside.push_back(!quote.empty());
    } else if (!quote.empty()) {
      if (c == '\\') {
        i += text.substr(i + 1, 1) == "\n" ? 0 : 1;  // an escaped line break still counts as a line
      } else if (text.substr(i, quote.size()) == quote) {
        i += quote.size() - 1;
        quote = {};
      }
    } else if (c == '#') {
      const std::size_t end = text.find('\n', i);
      i = (end == std::string_view::npos ? text.size() : end) - 1;
    } else if (c == '"' || c == '\'') {
      const bool triple = text.substr(i, 3) == std::string(3, c);
      quote = text.substr(i, triple ? 3 : 1);
      i += quote.size() - 1;
    }
  }
  return inside;
}

std::vector<DefLine> def_lines(std::string_view text) {
  std::vector<DefLine> out;
  const std::vector<bool> in_string = starts_in_string(text);
  const auto identifier = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
  };
  std::size_t at = 0;
  for (int line = 0; at < text.size(); ++line) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view whole = text.substr(at, end - at);
    std::size_t i =
        in_string[static_cast<std::size_t>(line)] ? std::string_view::npos : whole.find_first_not_of(" \t");
    if (i != std::string_view::npos && whole.substr(i).starts_with("async "))
      i = whole.find_first_not_of(" \t", i + 6);
    if (i != std::string_view::npos &&
        (whole.substr(i).starts_with("def ") || whole.substr(i).starts_with("def\t"))) {
      const std::size_t name = whole.find_first_not_of(" \t", i + 3);
      std::size_t name_end = name;
      while (name_end < whole.size() && identifier(whole[name_end])) ++name_end;
      // The text up to the name is ASCII: its bytes are its UTF-16 units.
      if (name_end > name)
        out.push_back(
            DefLine{line, static_cast<int>(name), std::string(whole.substr(name, name_end - name))});
    }
    at = end + 1;
  }
  return out;
}

// The definitions pyright's symbols leave out: a name defined again in the same scope (pyright
// lists one symbol per name and scope) and code it deems unreachable (another platform's
// branch). Their scope is the innermost body around them.
void add_unlisted(const std::string& file, const std::string& text, const std::vector<Body>& bodies,
                  std::vector<Target>& targets) {
  std::set<int> listed;
  for (const Target& t : targets) listed.insert(t.line);
  for (const DefLine& d : def_lines(text)) {
    if (listed.contains(d.line)) continue;
    const Body* inner = nullptr;
    for (const Body& b : bodies) {
      if (b.first < d.line && d.line <= b.last && (inner == nullptr || b.first >= inner->first)) inner = &b;
    }
    targets.push_back(Target{file, d.line, d.character, d.name, inner ? inner->owner : "",
                             inner ? inner->scope : Scope::module, Kind::module_function});
  }
}

// Whether the definition at `line` is decorated as a property (@property, @cached_property,
// @NAME.setter, .getter or .deleter): its callers are attribute reads, not calls.
bool is_property(std::string_view text, int line) {
  for (int above = line - 1; above >= 0; --above) {
    const std::string decorator = trimmed(line_of(text, above), std::string::npos);
    if (!decorator.starts_with("@")) return false;
    for (const char* tail : {"property", ".setter", ".getter", ".deleter"}) {
      if (decorator.ends_with(tail)) return true;
    }
  }
  return false;
}

void classify(std::vector<Target>& targets, const Workspace& ws) {
  std::map<std::string, std::size_t> defined;
  for (const Target& t : targets) ++defined[t.name];
  for (Target& t : targets) {
    if (t.scope == Scope::class_body && is_property(ws.texts.at(t.file), t.line)) {
      t.kind = Kind::property;
    } else if (t.name.size() > 4 && t.name.starts_with("__") && t.name.ends_with("__")) {
      t.kind = Kind::dunder;
    } else if (t.scope == Scope::class_body) {
      t.kind = defined[t.name] > 1 ? Kind::common_method : Kind::unique_method;
    } else {
      t.kind = t.scope == Scope::module ? Kind::module_function : Kind::nested_function;
    }
  }
}

}  // namespace

std::size_t find_targets(Server& pyright, const Workspace& ws, std::vector<Target>& targets) {
  std::size_t from_text = 0;
  OpenFile open(pyright, ws, true);
  for (const auto& [file, text] : ws.texts) {
    open.show(file);
    const LspMessage answer =
        pyright.ask("textDocument/documentSymbol",
                    "{\"textDocument\":{\"uri\":" + json_string(ws.uri(file)) + "}}", file);
    std::vector<Target> here;
    std::vector<Body> bodies;
    try {
      collect_symbols(answer["result"], file, text, Scope::module, "", here, bodies);
    } catch (const Malformed& e) {
      throw pyright.malformed(file, e);
    }
    const std::size_t listed = here.size();
    add_unlisted(file, text, bodies, here);
    from_text += here.size() - listed;
    std::sort(here.begin(), here.end(), [](const Target& a, const Target& b) {
      return std::tie(a.line, a.character) < std::tie(b.line, b.character);
    });
    targets.insert(targets.end(), here.begin(), here.end());
  }
  classify(targets, ws);
  return from_text;
}

std::optional<std::string> pick_item(const rapidjson::Value& items, const Target& t) {
  if (!items.IsArray() || items.Empty()) return std::nullopt;
  for (const auto& item : items.GetArray()) {
    if (int_at(item, {"selectionRange", "start", "line"}) == t.line &&
        int_at(item, {"selectionRange", "start", "character"}) == t.character) {
      return json_text(item);
    }
  }
  return json_text(items[0]);
}

void ask_hierarchy(Server& server, const Workspace& ws, const std::vector<Target>& targets, bool opens_files,
                   const std::string& method, const HierarchyAnswer& take, std::vector<double>& warm_ms) {
  const std::set<std::size_t> sample = warm_sample(targets.size());
  OpenFile open(server, ws, opens_files);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const Target& t = targets[i];
    open.show(t.file);
    try {
      const LspMessage items = server.ask("textDocument/prepareCallHierarchy",
                                          position_params(ws.uri(t.file), t.line, t.character), t.label());
      const std::optional<std::string> item = pick_item(items["result"], t);
      if (!item) {
        take(i, nullptr);
        continue;
      }
      const std::string params = "{\"item\":" + *item + "}";
      const LspMessage answer = server.ask(method, params, t.label());
      take(i, &answer["result"]);
      if (sample.contains(i)) {
        const auto start = std::chrono::steady_clock::now();
        server.ask(method, params, t.label());
        warm_ms.push_back(ms(std::chrono::steady_clock::now() - start));
      }
    } catch (const Malformed& e) {
      throw server.malformed(t.label(), e);
    }
  }
}

}  // namespace zorbel::bench::lsp_compare
