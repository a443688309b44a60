// Readings of the machine and of processes from /proc, CPU clocks, and nearest-rank
// percentiles: the figures every benchmark driver prints.
//
// Thread-safe: free functions without shared state.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zorbel::testkit {

// "1.23 0.98 0.75": the 1, 5 and 15 minute load averages of /proc/loadavg.
std::string load_average();

// A "Vm...:  N kB" line of /proc/<pid>/status ("VmRSS", "VmHWM"), in kB; -1 when missing.
long proc_status_kb(pid_t pid, const std::string& field);

// User plus system CPU time of a live process, in seconds; -1 when unreadable.
double process_cpu_seconds(pid_t pid);

// Open descriptors of a process (its sockets included); -1 when unreadable.
int open_descriptors(pid_t pid);

// CPU time of this process, all threads, in seconds.
double own_cpu_seconds();

// User plus system time of a rusage, in seconds.
double cpu_seconds(const rusage& usage);

// Busy and total jiffies of the whole machine, from the first line of /proc/stat.
std::pair<double, double> machine_jiffies();

// Nearest-rank percentile `p` (0..100) of `values`, which it sorts; 0 when empty.
double percentile(std::vector<double> values, double p);

// Nearest-rank percentile `p` of microseconds already sorted ascending, in milliseconds; 0 when
// empty.
double percentile_ms(const std::vector<uint32_t>& sorted_micros, double p);

}  // namespace zorbel::testkit
