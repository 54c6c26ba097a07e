#include "platform/async/pool.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace {

using platform::Result;
using platform::async::Pool;
namespace asio = boost::asio;

// Objects are numbered in the order the factory makes them; `broken` ones fail the check.
struct World {
  int made = 0;
  std::vector<bool> broken = std::vector<bool>(16, false);
  bool refuse = false;
  std::vector<int> taken;  // which object each take received, in completion order
  std::vector<std::optional<Pool<int>::Object>> held;
  std::vector<std::string> errors;
};

asio::awaitable<Result<int>> make(World* w) {
  if (w->refuse) co_return platform::fail("boom");
  co_return w->made++;
}

// The world holds taken objects, which hold the pool: the pool's functions must not hold the
// world back.
std::shared_ptr<Pool<int>> pool_for(const std::shared_ptr<World>& world, std::size_t max) {
  World* w = world.get();
  return Pool<int>::create(
      max, [w] { return make(w); }, [w](const int& object) { return !w->broken[static_cast<std::size_t>(object)]; });
}

asio::awaitable<void> take(std::shared_ptr<Pool<int>> pool, std::shared_ptr<World> w) {
  auto op = Pool<int>::take(std::move(pool));
  auto object = co_await std::move(op);
  if (!object) {
    w->errors.push_back(object.error().detailed());
    co_return;
  }
  w->taken.push_back(**object);
  w->held.emplace_back(std::move(*object));
}

void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

// Gives back the held objects in the given positions, in that order.
void give_back(World& w, std::vector<std::size_t> positions) {
  for (auto p : positions) w.held[p].reset();
}

TEST(Pool, IdleObjectsGoOutFirstInFirstOut) {
  asio::io_context io;
  auto w = std::make_shared<World>();
  auto pool = pool_for(w, 4);
  for (int i = 0; i < 3; ++i) asio::co_spawn(io, take(pool, w), asio::detached);
  settle(io);
  ASSERT_EQ(w->taken, (std::vector<int>{0, 1, 2}));
  give_back(*w, {2, 0, 1});  // returned as 2, 0, 1
  EXPECT_EQ(pool->status().available, 3u);
  for (int i = 0; i < 3; ++i) asio::co_spawn(io, take(pool, w), asio::detached);
  settle(io);
  EXPECT_EQ(w->taken, (std::vector<int>{0, 1, 2, 2, 0, 1}));
  EXPECT_EQ(w->made, 3);
  EXPECT_EQ(pool->status().size, 3u);
}

TEST(Pool, AnObjectFailingTheCheckIsDroppedAndReplaced) {
  asio::io_context io;
  auto w = std::make_shared<World>();
  auto pool = pool_for(w, 2);
  asio::co_spawn(io, take(pool, w), asio::detached);
  asio::co_spawn(io, take(pool, w), asio::detached);
  settle(io);
  give_back(*w, {0, 1});
  w->broken[0] = true;
  asio::co_spawn(io, take(pool, w), asio::detached);
  settle(io);
  // 0 fails the check and leaves; 1 is next in line.
  EXPECT_EQ(w->taken.back(), 1);
  EXPECT_EQ(pool->status().size, 1u);
  w->broken[1] = true;
  give_back(*w, {2});
  asio::co_spawn(io, take(pool, w), asio::detached);
  settle(io);
  EXPECT_EQ(w->taken.back(), 2);  // none left that passes: a new one is made
  EXPECT_EQ(pool->status().size, 1u);
}

TEST(Pool, AFailedFactoryFreesItsSlotAndKeepsNothing) {
  asio::io_context io;
  auto w = std::make_shared<World>();
  auto pool = pool_for(w, 1);
  w->refuse = true;
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(io, take(pool, w), asio::detached);
    settle(io);
  }
  ASSERT_EQ(w->errors.size(), 2u);
  EXPECT_EQ(w->errors[0], "Error occurred while creating a new object: boom\n\nCaused by:\n    boom");
  EXPECT_EQ(pool->status().size, 0u);
  w->refuse = false;
  asio::co_spawn(io, take(pool, w), asio::detached);
  settle(io);
  EXPECT_EQ(w->taken, std::vector<int>{0});
}

TEST(Pool, TakersBeyondTheMaximumWaitInOrder) {
  asio::io_context io;
  auto w = std::make_shared<World>();
  auto pool = pool_for(w, 2);
  for (int i = 0; i < 4; ++i) asio::co_spawn(io, take(pool, w), asio::detached);
  settle(io);
  EXPECT_EQ(w->taken, (std::vector<int>{0, 1}));
  EXPECT_EQ(pool->status().waiting, 2u);
  give_back(*w, {1});
  settle(io);
  // The third taker receives the object just given back; no third object is made.
  EXPECT_EQ(w->taken, (std::vector<int>{0, 1, 1}));
  give_back(*w, {0});
  settle(io);
  EXPECT_EQ(w->taken, (std::vector<int>{0, 1, 1, 0}));
  EXPECT_EQ(w->made, 2);
  EXPECT_EQ(pool->status().size, 2u);
}

}  // namespace
