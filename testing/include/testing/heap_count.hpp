#pragma once
// Counts every block the program holds through operator new, for tests that compare what a parse
// held against what it was charged. It replaces the global operators: include it in exactly one
// source of a test binary of its own.
#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

// jemalloc's control entry, present when it serves malloc.
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t newlen)
    __attribute__((weak));

namespace poller_testing::heap {

inline std::atomic<std::size_t> live{0};
inline std::atomic<std::size_t> peak{0};

// A block's size as the allocator holds it: glibc keeps an 8-byte header before each block.
inline std::size_t held(void* p) { return malloc_usable_size(p) + (mallctl != nullptr ? 0 : 8); }

inline void* counted(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t now = live.fetch_add(held(p)) + held(p);
  std::size_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
  return p;
}

inline void uncounted(void* p) {
  if (p == nullptr) return;
  live.fetch_sub(held(p));
  std::free(p);
}

}  // namespace poller_testing::heap

void* operator new(std::size_t n) { return poller_testing::heap::counted(n); }
void* operator new[](std::size_t n) { return poller_testing::heap::counted(n); }
void operator delete(void* p) noexcept { poller_testing::heap::uncounted(p); }
void operator delete[](void* p) noexcept { poller_testing::heap::uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { poller_testing::heap::uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { poller_testing::heap::uncounted(p); }
// The standard library's temporary buffers take the non-throwing forms.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return poller_testing::heap::counted(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p, const std::nothrow_t&) noexcept { poller_testing::heap::uncounted(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { poller_testing::heap::uncounted(p); }
