/*
 * Caps malloc's arenas at cores plus one, held between 4 and 64: 2 cores give 4.
 */
#include "app/allocator.h"

#include <malloc.h>

#include <algorithm>

#include "app/cores.h"

namespace zorbel {

void configure_allocator() {
  mallopt(M_ARENA_MAX, static_cast<int>(std::clamp<std::size_t>(usable_cores() + 1, 4, 64)));
  mallopt(M_MXFAST, 0);
}

}  // namespace zorbel
