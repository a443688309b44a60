#include "app/services/resolved_callers.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <tuple>

#include "app/services/caller_resolver.h"

namespace zorbel {
namespace {

// The functions whose callers one resolver seeks in turn, keeping what it works out for the
// next: a resolver's tables depend on the order it answers in (a name's walk met again while it
// runs is cut short there), so the record depends on this and on nothing else, however many
// threads seek.
constexpr std::size_t kFunctionsPerResolver = 128;

// The sites of each function of `file`, function by function, in runs of kFunctionsPerResolver
// with a resolver each: on the team's members side by side (member m takes runs m, m + members,
// ...) when there is a team and more than one run, else on the calling thread.
std::vector<std::vector<CallerSite>> sites_by_function(const WorkspaceIndex& index, const IndexedFile& file,
                                                       WorkerTeam* team) {
  const std::size_t n = file.record().functions.size();
  std::vector<std::vector<CallerSite>> sites(n);
  const std::size_t runs = (n + kFunctionsPerResolver - 1) / kFunctionsPerResolver;
  const auto seek_run = [&](std::size_t run) {
    CallerResolver resolver(index);
    for (std::size_t i = run * kFunctionsPerResolver; i < std::min(n, (run + 1) * kFunctionsPerResolver);
         ++i) {
      index.safe_point(&file);  // what was read back for the functions before may go
      sites[i] = resolver.sites_of(file, static_cast<uint32_t>(i));
    }
  };
  const std::size_t members = team == nullptr ? 1 : std::min(team->members(), runs);
  if (members <= 1) {
    for (std::size_t run = 0; run < runs; ++run) seek_run(run);
    return sites;
  }
  std::vector<std::exception_ptr> failures(team->members());
  team->run([&](std::size_t member) {
    if (member >= members) return;
    try {
      // The calling thread reads already; the others say that they read too.
      std::optional<WorkspaceIndex::Reading> reading;
      if (member > 0) reading.emplace(index);
      for (std::size_t run = member; run < runs; run += members) seek_run(run);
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
