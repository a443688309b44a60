/*
 * Counts the CPUs in the calling thread's affinity mask, falling back to the hardware count, where
 * 0 (unknown) becomes 1.
 */
#include "app/cores.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace zorbel {

std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace zorbel
