#include "app/parser/scratch_arena.h"

#include <sys/mman.h>
#include <tree_sitter/api.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define ZORBEL_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define ZORBEL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define ZORBEL_POISON(p, n) ((void)(p), (void)(n))
#define ZORBEL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace zorbel {
namespace {

// A block's size sits in the 16 bytes before it; blocks are 16-byte aligned, as malloc's are.
constexpr std::size_t kAlign = 16;
constexpr std::size_t kHeader = 16;

// One thread's arena. Trivial, so that the allocator reaches it without a thread-local guard.
struct Arena {
  char* base = nullptr;      // the reservation; null until the thread's first scope
  char* end = nullptr;       // one past the reservation
  char* top = nullptr;       // the next free byte
  char* last = nullptr;      // the newest block, which may grow or be taken back in place
  char* touched = nullptr;   // the highest byte handed out since the pages were last given back
  bool owned = false;        // an active scope is open
  bool open = false;         // allocations come from the arena: owned, and not paused
  bool unavailable = false;  // the reservation failed: scopes on this thread stay inactive
  std::unordered_set<void*>* spilled = nullptr;  // blocks from malloc once the arena was full
};

constinit thread_local Arena arena;
std::atomic<std::size_t> reserve_bytes{0};  // 0 until installed

// Unmaps a thread's arena when the thread ends; made live by the thread's first reservation.
struct ArenaReturn {
  bool armed = false;
  ~ArenaReturn() {
    delete arena.spilled;
    arena.spilled = nullptr;
    if (arena.base != nullptr) ::munmap(arena.base, static_cast<std::size_t>(arena.end - arena.base));
    arena = Arena{};
  }
};
thread_local ArenaReturn arena_return;

bool mine(const void* p) {
  const char* c = static_cast<const char*>(p);
  return c >= arena.base && c < arena.end;
}

std::size_t size_of(const char* block) {
  std::size_t size = 0;
  ZORBEL_UNPOISON(block - kHeader, sizeof size);
  std::memcpy(&size, block - kHeader, sizeof size);
  ZORBEL_POISON(block - kHeader, sizeof size);
  return size;
}

void set_size(char* block, std::size_t size) {
  ZORBEL_UNPOISON(block - kHeader, sizeof size);
  std::memcpy(block - kHeader, &size, sizeof size);
  ZORBEL_POISON(block - kHeader, sizeof size);
}

// Room for `n` bytes once the arena is full: malloc's, remembered so that the scope frees it.
void* spill(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) return nullptr;
  if (arena.spilled == nullptr) arena.spilled = new std::unordered_set<void*>();
  arena.spilled->insert(p);
  return p;
}

// True when `p` was spilled; it is no longer tracked.
bool forget_spilled(void* p) { return arena.spilled != nullptr && arena.spilled->erase(p) > 0; }

// `n` rounded up to whole blocks, at least one; 0 when that overflows.
std::size_t block_bytes(std::size_t n) { return ((n == 0 ? 1 : n) + kAlign - 1) & ~(kAlign - 1); }

// Makes `block` end `size` bytes on, at the arena's top, with `n` of them usable.
void end_at_top(char* block, std::size_t size, std::size_t n) {
  set_size(block, size);
  arena.top = block + size;
  arena.last = block;
  if (arena.top > arena.touched) arena.touched = arena.top;
  ZORBEL_UNPOISON(block, n);
}

void* scratch_malloc(std::size_t n) {
  if (!arena.open) return std::malloc(n);
  const std::size_t size = block_bytes(n);
  if (size == 0 || static_cast<std::size_t>(arena.end - arena.top) < kHeader + size) return spill(n);
  char* block = arena.top + kHeader;
  end_at_top(block, size, n);
  return block;
}

void* scratch_calloc(std::size_t count, std::size_t size) {
  std::size_t n = 0;
  if (!arena.open || __builtin_mul_overflow(count, size, &n)) return std::calloc(count, size);
  void* p = scratch_malloc(n);
  if (p != nullptr) std::memset(p, 0, n);
  return p;
}

void scratch_free(void* p) {
  if (p == nullptr) return;
  if (!mine(p)) {
    forget_spilled(p);
    std::free(p);
    return;
  }
  char* block = static_cast<char*>(p);
  if (block == arena.last) {  // the newest block: its room is taken back at once
    arena.top = block - kHeader;
    arena.last = nullptr;
  }
  ZORBEL_POISON(block, size_of(block));
}

void* scratch_realloc(void* p, std::size_t n) {
  if (p == nullptr) return scratch_malloc(n);
  if (!mine(p)) {
    const bool spilled = forget_spilled(p);
    void* moved = std::realloc(p, spilled && n == 0 ? 1 : n);
    if (spilled) arena.spilled->insert(moved != nullptr ? moved : p);
    return moved;
  }
  char* block = static_cast<char*>(p);
  const std::size_t old_size = size_of(block);
  if (n <= old_size) return p;
  const std::size_t size = block_bytes(n);
  if (block == arena.last && arena.open && size != 0 && static_cast<std::size_t>(arena.end - block) >= size) {
    end_at_top(block, size, n);
    return p;
  }
  void* moved = scratch_malloc(n);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, p, old_size);
  scratch_free(p);
  return moved;
}

// Gives back the pages above `keep` bytes of the arena.
void give_back_above(std::size_t keep) {
  if (arena.base == nullptr || arena.touched <= arena.base + keep) return;
  char* from = arena.base + keep;
  ::madvise(from, static_cast<std::size_t>(arena.touched - from), MADV_DONTNEED);
  arena.touched = from;
}

bool open_scope() {
  const std::size_t reserve = reserve_bytes.load(std::memory_order_relaxed);
  if (reserve == 0 || arena.owned || arena.unavailable) return false;
  if (arena.base == nullptr) {
    arena_return.armed = true;  // the thread's exit now unmaps the arena
    void* p =
        ::mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
      arena.unavailable = true;
      return false;
    }
    arena.base = static_cast<char*>(p);
    arena.end = arena.base + reserve;
    arena.top = arena.touched = arena.base;
  }
  arena.owned = arena.open = true;
  return true;
}

void close_scope(std::size_t keep) {
  if (arena.spilled != nullptr) {
    for (void* p : *arena.spilled) std::free(p);
    arena.spilled->clear();
  }
  ZORBEL_POISON(arena.base, static_cast<std::size_t>(arena.touched - arena.base));
  arena.top = arena.base;
  arena.last = nullptr;
  arena.owned = arena.open = false;
  give_back_above(keep);
}

}  // namespace

void install_scratch_arena(std::size_t reserve) {
  ts_set_allocator(scratch_malloc, scratch_calloc, scratch_realloc, scratch_free);
  reserve_bytes.store(reserve, std::memory_order_relaxed);
}

ScratchScope::ScratchScope(std::size_t keep_bytes) : active_(open_scope()), keep_bytes_(keep_bytes) {}

ScratchScope::~ScratchScope() {
  if (active_) close_scope(keep_bytes_);
}

ScratchPause::ScratchPause() : paused_(std::exchange(arena.open, false)) {}

ScratchPause::~ScratchPause() { arena.open = paused_; }

bool in_scratch_scope() { return arena.open; }

bool in_scratch_arena(const void* p) { return mine(p); }

std::size_t scratch_spilled_blocks() { return arena.spilled == nullptr ? 0 : arena.spilled->size(); }

void release_scratch_memory() {
  if (!arena.owned) give_back_above(0);
}

}  // namespace zorbel
