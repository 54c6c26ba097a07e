/*
 * Tests an unbounded multi-sender channel whose receiver is used by coroutines on Boost.Asio
 * io_contexts. Values go in through send, which any thread may call. They come out through recv,
 * recv_many or recv_many_until, each of which suspends until something is queued, the channel ends
 * or a deadline passes. An empty batch or nullopt marks the end, which the tests see only after
 * every sender share is gone and the queue is drained. Dropping the receiver closes the channel to
 * senders and destroys what is queued. The tests also cancel a pending receive and shut down a
 * context under a suspended receive.
 */
#include "platform/async/channel.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using platform::async::unbounded_channel;
using platform::async::UnboundedReceiver;
using platform::async::UnboundedSender;

// Runs op to completion on ctx from the calling thread and returns its result, or rethrows what it
// threw, via the future. ctx.run() returns once no work is left and leaves the context stopped, so
// the restart is what lets a later call run the same context again.
template <typename T>
T run(asio::io_context& ctx, asio::awaitable<T> op) {
  auto fut = asio::co_spawn(ctx, std::move(op), asio::use_future);
  ctx.run();
  ctx.restart();
  return fut.get();
}

// Collects every batch until the channel ends. Taking the receiver by value keeps it alive in the
// coroutine frame. Each recv_many yields up to limit queued values, and only the end yields an
// empty batch, which stops the loop.
asio::awaitable<std::vector<std::vector<int>>> drain(UnboundedReceiver<int> rx, std::size_t limit) {
  std::vector<std::vector<int>> batches;
  for (;;) {
    auto batch_op = rx.recv_many(limit);
    auto batch = co_await std::move(batch_op);
    if (batch.empty()) co_return batches;
    batches.push_back(std::move(batch));
  }
}

TEST(Channel, DeliversInOrderInBatchesThenEndsWhenSendersAreGoneAndDrained) {
  asio::io_context ctx;
  auto [tx, rx] = unbounded_channel<int>();
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(tx.send(i).has_value());
  {
    // Every copy and move is its own share: the channel ends only when the last one goes.
    UnboundedSender<int> copy = tx;
    UnboundedSender<int> moved = std::move(copy);
    ASSERT_TRUE(moved.send(7).has_value());
    // tx is reassigned from a copy of moved, so when moved dies at the closing brace, tx still
    // keeps the channel open for the send of 8.
    tx = UnboundedSender<int>(moved);
  }
  ASSERT_TRUE(tx.send(8).has_value());
  { auto gone = std::move(tx); }

  // All nine values are queued before the drain runs, so with limit 3 each recv_many fills a whole
  // batch: 9 / 3 = 3 batches. The dropped last sender then yields the empty batch that ends drain.
  const auto batches = run(ctx, drain(std::move(rx), 3));
  const std::vector<std::vector<int>> expected{{0, 1, 2}, {3, 4, 5}, {6, 7, 8}};
  EXPECT_EQ(batches, expected);
}

TEST(Channel, ReceiverWaitsUntilSomethingIsSentFromAnotherThread) {
  asio::io_context ctx;
  auto [tx, rx] = unbounded_channel<std::string>();
  std::promise<void> waiting;
  // The promise is set inside the coroutine just before it awaits recv, so the main thread knows
  // the receive is on its way to waiting; the 20 ms sleep gives it time to suspend before the
  // send.
  auto op = [](UnboundedReceiver<std::string> r, std::promise<void>& w) -> asio::awaitable<std::optional<std::string>> {
    w.set_value();
    auto receiving = r.recv();
    co_return co_await std::move(receiving);
  };
  auto fut = asio::co_spawn(ctx, op(std::move(rx), waiting), asio::use_future);
  // runner's ctx.run() must not return before the send, or fut would never be set; the pending
  // receive keeps the context busy until this thread's send wakes it.
  std::thread runner([&ctx] { ctx.run(); });
  waiting.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(tx.send("hello").has_value());
  runner.join();
  EXPECT_EQ(fut.get(), std::optional<std::string>("hello"));
}

TEST(Channel, SendFailsWithChannelClosedOnceTheReceiverIsGoneAndQueuedValuesAreDropped) {
  // The values are shared_ptrs so that weak_ptrs can show when the channel destroys them.
  auto [tx, rx] = unbounded_channel<std::shared_ptr<int>>();
  auto value = std::make_shared<int>(1);
  std::weak_ptr<int> watch = value;
  ASSERT_TRUE(tx.send(std::move(value)).has_value());
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  // Dropping the receiver destroys the value still queued and marks the channel closed for every
  // sender.
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(tx.is_closed());

  auto late = std::make_shared<int>(2);
  std::weak_ptr<int> watch_late = late;
  // A send on a closed channel fails and keeps nothing: the moved-in value is already destroyed
  // when the call returns.
  const auto sent = tx.send(std::move(late));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().text(), "channel closed");
  EXPECT_TRUE(watch_late.expired());

  // A copy made after the close shares the closed state, so even a null value is refused.
  UnboundedSender<std::shared_ptr<int>> copy = tx;
  EXPECT_EQ(copy.send(nullptr).error().text(), "channel closed");
}

