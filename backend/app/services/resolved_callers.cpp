#include "app/services/resolved_callers.h"

#include <set>
#include <tuple>

#include "app/services/caller_resolver.h"

namespace zorbel {

AnalysisRecord resolved_record(const WorkspaceIndex& index, const IndexedFile& file, bool with_possible,
                               bool with_name_references) {
  AnalysisRecord out = file.record();
  out.callers_by_func = CallersByFunc();
  std::set<std::tuple<std::string_view, const IndexedFile*, int32_t, int32_t>> seen;
  CallerResolver resolver(index);
  for (uint32_t i = 0; i < file.record().functions.size(); ++i) {
    index.safe_point(&file);  // what was read back for the functions before may go
    const std::string_view name = file.record().functions[i].name();
    for (const CallerSite& site : resolver.sites_of(file, i)) {
      if (site.confidence == Confidence::excluded) continue;
      if (site.confidence == Confidence::possible && !with_possible) continue;
      if (site.kind == SiteKind::name_reference && !with_name_references) continue;
      if (!seen.emplace(name, site.file, site.at.line, site.at.column).second) continue;
      out.callers_by_func.add(
          name, site.at.line, site.at.column, site.end_column,
          site.file == &file ? std::nullopt : std::optional<std::string_view>(site.file->path),
          site.confidence == Confidence::resolved ? CallerConfidence::resolved : CallerConfidence::possible);
    }
  }
  return out;
}

AnalysisRecord dead_code_record(const WorkspaceIndex& index, const IndexedFile& file) {
  AnalysisRecord out = file.record();
  out.callers_by_func = CallersByFunc();
  std::set<std::string_view> used;
  CallerResolver resolver(index);
  for (uint32_t i = 0; i < file.record().functions.size(); ++i) {
    const std::string_view name = file.record().functions[i].name();
    if (used.contains(name)) continue;
    index.safe_point(&file);
    if (const std::optional<CallerSite> site = resolver.first_resolved(file, i, true)) {
      used.insert(name);
      out.callers_by_func.add(
          name, site->at.line, site->at.column, site->end_column,
          site->file == &file ? std::nullopt : std::optional<std::string_view>(site->file->path),
          CallerConfidence::resolved);
    }
  }
  std::set<std::tuple<std::string_view, const IndexedFile*, int32_t, int32_t>> seen;
  for (uint32_t i = 0; i < file.record().functions.size(); ++i) {
    const std::string_view name = file.record().functions[i].name();
    if (used.contains(name)) continue;
    index.safe_point(&file);
    for (const CallerSite& site : resolver.sites_of(file, i)) {
      if (site.confidence != Confidence::possible) continue;
      if (!seen.emplace(name, site.file, site.at.line, site.at.column).second) continue;
      out.callers_by_func.add(
          name, site.at.line, site.at.column, site.end_column,
          site.file == &file ? std::nullopt : std::optional<std::string_view>(site.file->path),
          CallerConfidence::possible);
    }
  }
  return out;
}

}  // namespace zorbel
