#pragma once
// Running a coroutine to its end from a plain test, and pausing inside one.
#include <chrono>
#include <cstddef>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace poller_testing {

namespace detail {
template <typename T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}
}  // namespace detail

// Runs `task` on a fresh io_context served by `threads` threads until everything it started
// has finished; its result (an escaped exception is rethrown).
template <typename T>
T run_async(boost::asio::awaitable<T> task, std::size_t threads = 1) {
  boost::asio::io_context io;
  std::optional<std::conditional_t<std::is_void_v<T>, int, T>> value;
  std::future<void> done;
  if constexpr (std::is_void_v<T>) {
    done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  } else {
    done = boost::asio::co_spawn(io, detail::store_result(std::move(task), &value), boost::asio::use_future);
  }
  std::vector<std::thread> helpers;
  for (std::size_t i = 1; i < threads; ++i) helpers.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : helpers) t.join();
  done.get();
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

// Waits `d` on the coroutine's own executor.
inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  auto wait = timer.async_wait(boost::asio::use_awaitable);
  co_await std::move(wait);
}

}  // namespace poller_testing
