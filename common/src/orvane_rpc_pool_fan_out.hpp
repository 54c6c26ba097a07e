#pragma once
// The endpoint fan-out: one call per URL, all started at once. Where any one endpoint's success
// proves the fact, the first success to arrive decides; an account read keeps the list's order of
// preference, but gives the endpoints listed before an answered account only a bounded head start,
// and none to an endpoint judged stuck. Answers are otherwise judged in list order. The calls
// still running once the operation is decided (leftovers) are left to end on their own (a healthy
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
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "orvane_rpc_client/rpc_sender.hpp"
#include "orvane_rpc_client_api/client_error.hpp"
#include "platform/async/channel.hpp"
#include "platform/http/client.hpp"

namespace common::orvane_rpc_pool::detail {

namespace client_error = orvane_rpc_client_api::client_error;
namespace rpc_sender = orvane_rpc_client::rpc_sender;

// What escaped a call becomes that endpoint's failure, so one endpoint never ends the operation.
client_error::Error escaped_error(const std::exception_ptr& escaped);

// Whether a call ended on the HTTP time-out.
bool timed_out(const client_error::Error& error) noexcept;

template <typename T>
using Answer = std::pair<std::size_t, client_error::Result<T>>;

// A leftover call (a call still running after its fan-out was decided) is stuck once it is this
// much older than its decision: far beyond a healthy endpoint's lag, far under the HTTP time-out.
inline constexpr std::chrono::milliseconds STUCK_BOUND{2000};

// How long an account read waits for the endpoints listed before one that has answered with the
// account: well beyond a healthy endpoint's lag behind another, far under the HTTP time-out.
inline constexpr std::chrono::milliseconds HEAD_START{500};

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
//
// It also keeps, per endpoint URL, what judges an endpoint stuck: it holds a leftover past the
// stuck bound, or its last call to end timed out or was cancelled as stuck.
class LeftoverCalls {
 public:
  using Clock = std::chrono::steady_clock;

  struct Endpoint {
    std::list<Call*> leftovers;  // its listed leftovers, oldest first
    std::size_t calls = 0;       // the calls that refer to it (alive, ended or not)
    bool ended_stuck = false;    // its last call to end timed out or was cancelled as stuck
  };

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
  // Ties each call to the endpoint of the URL at its index.
  void enter(const std::vector<std::shared_ptr<Call>>& calls, const std::vector<std::string>& urls);
  // Whether the endpoint of every call in `calls` is judged stuck.
  bool all_stuck(const std::vector<const Call*>& calls) const;
  // Lists the calls of a decided fan-out that have not ended, then cancels the oldest
  // cancellable leftovers beyond `limits`.
  void add(const std::vector<std::shared_ptr<Call>>& calls, LeftoverLimits limits);
  // A call has ended: it is no leftover, and it is never listed later. How it ended is its
  // endpoint's last call, unless it was cancelled.
  void ended(Call& call);
  // A call has gone, ended or not.
  void gone(Call& call);

  // Tests shorten the stuck bound; the service keeps STUCK_BOUND.
  void set_stuck_bound(std::chrono::milliseconds bound) noexcept {
    stuck_bound_.store(std::chrono::duration_cast<Clock::duration>(bound).count(), std::memory_order_relaxed);
  }
  // Tests change the head start, to tell it from a machine's delays; the service keeps HEAD_START.
  void set_head_start(std::chrono::milliseconds head_start) noexcept {
    head_start_.store(head_start.count(), std::memory_order_relaxed);
  }
  std::chrono::milliseconds head_start() const noexcept {
    return std::chrono::milliseconds(head_start_.load(std::memory_order_relaxed));
  }

 private:
  static constexpr std::int64_t kNone = INT64_MIN;
  // Past this many endpoints, those without calls are forgotten (a list that keeps changing only
  // ever refills the table).
  static constexpr std::size_t kKeptEndpoints = 1024;
  LeftoverCalls() = default;
  std::int64_t stuck_bound_ticks() const noexcept { return stuck_bound_.load(std::memory_order_relaxed); }
  // Under the mutex: takes `call` off the lists.
  void unlist(Call& call);
  // Under the mutex, after every change of the list.
  void note_changed();

  mutable std::mutex mutex_;
  std::list<Call*> oldest_first_;
  std::unordered_map<std::string, Endpoint> endpoints_;
  std::atomic<std::size_t> count_{0};
  std::atomic<std::int64_t> oldest_decided_{kNone};
  std::atomic<std::int64_t> stuck_bound_{std::chrono::duration_cast<Clock::duration>(STUCK_BOUND).count()};
  std::atomic<std::int64_t> head_start_{HEAD_START.count()};
};

// One endpoint's call as the leftovers see it. It leaves the list when it ends or goes, so a
// call that never came to exist is never counted.
struct Call {
  explicit Call(CallCancel how) : cancel(std::move(how)) {}
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call() { LeftoverCalls::process().gone(*this); }

