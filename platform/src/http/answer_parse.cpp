#include "platform/http/answer_parse.hpp"

#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform::http {

namespace {

boost::asio::thread_pool& parse_pool() {
  static boost::asio::thread_pool pool(2);
  return pool;
}

boost::asio::awaitable<Result<json::Value>> parse_here(std::string body, std::size_t max_parsed_bytes) {
  Result<json::Value> parsed = json::parse(body, max_parsed_bytes);
  std::string().swap(body);
  co_return parsed;
}

boost::asio::awaitable<SizedBody> size_here(std::string body) {
  const std::size_t bytes = json::parsed_size(body);
  co_return SizedBody{std::move(body), bytes};
}

boost::asio::awaitable<void> free_here(json::Value value, Lease lease) {
  json::release(value);
  lease.release();
  co_return;
}

// The work on the pool is not cancellable: Asio would hand a cancellation to the pool's threads,
// where it can race with the work's own end. A cancelled caller stops at its next wait instead.
auto on_pool() {
  return boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable);
}

}  // namespace

boost::asio::awaitable<SizedBody> size_body(std::string body) {
  if (body.size() < kParseAwayBytes) {
    auto here = size_here(std::move(body));
    co_return co_await std::move(here);
  }
  auto away = boost::asio::co_spawn(parse_pool(), size_here(std::move(body)), on_pool());
  co_return co_await std::move(away);
}

boost::asio::awaitable<void> free_answer(json::Value value, Lease lease) {
  if (lease.bytes() < kFreeAwayBytes) {
    json::release(value);
    lease.release();
    co_return;
  }
  auto away = boost::asio::co_spawn(parse_pool(), free_here(std::move(value), std::move(lease)), on_pool());
  co_await std::move(away);
}

boost::asio::awaitable<Result<json::Value>> parse_body(std::string body, std::size_t max_parsed_bytes) {
  if (body.size() < kParseAwayBytes) co_return json::parse(body, max_parsed_bytes);
  auto away = boost::asio::co_spawn(parse_pool(), parse_here(std::move(body), max_parsed_bytes), on_pool());
  co_return co_await std::move(away);
}

}  // namespace platform::http
