// How many cores this process may run on: the CPUs of its affinity mask, which a container,
// `taskset` or a cgroup cpuset narrows, rather than every CPU the machine has online (what
// std::thread::hardware_concurrency counts). Threads sized to the machine on a process pinned
// to two of its fifteen CPUs would take turns on those two.
//
// Thread-safe.
#pragma once

#include <cstddef>

namespace zorbel {

// At least 1.
std::size_t usable_cores();

}  // namespace zorbel
