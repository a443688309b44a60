// The wall clock that ages cached records and navigation sessions; injectable so that tests
// need not sleep.
//
// Thread-safe: wall_clock_seconds is; an injected Clock must be too when shared.
#pragma once

#include <functional>

namespace zorbel {

// Seconds since the epoch, with a fraction.
using Clock = std::function<double()>;

double wall_clock_seconds();

}  // namespace zorbel
