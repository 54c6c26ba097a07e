/*
 * Tests Runtime, a set of worker threads sharing one executor. create picks the worker count, by
 * default available_processors(). Nothing posted runs until start, and block_on runs a coroutine
 * to completion and returns its result or rethrows its exception. stop followed by join ends the
 * workers. The tests also check that workers stay up while idle and outlive a throwing handler.
 */
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/processors.hpp"
#include "platform/async/runtime.hpp"

namespace {

namespace asio = boost::asio;
using platform::async::Runtime;

TEST(Runtime, DefaultWorkerCountIsAtLeastOne) {
  auto rt = Runtime::create();
  ASSERT_TRUE(rt.has_value());
  EXPECT_GE(rt->worker_count(), 1u);
  // After create the worker count is the processor figure, and the runtime is not yet started.
  EXPECT_EQ(rt->worker_count(), platform::async::available_processors());
  EXPECT_FALSE(rt->started());
}

// A process pinned to one processor gets one worker, however many the host has. Run in a freshly
// started child, since the figure is worked out once per process.
TEST(Runtime, DefaultWorkerCountFollowsTheAffinity) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // threadsafe style re-runs the test binary for the child. The child pins itself to its current
  // processor, or processor 0 when sched_getcpu fails, and exits with the worker count as its
  // code. So exit code 1 means one worker; 100 and 101 mark a failed pin or a failed create.
  EXPECT_EXIT(
      {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu() < 0 ? 0 : sched_getcpu(), &one);
        if (sched_setaffinity(0, sizeof(one), &one) != 0) std::_Exit(100);
        auto pinned = Runtime::create();
        std::_Exit(pinned ? static_cast<int>(pinned->worker_count()) : 101);
      },
      ::testing::ExitedWithCode(1), "");
}

TEST(Runtime, NothingRunsBeforeStart) {
  auto rt = Runtime::create(2);
  ASSERT_TRUE(rt.has_value());
  std::atomic<int> ran{0};
  // Posted before start, so it can only sit queued on the executor.
  asio::post(rt->executor(), [&] { ++ran; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ran.load(), 0);
  ASSERT_TRUE(rt->start().has_value());
  EXPECT_TRUE(rt->started());
  EXPECT_TRUE(rt->start().has_value());  // a second start does nothing
  // Polls for up to 200 × 5 ms, about one second, for the queued handler; it must have run once.
  for (int i = 0; i < 200 && ran.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(ran.load(), 1);
}

asio::awaitable<int> add_later(int a, int b) {
  // The 5 ms timer makes block_on wait for a completion that arrives later on a worker, giving 2 +
  // 3 = 5.
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
  auto wait = t.async_wait(asio::use_awaitable);
  co_await std::move(wait);
  co_return a + b;
}

// co_return makes this a coroutine, so the exception is raised only when it runs and has to come
// back through block_on.
asio::awaitable<void> throws() {
  throw std::runtime_error("boom");
  co_return;
}

TEST(Runtime, BlockOnYieldsTheResultOrRethrows) {
  auto rt = Runtime::create(2);
  ASSERT_TRUE(rt.has_value());
  ASSERT_TRUE(rt->start().has_value());
  EXPECT_EQ(rt->block_on(add_later(2, 3)), 5);
  EXPECT_THROW(rt->block_on(throws()), std::runtime_error);
}

TEST(Runtime, WorkersShareTheContextAndKeepRunningWhileIdle) {
  auto rt = Runtime::create(4);
  ASSERT_TRUE(rt.has_value());
  ASSERT_TRUE(rt->start().has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // no work queued: workers stay
  std::mutex m;
  std::set<std::thread::id> ids;
  std::atomic<int> done{0};
  // 64 handlers of 2 ms each on 4 workers; ids records which threads ran them.
  for (int i = 0; i < 64; ++i) {
    asio::post(rt->executor(), [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      std::lock_guard l(m);
      ids.insert(std::this_thread::get_id());
      ++done;
    });
  }
  for (int i = 0; i < 1000 && done.load() < 64; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(done.load(), 64);
  std::lock_guard l(m);
  EXPECT_GT(ids.size(), 1u);
  // More than one worker took part, and none of the handlers ran on the test thread.
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
}

TEST(Runtime, AThrowingHandlerDoesNotEndAWorker) {
  auto rt = Runtime::create(1);
  ASSERT_TRUE(rt.has_value());
  ASSERT_TRUE(rt->start().has_value());
  // The single worker must outlive this exception for the next handler to run.
  asio::post(rt->executor(), [] { throw std::runtime_error("escaped"); });
  std::atomic<bool> ran{false};
  asio::post(rt->executor(), [&] { ran = true; });
  for (int i = 0; i < 200 && !ran.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(ran.load());
}

TEST(Runtime, StopAndJoinEndTheWorkers) {
  auto rt = Runtime::create(3);
  ASSERT_TRUE(rt.has_value());
  ASSERT_TRUE(rt->start().has_value());
  rt->stop();
  rt->join();
  // Moving a stopped and joined runtime keeps its worker count.
  Runtime moved = std::move(*rt);
  EXPECT_EQ(moved.worker_count(), 3u);
}

}  // namespace
