#include "platform/http/answer_parse.hpp"

#include <utility>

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

}  // namespace

boost::asio::awaitable<Result<json::Value>> parse_body(std::string body, std::size_t max_parsed_bytes) {
  if (body.size() < kParseAwayBytes) co_return json::parse(body, max_parsed_bytes);
  auto away = boost::asio::co_spawn(parse_pool(), parse_here(std::move(body), max_parsed_bytes),
                                    boost::asio::use_awaitable);
  co_return co_await std::move(away);
}

}  // namespace platform::http