TEST(Channel, ConcurrentSendersKeepTheirOwnOrderAndTheEndComesAfterTheLastSender) {
  // 6 threads × 5000 sends = 30000 (sender, sequence) pairs.
  constexpr int kSenders = 6;
  constexpr int kEach = 5000;
  asio::io_context ctx;
  auto [tx, rx] = unbounded_channel<std::pair<int, int>>();

  // Groups sequences by sender, since order is checked only within each sender.
  auto consume = [](UnboundedReceiver<std::pair<int, int>> r) -> asio::awaitable<std::map<int, std::vector<int>>> {
    std::map<int, std::vector<int>> seen;
    for (;;) {
      auto batch_op = r.recv_many(100);
      auto batch = co_await std::move(batch_op);
      if (batch.empty()) co_return seen;
      EXPECT_LE(batch.size(), 100u);
      for (auto& [sender, seq] : batch) seen[sender].push_back(seq);
    }
  };
  auto fut = asio::co_spawn(ctx, consume(std::move(rx)), asio::use_future);
  std::thread runner([&ctx] { ctx.run(); });

  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    // Each thread captures its own copy of tx, a separate sender share that lives as long as the
    // thread's callable.
    senders.emplace_back([s, mine = tx] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(mine.send({s, i}).has_value());
    });
  }
  { auto gone = std::move(tx); }
  // With tx dropped, the channel ends only once every thread's copy is destroyed. So the
  // consumer's empty batch, and with it runner's return, cannot come before all 30000 values.
  for (auto& t : senders) t.join();
  runner.join();

  const auto seen = fut.get();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kSenders));
  for (const auto& [sender, seqs] : seen) {
    ASSERT_EQ(seqs.size(), static_cast<std::size_t>(kEach)) << "sender " << sender;
    // Each sender's values arrive as 0 through 4999, none missing or reordered.
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seqs[i], i) << "sender " << sender;
  }
}

TEST(Channel, APendingReceiveCanBeCancelledAndTheChannelStaysUsable) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context ctx;
  auto [tx, rx] = unbounded_channel<int>();

  // The receiver is borrowed, so rx outlives the race and is reused after it. The || operator
  // resumes on the first of the two and cancels the other; the variant holds index 1 when the 10
  // ms timer wins, as it must with nothing sent.
  auto race = [](UnboundedReceiver<int>& r) -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
    auto winner_op = r.recv() || timer.async_wait(asio::use_awaitable);
    auto winner = co_await std::move(winner_op);
    co_return winner.index() == 1;
  };
  EXPECT_TRUE(run(ctx, race(rx)));

  // The cancelled receive took nothing, so a value sent now reaches the next recv.
  ASSERT_TRUE(tx.send(5).has_value());
  EXPECT_EQ(run(ctx, rx.recv()), std::optional<int>(5));
  { auto gone = std::move(tx); }
  EXPECT_EQ(run(ctx, rx.recv()), std::nullopt);
}

