/*
 * Tests an async Semaphore shared through a shared_ptr. acquire yields a SemaphorePermit,
 * try_acquire takes one without waiting, and a permit's count comes back when it is released or
 * destroyed. Waiters are served first in, first out, and a release on one thread resumes a waiter
 * on the thread running its context.
 */
#include "platform/async/semaphore.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace {

using platform::async::Semaphore;
using platform::async::SemaphorePermit;
namespace asio = boost::asio;

struct Record {
  std::vector<int> order;
  std::vector<SemaphorePermit> held;
};

// Stores the permit so it stays held until the test removes it.
asio::awaitable<void> take(std::shared_ptr<Semaphore> s, int id, std::shared_ptr<Record> record) {
  auto op = Semaphore::acquire(std::move(s));
  SemaphorePermit permit = co_await std::move(op);
  record->order.push_back(id);
  record->held.push_back(std::move(permit));
}

// Drains the io_context's ready work without waiting for more.
void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

TEST(Semaphore, WaitersGetPermitsInTheOrderTheyAsked) {
  asio::io_context io;
  // One permit and four takers: id 0 gets it at once, and ids 1 to 3 queue.
  auto sem = Semaphore::create(1);
  auto record = std::make_shared<Record>();
  for (int id = 0; id < 4; ++id) asio::co_spawn(io, take(sem, id, record), asio::detached);
  settle(io);
  ASSERT_EQ(record->order, std::vector<int>{0});
  EXPECT_EQ(sem->waiting(), 3u);
  // A newcomer does not overtake the waiters.
  EXPECT_FALSE(sem->try_acquire());
  for (int expected = 1; expected < 4; ++expected) {
    // Each release hands the permit to the oldest waiter, so ids come out 1, 2, 3.
    record->held.front().release();
    record->held.erase(record->held.begin());
    settle(io);
    ASSERT_EQ(record->order.back(), expected);
  }
  EXPECT_EQ(sem->waiting(), 0u);
  record->held.clear();
  EXPECT_EQ(sem->available(), 1u);
}

TEST(Semaphore, CountsPermitsAndHandsThemAcrossThreads) {
  asio::io_context io;
  // The work guard keeps run() going while no handler is queued.
  auto guard = asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  auto sem = Semaphore::create(2);
  auto a = sem->try_acquire();
  auto b = sem->try_acquire();
  EXPECT_TRUE(a && b);
  EXPECT_EQ(sem->available(), 0u);
  auto record = std::make_shared<Record>();
  asio::post(io, [sem, record, &io] { asio::co_spawn(io, take(sem, 7, record), asio::detached); });
  while (sem->waiting() == 0) std::this_thread::yield();
  a.release();  // from this thread; the waiter resumes on the runner
  // Reads order on the runner thread through a posted probe rather than from this thread, while
  // the waiter may be writing it; repeats until the waiter has resumed.
  while (true) {
    std::promise<std::size_t> seen;
    asio::post(io, [&] { seen.set_value(record->order.size()); });
    if (seen.get_future().get() == 1) break;
  }
  // The waiter's permit is dropped on the runner, the thread that uses record.
  asio::post(io, [record] { record->held.clear(); });
  guard.reset();
  runner.join();
  // With both permits back, available() returns to 2.
  b.release();
  EXPECT_EQ(sem->available(), 2u);
}

}  // namespace