  const CallCancel cancel;
  // Set by the call itself before it ends.
  bool timed_out = false;
  // Guarded by the leftovers' mutex.
  bool ended = false;
  bool listed = false;
  bool cancelled = false;
  std::int64_t decided = 0;  // steady clock ticks
  std::list<Call*>::iterator at;
  LeftoverCalls::Endpoint* endpoint = nullptr;
  std::list<Call*>::iterator endpoint_at;
};

inline void LeftoverCalls::note_changed() {
  count_.store(oldest_first_.size(), std::memory_order_relaxed);
  oldest_decided_.store(oldest_first_.empty() ? kNone : oldest_first_.front()->decided, std::memory_order_relaxed);
}

inline void LeftoverCalls::unlist(Call& call) {
  if (!call.listed) return;
  oldest_first_.erase(call.at);
  if (call.endpoint != nullptr) call.endpoint->leftovers.erase(call.endpoint_at);
  call.listed = false;
}

inline void LeftoverCalls::enter(const std::vector<std::shared_ptr<Call>>& calls,
                                 const std::vector<std::string>& urls) {
  std::lock_guard lock(mutex_);
  if (endpoints_.size() > kKeptEndpoints) {
    std::erase_if(endpoints_, [](const auto& entry) { return entry.second.calls == 0; });
  }
  for (std::size_t i = 0; i < calls.size() && i < urls.size(); ++i) {
    Endpoint& endpoint = endpoints_[urls[i]];
    ++endpoint.calls;
    calls[i]->endpoint = &endpoint;
  }
}

inline bool LeftoverCalls::all_stuck(const std::vector<const Call*>& calls) const {
  std::lock_guard lock(mutex_);
  const std::int64_t stuck_before = Clock::now().time_since_epoch().count() - stuck_bound_ticks();
  return std::all_of(calls.begin(), calls.end(), [stuck_before](const Call* call) {
    const Endpoint* endpoint = call->endpoint;
    if (endpoint == nullptr) return false;
    return endpoint->ended_stuck ||
           (!endpoint->leftovers.empty() && endpoint->leftovers.front()->decided <= stuck_before);
  });
}

inline void LeftoverCalls::add(const std::vector<std::shared_ptr<Call>>& calls, LeftoverLimits limits) {
  std::vector<CallCancel> cancelled;
  {
    std::lock_guard lock(mutex_);
    // Taken under the lock, so the lists stay in the order of the decisions.
    const std::int64_t now = Clock::now().time_since_epoch().count();
    const std::int64_t stuck_before = now - stuck_bound_ticks();
    for (const auto& call : calls) {
      if (call->ended || call->listed) continue;
      call->decided = now;
      call->at = oldest_first_.insert(oldest_first_.end(), call.get());
      if (call->endpoint != nullptr) {
        call->endpoint_at = call->endpoint->leftovers.insert(call->endpoint->leftovers.end(), call.get());
      }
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
        oldest->cancelled = true;
        // Cut off past the stuck bound, the call counts as its endpoint's stuck last call.
        if (oldest->endpoint != nullptr && oldest->decided <= stuck_before) oldest->endpoint->ended_stuck = true;
        ++it;
        unlist(*oldest);
        --excess;
      }
    };
    cancel_beyond(limits.descriptors, now);
    cancel_beyond(limits.stuck_kept, stuck_before);
    note_changed();
  }
  for (const auto& cancel : cancelled) cancel();
}

inline void LeftoverCalls::ended(Call& call) {
  std::lock_guard lock(mutex_);
  call.ended = true;
  if (call.endpoint != nullptr && !call.cancelled) call.endpoint->ended_stuck = call.timed_out;
  if (!call.listed) return;
  unlist(call);
  note_changed();
}

inline void LeftoverCalls::gone(Call& call) {
  std::lock_guard lock(mutex_);
  call.ended = true;
  if (call.endpoint != nullptr) --call.endpoint->calls;
  if (!call.listed) return;
  unlist(call);
  note_changed();
}

// The completion of a detached call: it is no leftover any more. Holds the signals of a
// cancellable call until it has ended.
struct CallEnded {
  std::shared_ptr<Call> call;
  void operator()(const std::exception_ptr&) const { LeftoverCalls::process().ended(*call); }
};

