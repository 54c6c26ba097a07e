/*
 * Tests RwLock, an async reader-writer lock around a value, shared through a shared_ptr. read and
 * write return awaitables that yield guards; holding a guard keeps the turn and dropping it passes
 * the turn on. One test traces the queue order: a queued writer holds back later readers, and a
 * writer's release admits the readers queued behind it together. Another checks that writers
 * exclude each other on a thread pool. The last checks that a turn given to a waiter whose
 * io_context is gone passes to the next waiter or leaves the lock free.
 */
#include "platform/async/rw_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

namespace {

namespace asio = boost::asio;
using Lock = platform::async::RwLock<std::vector<std::string>>;

// Guards stored here keep their turns until the test clears them, which is how each test picks
// when a release happens.
struct Record {
  std::vector<std::string> order;
  std::vector<Lock::ReadGuard> reads;
  std::vector<Lock::WriteGuard> writes;
};

asio::awaitable<void> reader(std::shared_ptr<Lock> lock, std::string id, std::shared_ptr<Record> record) {
  auto op = Lock::read(std::move(lock));
  auto guard = co_await std::move(op);
  record->order.push_back(id);
  record->reads.push_back(std::move(guard));
}

// Appends its id to the locked vector, so the vector shows the order in which writers got in.
asio::awaitable<void> writer(std::shared_ptr<Lock> lock, std::string id, std::shared_ptr<Record> record) {
  auto op = Lock::write(std::move(lock));
  auto guard = co_await std::move(op);
  guard->push_back(id);
  record->order.push_back(id);
  record->writes.push_back(std::move(guard));
}

void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

TEST(RwLock, ReadersShareAndAWaitingWriterHoldsBackLaterReaders) {
  asio::io_context io;
  auto lock = Lock::create({});
  auto record = std::make_shared<Record>();
  asio::co_spawn(io, reader(lock, "r1", record), asio::detached);
  asio::co_spawn(io, reader(lock, "r2", record), asio::detached);
  asio::co_spawn(io, writer(lock, "w1", record), asio::detached);
  asio::co_spawn(io, reader(lock, "r3", record), asio::detached);
  asio::co_spawn(io, reader(lock, "r4", record), asio::detached);
  asio::co_spawn(io, writer(lock, "w2", record), asio::detached);
  settle(io);
  // r1 and r2 share the lock at once. w1 queues, and r3, r4 and w2 queue behind it, giving
  // waiting() of 4.
  EXPECT_EQ(record->order, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(lock->readers(), 2u);
  EXPECT_EQ(lock->waiting(), 4u);
  EXPECT_FALSE(lock->try_read());  // no overtaking of the queued writer

  record->reads.pop_back();
  settle(io);
  // Releasing one of the two read guards is not enough for w1.
  EXPECT_EQ(record->order.size(), 2u);  // one reader still holds it
  record->reads.clear();
  settle(io);
  EXPECT_EQ(record->order.back(), "w1");
  EXPECT_TRUE(lock->writing());

  // The writer's release lets both queued readers in together, and the second writer waits.
  record->writes.clear();
  settle(io);
  // w1's release admits r3 and r4 together, while w2 stays queued behind them.
  EXPECT_EQ(record->order, (std::vector<std::string>{"r1", "r2", "w1", "r3", "r4"}));
  EXPECT_EQ(lock->readers(), 2u);
  record->reads.clear();
  settle(io);
  EXPECT_EQ(record->order.back(), "w2");
  // The vector written through both write guards reads {"w1", "w2"}.
  EXPECT_EQ(*record->writes.front(), (std::vector<std::string>{"w1", "w2"}));
  record->writes.clear();
  EXPECT_EQ(lock->waiting(), 0u);
  EXPECT_FALSE(lock->writing());
  EXPECT_TRUE(lock->try_write());
}

asio::awaitable<void> bump(std::shared_ptr<platform::async::RwLock<long>> lock, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    // Of 300 rounds, i = 0, 3, ..., 297 write: 100 increments per coroutine, so 8 coroutines give
    // 800.
    if (i % 3 == 0) {
      auto op = platform::async::RwLock<long>::write(lock);
      auto guard = co_await std::move(op);
      ++*guard;
    } else {
      auto op = platform::async::RwLock<long>::read(lock);
      auto guard = co_await std::move(op);
      EXPECT_GE(*guard, 0);
    }
  }
}

TEST(RwLock, WritersExcludeEachOtherAcrossThreads) {
  // Four threads run eight coroutines, so guards are taken and dropped on different threads.
  asio::thread_pool pool(4);
  auto lock = platform::async::RwLock<long>::create(0);
  std::vector<std::future<void>> done;
  for (int t = 0; t < 8; ++t) done.push_back(asio::co_spawn(pool, bump(lock, 300), asio::use_future));
  for (auto& d : done) d.get();
  pool.join();
  EXPECT_EQ(*lock->try_read(), 8 * 100);
  EXPECT_EQ(lock->readers(), 0u);
}

// A waiter whose context has shut down gives its turn back, to the next waiter or to nobody,
// whether its context went before the hand-off or with the hand-off queued there unrun.
TEST(RwLock, ATurnHandedToAWaiterWhoseContextIsGoneIsGivenBack) {
  using Mode = platform::async::detail::RwLockCore::Mode;
  // Each case picks whether the gone waiter reads or writes. It also picks whether its context
  // dies before the release (false) or after the release has queued its turn there (true), and
  // whether a live writer queues behind it.
  const struct {
    const char* name;
    Mode gone_waits_for;
    bool hand_off_queued;
    bool writer_behind;
  } cases[] = {
      {"a writer gone before its turn", Mode::Write, false, false},
      {"a writer gone before its turn, a writer behind it", Mode::Write, false, true},
      {"a writer gone with its turn queued", Mode::Write, true, false},
      {"a writer gone with its turn queued, a writer behind it", Mode::Write, true, true},
      {"a reader gone before its turn, a writer behind it", Mode::Read, false, true},
      {"a reader gone with its turn queued", Mode::Read, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lock = Lock::create({});
    // The lock is held for writing, so whatever is spawned next must queue.
    auto held = lock->try_write();
    ASSERT_TRUE(held);
    auto record = std::make_shared<Record>();
    asio::io_context live;
    // Held in an optional so the context can be destroyed at the point each case calls for.
    std::optional<asio::io_context> gone(std::in_place);
    if (c.gone_waits_for == Mode::Write) {
      asio::co_spawn(*gone, writer(lock, "gone", record), asio::detached);
    } else {
      asio::co_spawn(*gone, reader(lock, "gone", record), asio::detached);
    }
    settle(*gone);
    if (c.writer_behind) {
      asio::co_spawn(live, writer(lock, "behind", record), asio::detached);
      settle(live);
    }
    ASSERT_EQ(lock->waiting(), c.writer_behind ? 2u : 1u);
    if (!c.hand_off_queued) gone.reset();
    held.release();
    // A no-op when the context is already gone; otherwise it destroys the context with the
    // hand-off still unrun in its queue.
    gone.reset();
    settle(live);
    if (c.writer_behind) {
      EXPECT_EQ(record->order, std::vector<std::string>{"behind"});
      EXPECT_TRUE(lock->writing());
      record->writes.clear();
    }
    EXPECT_FALSE(lock->writing());
    EXPECT_EQ(lock->readers(), 0u);
    // try_write succeeding shows no turn was left with the gone waiter.
    EXPECT_TRUE(lock->try_write());
  }
}

}  // namespace
