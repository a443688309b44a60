/*
 * Reads the system clock, so a clock adjustment can move results backwards.
 */
#include "app/clock.h"

#include <chrono>

namespace zorbel {

double wall_clock_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace zorbel
