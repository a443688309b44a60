#include "app/services/name_tables.h"

#include <algorithm>
#include <exception>
#include <mutex>

namespace zorbel {

void NameTables::link_run(Shard& shard, const HashedName& name, FileId id, const IndexNames& names,
                          const IndexNames::Run& run) {
  auto it = shard.find(name);
  if (it == shard.end()) it = shard.emplace(std::string(name.name), Postings{}).first;
  Postings& list = it->second;
  // A new file has the largest id: its entries go at the end, the common case.
  const std::size_t at = list.empty() || list.back().file < id
                             ? list.size()
                             : static_cast<std::size_t>(
                                   std::lower_bound(list.begin(), list.end(), Posting{id, 0}) - list.begin());
  list.resize(list.size() + run.count);
  std::move_backward(list.begin() + static_cast<std::ptrdiff_t>(at), list.end() - run.count, list.end());
  for (uint32_t k = 0; k < run.count; ++k) list[at + k] = Posting{id, names.indices[run.first + k]};
}

void NameTables::link(FileId id, const IndexNames& names) {
  for (uint8_t t = 0; t < IndexNames::table_count; ++t) {
    for (const IndexNames::Run& run : names.runs[t]) {
      const HashedName name = hashed(names.name_of(run));
      link_run(tables_[t][shard_of(name)], name, id, names, run);
    }
  }
}

void NameTables::link_all(const std::vector<std::pair<FileId, const IndexNames*>>& files,
                          std::size_t threads) {
  std::size_t total = 0;
  for (const auto& [id, names] : files) {
    for (const auto& runs : names->runs) total += runs.size();
  }
  // The team only where there is enough to share: waking it costs tens of microseconds, about
  // what a thread takes for a few hundred runs.
  constexpr std::size_t kRunsToShare = 1024;
  if (threads <= 1 || total < kRunsToShare) {
    for (const auto& [id, names] : files) link(id, *names);
    return;
  }
  // Every run of every file, by shard and in file order within a shard, so that a name's
  // entries go in in the order link would put them.
  struct Item {
    std::size_t hash = 0;
    uint32_t file = 0;  // in `files`
    uint32_t run = 0;
    uint8_t table = 0;
  };
  std::vector<std::size_t> hashes;
  hashes.reserve(total);
  std::array<uint32_t, kShards + 1> starts{};
  for (const auto& [id, names] : files) {
    for (uint8_t t = 0; t < IndexNames::table_count; ++t) {
      for (const IndexNames::Run& run : names->runs[t]) {
        const HashedName name = hashed(names->name_of(run));
        hashes.push_back(name.hash);
        ++starts[shard_of(name) + 1];
      }
    }
  }
  for (std::size_t s = 0; s < kShards; ++s) starts[s + 1] += starts[s];
  std::vector<Item> items(total);
  {
    std::array<uint32_t, kShards> next{};
    std::copy(starts.begin(), starts.end() - 1, next.begin());
    std::size_t i = 0;
    for (uint32_t f = 0; f < files.size(); ++f) {
      const IndexNames& names = *files[f].second;
      for (uint8_t t = 0; t < IndexNames::table_count; ++t) {
        for (uint32_t r = 0; r < names.runs[t].size(); ++r, ++i) {
          const std::size_t hash = hashes[i];
          items[next[shard_of(HashedName{{}, hash})]++] = Item{hash, f, r, t};
        }
      }
    }
  }

  if (!team_) team_ = std::make_unique<WorkerTeam>(threads);
  std::mutex failure_mutex;
  std::exception_ptr failure;  // GUARDED_BY(failure_mutex): the first, rethrown on this thread
  // A member links the same shards every time, so that their lists grow in its own arena.
  team_->run([&](std::size_t member) {
    try {
      for (std::size_t s = member; s < kShards; s += team_->members()) {
        for (uint32_t i = starts[s]; i < starts[s + 1]; ++i) {
          const Item& item = items[i];
          const auto& [id, names] = files[item.file];
          const IndexNames::Run& run = names->runs[item.table][item.run];
          link_run(tables_[item.table][s], HashedName{names->name_of(run), item.hash}, id, *names, run);
        }
      }
    } catch (...) {
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);
}

void NameTables::unlink(FileId id, const IndexNames& names) {
  for (uint8_t t = 0; t < IndexNames::table_count; ++t) {
    for (const IndexNames::Run& run : names.runs[t]) {
      const HashedName name = hashed(names.name_of(run));
      Shard& shard = tables_[t][shard_of(name)];
      auto it = shard.find(name);
      if (it == shard.end()) continue;
      Postings& list = it->second;
      const auto from = std::lower_bound(list.begin(), list.end(), Posting{id, 0});
      const auto to = std::lower_bound(from, list.end(), Posting{id + 1, 0});
      list.erase(from, to);
      if (list.empty()) {
        shard.erase(it);
      } else if (list.capacity() > 2 * list.size() + 8) {
        list.shrink_to_fit();
      }
    }
  }
}

void NameTables::sweep(FileId id) {
  for (Table& table : tables_) {
    for (Shard& shard : table) {
      for (auto it = shard.begin(); it != shard.end();) {
        Postings& list = it->second;
        std::erase_if(list, [id](const Posting& p) { return p.file == id; });
        it = list.empty() ? shard.erase(it) : std::next(it);
      }
    }
  }
}

const NameTables::Postings* NameTables::find(IndexNames::Table table, std::string_view name) const {
  const HashedName n = hashed(name);
  const Shard& shard = tables_[table][shard_of(n)];
  const auto it = shard.find(n);
  return it == shard.end() ? nullptr : &it->second;
}

}  // namespace zorbel
