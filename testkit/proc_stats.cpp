/*
 * Takes each reading afresh from Linux's /proc text files or a kernel clock and keeps nothing
 * between calls. The CPU and jiffy figures are running totals, so usage over an interval is the
 * difference of two readings. The per-process readers return -1 on failure, which a caller must
 * test before subtracting.
 */
#include "proc_stats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace zorbel::testkit {

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

long proc_status_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // Matching at position 0 with the colon rules out longer field names; atol skips the padding
    // and stops before the unit.
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may itself hold spaces and parentheses, so only the last one ends it.
  const auto paren = text.rfind(')');
  if (paren == std::string::npos) return -1;
  // After the command's closing parenthesis: field 3 (state) onwards; utime and stime are 14, 15.
  std::vector<std::string> fields;
  // Skips the parenthesis and the space, so field n lands in fields[n - 3]: utime, field 14, is
  // fields[11].
  std::size_t at = paren + 2;
  while (at < text.size() && fields.size() < 13) {
    const auto space = text.find(' ', at);
    fields.push_back(text.substr(at, space - at));
    if (space == std::string::npos) break;
    at = space + 1;
  }
  if (fields.size() < 13) return -1;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / ticks;
}

int open_descriptors(pid_t pid) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    // Leaves out the . and .. entries.
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

double own_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

double cpu_seconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

std::pair<double, double> machine_jiffies() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  in >> cpu;
  double total = 0, idle = 0, value = 0;
  // Stops after steal: the guest times that follow are already included in user and nice.
  for (int i = 0; i < 8 && in >> value; ++i) {
    total += value;
    if (i == 3 || i == 4) idle += value;  // idle, iowait
  }
  return {total - idle, total};
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Ten values at p 95 give ceil(9.5) = 10, hence index 9; p 0 gives rank 0, which the clamp
  // raises to 1.
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

double percentile_ms(const std::vector<uint32_t>& sorted_micros, double p) {
  if (sorted_micros.empty()) return 0;
  const auto rank =
      static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted_micros.size())));
  return static_cast<double>(sorted_micros[std::clamp<std::size_t>(rank, 1, sorted_micros.size()) - 1]) /
         1000.0;
}

}  // namespace zorbel::testkit
