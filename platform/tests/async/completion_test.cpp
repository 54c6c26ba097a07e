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

// A waiter whose completion another thread holds, and what became of it.
struct HeldElsewhere {
  std::optional<Completion<int>> held;
  bool frame_gone = false;
  bool resumed = false;

  void start(boost::asio::io_context& context) {
    boost::asio::co_spawn(context, wait_for_another_thread(&held, &frame_gone, &resumed), boost::asio::detached);
    context.run_for(50ms);
  }
  void complete_from_another_thread(int value) {
    std::thread([this, value] { held->complete(value); }).join();
  }
};

// A context that goes first takes its waiter with it: the coroutine is destroyed there, and the
// other thread's later completion reaches nothing (the sanitizers see any use of the dead context).
TEST(Completion, AWaiterHeldElsewhereGoesWithItsContext) {
  HeldElsewhere w;
  {
    boost::asio::io_context context;
    w.start(context);
    ASSERT_TRUE(w.held.has_value());
    EXPECT_TRUE(static_cast<bool>(*w.held));
  }
  EXPECT_TRUE(w.frame_gone);
  EXPECT_FALSE(static_cast<bool>(*w.held));
  w.complete_from_another_thread(7);
  w.held.reset();
  EXPECT_FALSE(w.resumed);
}

// While the context lives, a completion from another thread resumes its waiter there, once.
TEST(Completion, ACompletionFromAnotherThreadResumesOnce) {
  HeldElsewhere w;
  boost::asio::io_context context;
  w.start(context);
  ASSERT_TRUE(w.held.has_value());
  w.complete_from_another_thread(7);
  w.complete_from_another_thread(8);
  context.restart();
  context.run_for(50ms);
  EXPECT_TRUE(w.resumed);
  EXPECT_TRUE(w.frame_gone);
}

}  // namespace
