#include "app/services/index_names.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>

#include "app/parser/binary_io.h"

namespace zorbel {

namespace {

// The last part of a dotted form: the name a class or value is known by where it is defined.
std::string_view last_part(std::string_view dotted) {
  const std::size_t dot = dotted.rfind('.');
  return dot == std::string_view::npos ? dotted : dotted.substr(dot + 1);
}

// Appends the runs of `entries` (name, index, the indices ascending) to `out`'s table `table`:
// one run per name, in the order the names first appear, each with its indices ascending. The
// names are grouped by hash rather than sorted: a file has a thousand name sites or so, and
// sorting them cost a string comparison per step.
class RunGrouper {
 public:
  void add_runs(IndexNames& out, IndexNames::Table table,
                std::vector<std::pair<std::string_view, uint32_t>>& entries) {
    std::size_t capacity = 16;
    while (capacity < 2 * entries.size()) capacity *= 2;
    slots_.assign(capacity, Slot{});
    groups_.clear();
    next_.resize(entries.size());
    for (uint32_t i = 0; i < entries.size(); ++i) {
      const std::string_view name = entries[i].first;
      const uint32_t hash = static_cast<uint32_t>(std::hash<std::string_view>{}(name));
      for (std::size_t at = hash & (capacity - 1);; at = (at + 1) & (capacity - 1)) {
        Slot& slot = slots_[at];
        if (slot.group == kNone) {
          slot = Slot{static_cast<uint32_t>(groups_.size()), hash};
          groups_.push_back(Group{i, i, 1});
          break;
        }
        Group& group = groups_[slot.group];
        if (slot.hash == hash && entries[group.first].first == name) {
          next_[group.last] = i;
          group.last = i;
          ++group.count;
          break;
        }
      }
    }
    std::vector<IndexNames::Run>& runs = out.runs[table];
    runs.reserve(runs.size() + groups_.size());
    for (const Group& group : groups_) {
      const std::string_view name = entries[group.first].first;
      runs.push_back(IndexNames::Run{static_cast<uint32_t>(out.names.size()),
                                     static_cast<uint32_t>(name.size()),
                                     static_cast<uint32_t>(out.indices.size()), group.count});
      out.names.append(name);
      for (uint32_t k = group.first, left = group.count; left > 0; --left, k = next_[k]) {
        out.indices.push_back(entries[k].second);
      }
    }
    entries.clear();
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Slot {
    uint32_t group = kNone;
    uint32_t hash = 0;
  };
  struct Group {
    uint32_t first;  // its entries: first, next_[first], ... up to last
    uint32_t last;
    uint32_t count;
  };
  std::vector<Slot> slots_;
  std::vector<Group> groups_;
  std::vector<uint32_t> next_;
};

}  // namespace

IndexNames index_names_of(const AnalysisRecord& record, const BindingSummary* summary) {
  IndexNames out;
  RunGrouper grouper;
  std::vector<std::pair<std::string_view, uint32_t>> entries;
  entries.reserve(record.calls.size());
  for (uint32_t i = 0; i < record.calls.size(); ++i) entries.emplace_back(record.calls[i].name(), i);
  grouper.add_runs(out, IndexNames::calls, entries);
  for (uint32_t i = 0; i < record.functions.size(); ++i) entries.emplace_back(record.functions[i].name(), i);
  grouper.add_runs(out, IndexNames::functions, entries);
  if (summary == nullptr) return out;
  for (uint32_t i = 0; i < summary->name_sites.size(); ++i)
    entries.emplace_back(summary->name_sites[i].name, i);
  grouper.add_runs(out, IndexNames::name_sites, entries);
  // Each base of each class by its last part, for the class's scope.
  for (uint32_t s = 0; s < summary->scopes.size(); ++s) {
    for (const std::string& base : summary->scopes[s].bases) entries.emplace_back(last_part(base), s);
  }
  grouper.add_runs(out, IndexNames::bases, entries);
  // The names that stand for another under a name of their own (`from m import A as B`,
  // `B = m.A`), by the last part of what they stand for, for the binding.
  for (uint32_t b = 0; b < summary->bindings.size(); ++b) {
    const SummaryBinding& binding = summary->bindings[b];
    if (binding.kind != BindingKind::alias && binding.kind != BindingKind::from_import) continue;
    const std::string_view target = last_part(binding.value);
    if (!target.empty() && target != binding.name) entries.emplace_back(target, b);
  }
  grouper.add_runs(out, IndexNames::aliases, entries);
  // The same bindings by their own name, for the way back from a name to what it stands for.
  for (uint32_t b = 0; b < summary->bindings.size(); ++b) {
    const SummaryBinding& binding = summary->bindings[b];
    if (binding.kind != BindingKind::alias && binding.kind != BindingKind::from_import) continue;
    const std::string_view target = last_part(binding.value);
    if (!target.empty() && target != binding.name) entries.emplace_back(binding.name, b);
  }
  grouper.add_runs(out, IndexNames::alias_names, entries);
  // Each class by its own name, for its scope.
  for (uint32_t s = 0; s < summary->scopes.size(); ++s) {
    if (summary->scopes[s].kind == ScopeKind::class_body) entries.emplace_back(summary->scopes[s].name, s);
  }
  grouper.add_runs(out, IndexNames::classes, entries);
  // Each call by what its arguments name, once per name.
  for (uint32_t c = 0; c < summary->call_arguments.size() && c < record.calls.size(); ++c) {
    const std::size_t first = entries.size();
    for (const CallArgument& a : decode_call_arguments(summary->call_arguments[c])) {
      const std::string_view name = last_part(a.form);
      const bool seen = std::any_of(entries.begin() + static_cast<std::ptrdiff_t>(first), entries.end(),
                                    [&](const auto& e) { return e.first == name; });
      if (!name.empty() && !seen) entries.emplace_back(name, c);
    }
  }
  grouper.add_runs(out, IndexNames::arguments, entries);
  // Each function by what it returns, once per name.
  for (uint32_t s = 0; s < summary->scopes.size(); ++s) {
    const std::size_t first = entries.size();
    for (const std::string& returned : summary->scopes[s].returned) {
      const std::string_view name = last_part(returned);
      const bool seen = std::any_of(entries.begin() + static_cast<std::ptrdiff_t>(first), entries.end(),
                                    [&](const auto& e) { return e.first == name; });
      if (!name.empty() && name != "<none>" && !seen) entries.emplace_back(name, s);
    }
  }
  grouper.add_runs(out, IndexNames::returns, entries);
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