// A deadline ends the wait with nothing; values sent before it (from another thread) end it
// early; the end of the channel ends it too; and a passed deadline leaves the channel as it was.
TEST(Channel, ReceiveUntilADeadlineReturnsWhatCameInTimeOrNothing) {
  using Clock = std::chrono::steady_clock;
  asio::io_context ctx;
  auto [tx, rx] = unbounded_channel<int>();

  const auto start = Clock::now();
  // Nothing is sent, so the call waits out the full 20 ms and returns an empty batch.
  EXPECT_TRUE(run(ctx, rx.recv_many_until(10, start + std::chrono::milliseconds(20))).empty());
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(20));

  auto op = [](UnboundedReceiver<int>& r) -> asio::awaitable<std::vector<int>> {
    auto receiving = r.recv_many_until(10, Clock::now() + std::chrono::seconds(30));
    co_return co_await std::move(receiving);
  };
  // The receive runs on another thread, with a deadline 30 s ahead, while this thread sends.
  auto fut = asio::co_spawn(ctx, op(rx), asio::use_future);
  std::thread runner([&ctx] { ctx.run(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto sent = Clock::now();
  ASSERT_TRUE(tx.send(1).has_value());
  runner.join();
  // runner's run() returned once op finished and left the context stopped; restart before the next
  // run() on it.
  ctx.restart();
  EXPECT_EQ(fut.get(), std::vector<int>{1});
  // The 10 s bound is well under the 30 s deadline, so the send, not the deadline, ended the wait.
  EXPECT_LT(Clock::now() - sent, std::chrono::seconds(10));

  ASSERT_TRUE(tx.send(2).has_value());
  ASSERT_TRUE(tx.send(3).has_value());
  // A deadline already past still returns what is queued: {2, 3}, both within the limit of 10.
  EXPECT_EQ(run(ctx, rx.recv_many_until(10, Clock::now() - std::chrono::seconds(1))), (std::vector<int>{2, 3}));
  // With an empty queue and a deadline of now, the result is empty.
  EXPECT_TRUE(run(ctx, rx.recv_many_until(10, Clock::now())).empty());
  // The stale deadline's timer must not end a later receive early.
  ASSERT_TRUE(tx.send(4).has_value());
  EXPECT_EQ(run(ctx, rx.recv()), std::optional<int>(4));
  { auto gone = std::move(tx); }
  EXPECT_TRUE(run(ctx, rx.recv_many_until(10, Clock::now() + std::chrono::seconds(30))).empty());
}

// Deadlines of a few microseconds on an io_context run by several threads: the deadline's timer
// often fires on another thread while the receive is still on its way to waiting. Every receive
// must still end at its deadline; one that waits on has lost it, and only the rescue at the end
// (one value per lane) ends it.
TEST(Channel, ShortDeadlinesOnSeveralThreadsEndEveryReceive) {
  using Clock = std::chrono::steady_clock;
  // 8 lanes × 12,500 receives = 100,000 receives, each with a deadline of i % 8, so 0 to 7
  // microseconds ahead.
  constexpr int kLanes = 8;
  constexpr int kEach = 12'500;
  // Shared by every lane through a shared_ptr; the fields are atomics because lanes resume on four
  // threads.
  struct Tally {
    std::atomic<int> finished{0};
    std::atomic<int> stranded{0};
    std::atomic<bool> rescued{false};
  };
  auto tally = std::make_shared<Tally>();
  asio::io_context ctx;

  auto lane = [](UnboundedReceiver<int> r, std::shared_ptr<Tally> t) -> asio::awaitable<void> {
    // Checking rescued in the loop condition stops a lane woken by the rescue value instead of
    // letting it start another receive.
    for (int i = 0; i < kEach && !t->rescued.load(); ++i) {
      auto receiving = r.recv_many_until(1, Clock::now() + std::chrono::microseconds(i % 8));
      auto got = co_await std::move(receiving);
      if (!got.empty()) ++t->stranded;  // nothing is sent before the rescue
    }
    ++t->finished;
  };
  std::vector<UnboundedSender<int>> senders;
  for (int l = 0; l < kLanes; ++l) {
    auto [tx, rx] = unbounded_channel<int>();
    senders.push_back(std::move(tx));
    asio::co_spawn(ctx, lane(std::move(rx), tally), asio::detached);
  }
  std::vector<std::thread> threads;
  // Four threads run one context; each run() returns only when every lane has finished.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&ctx] { ctx.run(); });

  const auto limit = Clock::now() + std::chrono::seconds(60);
  // Waits up to 60 s for the lanes to finish on their own before rescuing any lane still waiting.
  while (tally->finished.load() < kLanes && Clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  tally->rescued = true;
  for (auto& tx : senders) (void)tx.send(1);  // fails for a lane that has ended
  for (auto& t : threads) t.join();
  EXPECT_EQ(tally->finished.load(), kLanes);
  EXPECT_EQ(tally->stranded.load(), 0);
}

// A receive whose context shuts down first goes with it: the send after it (from another
// thread) reaches nothing of that context (the sanitizers see any use of it), and the value waits
// for the next receive, on another context.
TEST(Channel, AReceiveWhoseContextIsGoneGoesWithIt) {
  // The pair is kept whole so the two references stay valid across both contexts.
  auto channel = unbounded_channel<int>();
  UnboundedSender<int>& tx = channel.first;
  UnboundedReceiver<int>& rx = channel.second;
  auto frame_gone = std::make_shared<bool>(false);
  {
    asio::io_context gone;
    asio::co_spawn(
        gone,
        [](UnboundedReceiver<int>& r, std::shared_ptr<bool> marker) -> asio::awaitable<void> {
          // Mark's destructor runs when the coroutine frame is destroyed and sets the shared flag,
          // so the test can see the frame went.
          struct Mark {
            std::shared_ptr<bool> gone;
            ~Mark() { *gone = true; }
          } mark{std::move(marker)};
          auto op = r.recv();
          (void)co_await std::move(op);
          ADD_FAILURE() << "resumed on a context that is gone";
        }(rx, frame_gone),
        asio::detached);
    // Runs long enough for the receive to suspend; destroying the context at the closing brace
    // then destroys the still-suspended frame.
    gone.run_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(*frame_gone);
  std::thread([&tx] { ASSERT_TRUE(tx.send(9).has_value()); }).join();
  asio::io_context next;
  // The value sent after the first context was gone waited in the queue for this receive on
  // another context.
  EXPECT_EQ(run(next, rx.recv()), std::optional<int>(9));
}

}  // namespace
