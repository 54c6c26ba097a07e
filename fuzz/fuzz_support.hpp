#pragma once
// Shared by the fuzz targets: the input as text, a check that aborts with a message (so libFuzzer
// keeps the input), and a log subscriber at every level that drops its lines, so the formatting
// of outside text runs too without flooding the output.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "platform/log.hpp"

namespace fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline std::span<const std::uint8_t> bytes(const std::uint8_t* data, std::size_t size) { return {data, size}; }

[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

inline void check(bool ok, const char* what) {
  if (!ok) broken(what);
}

inline void quiet_logs() {
  platform::log::Settings settings;
  settings.filter = platform::log::Filter::parse("trace");
  settings.colour = false;
  settings.writer = [](std::string_view) {};
  platform::log::reinstall(std::move(settings));
}

}  // namespace fuzz

#define FUZZ_QUIET_LOGS                                \
  extern "C" int LLVMFuzzerInitialize(int*, char***) { \
    fuzz::quiet_logs();                                \
    return 0;                                          \
  }
