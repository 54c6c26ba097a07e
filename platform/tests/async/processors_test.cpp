#include "platform/async/processors.hpp"

#include <gtest/gtest.h>
#include <sched.h>

namespace {

using platform::async::count_available_processors;

// The affinity bounds the count; a cgroup quota could only lower it further, never below 1.
TEST(Processors, FollowTheCpuAffinity) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof(original), &original), 0);
  const std::size_t all = count_available_processors();
  EXPECT_GE(all, 1u);
  EXPECT_LE(all, static_cast<std::size_t>(CPU_COUNT(&original)));

  int first = 0;
  while (!CPU_ISSET(first, &original)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  EXPECT_EQ(count_available_processors(), 1u);
  ASSERT_EQ(sched_setaffinity(0, sizeof(original), &original), 0);
  EXPECT_EQ(count_available_processors(), all);
}

}  // namespace
