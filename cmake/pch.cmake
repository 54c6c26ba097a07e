# Precompiled headers: the third-party headers that most sources include (Asio's coroutine parts,
# nlohmann::json, fmt, GoogleTest) take seconds to parse each time, often more than the source
# itself. They are parsed once per build: one header set for libraries and programs, one with
# GoogleTest for the tests, each reused by every target of its kind (same flags, same macros).
option(POLLER_PCH "Precompile the heaviest third-party headers once per build" ON)

set(POLLER_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <functional> <map> <memory> <mutex> <optional>
  <span> <string> <string_view> <thread> <utility> <variant> <vector>
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/io_context.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>
  <fmt/format.h> <nlohmann/json.hpp> <tl/expected.hpp>)

# poller_pch(<target> lib|test): `target` reuses the precompiled headers of its kind.
function(poller_pch target kind)
  if(NOT POLLER_PCH)
    return()
  endif()
  set(pch poller_pch_${kind})
  if(NOT TARGET ${pch})
    add_library(${pch} OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
    target_link_libraries(${pch} PRIVATE poller_asio fmt::fmt nlohmann_json::nlohmann_json tl::expected)
    set(headers ${POLLER_PCH_HEADERS})
    if(kind STREQUAL "test")
      target_link_libraries(${pch} PRIVATE GTest::gtest GTest::gmock)
      list(APPEND headers <gtest/gtest.h> <gmock/gmock.h>)
    endif()
    poller_warnings(${pch})
    target_precompile_headers(${pch} PRIVATE ${headers})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${pch})
  # With libstdc++ precompiled, g++ 12 loses its system-header exemption for the library's string
  # copies inlined into our code, and reports them as out of bounds (its known false positives of
  # these middle-end checks). clang's own bounds warnings and the sanitizer build stay.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread
                                             -Wno-restrict)
  endif()
endfunction()
