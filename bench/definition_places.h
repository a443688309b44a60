// Where a server's textDocument/definition leads: the files and lines of its locations.
//
// Not thread-safe: find_definitions asks one server; Definition is a value.
#pragma once

#include <rapidjson/document.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "call_site.h"
#include "call_targets.h"
#include "lsp_peer.h"

namespace zorbel::bench::lsp_compare {

// The places one definition answer leads to (each a file and the line of its start).
struct Definition {
  std::vector<Site> places;  // empty: the server finds no definition
  std::string shown() const {
    if (places.empty()) return "none";
    // A stub of the standard library, by its path under the typeshed tree.
    const std::string& file = places.front().file;
    const std::size_t typeshed = file.find("/typeshed");
    std::string out = (typeshed == std::string::npos ? file : file.substr(typeshed + 1)) + ":" +
                      std::to_string(places.front().line + 1);
    if (places.size() > 1) out += " (+" + std::to_string(places.size() - 1) + " more)";
    return out;
  }
  bool names(const Target& t) const {
    return std::any_of(places.begin(), places.end(),
                       [&](const Site& p) { return p.file == t.file && p.line == t.line; });
  }
};

using Definitions = std::map<Site, Definition>;

// The places of a definition answer: a Location, a LocationLink, an array of either, or null
// (none). Throws Malformed for a location without its members.
Definition definition_of(const rapidjson::Value& result, const Workspace& ws);

// Asks pyright's definition at every site of `wanted` not yet in `known`, file by file.
void find_definitions(Server& pyright, const Workspace& ws, const std::set<Site>& wanted, Definitions& known);

}  // namespace zorbel::bench::lsp_compare
