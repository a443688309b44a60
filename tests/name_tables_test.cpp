// The index's name tables give the same lists whether the files' names go in one file after the
// other or side by side on a team of threads, and the team runs each member once per run.
#include "app/services/name_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/services/worker_team.h"

namespace zorbel {
namespace {

// The names of a made-up file: a few dozen names in each table, from a shared vocabulary (so
// that files share names, some of them long enough to live outside the string), each with a
// few ascending indices.
IndexNames made_up_names(std::mt19937& random, const std::vector<std::string>& vocabulary) {
  IndexNames out;
  std::uniform_int_distribution<std::size_t> word(0, vocabulary.size() - 1);
  std::uniform_int_distribution<uint32_t> count(1, 3);
  for (uint8_t t = 0; t < IndexNames::table_count; ++t) {
    std::set<std::string> names;
    while (names.size() < 40) names.insert(vocabulary[word(random)]);
    uint32_t index = 0;
    for (const std::string& name : names) {
      IndexNames::Run run;
      run.name_offset = static_cast<uint32_t>(out.names.size());
      run.name_size = static_cast<uint32_t>(name.size());
      run.first = static_cast<uint32_t>(out.indices.size());
      run.count = count(random);
      out.names += name;
      for (uint32_t k = 0; k < run.count; ++k) out.indices.push_back(index += 1 + count(random));
      out.runs[t].push_back(run);
    }
  }
  return out;
}

// Every list of every table, by table and name.
std::map<std::pair<int, std::string>, NameTables::Postings> lists_of(
    const NameTables& tables, const std::vector<std::string>& vocabulary) {
  std::map<std::pair<int, std::string>, NameTables::Postings> out;
  for (uint8_t t = 0; t < IndexNames::table_count; ++t) {
    for (const std::string& name : vocabulary) {
      if (const NameTables::Postings* list = tables.find(static_cast<IndexNames::Table>(t), name))
        out[{t, name}] = *list;
    }
  }
  return out;
}

TEST(NameTables, LinkingSideBySideGivesTheListsOfLinkingInTurn) {
  std::vector<std::string> vocabulary;
  for (int i = 0; i < 3000; ++i) {
    vocabulary.push_back(i % 7 == 0 ? "a_name_longer_than_the_short_string_" + std::to_string(i)
                                    : "n" + std::to_string(i));
  }
  std::mt19937 random(20261217);
  std::vector<IndexNames> files;
  for (int i = 0; i < 600; ++i) files.push_back(made_up_names(random, vocabulary));

  NameTables in_turn;
  for (uint32_t id = 0; id < files.size(); ++id) in_turn.link(id, files[id]);

  // The later half first, so that the earlier half's entries go in before entries already there.
  NameTables side_by_side;
  std::vector<std::pair<NameTables::FileId, const IndexNames*>> later;
  std::vector<std::pair<NameTables::FileId, const IndexNames*>> earlier;
  for (uint32_t id = 0; id < files.size(); ++id) (id < 300 ? earlier : later).emplace_back(id, &files[id]);
  side_by_side.link_all(later, 4);
  side_by_side.link_all(earlier, 4);

  side_by_side.shrink_to_fit();  // on the team, as at the end of a first index
  const auto want = lists_of(in_turn, vocabulary);
  EXPECT_EQ(lists_of(side_by_side, vocabulary), want);
  for (const auto& [key, list] : want) {
    ASSERT_TRUE(std::is_sorted(list.begin(), list.end())) << key.second;
  }

  // And they part the same way.
  for (uint32_t id = 0; id < files.size(); id += 2) {
    in_turn.unlink(id, files[id]);
    side_by_side.unlink(id, files[id]);
  }
  side_by_side.sweep(1);
  in_turn.sweep(1);
  EXPECT_EQ(lists_of(side_by_side, vocabulary), lists_of(in_turn, vocabulary));
}

TEST(WorkerTeam, EachMemberRunsOncePerRunAlwaysOnItsOwnThread) {
  constexpr std::size_t kMembers = 4;
  WorkerTeam team(kMembers);
  std::vector<std::set<std::thread::id>> threads(kMembers);
  for (int round = 0; round < 50; ++round) {
    std::vector<int> runs(kMembers, 0);
    std::vector<std::thread::id> ran_on(kMembers);
    team.run([&](std::size_t member) {
      ++runs[member];
      ran_on[member] = std::this_thread::get_id();
    });
    EXPECT_EQ(runs, std::vector<int>(kMembers, 1)) << round;
    EXPECT_EQ(ran_on[0], std::this_thread::get_id());
    for (std::size_t m = 0; m < kMembers; ++m) threads[m].insert(ran_on[m]);
  }
  std::set<std::thread::id> all;
  for (const auto& t : threads) {
    EXPECT_EQ(t.size(), 1u);
    all.insert(t.begin(), t.end());
  }
  EXPECT_EQ(all.size(), kMembers);
}

}  // namespace
}  // namespace zorbel
