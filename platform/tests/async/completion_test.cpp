// Completions held by other threads, against the lifetime of the context they resume on.
#include "platform/async/completion.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace {

using platform::async::Completion;
using namespace std::chrono_literals;

struct FrameMarker {
  bool* gone;
  ~FrameMarker() { *gone = true; }
};

// Hands its completion to `held`, as a broker connection's thread keeps one.
boost::asio::awaitable<void> wait_for_another_thread(std::optional<Completion<int>>* held, bool* frame_gone,
                                                     bool* resumed) {
  FrameMarker marker{frame_gone};
  auto waiting = platform::async::suspend_with<int>([held](Completion<int> c) { held->emplace(std::move(c)); });
  (void)co_await std::move(waiting);
  *resumed = true;
}

// A context that goes first takes its waiter with it: the coroutine is destroyed there, and the
// other thread's later completion reaches nothing (the sanitizers see any use of the dead context).
TEST(Completion, AWaiterHeldElsewhereGoesWithItsContext) {
  std::optional<Completion<int>> held;
  bool frame_gone = false;
  bool resumed = false;
  {
    boost::asio::io_context context;
    boost::asio::co_spawn(context, wait_for_another_thread(&held, &frame_gone, &resumed), boost::asio::detached);
    context.run_for(50ms);
    ASSERT_TRUE(held.has_value());
    EXPECT_TRUE(static_cast<bool>(*held));
  }
  EXPECT_TRUE(frame_gone);
  EXPECT_FALSE(static_cast<bool>(*held));
  std::thread([&held] { held->complete(7); }).join();
  held.reset();
  EXPECT_FALSE(resumed);
}

// While the context lives, a completion from another thread resumes its waiter there, once.
TEST(Completion, ACompletionFromAnotherThreadResumesOnce) {
  std::optional<Completion<int>> held;
  bool frame_gone = false;
  bool resumed = false;
  boost::asio::io_context context;
  boost::asio::co_spawn(context, wait_for_another_thread(&held, &frame_gone, &resumed), boost::asio::detached);
  context.run_for(50ms);
  ASSERT_TRUE(held.has_value());
  std::thread([&held] {
    held->complete(7);
    held->complete(8);
  }).join();
  context.restart();
  context.run_for(50ms);
  EXPECT_TRUE(resumed);
  EXPECT_TRUE(frame_gone);
}

}  // namespace
