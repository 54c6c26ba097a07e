# Third-party libraries, all from Debian's archive.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS url)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(CLI11 REQUIRED)
find_package(fmt REQUIRED)
find_package(tl-expected REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(RABBITMQ REQUIRED IMPORTED_TARGET librabbitmq)

# The allocator of the program and of everything that runs its code (tests, benchmarks). Blocks
# made on one thread and freed on another (coroutine frames, answer bodies, completions) are the
# road's common case; glibc then serialises workers on the owning arena's lock, jemalloc does not.
# Off under the sanitizers, which bring their own.
option(POLLER_JEMALLOC "Link jemalloc as the allocator" ON)
add_library(poller_allocator INTERFACE)
if(POLLER_JEMALLOC)
  pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
  # The settings are compiled once and their object file goes into each executable itself: jemalloc
  # looks `malloc_conf` up as a symbol, which nothing references, so from a static archive the
  # linker would drop it.
  add_library(poller_allocator_settings OBJECT ${PROJECT_SOURCE_DIR}/platform/src/allocator/jemalloc_settings.cpp)
  poller_warnings(poller_allocator_settings)
  target_sources(poller_allocator INTERFACE $<TARGET_OBJECTS:poller_allocator_settings>)
  target_link_libraries(poller_allocator INTERFACE PkgConfig::JEMALLOC)
endif()

# Only for the tests, the test support and the benchmarks.
if(BUILD_TESTING OR POLLER_BENCH)
  find_package(GTest REQUIRED)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
if(POLLER_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Asio from Boost 1.81, header-only; clang 14 needs its coroutine support switched on by hand.
add_library(poller_asio INTERFACE)
target_link_libraries(poller_asio INTERFACE Boost::headers Threads::Threads)
# Each thread keeps up to 8 freed blocks per kind (coroutine frames, handlers) instead of 2: a
# finished chain of nested coroutines frees several frames at once, and a full cache sends the rest
# back to malloc.
# Set for every source, not only Asio's users: the precompiled headers hold Asio, and one build
# has one Asio configuration.
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=8)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_definitions(BOOST_ASIO_HAS_CO_AWAIT=1 BOOST_ASIO_HAS_STD_COROUTINE=1)
endif()
