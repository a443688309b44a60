// The program's version, as both fronts report it.
#pragma once

namespace zorbel {

inline constexpr const char* kVersion = "0.1.0";

}  // namespace zorbel