// How a fan-out is decided.
enum class Decision {
  // Any one endpoint's success proves the fact: the first success to arrive decides.
  FirstSuccess,
  // The list's order of preference: a later endpoint's success decides once every endpoint listed
  // before it has answered, once HEAD_START has passed since the first success arrived, or at
  // once when each of those still out is judged stuck.
  ListOrder,
};

// What a fan-out shares with its calls: whether it is decided, and how a call that ends after
// that is judged. An answer reaches the fan-out only before its decision (it is sent under the
// mutex); afterwards the failure of an endpoint listed before the deciding one goes to `late`,
// so every such failure is seen once, in time or late.
template <typename T, typename Succeeded, typename Late>
struct Verdict {
  Verdict(std::size_t count, Succeeded is_success, Late on_late)
      : succeeded(std::move(is_success)), late(std::move(on_late)), unwanted(count) {}

  void deliver(const platform::async::UnboundedSender<Answer<T>>& answers, std::size_t index,
               client_error::Result<T> result) {
    {
      std::lock_guard lock(mutex);
      if (!decided) {
        if (answers.send(Answer<T>{index, std::move(result)})) ++sent;
        return;
      }
      if (index >= late_before) return;  // listed after the deciding endpoint: never looked at
    }
    if (!succeeded(result)) late(index, std::move(result));
  }

  const Succeeded succeeded;
  const Late late;
  std::mutex mutex;
  bool decided = false;
  std::size_t late_before = 0;
  std::size_t sent = 0;
  // Set at the decision for the calls whose answers nobody will read: they are not parsed.
  std::vector<std::atomic<bool>> unwanted;
};

// One endpoint's call, run detached: it owns the call and a sending share, and hands its answer
// to the verdict once the call ends.
template <typename T, typename V>
boost::asio::awaitable<void> answer_into(std::shared_ptr<V> verdict,
                                         platform::async::UnboundedSender<Answer<T>> answers, std::size_t index,
                                         Call* record, boost::asio::awaitable<client_error::Result<T>> call) {
  std::optional<client_error::Result<T>> result;
  try {
    result.emplace(co_await std::move(call));
  } catch (...) {
    result.emplace(tl::unexpected(escaped_error(std::current_exception())));
  }
  record->timed_out = !*result && timed_out(result->error());
  verdict->deliver(answers, index, std::move(*result));
}

