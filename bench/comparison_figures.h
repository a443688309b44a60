// The figures the language-server comparisons print: ratios, means of timings, and which items
// of a list are asked a second time to time a warm answer.
//
// Thread-safe: pure functions of their arguments.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <numeric>
#include <set>
#include <string>
#include <vector>

namespace zorbel::bench::lsp_compare {

// How many items of a list are asked twice, the second time timed.
constexpr std::size_t kWarmSample = 50;

// The indexes of up to kWarmSample items spread over a list of `size`.
inline std::set<std::size_t> warm_sample(std::size_t size) {
  std::set<std::size_t> sample;
  const std::size_t n = std::min(kWarmSample, size);
  for (std::size_t k = 0; k < n; ++k) sample.insert(k * size / n);
  return sample;
}

inline double ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

inline double mean(const std::vector<double>& v) {
  return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

// Up to `k` entries of `lists` (one list per item asked) for a reader to look at, so that
// neither one list nor the first lists fill the pick: the first entry of each of `k` non-empty
// lists spread over them when that many are not empty, else round-robin over the lists.
template <typename T>
std::vector<T> spread_pick(const std::vector<std::vector<T>>& lists, std::size_t k) {
  std::vector<const std::vector<T>*> full;
  for (const auto& list : lists) {
    if (!list.empty()) full.push_back(&list);
  }
  std::vector<T> out;
  const std::size_t n = full.size();
  if (n >= k) {
    for (std::size_t j = 0; j < k; ++j) out.push_back(full[j * n / k]->front());
    return out;
  }
  for (std::size_t round = 0; out.size() < k; ++round) {
    bool any = false;
    for (const auto* list : full) {
      if (round >= list->size() || out.size() >= k) continue;
      out.push_back((*list)[round]);
      any = true;
    }
    if (!any) break;
  }
  return out;
}

// part / whole with three decimals; "-" when whole is 0.
inline std::string ratio(std::size_t part, std::size_t whole) {
  if (whole == 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(part) / static_cast<double>(whole));
  return text;
}

}  // namespace zorbel::bench::lsp_compare
