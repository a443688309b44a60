// The targets the language-server comparisons ask about: every function and method definition
// of the workspace, found with pyright's document symbols and the text's `def` lines, each of
// one kind; and asking a server's call hierarchy about each of them.
//
// Not thread-safe: find_targets and ask_hierarchy drive one server; Target is a value.
#pragma once

#include <rapidjson/document.h>

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lsp_peer.h"

namespace zorbel::bench::lsp_compare {

enum class Kind { module_function, nested_function, unique_method, common_method, property, dunder };
constexpr std::array<Kind, 6> kKinds = {Kind::module_function, Kind::nested_function, Kind::unique_method,
                                        Kind::common_method,   Kind::property,        Kind::dunder};

inline const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::module_function:
      return "module function";
    case Kind::nested_function:
      return "nested function";
    case Kind::unique_method:
      return "method, unique name";
    case Kind::common_method:
      return "method, common name";
    case Kind::property:
      return "property";
    case Kind::dunder:
      return "__dunder__";
  }
  return "?";
}

enum class Scope { module, class_body, function_body };

struct Target {
  std::string file;
  int line = 0;  // of the name, 0-based
  int character = 0;
  std::string name;
  std::string owner;  // the enclosing class or function, "" at the top level
  Scope scope = Scope::module;
  Kind kind = Kind::module_function;

  // file:line and the qualified name, as Python spells it (Class.method, outer.<locals>.inner).
  std::string label() const {
    const std::string qualified = scope == Scope::module       ? name
                                  : scope == Scope::class_body ? owner + "." + name
                                                               : owner + ".<locals>." + name;
    return file + ":" + std::to_string(line + 1) + " " + qualified;
  }
};

// Every definition of the workspace, in file order and then by position: pyright's symbols, and
// the lines opening a definition that they leave out. Returns how many came from the text.
std::size_t find_targets(Server& pyright, const Workspace& ws, std::vector<Target>& targets);

// The item for the target among those prepareCallHierarchy gives: the one whose name stands at
// the target's name, else the first; nullopt when none was given.
std::optional<std::string> pick_item(const rapidjson::Value& items, const Target& t);

// What ask_hierarchy hands over for target `i`: the result of `method` for its item, nullptr
// when prepareCallHierarchy gave none. May throw Malformed.
using HierarchyAnswer = std::function<void(std::size_t i, const rapidjson::Value* result)>;

// Asks prepareCallHierarchy at every target's name and then `method` (incomingCalls or
// outgoingCalls) with the item pick_item takes, handing each result to `take` in the targets'
// order; for a sample spread over the list (warm_sample) `method` is asked once more right after,
// and that time is appended to `warm_ms`. `opens_files`: each target's file is opened first
// (pyright's need). Throws ServerFailed, also for an answer `take` could not read.
void ask_hierarchy(Server& server, const Workspace& ws, const std::vector<Target>& targets, bool opens_files,
                   const std::string& method, const HierarchyAnswer& take, std::vector<double>& warm_ms);

}  // namespace zorbel::bench::lsp_compare
