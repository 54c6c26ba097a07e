# poller_module(NAME <target> [SOURCES <globs>...] [DEPS <targets>...] [TESTS <globs>...] [TEST_DEPS <targets>...])
#
# One library target from the sources matching SOURCES (relative to the calling directory), with the
# calling directory's include/ as its public headers. Each test file matching TESTS becomes its own
# test executable; its CTest label comes from its name: *_broker_test.cpp -> broker,
# *_e2e_test.cpp -> e2e, anything else -> unit. Tests are made only when BUILD_TESTING is on.

include(${CMAKE_CURRENT_LIST_DIR}/pch.cmake)

# Our warnings on `target`. g++ 12 misreads Asio's recycled coroutine frames, once inlined, as
# mismatched new/delete, so that check is off for g++.
function(poller_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wnon-virtual-dtor
    "$<$<CXX_COMPILER_ID:GNU>:-Wshadow=local;-Wno-mismatched-new-delete>")
  if(POLLER_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# A test that runs COMMAND... under the watch of scripts/test-watch: one that hangs has its threads'
# stacks printed before it is killed, short of CTest's own time-out.
function(poller_add_test name label)
  add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/scripts/test-watch 280 ${ARGN})
  set_tests_properties(${name} PROPERTIES LABELS ${label} TIMEOUT 300)
endfunction()

function(poller_test file)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(T "" "PREFIX" "DEPS" ${ARGN})
  get_filename_component(stem ${file} NAME_WE)
  set(target ${T_PREFIX}_${stem})
  add_executable(${target} ${file})
  target_link_libraries(${target} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main poller_allocator)
  if(TARGET poller_testing)
    target_link_libraries(${target} PRIVATE poller_testing)
  endif()
  poller_warnings(${target})
  poller_pch(${target} test)
  if(stem MATCHES "_broker_test$")
    set(label broker)
  elseif(stem MATCHES "_e2e_test$")
    set(label e2e)
  else()
    set(label unit)
  endif()
  poller_add_test(${target} ${label} $<TARGET_FILE:${target}>)
endfunction()

function(poller_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  set(srcs)
  foreach(pattern IN LISTS M_SOURCES)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${pattern})
    list(APPEND srcs ${found})
  endforeach()
  if(srcs)
    add_library(${M_NAME} STATIC ${srcs})
    target_include_directories(${M_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${M_NAME} PUBLIC ${M_DEPS})
    poller_warnings(${M_NAME})
    poller_pch(${M_NAME} lib)
  else()
    add_library(${M_NAME} INTERFACE)
    target_include_directories(${M_NAME} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${M_NAME} INTERFACE ${M_DEPS})
  endif()
  if(NOT BUILD_TESTING)
    return()
  endif()
  set(tests)
  foreach(pattern IN LISTS M_TESTS)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${pattern})
    list(APPEND tests ${found})
  endforeach()
  list(REMOVE_DUPLICATES tests)
  foreach(t IN LISTS tests)
    poller_test(${t} PREFIX ${M_NAME} DEPS ${M_NAME} ${M_TEST_DEPS})
  endforeach()
endfunction()
