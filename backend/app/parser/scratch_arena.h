// Scratch arenas: tree-sitter memory for parses that are made, read and dropped on one thread,
// such as the tree of a workspace file being indexed. Inside a ScratchScope every tree-sitter
// allocation of the thread is a pointer bump in the thread's arena, and the scope's end drops all
// of them at once: neither the allocator's work on the many small nodes nor the walk that
// deleting a tree makes is paid. About a tenth of a parse's time.
//
// install_scratch_arena() routes tree-sitter's allocator through here. Without it, or on a
// thread whose arena cannot be reserved, scopes are inactive and memory is taken and freed as
// usual, so code written for a scope is correct either way.
//
// The contract of a scope: nothing tree-sitter allocated inside it (trees, parsers, cursors) is
// used after it, or handed to another thread. PythonParser parses on a parser of its own inside a
// scope for that reason: a long-lived parser keeps pools that would outlive the scope.
//
// Thread-safety: each thread has its own arena, and a scope affects only the thread that opened
// it. install_scratch_arena is not thread-safe: call it before any thread uses tree-sitter.
#pragma once

#include <cstddef>

namespace zorbel {

// Address space reserved, not committed, for each thread's arena at its first scope. An arena
// that fills up takes further blocks from malloc and frees them at the scope's end.
inline constexpr std::size_t kScratchReserveBytes = std::size_t{16} << 30;

// Pages an arena keeps between scopes, so that the next parse does not fault them in again;
// release_scratch_memory gives back the rest too.
inline constexpr std::size_t kScratchKeptBytes = std::size_t{32} << 20;

// Makes tree-sitter allocate through the scratch arenas, each reserving `reserve_bytes` of
// address space (tests pass a small one to reach the arena's end).
void install_scratch_arena(std::size_t reserve_bytes = kScratchReserveBytes);

// While alive, tree-sitter allocations of this thread come from its arena. A scope opened inside
// another is inactive: the outer one owns the memory. Its end gives back the arena's pages past
// `keep_bytes`: a thread that parses all the time keeps more than one that parses now and then.
class ScratchScope {
 public:
  explicit ScratchScope(std::size_t keep_bytes = kScratchKeptBytes);
  ~ScratchScope();
  ScratchScope(const ScratchScope&) = delete;
  ScratchScope& operator=(const ScratchScope&) = delete;

  // False when the arena is not in use: memory is then freed as usual.
  bool active() const { return active_; }

 private:
  bool active_;
  std::size_t keep_bytes_;
};

// While alive, this thread's allocations come from malloc again even inside a scope: for
// tree-sitter objects that outlive the scope, such as a parser made for a pool.
class ScratchPause {
 public:
  ScratchPause();
  ~ScratchPause();
  ScratchPause(const ScratchPause&) = delete;
  ScratchPause& operator=(const ScratchPause&) = delete;

 private:
  bool paused_;
};

// True while this thread's tree-sitter allocations come from its arena: a scope is open and
// not paused.
bool in_scratch_scope();

// True when `p` lies in this thread's arena: memory whose scope's end drops it, so that it must
// not be freed one block at a time.
bool in_scratch_arena(const void* p);

// Blocks this thread's arena took from malloc because it was full and has not freed yet; none
// outside a scope.
std::size_t scratch_spilled_blocks();

// Gives this thread's arena pages back to the system; for a thread that goes idle. Does nothing
// inside a scope.
void release_scratch_memory();

}  // namespace zorbel
