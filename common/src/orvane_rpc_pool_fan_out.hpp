#pragma once
// The endpoint fan-out: one call per URL, all started at once inside the calling task and awaited
// together; the results come back in URL order, whatever order they finished in.
#include <exception>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orvane_rpc_client_api/client_error.hpp"

namespace common::orvane_rpc_pool::detail {

namespace client_error = orvane_rpc_client_api::client_error;

// What escaped a call becomes that endpoint's failure, so one endpoint never ends the operation.
client_error::Error escaped_error(const std::exception_ptr& escaped);

// Starts every operation as one group and waits for all of them. Runs on a strand of its own:
// Asio 1.26's ranged group still reads its range after starting the last operation, so the
// group's completion must not resume this frame (and free the range) before the start is done;
// the strand holds that completion back until then.
template <typename T, typename Op>
boost::asio::awaitable<
    std::tuple<std::vector<std::size_t>, std::vector<std::exception_ptr>, std::vector<client_error::Result<T>>>>
wait_for_every(std::vector<Op> ops) {
  auto group = boost::asio::experimental::make_parallel_group(std::move(ops));
  auto waiting = group.async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
  co_return co_await std::move(waiting);
}

// `start(url)` makes the call of one endpoint; it must be a coroutine that owns what it uses.
template <typename T, typename Start>
boost::asio::awaitable<std::vector<client_error::Result<T>>> fan_out(std::vector<std::string> urls, Start start) {
  std::vector<client_error::Result<T>> results;
  // A parallel group over nothing would never complete.
  if (urls.empty()) co_return results;
  auto executor = co_await boost::asio::this_coro::executor;
  using Op = decltype(boost::asio::co_spawn(executor, start(std::string()), boost::asio::deferred));
  std::vector<Op> ops;
  ops.reserve(urls.size());
  for (auto& url : urls) ops.push_back(boost::asio::co_spawn(executor, start(std::move(url)), boost::asio::deferred));
  auto waiting = boost::asio::co_spawn(boost::asio::make_strand(executor), wait_for_every<T>(std::move(ops)),
                                      boost::asio::use_awaitable);
  auto [order, escaped, values] = co_await std::move(waiting);
  (void)order;
  results.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (escaped[i]) {
      results.emplace_back(tl::unexpected(escaped_error(escaped[i])));
    } else {
      results.push_back(std::move(values[i]));
    }
  }
  co_return results;
}

}  // namespace common::orvane_rpc_pool::detail
