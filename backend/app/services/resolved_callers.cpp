#include "app/services/resolved_callers.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <tuple>

#include "app/services/caller_resolver.h"

namespace zorbel {
namespace {

// Below this many functions a file's callers are sought on the calling thread alone.
constexpr std::size_t kFunctionsPerMember = 128;

// The sites of each function of `file`, function by function: on the team's members side by
// side when there is a team and enough functions, each member with a resolver of its own and
// the functions [m * n / members, (m + 1) * n / members). A member's resolver keeps what it
// works out for the rest of its share, as the one resolver of the calling thread would.
std::vector<std::vector<CallerSite>> sites_by_function(const WorkspaceIndex& index, const IndexedFile& file,
                                                       WorkerTeam* team) {
  const std::size_t n = file.record().functions.size();
  std::vector<std::vector<CallerSite>> sites(n);
  const std::size_t members = team == nullptr ? 1 : std::min(team->members(), n / kFunctionsPerMember + 1);
  if (members <= 1) {
    CallerResolver resolver(index);
    for (uint32_t i = 0; i < n; ++i) {
      index.safe_point(&file);  // what was read back for the functions before may go
      sites[i] = resolver.sites_of(file, i);
    }
    return sites;
  }
  std::vector<std::exception_ptr> failures(team->members());
  team->run([&](std::size_t member) {
    if (member >= members) return;
    try {
      // The calling thread reads already; the others say that they read too.
      std::optional<WorkspaceIndex::Reading> reading;
      if (member > 0) reading.emplace(index);
      CallerResolver resolver(index);
      for (std::size_t i = member * n / members; i < (member + 1) * n / members; ++i) {
        index.safe_point(&file);
        sites[i] = resolver.sites_of(file, static_cast<uint32_t>(i));
      }
    } catch (...) {
      failures[member] = std::current_exception();
    }
  });
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  return sites;
}

}  // namespace

AnalysisRecord resolved_record(const WorkspaceIndex& index, const IndexedFile& file, bool with_possible,
                               bool with_name_references, WorkerTeam* team) {
  const std::vector<std::vector<CallerSite>> sites = sites_by_function(index, file, team);
  AnalysisRecord out = file.record();
  out.callers_by_func = CallersByFunc();
  std::set<std::tuple<std::string_view, const IndexedFile*, int32_t, int32_t>> seen;
  for (uint32_t i = 0; i < file.record().functions.size(); ++i) {
    const std::string_view name = file.record().functions[i].name();
    for (const CallerSite& site : sites[i]) {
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
