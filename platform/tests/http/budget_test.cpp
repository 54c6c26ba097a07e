/*
 * Tests the memory budget for answers in flight. A Budget hands out Leases that only grow, and a
 * grow that would pass the limit fails and leaves the lease unchanged. A lease gives its bytes
 * back when its holder is destroyed or replaced, and part of the limit is kept for small leases.
 * reserve_within waits a bounded time for other leases to give bytes back. An HTTP Client given
 * the budget refuses response bodies that do not fit, and every byte returns once the answers are
 * dropped.
 */
#include "platform/http/budget.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <string>
#include <utility>

#include "platform/http/client.hpp"
#include "testing/fake_node.hpp"
#include "testing/run_async.hpp"

namespace {

using platform::http::Budget;
using platform::http::Lease;
constexpr std::size_t MiB = std::size_t{1} << 20;

TEST(AnswerBudget, GrantsUpToItsLimitAndTakesBytesBackOnRelease) {
  // A 10 MiB limit with no reserve.
  auto budget = Budget::create(10 * MiB, 0);
  Lease a = budget->lease();
  Lease b = budget->lease();
  EXPECT_TRUE(a.grow_to(6 * MiB));
  EXPECT_TRUE(a.grow_to(2 * MiB));  // never shrinks
  EXPECT_EQ(a.bytes(), 6 * MiB);
  // 6 of 10 MiB are taken, so 5 does not fit, and the refused grow leaves the lease at 0.
  EXPECT_FALSE(b.grow_to(5 * MiB));
  EXPECT_EQ(b.bytes(), 0u);
  EXPECT_TRUE(b.grow_to(4 * MiB));
  // 4 + 6 fills the limit exactly, so one more byte is refused.
  EXPECT_FALSE(b.grow_to(4 * MiB + 1));
  EXPECT_EQ(budget->used(), 10 * MiB);

  // A move carries the bytes over; the moved-from lease gives nothing back.
  Lease moved = std::move(a);
  EXPECT_EQ(budget->used(), 10 * MiB);
  { Lease dropped = std::move(moved); }
  EXPECT_EQ(budget->used(), 4 * MiB);
  b = budget->lease();  // the old bytes go back when replaced
  EXPECT_EQ(budget->used(), 0u);
  // peak keeps the highest use, 10 MiB, after use has dropped to zero.
  EXPECT_EQ(budget->peak(), 10 * MiB);

  // A default-constructed lease belongs to no budget and accepts any size.
  Lease unbudgeted;
  EXPECT_TRUE(unbudgeted.grow_to(std::size_t{1} << 40));
}

TEST(AnswerBudget, KeepsItsReserveForSmallAnswers) {
  // An 8 MiB limit with a 3 MiB reserve, so a large lease may take at most 5 MiB.
  auto budget = Budget::create(8 * MiB, 3 * MiB);
  Lease large = budget->lease();
  EXPECT_FALSE(large.grow_to(6 * MiB));
  EXPECT_TRUE(large.grow_to(5 * MiB));
  Lease small = budget->lease();
  // A lease up to kSmallLeaseBytes may draw on the reserve; growing past it makes it large, and 5
  // MiB of large leases are already out.
  EXPECT_TRUE(small.grow_to(platform::http::kSmallLeaseBytes));
  EXPECT_FALSE(small.grow_to(platform::http::kSmallLeaseBytes + 1));  // no longer small
  Lease more[2] = {budget->lease(), budget->lease()};
  EXPECT_TRUE(more[0].grow_to(MiB));
  EXPECT_TRUE(more[1].grow_to(MiB));
  EXPECT_FALSE(budget->lease().grow_to(1));
  // Use reaching 8 MiB means kSmallLeaseBytes is 1 MiB here: 5 + 1 + 1 + 1.
  EXPECT_EQ(budget->used(), 8 * MiB);
  // could_hold asks whether a size could ever fit outside the reserve, not whether it fits now; 5
  // MiB passes while the budget is full.
  EXPECT_TRUE(budget->lease().could_hold(5 * MiB));
  EXPECT_FALSE(budget->lease().could_hold(5 * MiB + 1));
}

// A parse waits for room while others give memory back, but not for ever, nor for what never fits.
TEST(AnswerBudget, AReservationWaitsBoundedForRoom) {
  using namespace std::chrono_literals;
  auto budget = Budget::create(4 * MiB, 0);
  Lease held = budget->lease();
  ASSERT_TRUE(held.grow_to(3 * MiB));
  const auto reserve = [&](std::size_t bytes, std::chrono::milliseconds wait) -> boost::asio::awaitable<bool> {
    Lease lease = budget->lease();
    auto op = platform::http::reserve_within(lease, bytes, wait);
    co_return co_await std::move(op);
  };
  const auto release_later = [&]() -> boost::asio::awaitable<void> {
    auto pause = poller_testing::sleep_for(30ms);
    co_await std::move(pause);
    held.release();
  };
  // 3 of 4 MiB are held, so 2 MiB waits 50ms and then gives up.
  EXPECT_FALSE(poller_testing::run_async(reserve(2 * MiB, 50ms)));
  const auto start = std::chrono::steady_clock::now();
  // 5 MiB is above the whole 4 MiB limit, so it is refused at once rather than after the 10s wait.
  EXPECT_FALSE(poller_testing::run_async(reserve(5 * MiB, 10s)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  using namespace boost::asio::experimental::awaitable_operators;
  // Both run together; the reservation succeeds once release_later frees the held 3 MiB after
  // 30ms.
  const bool granted = poller_testing::run_async(reserve(2 * MiB, 10s) && release_later());
  EXPECT_TRUE(granted);
  // The reserving lease died with its coroutine and held was released, so nothing is in use.
  EXPECT_EQ(budget->used(), 0u);
}

// Bodies in flight together stay within the budget: what does not fit is refused with the
// budget's text, and every byte comes back once the answers are gone.
TEST(AnswerBudget, BoundsBodiesInFlightAcrossRequests) {
  using namespace boost::asio::experimental::awaitable_operators;
  constexpr std::size_t body = 3 * MiB;
  poller_testing::FakeNode node;
  // Every request is answered with a 3 MiB body sent with a length, so only one fits the 4 MiB
  // budget at a time.
  node.fallback([](const poller_testing::RecordedRequest&) { return poller_testing::Reply::streamed(body, false); });
  auto budget = Budget::create(4 * MiB, 0);
  platform::http::ClientSettings settings;
  settings.budget = budget;
  auto client = platform::http::Client::create(settings);
  ASSERT_TRUE(client) << client.error().text();
  const auto post = [&] { return client->execute({platform::http::Method::Post, node.url(), {}, "{}"}); };

  {
    // The three posts run at once, and && waits for all of them.
    auto [first, second, third] = poller_testing::run_async(post() && post() && post());
    int refused = 0;
    for (const platform::http::Outcome* o : {&first, &second, &third}) {
      if (*o) {
        EXPECT_EQ((*o)->body.size(), body);
        continue;
      }
      ++refused;
      EXPECT_EQ(o->error().kind(), platform::http::HttpError::Kind::Body);
      EXPECT_EQ(o->error().to_string(),
                "request or response body error for url (" + node.url() +
                    "): response body refused: the memory budget of answers in flight (4194304 bytes) is spent");
    }
    EXPECT_GE(refused, 2);  // each answer holds its body until all three are in
    EXPECT_LE(budget->peak(), 4 * MiB);
  }
  EXPECT_EQ(budget->used(), 0u);
  auto alone = poller_testing::run_async(post());
  ASSERT_TRUE(alone) << alone.error().to_string();
  // A returned answer keeps its lease, which holds the body's bytes until reset.
  EXPECT_EQ(budget->used(), 3 * MiB);
  alone->lease.reset();
  EXPECT_EQ(budget->used(), 0u);
}

}  // namespace
