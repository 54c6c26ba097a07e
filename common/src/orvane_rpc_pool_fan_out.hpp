#pragma once
// The endpoint fan-out: one call per URL, all started at once; the answers are handed over in URL
// order, whatever order they finished in, and the operation stops at the first one it takes as
// its result. The calls still running then (leftovers) are left to end on their own (a healthy
// endpoint's answer comes a moment later, and its connection is kept); only leftovers that are
// stuck, or that would take descriptors the calls in work need, are cancelled, so that a stuck
// endpoint cannot pile calls up.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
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
#include "platform/http/client.hpp"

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

// A leftover call (a call still running after its fan-out was decided) is stuck once it is this
// much older than its decision: far beyond a healthy endpoint's lag, far under the HTTP time-out.
inline constexpr std::chrono::milliseconds STUCK_BOUND{2000};

// How many stuck leftovers the process keeps before the oldest are cancelled: the operations in
// work at once.
struct CallBudget {
  std::size_t leftovers = 10;
};

// The leftovers of any age may keep only the descriptors that the calls in work cannot need: a
// call per endpoint and one to the chain node per request in work (or the HTTP engine's kept
// connections, whichever is more), and a reserve for the broker connections and the process's
// own files. A process whose limit leaves nothing for them cancels every leftover at once: a
// stuck endpoint would otherwise take the sockets the healthy ones need.
inline std::size_t leftover_cap(std::size_t in_work, std::size_t endpoints, std::size_t limit) {
  constexpr std::size_t reserve = 64;
  const std::size_t idle_connections = platform::http::Engine::kept_connections(limit);
  const std::size_t needed = reserve + std::max(idle_connections, in_work * (endpoints + 1));
  return limit > needed ? limit - needed : 0;
}

// What a decided fan-out's leftovers are held to.
struct LeftoverLimits {
  std::size_t stuck_kept = 10;  // beyond this many leftovers, the stuck ones go, oldest first
  std::size_t descriptors = 0;  // beyond this many, the oldest go whatever their age
};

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
// against them. A healthy endpoint's leftovers live only as long as its lag, however many there
// are at a high rate, so only those past the stuck bound are taken as a stuck endpoint's: they are
// cancelled, oldest first, once the process holds more than a budget's worth of leftovers.
class LeftoverCalls {
 public:
  using Clock = std::chrono::steady_clock;

  static LeftoverCalls& process() {
    // Never destroyed: calls may still end on other threads while the process exits.
    static auto* leftovers = new LeftoverCalls();
    return *leftovers;
  }
  std::size_t count() const noexcept { return count_.load(std::memory_order_relaxed); }
  // Whether the oldest leftover is stuck: new calls are then made cancellable.
  bool has_stuck() const noexcept {
    const std::int64_t oldest = oldest_decided_.load(std::memory_order_relaxed);
    return oldest != kNone && Clock::now().time_since_epoch().count() - oldest >= stuck_bound_ticks();
  }
  // Lists the calls of a decided fan-out that have not ended, then cancels the oldest
  // cancellable leftovers beyond `limits`.
  void add(const std::vector<std::shared_ptr<Call>>& calls, LeftoverLimits limits);
  // A call has ended (or gone): it is no leftover, and it is never listed later.
  void ended(Call& call);

  // Tests shorten the stuck bound; the service keeps STUCK_BOUND.
  void set_stuck_bound(std::chrono::milliseconds bound) noexcept {
    stuck_bound_.store(std::chrono::duration_cast<Clock::duration>(bound).count(), std::memory_order_relaxed);
  }

 private:
  static constexpr std::int64_t kNone = INT64_MIN;
  LeftoverCalls() = default;
  std::int64_t stuck_bound_ticks() const noexcept { return stuck_bound_.load(std::memory_order_relaxed); }
  // Under the mutex, after every change of the list.
  void note_changed();

  mutable std::mutex mutex_;
  std::list<Call*> oldest_first_;
  std::atomic<std::size_t> count_{0};
  std::atomic<std::int64_t> oldest_decided_{kNone};
  std::atomic<std::int64_t> stuck_bound_{std::chrono::duration_cast<Clock::duration>(STUCK_BOUND).count()};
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
  std::int64_t decided = 0;  // steady clock ticks
  std::list<Call*>::iterator at;
};

inline void LeftoverCalls::note_changed() {
  count_.store(oldest_first_.size(), std::memory_order_relaxed);
  oldest_decided_.store(oldest_first_.empty() ? kNone : oldest_first_.front()->decided, std::memory_order_relaxed);
}

inline void LeftoverCalls::add(const std::vector<std::shared_ptr<Call>>& calls, LeftoverLimits limits) {
  std::vector<CallCancel> cancelled;
  {
    std::lock_guard lock(mutex_);
    // Taken under the lock, so the list stays in the order of the decisions.
    const std::int64_t now = Clock::now().time_since_epoch().count();
    for (const auto& call : calls) {
      if (call->ended || call->listed) continue;
      call->decided = now;
      call->at = oldest_first_.insert(oldest_first_.end(), call.get());
      call->listed = true;
    }
    // Cancels the oldest cancellable leftovers beyond `keep`, among those decided before `before`.
    auto cancel_beyond = [&](std::size_t keep, std::int64_t before) {
      auto excess = oldest_first_.size() > keep ? oldest_first_.size() - keep : std::size_t{0};
      for (auto it = oldest_first_.begin(); excess > 0 && it != oldest_first_.end();) {
        Call* oldest = *it;
        if (oldest->decided > before) break;  // the rest are younger still
        if (!oldest->cancel.strand) {
          ++it;  // not cancellable: it ends on its own
          continue;
        }
        cancelled.push_back(oldest->cancel);
        oldest->listed = false;
        it = oldest_first_.erase(it);
        --excess;
      }
    };
    cancel_beyond(limits.descriptors, now);
    cancel_beyond(limits.stuck_kept, now - stuck_bound_ticks());
    note_changed();
  }
  for (const auto& cancel : cancelled) cancel();
}

inline void LeftoverCalls::ended(Call& call) {
  std::lock_guard lock(mutex_);
  call.ended = true;
  if (!call.listed) return;
  oldest_first_.erase(call.at);
  call.listed = false;
  note_changed();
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
  const LeftoverLimits limits{budget.leftovers,
                              leftover_cap(budget.leftovers, urls.size(), platform::http::Engine::descriptor_limit())};
  // Calls that can be cancelled run on a strand of their own and are cancelled from it, which
  // costs each of their completions a hand-off; so they are made only while a leftover is stuck
  // or the leftovers hold half the descriptors left to them.
  std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand;
  std::shared_ptr<CallSignals> signals;
  if (leftovers.has_stuck() || leftovers.count() >= limits.descriptors / 2) {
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
      // Cancelling a call also closes its connection, so only stuck or excess leftovers are.
      if (!outstanding.empty()) leftovers.add(outstanding, limits);
      co_return;
    }
  }
}

}  // namespace common::orvane_rpc_pool::detail
