// The flat name map agrees with a std::map through any mix of adds, erases and sweeps, also when
// names share hashes (the caller gives them, so collisions are made on purpose here) and when
// erasing moves entries and slots about.
#include "app/services/flat_name_map.h"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <random>
#include <string>

namespace zorbel {
namespace {

TEST(FlatNameMap, AgreesWithAnOrderedMapThroughAddsErasesAndSweeps) {
  // (hash space, steps): a tiny hash space makes long runs of colliding and neighbouring slots.
  for (const auto& [hash_space, steps] :
       {std::pair{3u, 4000}, std::pair{64u, 20000}, std::pair{1u << 30, 20000}}) {
    std::mt19937 random(hash_space);
    FlatNameMap<int> map;
    std::map<std::string, int> want;
    const auto hash_of = [&](const std::string& name) { return std::hash<std::string>{}(name) % hash_space; };
    for (int step = 0; step < steps; ++step) {
      const std::string name = "n" + std::to_string(random() % 600);
      switch (random() % 8) {
        case 0:
        case 1:
          map.erase(name, hash_of(name));
          want.erase(name);
          break;
        case 2:
          if (step % 500 == 0) {  // a sweep: drop the odd values, halve the even ones
            const auto sweep = [](int& v) {
              if (v % 2 != 0) return true;
              v /= 2;
              return false;
            };
            map.erase_if(sweep);
            for (auto it = want.begin(); it != want.end();)
              it = sweep(it->second) ? want.erase(it) : std::next(it);
            break;
          }
          [[fallthrough]];
        default:
          map.get_or_add(name, hash_of(name)) += step;
          want[name] += step;
      }
      ASSERT_EQ(map.size(), want.size()) << "step " << step;
    }
    for (int n = 0; n < 600; ++n) {
      const std::string name = "n" + std::to_string(n);
      const int* got = map.find(name, hash_of(name));
      const auto it = want.find(name);
      ASSERT_EQ(got != nullptr, it != want.end()) << name << " in a hash space of " << hash_space;
      if (got != nullptr) {
        EXPECT_EQ(*got, it->second) << name;
      }
    }
  }
}

}  // namespace
}  // namespace zorbel
