#include "platform/http/answer_parse.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/async/runtime.hpp"
#include "platform/http/budget.hpp"

namespace {

namespace asio = boost::asio;
using platform::async::Runtime;
using namespace std::chrono_literals;

// An array of small objects: megabytes of text whose parse and free take the pool a while.
std::string large_answer(std::size_t bytes) {
  std::string text = "[";
  while (text.size() < bytes) text += R"({"slot":123456789,"data":["abcdefgh",7]},)";
  text.back() = ']';
  return text;
}

// The whole road of a large answer: sized, parsed and freed on the pool.
asio::awaitable<void> read_and_drop(std::string body) {
  auto sizing = platform::http::size_body(std::move(body));
  platform::http::SizedBody sized = co_await std::move(sizing);
  auto lease = platform::http::Budget::process()->lease();
  if (!lease.grow_to(sized.parsed_bytes)) co_return;
  auto parse = platform::http::parse_body(std::move(sized), std::size_t{1} << 30);
  auto value = co_await std::move(parse);
  if (!value) co_return;
  auto freed = platform::http::free_answer(std::move(*value), std::move(lease));
  co_await std::move(freed);
}

asio::awaitable<int> answer() { co_return 42; }

TEST(AnswerParse, SizesParsesAndFreesALargeBodyOnThePool) {
  auto rt = Runtime::create(2);
  ASSERT_TRUE(rt.has_value());
  ASSERT_TRUE(rt->start().has_value());
  auto result = rt->block_on([]() -> asio::awaitable<platform::Result<platform::json::Value>> {
    auto sizing = platform::http::size_body(large_answer(platform::http::kParseAwayBytes * 2));
    auto sized = co_await std::move(sizing);
    auto parse = platform::http::parse_body(std::move(sized), std::size_t{1} << 30);
    co_return co_await std::move(parse);
  }());
  ASSERT_TRUE(result.has_value()) << result.error().detailed();
  EXPECT_TRUE(result->is_array());
}

// A runtime destroyed while the pool still works for one of its tasks: the pool's hand-off must
// not reach the context that took its memory, whose workers would otherwise end (or run the old
// task), so the next runtime could not run even a trivial task.
TEST(AnswerParse, ARuntimeGoneMidParseLeavesTheNextRuntimeWhole) {
  // Past the size sent to the pool, and parsed into more than a lease freed there; small enough
  // for its rounds under the sanitizers.
  const std::string body = large_answer(platform::http::kParseAwayBytes + (std::size_t{64} << 10));
  for (int round = 0; round < 14; ++round) {
    {
      auto gone = Runtime::create(2);
      ASSERT_TRUE(gone.has_value());
      ASSERT_TRUE(gone->start().has_value());
      for (int i = 0; i < 3; ++i) asio::co_spawn(gone->executor(), read_and_drop(body), asio::detached);
      // Into the size, the parse or the free, by round.
      std::this_thread::sleep_for(std::chrono::milliseconds(round % 7));
    }
    auto next = Runtime::create(2);
    ASSERT_TRUE(next.has_value());
    ASSERT_TRUE(next->start().has_value());
    // A large answer of its own goes through the pool behind whatever the gone runtime left there,
    // so the pool's stale hand-offs have come out by the time it is back.
    auto own = asio::co_spawn(next->context(), read_and_drop(body), asio::use_future);
    ASSERT_EQ(own.wait_for(20s), std::future_status::ready) << "the next runtime's read hung, round " << round;
    own.get();
    std::this_thread::sleep_for(5ms);
    auto done = asio::co_spawn(next->context(), answer(), asio::use_future);
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << "the next runtime ran nothing, round " << round;
    EXPECT_EQ(done.get(), 42);
  }
}

}  // namespace
