#include "app/services/index_names.h"

#include <algorithm>
#include <utility>

#include "app/parser/binary_io.h"

namespace zorbel {

namespace {

// The last part of a dotted form: the name a class or value is known by where it is defined.
std::string_view last_part(std::string_view dotted) {
  const std::size_t dot = dotted.rfind('.');
  return dot == std::string_view::npos ? dotted : dotted.substr(dot + 1);
}

// Appends the runs of `entries` (name, index) to `out`'s table `table`.
void add_runs(IndexNames& out, IndexNames::Table table,
              std::vector<std::pair<std::string_view, uint32_t>>& entries) {
  std::sort(entries.begin(), entries.end());
  std::vector<IndexNames::Run>& runs = out.runs[table];
  for (std::size_t run = 0; run < entries.size();) {
    const std::string_view name = entries[run].first;
    std::size_t end = run;
    while (end < entries.size() && entries[end].first == name) ++end;
    runs.push_back(
        IndexNames::Run{static_cast<uint32_t>(out.names.size()), static_cast<uint32_t>(name.size()),
                        static_cast<uint32_t>(out.indices.size()), static_cast<uint32_t>(end - run)});
    out.names.append(name);
    for (std::size_t k = run; k < end; ++k) out.indices.push_back(entries[k].second);
    run = end;
  }
  entries.clear();
}

}  // namespace

IndexNames index_names_of(const AnalysisRecord& record, const BindingSummary* summary) {
  IndexNames out;
  std::vector<std::pair<std::string_view, uint32_t>> entries;
  entries.reserve(record.calls.size());
  for (uint32_t i = 0; i < record.calls.size(); ++i) entries.emplace_back(record.calls[i].name(), i);
  add_runs(out, IndexNames::calls, entries);
  for (uint32_t i = 0; i < record.functions.size(); ++i) entries.emplace_back(record.functions[i].name(), i);
  add_runs(out, IndexNames::functions, entries);
  if (summary == nullptr) return out;
  for (uint32_t i = 0; i < summary->name_sites.size(); ++i)
    entries.emplace_back(summary->name_sites[i].name, i);
  add_runs(out, IndexNames::name_sites, entries);
  // Each base of each class by its last part, for the class's scope.
  for (uint32_t s = 0; s < summary->scopes.size(); ++s) {
    for (const std::string& base : summary->scopes[s].bases) entries.emplace_back(last_part(base), s);
  }
  add_runs(out, IndexNames::bases, entries);
  // The names that stand for another under a name of their own (`from m import A as B`,
  // `B = m.A`), by the last part of what they stand for, for the binding.
  for (uint32_t b = 0; b < summary->bindings.size(); ++b) {
    const SummaryBinding& binding = summary->bindings[b];
    if (binding.kind != BindingKind::alias && binding.kind != BindingKind::from_import) continue;
    const std::string_view target = last_part(binding.value);
    if (!target.empty() && target != binding.name) entries.emplace_back(target, b);
  }
  add_runs(out, IndexNames::aliases, entries);
  return out;
}

void write_binary(std::string& out, const IndexNames& names) {
  binary::put_string(out, names.names);
  binary::put_count(out, names.indices.size());
  for (const uint32_t i : names.indices) binary::put_u32(out, i);
  for (const std::vector<IndexNames::Run>& runs : names.runs) {
    binary::put_count(out, runs.size());
    for (const IndexNames::Run& run : runs) {
      for (const uint32_t v : {run.name_offset, run.name_size, run.first, run.count}) binary::put_u32(out, v);
    }
  }
}

std::optional<IndexNames> read_binary_names(std::string_view& in) {
  binary::ByteReader r(in);
  IndexNames out;
  out.names = r.string();
  out.indices.resize(r.count(1));
  for (uint32_t& i : out.indices) i = r.u32();
  for (std::vector<IndexNames::Run>& runs : out.runs) {
    runs.resize(r.count(4));
    for (IndexNames::Run& run : runs) {
      run = IndexNames::Run{r.u32(), r.u32(), r.u32(), r.u32()};
      if (uint64_t{run.name_offset} + run.name_size > out.names.size() ||
          uint64_t{run.first} + run.count > out.indices.size()) {
        r.fail();
      }
    }
  }
  if (!r.ok()) return std::nullopt;
  in = r.rest();
  return out;
}

}  // namespace zorbel
