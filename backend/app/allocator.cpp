#include "app/allocator.h"

#include <malloc.h>

namespace zorbel {

void configure_allocator() {
  mallopt(M_ARENA_MAX, 4);
  mallopt(M_MXFAST, 0);
}

}  // namespace zorbel
