#pragma once
// The endpoint fan-out: one call per URL, all started at once; the answers are handed over in URL
// order, whatever order they finished in, and the operation stops at the first one it takes as
// its result. Calls still running then are not waited for: each goes on in the background to
// its own time-out and its answer is dropped.
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "orvane_rpc_client_api/client_error.hpp"
#include "platform/async/channel.hpp"


namespace common::orvane_rpc_pool::detail {

namespace client_error = orvane_rpc_client_api::client_error;

// What escaped a call becomes that endpoint's failure, so one endpoint never ends the operation.
client_error::Error escaped_error(const std::exception_ptr& escaped);

template <typename T>
using Answer = std::pair<std::size_t, client_error::Result<T>>;

// One endpoint's call, run detached: it owns the call and a sending share, and once the
// operation has ended (the receiver is gone) its answer is dropped by the failed send.
template <typename T>
boost::asio::awaitable<void> answer_into(platform::async::UnboundedSender<Answer<T>> answers, std::size_t index,
                                         boost::asio::awaitable<client_error::Result<T>> call) {
  std::optional<client_error::Result<T>> result;
  try {
    result.emplace(co_await std::move(call));
  } catch (...) {
    result.emplace(tl::unexpected(escaped_error(std::current_exception())));
  }
  (void)answers.send(Answer<T>{index, std::move(*result)});
}

// `start(url)` makes the call of one endpoint; it must be a coroutine that owns what it uses,
// since it may outlive the operation. `take(index, answer)` sees the answers in URL order and
// returns true for the one that decides the operation; nothing after it is looked at. `take`
// runs inside the calling task.
template <typename T, typename Start, typename Take>
boost::asio::awaitable<void> fan_out(std::vector<std::string> urls, Start start, Take take) {
  if (urls.empty()) co_return;
  auto executor = co_await boost::asio::this_coro::executor;
  auto [sender, receiver] = platform::async::unbounded_channel<Answer<T>>();
  for (std::size_t i = 0; i < urls.size(); ++i) {
    boost::asio::co_spawn(executor, answer_into<T>(sender, i, start(std::move(urls[i]))), boost::asio::detached);
  }
  { auto released = std::move(sender); }  // the channel ends once every call has answered

  std::vector<std::optional<client_error::Result<T>>> arrived(urls.size());
  for (std::size_t next = 0; next < arrived.size(); ++next) {
    while (!arrived[next]) {
      auto receiving = receiver.recv();
      std::optional<Answer<T>> answer = co_await std::move(receiving);
      if (!answer) {
        // Not reached: every call sends its answer before it lets go of its share.
        arrived[next].emplace(tl::unexpected(client_error::Error::custom("the endpoint call ended without an answer")));
        break;
      }
      arrived[answer->first].emplace(std::move(answer->second));
    }
    if (take(next, std::move(*arrived[next]))) co_return;
  }
}

}  // namespace common::orvane_rpc_pool::detail

