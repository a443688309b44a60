#include "app/services/name_tables.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <tuple>

namespace zorbel {

void NameTables::link_run(Shard& shard, const HashedName& name, FileId id, const IndexNames& names,
                          const IndexNames::Run& run) {
  Postings& list = shard.get_or_add(name.name, name.hash);
  // A new file has the largest id: its entries go at the end, the common case.
  const std::size_t at = list.empty() || list.back().file < id
                             ? list.size()
                             : static_cast<std::size_t>(
                                   std::lower_bound(list.begin(), list.end(), Posting{id, 0}) - list.begin());
  list.resize(list.size() + run.count);
  std::move_backward(list.begin() + static_cast<std::ptrdiff_t>(at), list.end() - run.count, list.end());
  for (uint32_t k = 0; k < run.count; ++k) list[at + k] = Posting{id, names.indices[run.first + k]};
}

template <typename At>
void NameTables::link_runs(std::size_t count, At at) {
  for (std::size_t i = 0; i < count; ++i) {
    if (i + kSlotAhead < count) {
      const auto& [shard, name, id, names, run] = at(i + kSlotAhead);
      shard->prefetch_slot(name.hash);
    }
    if (i + kEntryAhead < count) {
      const auto& [shard, name, id, names, run] = at(i + kEntryAhead);
      shard->prefetch_entry(name.hash);
    }
    const auto& [shard, name, id, names, run] = at(i);
    link_run(*shard, name, id, *names, *run);
  }
}

void NameTables::link(FileId id, const IndexNames& names) {
  struct Pending {
    Shard* shard;
    HashedName name;
    FileId id;
    const IndexNames* names;
    const IndexNames::Run* run;
  };
  std::vector<Pending> pending;
  for (uint8_t t = 0; t < IndexNames::table_count; ++t) {
    for (const IndexNames::Run& run : names.runs[t]) {
      const HashedName name = hashed(names.name_of(run));
      pending.push_back(Pending{&tables_[t][shard_of(name)], name, id, &names, &run});
    }
  }
  link_runs(pending.size(), [&](std::size_t i) {
    const Pending& p = pending[i];
    return std::tuple(p.shard, p.name, p.id, p.names, p.run);
  });
}

void NameTables::link_all(const std::vector<std::pair<FileId, const IndexNames*>>& files,
                          std::size_t threads) {
  std::size_t total = 0;
  for (const auto& [id, names] : files) {
    for (const auto& runs : names->runs) total += runs.size();
  }
  // The team only for a backlog (forty files or so, as a restart brings): a first index brings
  // sixteen files at a time while its workers take every core, and waking the team for each
  // would only take turns with them.
  constexpr std::size_t kRunsToShare = 4096;
  if (threads <= 1 || total < kRunsToShare) {
    for (const auto& [id, names] : files) link(id, *names);
    return;
  }
  if (!team_) team_ = std::make_unique<WorkerTeam>(threads);
  const std::size_t members = team_->members();

  // Each member sorts the runs of a slice of the files by shard, in file order within a shard;
  // then each links its own shards, taking the slices in order, so that a name's entries go in
  // in the order link would put them.
  struct Item {
    std::size_t hash = 0;
    uint32_t file = 0;  // in `files`
    uint32_t run = 0;
    uint8_t table = 0;
  };
  struct Slice {
    std::size_t begin = 0;  // files [begin, end)
    std::size_t end = 0;
    std::vector<Item> items;                   // by shard
    std::array<uint32_t, kShards + 1> starts;  // of each shard's items
  };
  std::vector<Slice> slices(members);
  for (std::size_t m = 0; m < members; ++m) {
    slices[m].begin = files.size() * m / members;
    slices[m].end = files.size() * (m + 1) / members;
  }
  std::mutex failure_mutex;
  std::exception_ptr failure;  // GUARDED_BY(failure_mutex): the first, rethrown on this thread
  const auto guarded = [&](auto&& step) {
    try {
      step();
    } catch (...) {
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
    }
  };
  team_->run([&](std::size_t member) {
    guarded([&] {
      Slice& slice = slices[member];
      std::vector<std::pair<uint16_t, Item>> found;
      slice.starts.fill(0);
      for (std::size_t f = slice.begin; f < slice.end; ++f) {
        const IndexNames& names = *files[f].second;
        for (uint8_t t = 0; t < IndexNames::table_count; ++t) {
          for (uint32_t r = 0; r < names.runs[t].size(); ++r) {
            const HashedName name = hashed(names.name_of(names.runs[t][r]));
            const auto shard = static_cast<uint16_t>(shard_of(name));
            found.emplace_back(shard, Item{name.hash, static_cast<uint32_t>(f), r, t});
            ++slice.starts[shard + 1];
          }
        }
      }
      for (std::size_t s = 0; s < kShards; ++s) slice.starts[s + 1] += slice.starts[s];
      slice.items.resize(found.size());
      std::array<uint32_t, kShards> next{};
      std::copy(slice.starts.begin(), slice.starts.end() - 1, next.begin());
      for (const auto& [shard, item] : found) slice.items[next[shard]++] = item;
    });
  });
  if (failure) std::rethrow_exception(failure);
  // A member links the same shards every time, so that their lists grow in its own arena.
  team_->run([&](std::size_t member) {
    guarded([&] {
      for (std::size_t s = member; s < kShards; s += members) {
        for (const Slice& slice : slices) {
          const uint32_t first = slice.starts[s];
          link_runs(slice.starts[s + 1] - first, [&](std::size_t i) {
            const Item& item = slice.items[first + i];
            const auto& [id, names] = files[item.file];
            const IndexNames::Run& run = names->runs[item.table][item.run];
            return std::tuple(&tables_[item.table][s], HashedName{names->name_of(run), item.hash}, id, names,
                              &run);
          });
        }
      }
    });
  });
  if (failure) std::rethrow_exception(failure);
}

void NameTables::unlink(FileId id, const IndexNames& names) {
  for (uint8_t t = 0; t < IndexNames::table_count; ++t) {
    for (const IndexNames::Run& run : names.runs[t]) {
      const HashedName name = hashed(names.name_of(run));
      Shard& shard = tables_[t][shard_of(name)];
      Postings* list = shard.find(name.name, name.hash);
      if (list == nullptr) continue;
      const auto from = std::lower_bound(list->begin(), list->end(), Posting{id, 0});
      const auto to = std::lower_bound(from, list->end(), Posting{id + 1, 0});
      list->erase(from, to);
      if (list->empty()) {
        shard.erase(name.name, name.hash);
      } else if (list->capacity() > 2 * list->size() + 8) {
        list->shrink_to_fit();
      }
    }
  }
}

void NameTables::sweep(FileId id) {
  for (Table& table : tables_) {
    for (Shard& shard : table) {
      shard.erase_if([id](Postings& list) {
        std::erase_if(list, [id](const Posting& p) { return p.file == id; });
        return list.empty();
      });
    }
  }
}

void NameTables::shrink_to_fit() {
  // Each member on its own shards, whose lists are in its arena. (A list that cannot be copied
  // smaller keeps its room: libstdc++'s shrink_to_fit does not throw.)
  const auto shrink = [this](std::size_t first, std::size_t step) {
    for (std::size_t s = first; s < kShards; s += step) {
      for (Table& table : tables_) {
        table[s].shrink_to_fit();
        table[s].for_each_value([](Postings& list) { list.shrink_to_fit(); });
      }
    }
  };
  if (team_) {
    team_->run([&](std::size_t member) { shrink(member, team_->members()); });
  } else {
    shrink(0, 1);
  }
}

const NameTables::Postings* NameTables::find(IndexNames::Table table, std::string_view name) const {
  const HashedName n = hashed(name);
  return tables_[table][shard_of(n)].find(n.name, n.hash);
}

}  // namespace zorbel
