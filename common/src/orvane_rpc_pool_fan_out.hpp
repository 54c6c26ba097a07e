#pragma once
// The endpoint fan-out: one call per URL, all started at once; the answers are handed over in URL
// order, whatever order they finished in, and the operation stops at the first one it takes as
// its result. The calls still running then (leftovers) are left to end on their own (a healthy
// endpoint's answer comes a moment later, and its connection is kept); only past the budget of
// leftovers in the process are the oldest cancelled, so that a stuck endpoint cannot pile calls up.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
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

// How many leftover calls (calls still running after their fan-out was decided) the process may
// have before the oldest are cancelled: the operations in work at once.
struct CallBudget {
  std::size_t leftovers = 10;
};

// The process's soft descriptor limit, read once (start-up raises it before the first call).
std::size_t descriptor_limit();

// Leftovers may keep only the descriptors that the calls in work cannot need: a call per endpoint
// and one to the chain node per request in work (or curl's cache of idle connections, whichever
// is more), and a reserve for the broker connections and the process's own files. A process
// whose limit leaves nothing for them cancels every leftover at once: a stuck endpoint would
// otherwise take the sockets the healthy ones need.
inline std::size_t leftover_cap(std::size_t in_work, std::size_t endpoints, std::size_t limit) {
  constexpr std::size_t reserve = 64;
  constexpr std::size_t idle_connections = 256;
  const std::size_t needed = reserve + std::max(idle_connections, in_work * (endpoints + 1));
  return limit > needed ? std::min(in_work, limit - needed) : 0;
}

// One cancellation signal per call. Shared by the calls' completion handlers and by the
// cancellation, so they outlive every use of their slots.
struct CallSignals {
  explicit CallSignals(std::size_t count) : signals(count) {}
  std::vector<boost::asio::cancellation_signal> signals;
};

// How a cancellable call is cancelled: its signal emitted from its strand (a cancellation slot
// may only be used from the thread that runs its operation).
struct CallCancel {
  std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand;
  std::shared_ptr<CallSignals> signals;
  std::size_t index = 0;
  void operator()() const {
    if (!strand) return;
    boost::asio::post(*strand, [signals = signals, index = index] {
      signals->signals[index].emit(boost::asio::cancellation_type::terminal);
    });
  }
};

struct Call;

// The leftover calls of the whole process, oldest first; every pool (one per poller cycle) counts
// against them. A healthy endpoint's leftovers live only as long as its lag, so the oldest are a
// stuck endpoint's: those are cancelled first once there are more than a budget's worth.
class LeftoverCalls {
 public:
  static LeftoverCalls& process() {
    // Never destroyed: calls may still end on other threads while the process exits.
    static auto* leftovers = new LeftoverCalls();
    return *leftovers;
  }
  std::size_t count() const noexcept { return count_.load(std::memory_order_relaxed); }
  // Lists the calls of a decided fan-out that have not ended, then cancels the oldest
  // cancellable leftovers until at most `limit` are left.
  void add(const std::vector<std::shared_ptr<Call>>& calls, std::size_t limit);
  // A call has ended (or gone): it is no leftover, and it is never listed later.
  void ended(Call& call);

 private:
  LeftoverCalls() = default;
  mutable std::mutex mutex_;
  std::list<Call*> oldest_first_;
  std::atomic<std::size_t> count_{0};
};

// One endpoint's call as the leftovers see it. It leaves the list when it ends or goes, so a
// call that never came to exist is never counted.
struct Call {
  explicit Call(CallCancel how) : cancel(std::move(how)) {}
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call() { LeftoverCalls::process().ended(*this); }

  const CallCancel cancel;
  // Guarded by the leftovers' mutex.
  bool ended = false;
  bool listed = false;
  std::list<Call*>::iterator at;
};

inline void LeftoverCalls::add(const std::vector<std::shared_ptr<Call>>& calls, std::size_t limit) {
  std::vector<CallCancel> cancelled;
  {
    std::lock_guard lock(mutex_);
    for (const auto& call : calls) {
      if (call->ended || call->listed) continue;
      call->at = oldest_first_.insert(oldest_first_.end(), call.get());
      call->listed = true;
    }
    auto excess = oldest_first_.size() > limit ? oldest_first_.size() - limit : std::size_t{0};
    for (auto it = oldest_first_.begin(); excess > 0 && it != oldest_first_.end();) {
      Call* oldest = *it;
      if (!oldest->cancel.strand) {
        ++it;  // not cancellable: it ends on its own
        continue;
      }
      cancelled.push_back(oldest->cancel);
      oldest->listed = false;
      it = oldest_first_.erase(it);
      --excess;
    }
    count_.store(oldest_first_.size(), std::memory_order_relaxed);
  }
  for (const auto& cancel : cancelled) cancel();
}

inline void LeftoverCalls::ended(Call& call) {
  std::lock_guard lock(mutex_);
  call.ended = true;
  if (!call.listed) return;
  oldest_first_.erase(call.at);
  call.listed = false;
  count_.store(oldest_first_.size(), std::memory_order_relaxed);
}

// The completion of a detached call: it is no leftover any more. Holds the signals of a
// cancellable call until it has ended.
struct CallEnded {
  std::shared_ptr<Call> call;
  void operator()(const std::exception_ptr&) const { LeftoverCalls::process().ended(*call); }
};

// `start(url)` makes the call of one endpoint; it must be a coroutine that owns what it uses,
// since it may outlive the operation. `take(index, answer)` sees the answers in URL order and
// returns true for the one that decides the operation; nothing after it is looked at. `take`
// runs inside the calling task.
template <typename T, typename Start, typename Take>
boost::asio::awaitable<void> fan_out(std::vector<std::string> urls, Start start, Take take, CallBudget budget) {
  if (urls.empty()) co_return;
  const auto executor = co_await boost::asio::this_coro::executor;
  LeftoverCalls& leftovers = LeftoverCalls::process();
  budget.leftovers = leftover_cap(budget.leftovers, urls.size(), descriptor_limit());
  // Calls that can be cancelled run on a strand of their own and are cancelled from it, which
  // costs each of their completions a hand-off; so they are made only once the process's
  // leftovers reach half the budget, which takes an endpoint whose calls do not end.
  std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand;
  std::shared_ptr<CallSignals> signals;
  if (leftovers.count() >= budget.leftovers / 2) {
    strand.emplace(boost::asio::make_strand(executor));
    signals = std::make_shared<CallSignals>(urls.size());
  }
  auto [sender, receiver] = platform::async::unbounded_channel<Answer<T>>();
  std::vector<std::shared_ptr<Call>> calls;
  calls.reserve(urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i) {
    auto call = std::make_shared<Call>(CallCancel{strand, signals, i});
    auto answering = answer_into<T>(sender, i, start(std::move(urls[i])));
    if (strand) {
      boost::asio::co_spawn(*strand, std::move(answering),
                            boost::asio::bind_cancellation_slot(signals->signals[i].slot(), CallEnded{call}));
    } else {
      boost::asio::co_spawn(executor, std::move(answering), CallEnded{call});
    }
    calls.push_back(std::move(call));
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
      std::vector<std::shared_ptr<Call>> outstanding;
      for (std::size_t i = next + 1; i < arrived.size(); ++i) {
        if (!arrived[i]) outstanding.push_back(calls[i]);
      }
      // Cancelling a call also closes its connection, so only leftovers beyond the budget are.
      if (!outstanding.empty()) leftovers.add(outstanding, budget.leftovers);
      co_return;
    }
  }
}

}  // namespace common::orvane_rpc_pool::detail
