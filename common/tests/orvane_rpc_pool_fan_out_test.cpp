// The endpoint fan-out on a runtime with several threads.
#include <gtest/gtest.h>

#include <chrono>
#include <new>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../src/orvane_rpc_pool_fan_out.hpp"
#include "testing/run_async.hpp"

namespace {

namespace client_error = orvane_rpc_client_api::client_error;
using common::orvane_rpc_pool::detail::fan_out;

boost::asio::awaitable<client_error::Result<std::string>> echo(std::string url) { co_return url; }

boost::asio::awaitable<int> fan_out_many_times(int rounds) {
  int in_order = 0;
  for (int i = 0; i < rounds; ++i) {
    std::vector<std::string> urls;
    for (int u = 0; u < 8; ++u) urls.push_back("http://node-" + std::to_string(u));
    std::vector<client_error::Result<std::string>> results;
    auto calls = fan_out<std::string>(
        urls, [](std::string url) { return echo(std::move(url)); },
        [&results](std::size_t, client_error::Result<std::string> answer) {
          results.push_back(std::move(answer));
          return false;
        },
        common::orvane_rpc_pool::detail::CallBudget{});
    co_await std::move(calls);
    bool ok = results.size() == urls.size();
    for (std::size_t u = 0; ok && u < urls.size(); ++u) ok = results[u] && *results[u] == urls[u];
    in_order += ok ? 1 : 0;
  }
  co_return in_order;
}

// Calls that finish at once on other threads still reach the caller in URL order, each once.
TEST(FanOut, CallsThatFinishAtOnceOnOtherThreadsComeBackInUrlOrder) {
  EXPECT_EQ(poller_testing::run_async(fan_out_many_times(2000), 4), 2000);
}

using common::orvane_rpc_pool::detail::CallBudget;
using common::orvane_rpc_pool::detail::LeftoverCalls;

// An endpoint that never answers.
boost::asio::awaitable<client_error::Result<std::string>> never(std::string) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, std::chrono::hours(1));
  auto wait = timer.async_wait(boost::asio::use_awaitable);
  co_await std::move(wait);
  co_return std::string("late");
}

// Decided by the first answer, so the call to the second URL is left running.
boost::asio::awaitable<void> decided_at_once(std::vector<std::string> urls) {
  auto calls = fan_out<std::string>(
      std::move(urls),
      [](std::string url) {
        if (url == "http://no-memory") throw std::bad_alloc();
        if (url == "http://never") return never(std::move(url));
        return echo(std::move(url));
      },
      [](std::size_t, const client_error::Result<std::string>&) { return true; }, CallBudget{});
  try {
    co_await std::move(calls);
  } catch (const std::bad_alloc&) {}
}

// The leftover count follows the calls that exist: a call that could not be made is never in it,
// and a leftover that goes without ending (its runtime shuts down) leaves it.
TEST(FanOut, TheLeftoverCountHoldsOnlyCallsThatExist) {
  const std::size_t before = LeftoverCalls::process().count();
  {
    boost::asio::io_context context;
    boost::asio::co_spawn(context, decided_at_once({"http://node-0", "http://no-memory"}), boost::asio::detached);
    boost::asio::co_spawn(context, decided_at_once({"http://node-0", "http://never"}), boost::asio::detached);
    context.run_for(std::chrono::milliseconds(100));
    EXPECT_EQ(LeftoverCalls::process().count(), before + 1);
  }
  EXPECT_EQ(LeftoverCalls::process().count(), before);
}

}  // namespace
