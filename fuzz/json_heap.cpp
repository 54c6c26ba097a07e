// The memory a parse holds, counted block by block through the sanitizer allocator's hooks,
// against parsed_size: what the answer budget reserves before the parse, for every text,
// those that fail included.
#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "fuzz_support.hpp"
#include "platform/json/value.hpp"

namespace {

// Only the fuzzing thread counts, and only inside the parse.
thread_local bool counting = false;
std::int64_t live = 0;
std::int64_t peak = 0;

void on_malloc(const volatile void*, std::size_t size) {
  if (!counting) return;
  live += static_cast<std::int64_t>(size);
  peak = std::max(peak, live);
}

void on_free(const volatile void* p) {
  if (!counting || p == nullptr) return;
  live -= static_cast<std::int64_t>(__sanitizer_get_allocated_size(p));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::check(__sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0, "the allocator hooks install");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text(data, size);
  const std::size_t charged = platform::json::parsed_size(text);
  live = 0;
  peak = 0;
  counting = true;
  auto parsed = platform::json::parse(text, charged);
  counting = false;
  if (peak > static_cast<std::int64_t>(charged)) {
    std::fprintf(stderr, "the parse held %lld bytes at its peak, parsed_size charged %zu\n",
                 static_cast<long long>(peak), charged);
    fuzz::broken("a parse holds at most parsed_size");
  }
  fuzz::check(parsed.has_value() || !parsed.error().text().starts_with("JSON value too large"),
              "a parse within parsed_size is never refused as too large");
  return 0;
}
