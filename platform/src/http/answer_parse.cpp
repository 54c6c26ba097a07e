#include "platform/http/answer_parse.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "platform/async/completion.hpp"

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

SizedBody sized(std::string body) {
  SizedBody out;
  out.scanned = json::scan(body);
  out.parsed_bytes = out.scanned.bytes;
  out.body = std::move(body);
  return out;
}

// What a pool thread hands back: the work's value, or what it threw.
template <typename R>
struct Outcome {
  Outcome() = default;
  std::optional<R> value;
  std::exception_ptr error;
};

// Runs `work` on the pool and resumes the caller on its own executor with the result. The
// hand-off goes through the caller's context's waiters: a runtime that shuts down meanwhile drops
// its waiter, and the pool thread then posts nothing to it (a completion that outlived its
// context would count work on whatever context took its memory next). The work itself is not
// cancellable: a cancelled caller stops at its next wait.
template <typename R, typename Work>
boost::asio::awaitable<R> on_pool(Work work) {
  auto done = async::suspend_with<Outcome<R>>([work = std::move(work)](async::Completion<Outcome<R>> waiter) mutable {
    boost::asio::post(parse_pool(), [work = std::move(work), waiter = std::move(waiter)]() mutable {
      Outcome<R> outcome;
      try {
        outcome.value.emplace(work());
      } catch (...) {
        outcome.error = std::current_exception();
      }
      waiter.complete(std::move(outcome));
    });
  });
  Outcome<R> outcome = co_await std::move(done);
  if (outcome.error) std::rethrow_exception(outcome.error);
  co_return std::move(*outcome.value);
}

}  // namespace

boost::asio::awaitable<SizedBody> size_body(std::string body) {
  if (body.size() < kParseAwayBytes) co_return sized(std::move(body));
  // Named first: g++ 12 may destroy a temporary of a co_await expression twice.
  auto away = on_pool<SizedBody>([body = std::move(body)]() mutable { return sized(std::move(body)); });
  co_return co_await std::move(away);
}

boost::asio::awaitable<void> free_answer(json::Value value, Lease lease) {
  if (lease.bytes() < kFreeAwayBytes) {
    json::release(value);
    lease.release();
    co_return;
  }
  auto away = on_pool<bool>([value = std::move(value), lease = std::move(lease)]() mutable {
    json::release(value);
    lease.release();
    return true;
  });
  co_await std::move(away);
}

boost::asio::awaitable<Result<json::Value>> parse_body(SizedBody sized, std::size_t max_parsed_bytes) {
  if (sized.body.size() < kParseAwayBytes) co_return parsed(sized, max_parsed_bytes);
  auto away = on_pool<Result<json::Value>>(
      [sized = std::move(sized), max_parsed_bytes]() mutable { return parsed(sized, max_parsed_bytes); });
  co_return co_await std::move(away);
}

}  // namespace platform::http
