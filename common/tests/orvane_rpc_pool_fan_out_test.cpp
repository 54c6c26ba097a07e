// The endpoint fan-out on a runtime with several threads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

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

}  // namespace
