// NameTables: the workspace index's five lookups from a name to its entries in every file (the
// calls, functions, name sites, class bases and aliases of that name), each entry a file id and
// an index in that file's list.
//
// Each table is split by the name's hash into shards, so that the names of many files can be
// linked side by side: a shard is written by one thread at a time, and a name lives in one shard.
// A warm restart links a workspace's names as fast as the threads can miss in memory, not as
// fast as one thread can.
//
// Not thread-safe: callers serialise writers against readers (as for WorkspaceIndex); const
// members may run on several reader threads at once. link_all shares its work with threads of
// its own, which sleep between calls, and returns when they are done.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/services/flat_name_map.h"
#include "app/services/index_names.h"
#include "app/services/worker_team.h"

namespace zorbel {

class NameTables {
 public:
  using FileId = uint32_t;
  // One entry of a name's list: a file and the index in that file's list.
  struct Posting {
    FileId file = 0;
    uint32_t index = 0;
    friend auto operator<=>(const Posting&, const Posting&) = default;
  };
  // A name's entries, sorted by file id, then index: eight bytes an entry, so that a workspace of
  // 200,000 files keeps its lookups small.
  using Postings = std::vector<Posting>;

  // Adds the entries of file `id` in `names`.
  void link(FileId id, const IndexNames& names);
  // As link for each file, on up to `threads` threads (the calling one among them). The ids
  // are distinct. When it throws (out of memory), some of the entries may be in.
  void link_all(const std::vector<std::pair<FileId, const IndexNames*>>& files, std::size_t threads);
  // Drops the entries of file `id` under `names`.
  void unlink(FileId id, const IndexNames& names);
  // Drops the file's entries from every table: for a file whose names are not known any more.
  void sweep(FileId id);
  // Gives back the lists' spare room (a list grows by doubling): for when a first index is
  // complete and the lists will mostly stay as they are.
  void shrink_to_fit();

  // The entries of `name` in `table`; null when there are none.
  const Postings* find(IndexNames::Table table, std::string_view name) const;

 private:
  // A name with its hash worked out once, for the shard and the shard's own lookup.
  struct HashedName {
    std::string_view name;
    std::size_t hash = 0;
  };
  using Shard = FlatNameMap<Postings>;
  static constexpr unsigned kShardBits = 6;
  static constexpr std::size_t kShards = std::size_t{1} << kShardBits;
  using Table = std::array<Shard, kShards>;
  // How many runs ahead of the one being linked its slot, then its entry, are asked for: enough
  // to overlap the misses in memory, few enough that what was asked for is still in the cache.
  static constexpr std::size_t kSlotAhead = 16;
  static constexpr std::size_t kEntryAhead = 8;

  static HashedName hashed(std::string_view name) {
    return HashedName{name, std::hash<std::string_view>{}(name)};
  }
  static std::size_t shard_of(const HashedName& n) {
    return n.hash >> (8 * sizeof(std::size_t) - kShardBits);
  }
  // Adds the entries of `run` of file `id` to the shard that holds its name.
  static void link_run(Shard& shard, const HashedName& name, FileId id, const IndexNames& names,
                       const IndexNames::Run& run);
  // Links `count` runs in turn, `at(i)` giving the i-th as (shard, name, file id, names, run),
  // asking for each one's slot and entry some runs before it is linked.
  template <typename At>
  static void link_runs(std::size_t count, At at);

  std::array<Table, IndexNames::table_count> tables_;
  // Started by the first link_all that shares its work; behind a pointer, so that the tables
  // stay movable.
  std::unique_ptr<WorkerTeam> team_;
};

}  // namespace zorbel
