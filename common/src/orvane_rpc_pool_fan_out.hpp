#pragma once
// The endpoint fan-out: one call per URL, all started at once; the answers are handed over in URL
// order, whatever order they finished in, and the operation stops at the first one it takes as
// its result. The calls still running then are left to end on their own (a healthy endpoint's
// answer comes a moment later, and its connection is kept), unless the pool has more calls in
// flight than its operations in work can need: then they are cancelled, so that a stuck endpoint
// cannot pile calls up.
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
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

// The calls of one pool in flight, those of decided operations included, and how many calls each
// endpoint may have in flight before the leftovers of decided operations are cancelled (the
// operations in work at once).
struct CallBudget {
  std::shared_ptr<std::atomic<std::size_t>> in_flight = std::make_shared<std::atomic<std::size_t>>(0);
  std::size_t per_endpoint = 10;
};

// One cancellation signal per call. Shared by the calls' completion handlers and by the
// cancellation, so they outlive every use of their slots.
struct CallSignals {
  explicit CallSignals(std::size_t count) : signals(count) {}
  std::vector<boost::asio::cancellation_signal> signals;
};

// The completion of a detached call: counts it out, and holds the signals of a cancellable one
// until it has ended.
struct CallEnded {
  std::shared_ptr<CallSignals> held;
  std::shared_ptr<std::atomic<std::size_t>> in_flight;
  void operator()(const std::exception_ptr&) const { in_flight->fetch_sub(1, std::memory_order_relaxed); }
};

// `start(url)` makes the call of one endpoint; it must be a coroutine that owns what it uses,
// since it may outlive the operation. `take(index, answer)` sees the answers in URL order and
// returns true for the one that decides the operation; nothing after it is looked at. `take`
// runs inside the calling task.
template <typename T, typename Start, typename Take>
boost::asio::awaitable<void> fan_out(std::vector<std::string> urls, Start start, Take take, CallBudget budget) {
  if (urls.empty()) co_return;
  const auto executor = co_await boost::asio::this_coro::executor;
  const std::size_t allowed = budget.per_endpoint * urls.size();
  // Calls that can be cancelled run on a strand of their own and are cancelled from it (a
  // cancellation slot may only be used from the thread that runs its operation), which costs each
  // of their completions a hand-off; so they are made only once the pool's calls in flight have
  // reached the budget, which takes leftovers of decided operations that do not end.
  std::optional<boost::asio::strand<boost::asio::any_io_executor>> calls;
  std::shared_ptr<CallSignals> signals;
  if (budget.in_flight->load(std::memory_order_relaxed) >= allowed) {
    calls.emplace(boost::asio::make_strand(executor));
    signals = std::make_shared<CallSignals>(urls.size());
  }
  auto [sender, receiver] = platform::async::unbounded_channel<Answer<T>>();
  for (std::size_t i = 0; i < urls.size(); ++i) {
    budget.in_flight->fetch_add(1, std::memory_order_relaxed);
    auto call = answer_into<T>(sender, i, start(std::move(urls[i])));
    if (calls) {
      boost::asio::co_spawn(
          *calls, std::move(call),
          boost::asio::bind_cancellation_slot(signals->signals[i].slot(), CallEnded{signals, budget.in_flight}));
    } else {
      boost::asio::co_spawn(executor, std::move(call), CallEnded{nullptr, budget.in_flight});
    }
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
    if (take(next, std::move(*arrived[next]))) {
      std::vector<std::size_t> outstanding;
      for (std::size_t i = next + 1; i < arrived.size(); ++i) {
        if (!arrived[i]) outstanding.push_back(i);
      }
      // Cancelling a call also closes its connection, so only calls beyond the budget are.
      if (calls && !outstanding.empty() && budget.in_flight->load(std::memory_order_relaxed) > allowed) {
        boost::asio::post(*calls, [signals, outstanding = std::move(outstanding)] {
          for (const std::size_t i : outstanding) signals->signals[i].emit(boost::asio::cancellation_type::terminal);
        });
      }
      co_return;
    }
  }
}

}  // namespace common::orvane_rpc_pool::detail
