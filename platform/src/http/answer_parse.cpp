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

Result<json::Value> parsed(SizedBody& sized, std::size_t max_parsed_bytes) {
  Result<json::Value> value = json::parse(sized.body, max_parsed_bytes, sized.scanned);
  std::string().swap(sized.body);
  return value;
}

boost::asio::awaitable<Result<json::Value>> parse_here(SizedBody sized, std::size_t max_parsed_bytes) {
  co_return parsed(sized, max_parsed_bytes);
}

SizedBody sized(std::string body) {
  SizedBody out;
  out.scanned = json::scan(body);
  out.parsed_bytes = out.scanned.bytes;
  out.body = std::move(body);
  return out;
}

boost::asio::awaitable<SizedBody> size_here(std::string body) { co_return sized(std::move(body)); }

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
  if (body.size() < kParseAwayBytes) co_return sized(std::move(body));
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

boost::asio::awaitable<Result<json::Value>> parse_body(SizedBody sized, std::size_t max_parsed_bytes) {
  if (sized.body.size() < kParseAwayBytes) co_return parsed(sized, max_parsed_bytes);
  auto away = boost::asio::co_spawn(parse_pool(), parse_here(std::move(sized), max_parsed_bytes), on_pool());
  co_return co_await std::move(away);
}

}  // namespace platform::http
