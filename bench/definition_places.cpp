/*
 * Turns definition answers into places and gathers them in a map keyed by the site asked about.
 * That map doubles as the record of finished work: a site already in it costs no request, so calls
 * can share one map. Places carry character 0, since only file and line matter.
 */
#include "definition_places.h"

#include "lsp_connection.h"

namespace zorbel::bench::lsp_compare {

using testkit::LspMessage;

namespace {

// A Location or LocationLink: the file and line it leads to.
Site place_of(const rapidjson::Value& location, const Workspace& ws) {
  // Only a LocationLink has targetUri. Its targetSelectionRange starts at the name itself, whereas
  // targetRange may begin earlier.
  if (member(location, {"targetUri"}) != nullptr) {
    return Site{ws.file_of(string_at(location, {"targetUri"})),
                int_at(location, {"targetSelectionRange", "start", "line"}), 0};
  }
  return Site{ws.file_of(string_at(location, {"uri"})), int_at(location, {"range", "start", "line"}), 0};
}

}  // namespace

Definition definition_of(const rapidjson::Value& result, const Workspace& ws) {
  Definition d;
  // A null result matches neither branch and leaves places empty.
  if (result.IsObject()) d.places.push_back(place_of(result, ws));
  if (result.IsArray()) {
    for (const auto& location : result.GetArray()) d.places.push_back(place_of(location, ws));
  }
  return d;
}

void find_definitions(Server& pyright, const Workspace& ws, const std::set<Site>& wanted,
                      Definitions& known) {
  OpenFile open(pyright, ws, true);
  for (const Site& site : wanted) {  // ordered by file
    if (known.contains(site)) continue;
    if (!ws.texts.contains(site.file)) {
      // The empty entry reads as no definition found, and later calls skip the site.
      known[site] = Definition{};
      continue;
    }
    open.show(site.file);
    const LspMessage answer =
        pyright.ask("textDocument/definition", position_params(ws.uri(site.file), site.line, site.character),
                    where(site));
    try {
      // The right side is evaluated first, so a Malformed answer adds no entry for this site;
      // earlier entries stay.
      known[site] = definition_of(answer["result"], ws);
    } catch (const Malformed& e) {
      throw pyright.malformed(where(site), e);
    }
  }
}

}  // namespace zorbel::bench::lsp_compare
