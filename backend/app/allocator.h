// How the server processes set up malloc, once, before any other thread starts.
//
// Not thread-safe: call it first thing in main (or in a benchmark's server process).
#pragma once

namespace zorbel {

// A malloc arena per core the process may use, and one more, serves its threads (the default of
// eight per core keeps tens of MB of freed memory resident after a burst; a fixed four made the
// index's thirty threads on fifteen cores queue at the arenas' locks), and freed small blocks are
// merged at once instead of being parked in fast bins: a parse tree frees millions of small
// nodes, and merging them all at the next large allocation stalled whichever request came next
// (about 10 ms after a 1 MB text).
void configure_allocator();

}  // namespace zorbel