// `start(url, unwanted)` makes the call of one endpoint; it must be a coroutine that owns what it
// uses, since it may outlive the operation. `unwanted` is set once nobody will read its answer (an
// endpoint listed after the deciding one), so that its answer is neither parsed nor decoded. `succeeded(answer)` says
// whether an answer may decide the operation. `take(index, answer)` runs inside the calling task: it sees the failures
// that came before the decision in list order (those of endpoints listed before the deciding one, or all of them when
// nothing decides), then the deciding answer. Whatever a later endpoint answers after that is never looked at.
// `late(index, answer)` sees the failure of an endpoint listed before the deciding one that came after the decision,
// when its call ends: it runs on any thread, possibly after the operation, and must own what it uses.
//
// When no success has come, every endpoint that answered has failed, and each one still out is
// judged stuck, the operation ends without them.
template <typename T, typename Start, typename Succeeded, typename Take, typename Late>
boost::asio::awaitable<void> fan_out(std::vector<std::string> urls, Start start, Decision decision, Succeeded succeeded,
                                     Take take, Late late, CallBudget budget) {
  if (urls.empty()) co_return;
  using Clock = std::chrono::steady_clock;
  const std::size_t count = urls.size();
  const auto executor = co_await boost::asio::this_coro::executor;
  LeftoverCalls& leftovers = LeftoverCalls::process();
  const auto head_start = leftovers.head_start();
  const LeftoverLimits limits{budget.leftovers,
                              leftover_cap(budget.leftovers, count, platform::http::Engine::descriptor_limit())};
  // Calls that can be cancelled run on a strand of their own and are cancelled from it, which
  // costs each of their completions a hand-off; so they are made only while a leftover is stuck
  // or the leftovers hold half the descriptors left to them.
  std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand;
  std::shared_ptr<CallSignals> signals;
  if (leftovers.has_stuck() || leftovers.count() >= limits.descriptors / 2) {
    strand.emplace(boost::asio::make_strand(executor));
    signals = std::make_shared<CallSignals>(count);
  }
  std::vector<std::shared_ptr<Call>> calls;
  calls.reserve(count);
  for (std::size_t i = 0; i < count; ++i) calls.push_back(std::make_shared<Call>(CallCancel{strand, signals, i}));
  leftovers.enter(calls, urls);

  using Shared = Verdict<T, Succeeded, Late>;
  auto verdict = std::make_shared<Shared>(count, succeeded, std::move(late));
  auto [sender, receiver] = platform::async::unbounded_channel<Answer<T>>();
  for (std::size_t i = 0; i < count; ++i) {
    rpc_sender::Unwanted unwanted(verdict, &verdict->unwanted[i]);
    auto answering =
        answer_into<T, Shared>(verdict, sender, i, calls[i].get(), start(std::move(urls[i]), std::move(unwanted)));
    if (strand) {
      boost::asio::co_spawn(*strand, std::move(answering),
                            boost::asio::bind_cancellation_slot(signals->signals[i].slot(), CallEnded{calls[i]}));
    } else {
      boost::asio::co_spawn(executor, std::move(answering), CallEnded{calls[i]});
    }
  }
  { auto released = std::move(sender); }  // the channel ends once every call has answered

  std::vector<std::optional<client_error::Result<T>>> arrived(count);
  std::size_t received = 0;
  std::size_t next = 0;  // the answers before it have been taken, in list order
  std::optional<std::size_t> decider;
  std::optional<Clock::time_point> first_success;
  std::optional<Clock::time_point> deadline;
  // The calls at [from, to) that have not answered.
  const auto out = [&](std::size_t from, std::size_t to) {
    std::vector<const Call*> pending;
    for (std::size_t i = from; i < to; ++i) {
      if (!arrived[i]) pending.push_back(calls[i].get());
    }
    return pending;
  };
  for (;;) {
    std::vector<Answer<T>> answers;
    if (deadline) {
      auto receiving = receiver.recv_many_until(count, *deadline);
      answers = co_await std::move(receiving);
    } else {
      auto receiving = receiver.recv_many(count);
      answers = co_await std::move(receiving);
    }
    if (answers.empty() && (!deadline || Clock::now() < *deadline)) {
      // Not reached: every call sends its answer before it lets go of its share.
      for (auto& answer : arrived) {
        if (!answer)
          answer.emplace(tl::unexpected(client_error::Error::custom("the endpoint call ended without an answer")));
      }
    }
    received += answers.size();
    for (auto& answer : answers) arrived[answer.first].emplace(std::move(answer.second));

    // In list order as far as the answers go.
    while (next < count && arrived[next]) {
      if (succeeded(*arrived[next])) {
        decider = next;
        break;
      }
      take(next, std::move(*arrived[next]));
      ++next;
    }
    if (decider || next == count) break;

    deadline.reset();
    std::optional<std::size_t> success;
    for (std::size_t i = next + 1; i < count && !success; ++i) {
      if (arrived[i] && succeeded(*arrived[i])) success = i;
    }
    if (success) {
      if (decision == Decision::FirstSuccess) {
        decider = success;
        break;
      }
      const auto now = Clock::now();
      if (!first_success) first_success = now;
      if (now >= *first_success + head_start || leftovers.all_stuck(out(next, *success))) {
        decider = success;
        break;
      }
      deadline = *first_success + head_start;
    } else if (received > 0) {
      if (leftovers.all_stuck(out(next, count))) break;
      deadline = Clock::now() + head_start;  // judged again then
    }
  }

  // Decided: from now on the calls judge their own answers.
  const std::size_t late_before = decider ? *decider : count;
  std::size_t unseen = 0;
  {
    std::lock_guard lock(verdict->mutex);
    verdict->decided = true;
    verdict->late_before = late_before;
    unseen = verdict->sent - received;
  }
  for (std::size_t i = late_before + 1; i < count; ++i) {
    if (!arrived[i]) verdict->unwanted[i].store(true, std::memory_order_release);
  }
  for (std::size_t i = next; i < late_before; ++i) {
    if (arrived[i]) take(i, std::move(*arrived[i]));
  }
  if (decider) take(*decider, std::move(*arrived[*decider]));
  if (unseen > 0) {
    // Sent before the decision and not yet looked at: late, as if they had come after it.
    auto receiving = receiver.recv_many_until(unseen, Clock::now());
    for (auto& answer : co_await std::move(receiving)) {
      const std::size_t i = answer.first;
      arrived[i].emplace(std::move(answer.second));
      if (i < late_before && !verdict->succeeded(*arrived[i])) verdict->late(i, std::move(*arrived[i]));
    }
  }
  std::vector<std::shared_ptr<Call>> outstanding;
  for (std::size_t i = 0; i < count; ++i) {
    if (!arrived[i]) outstanding.push_back(calls[i]);
  }
  // Cancelling a call also closes its connection, so only stuck or excess leftovers are.
  if (!outstanding.empty()) leftovers.add(outstanding, limits);
}

}  // namespace common::orvane_rpc_pool::detail
