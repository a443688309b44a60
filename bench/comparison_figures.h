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

// part / whole with three decimals; "-" when whole is 0.
inline std::string ratio(std::size_t part, std::size_t whole) {
  if (whole == 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(part) / static_cast<double>(whole));
  return text;
}

}  // namespace zorbel::bench::lsp_compare
