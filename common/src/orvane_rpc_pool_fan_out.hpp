#pragma once
// The endpoint fan-out: one call per URL, all started at once. Where any one endpoint's success
// proves the fact, the first success to arrive decides; an account read and a blockhash keep the
// list's order of preference, but give the endpoints listed before a success only a bounded head
// start, and none to an endpoint judged stuck or slow. Answers are otherwise judged in list order. The calls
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

#include "orvane_rpc_client/nonblocking/rpc_client.hpp"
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

// The client of an endpoint URL, kept across calls and shared by every pool and operation: a
// client per call cost a new HTTP client each time. A list that keeps changing only ever refills
// the table.
orvane_rpc_client::nonblocking::rpc_client::RpcClient client_for(const std::string& url);

template <typename T>
using Answer = std::pair<std::size_t, client_error::Result<T>>;

// A leftover call (a call still running after its fan-out was decided) is stuck once it is this
// much older than its decision: far beyond a healthy endpoint's lag, far under the HTTP time-out.
inline constexpr std::chrono::milliseconds STUCK_BOUND{2000};

// How long an account read waits for the endpoints listed before one that has answered with the
// account: well beyond a healthy endpoint's lag behind another, far under the HTTP time-out.
inline constexpr std::chrono::milliseconds HEAD_START{500};

// An earlier endpoint that lost its head start on this many reads in a row is judged slow: its
// head start would only delay every read.
inline constexpr unsigned SLOW_AFTER = 8;

// How often a read still gives its head start to an endpoint judged slow, or stuck by a time-out
// alone, so that one that is well again wins a read and is trusted again.
inline constexpr std::chrono::milliseconds PROBE_INTERVAL{1000};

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
// It also judges each endpoint URL by its newest evidence. Stuck: it holds a leftover past the
// stuck bound, or a call timed out or was cancelled as stuck, unless a call made later had an
// HTTP answer (which clears the judgement for every call made before it). Slow: it lost its head
// start on each of its last SLOW_AFTER reads, until it wins one.
class LeftoverCalls {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::int64_t kNone = INT64_MIN;

  struct Endpoint {
    std::list<Call*> leftovers;   // its leftovers made after its newest answered call, oldest first
    std::size_t calls = 0;        // the calls that refer to it (alive, ended or not)
    std::uint64_t made = 0;       // the number of its newest call
    std::uint64_t answered = 0;   // the number of its newest call that had an HTTP answer
    std::uint64_t stuck = 0;      // the number of its newest call that timed out or was cancelled as stuck
    unsigned lost = 0;            // reads in a row whose head start it lost
    std::int64_t probed = kNone;  // when a read last gave it the head start while judged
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
    return oldest != kNone && now_ticks() - oldest >= stuck_bound_ticks();
  }
  // Ties each call to the endpoint of the URL at its index, and numbers it among that endpoint's calls.
  void enter(const std::vector<std::shared_ptr<Call>>& calls, const std::vector<std::string>& urls);
  // Whether the endpoint of every call in `calls` is judged stuck.
  bool all_stuck(const std::vector<const Call*>& calls);
  // Whether a read gives the endpoint of `call`, listed before an answered one, no head start:
  // judged stuck, or judged slow (or stuck by a time-out alone) and not due for a probe.
  bool waives(const Call& call);
  // A read decided by a later endpoint: each earlier endpoint that answered in time won it (`true`),
  // each one out that had its head start lost it. One given none (`waived`) wins it still when
  // its call is answered within the head start of the decision.
  void judge_read(const std::vector<std::pair<const Call*, bool>>& earlier, const std::vector<Call*>& waived);
  // Lists the calls of a decided fan-out that have not ended, then cancels the oldest
  // cancellable leftovers beyond `limits`.
  void add(const std::vector<std::shared_ptr<Call>>& calls, LeftoverLimits limits);
  // A call has ended: it is no leftover, and it is never listed later. It is evidence for its
  // endpoint when it had an answer, or timed out without being cancelled.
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
  // Tests change the probe interval; the service keeps PROBE_INTERVAL.
  void set_probe_interval(std::chrono::milliseconds interval) noexcept {
    probe_interval_.store(std::chrono::duration_cast<Clock::duration>(interval).count(), std::memory_order_relaxed);
  }

 private:
  // Past this many endpoints, those without calls are forgotten (a list that keeps changing only
  // ever refills the table).
  static constexpr std::size_t kKeptEndpoints = 1024;
  LeftoverCalls() = default;
  static std::int64_t now_ticks() noexcept { return Clock::now().time_since_epoch().count(); }
  std::int64_t stuck_bound_ticks() const noexcept { return stuck_bound_.load(std::memory_order_relaxed); }
  // Under the mutex: whether `endpoint` holds a leftover past the stuck bound made after its
  // newest answered call (those made before are dropped from its list on the way).
  bool holds_stuck(Endpoint& endpoint, std::int64_t now);
  // Under the mutex: whether `endpoint` is judged stuck.
  bool stuck(Endpoint& endpoint, std::int64_t now) {
    return endpoint.stuck > endpoint.answered || holds_stuck(endpoint, now);
  }
  // Under the mutex: the call numbered `number` timed out or was cancelled as stuck.
  static void note_stuck(Endpoint& endpoint, std::uint64_t number, std::int64_t now);
  // Under the mutex: takes `call` off the lists.
  void unlist(Call& call);
  // Under the mutex, after every change of the list.
  void note_changed();

  std::mutex mutex_;
  std::list<Call*> oldest_first_;
  std::unordered_map<std::string, Endpoint> endpoints_;
  std::atomic<std::size_t> count_{0};
  std::atomic<std::int64_t> oldest_decided_{kNone};
  std::atomic<std::int64_t> stuck_bound_{std::chrono::duration_cast<Clock::duration>(STUCK_BOUND).count()};
  std::atomic<std::int64_t> head_start_{HEAD_START.count()};
  std::atomic<std::int64_t> probe_interval_{std::chrono::duration_cast<Clock::duration>(PROBE_INTERVAL).count()};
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
  bool answered = false;  // any HTTP answer
  // Guarded by the leftovers' mutex.
  bool ended = false;
  bool listed = false;
  bool judging = false;  // in its endpoint's list of leftovers
  bool cancelled = false;
  std::uint64_t number = 0;                       // among its endpoint's calls, in the order they were made
  std::int64_t waived_at = LeftoverCalls::kNone;  // when a read was decided without its head start
  std::int64_t decided = 0;                       // steady clock ticks
  std::list<Call*>::iterator at;
  LeftoverCalls::Endpoint* endpoint = nullptr;
  std::list<Call*>::iterator endpoint_at;
};

inline void LeftoverCalls::note_changed() {
  count_.store(oldest_first_.size(), std::memory_order_relaxed);
  oldest_decided_.store(oldest_first_.empty() ? kNone : oldest_first_.front()->decided, std::memory_order_relaxed);
}

inline void LeftoverCalls::unlist(Call& call) {
  if (call.judging) call.endpoint->leftovers.erase(call.endpoint_at);
  call.judging = false;
  if (!call.listed) return;
  oldest_first_.erase(call.at);
  call.listed = false;
}

inline bool LeftoverCalls::holds_stuck(Endpoint& endpoint, std::int64_t now) {
  auto& held = endpoint.leftovers;
  while (!held.empty() && held.front()->number <= endpoint.answered) {
    held.front()->judging = false;
    held.pop_front();
  }
  return !held.empty() && held.front()->decided <= now - stuck_bound_ticks();
}

inline void LeftoverCalls::note_stuck(Endpoint& endpoint, std::uint64_t number, std::int64_t now) {
  if (number <= endpoint.stuck) return;
  // Newly judged by this evidence: its first probe comes an interval later.
  if (endpoint.stuck <= endpoint.answered && number > endpoint.answered) endpoint.probed = now;
  endpoint.stuck = number;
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
    calls[i]->number = ++endpoint.made;
  }
}

inline bool LeftoverCalls::all_stuck(const std::vector<const Call*>& calls) {
  std::lock_guard lock(mutex_);
  const std::int64_t now = now_ticks();
  return std::all_of(calls.begin(), calls.end(),
                     [&](const Call* call) { return call->endpoint != nullptr && stuck(*call->endpoint, now); });
}

inline bool LeftoverCalls::waives(const Call& call) {
  if (call.endpoint == nullptr) return false;
  std::lock_guard lock(mutex_);
  Endpoint& endpoint = *call.endpoint;
  const std::int64_t now = now_ticks();
  // A leftover that is stuck now is the strongest evidence: no probe while it is held.
  if (holds_stuck(endpoint, now)) return true;
  if (endpoint.stuck <= endpoint.answered && endpoint.lost < SLOW_AFTER) return false;
  if (endpoint.probed == kNone || now - endpoint.probed >= probe_interval_.load(std::memory_order_relaxed)) {
    endpoint.probed = now;
    return false;
  }
  return true;
}

inline void LeftoverCalls::judge_read(const std::vector<std::pair<const Call*, bool>>& earlier,
                                      const std::vector<Call*>& waived) {
  std::lock_guard lock(mutex_);
  const std::int64_t now = now_ticks();
  for (Call* call : waived) call->waived_at = now;
  for (const auto& [call, won] : earlier) {
    if (call->endpoint == nullptr) continue;
    Endpoint& endpoint = *call->endpoint;
    if (won) {
      endpoint.lost = 0;
    } else if (++endpoint.lost == SLOW_AFTER) {
      endpoint.probed = now;  // newly judged slow: its first probe comes an interval later
    }
  }
}

inline void LeftoverCalls::add(const std::vector<std::shared_ptr<Call>>& calls, LeftoverLimits limits) {
  std::vector<CallCancel> cancelled;
  {
    std::lock_guard lock(mutex_);
    // Taken under the lock, so the lists stay in the order of the decisions.
    const std::int64_t now = now_ticks();
    const std::int64_t stuck_before = now - stuck_bound_ticks();
    for (const auto& call : calls) {
      if (call->ended || call->listed) continue;
      call->decided = now;
      call->at = oldest_first_.insert(oldest_first_.end(), call.get());
      call->listed = true;
      if (call->endpoint != nullptr && call->number > call->endpoint->answered) {
        call->endpoint_at = call->endpoint->leftovers.insert(call->endpoint->leftovers.end(), call.get());
        call->judging = true;
      }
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
        // Cut off past the stuck bound, the call counts as stuck; cut off younger (for the
        // descriptors), it is no evidence either way.
        if (oldest->endpoint != nullptr && oldest->decided <= stuck_before) {
          note_stuck(*oldest->endpoint, oldest->number, now);
        }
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
  if (Endpoint* endpoint = call.endpoint; endpoint != nullptr) {
    if (call.answered) {
      endpoint->answered = std::max(endpoint->answered, call.number);
      const auto head_start = std::chrono::milliseconds(head_start_.load(std::memory_order_relaxed));
      // Given no head start, it would have won it: not slow.
      if (call.waived_at != kNone &&
          now_ticks() - call.waived_at <= std::chrono::duration_cast<Clock::duration>(head_start).count()) {
        endpoint->lost = 0;
      }
    } else if (call.timed_out && !call.cancelled) {
      note_stuck(*endpoint, call.number, now_ticks());
    }
  }
  const bool was_listed = call.listed;
  unlist(call);
  if (was_listed) note_changed();
}

inline void LeftoverCalls::gone(Call& call) {
  std::lock_guard lock(mutex_);
  call.ended = true;
  if (call.endpoint != nullptr) --call.endpoint->calls;
  const bool was_listed = call.listed;
  unlist(call);
  if (was_listed) note_changed();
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
  // once when each of those still out is given no head start (`LeftoverCalls::waives`).
  ListOrder,
};

// How a fan-out without a success may end.
enum class Ending {
  // Once every endpoint still out is judged stuck: the operation is repeated at no cost.
  WithoutStuck,
  // Only once every call has answered or ended: a send given up early was sent again while the
  // first could still land.
  EveryCall,
};

// What a fan-out shares with its calls: whether it is decided, and how a call that ends after
// that is judged. An answer reaches the fan-out only before its decision (it is sent under the
// mutex); afterwards the failure of an endpoint listed before the deciding one goes to `late`,
// and so does any answer once the fan-out ended without a success, so every answer of those is
// seen once, in time or late.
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
    }
    judge_late(index, std::move(result));
  }
  // After the decision.
  void judge_late(std::size_t index, client_error::Result<T> result) const {
    if (index >= late_before) return;  // listed after the deciding endpoint: never looked at
    if (late_before == unwanted.size() || !succeeded(result)) late(index, std::move(result));
  }

  const Succeeded succeeded;
  const Late late;
  std::mutex mutex;
  bool decided = false;
  std::size_t late_before = 0;
  std::size_t sent = 0;
  // Set at the decision for the calls whose answers nobody will read: they are not parsed.
  std::vector<std::atomic<bool>> unwanted;
  // Set at the decision: no call is sent again after a 429.
  std::atomic<bool> no_resend{false};
};

// Whether a failed call had an HTTP answer of its endpoint: a status, an RPC error, a body that
// did not read, or one left unread.
bool answered(const client_error::Error& error) noexcept;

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
  record->answered = *result || answered(result->error());
  record->timed_out = !*result && timed_out(result->error());
  verdict->deliver(answers, index, std::move(*result));
}

// One fan-out, in the order it runs: the calls start, their answers are judged as they come
// until the operation is decided (or ends without a success), the decision is settled (the
// answers handed to the operation in list order), and the calls still running are handed on as
// leftovers.
template <typename T, typename Succeeded, typename Take, typename Late>
class FanOut {
 public:
  using Clock = std::chrono::steady_clock;
  using Shared = Verdict<T, Succeeded, Late>;

  FanOut(std::size_t count, Decision decision, Ending ending, Succeeded succeeded, Take take, Late late,
         CallBudget budget)
      : count_(count),
        decision_(decision),
        ending_(ending),
        succeeded_(succeeded),
        take_(std::move(take)),
        leftovers_(LeftoverCalls::process()),
        head_start_(leftovers_.head_start()),
        limits_{budget.leftovers, leftover_cap(budget.leftovers, count, platform::http::Engine::descriptor_limit())},
        verdict_(std::make_shared<Shared>(count, std::move(succeeded), std::move(late))),
        arrived_(count),
        waived_(count) {}

  // One detached call per URL. Calls that can be cancelled run on a strand of their own and are
  // cancelled from it, which costs each of their completions a hand-off; so they are made only
  // while a leftover is stuck or the leftovers hold half the descriptors left to them.
  template <typename Start>
  void start_calls(std::vector<std::string> urls, Start& start, const boost::asio::any_io_executor& executor) {
    std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand;
    std::shared_ptr<CallSignals> signals;
    if (leftovers_.has_stuck() || leftovers_.count() >= limits_.descriptors / 2) {
      strand.emplace(boost::asio::make_strand(executor));
      signals = std::make_shared<CallSignals>(count_);
    }
    calls_.reserve(count_);
    for (std::size_t i = 0; i < count_; ++i) calls_.push_back(std::make_shared<Call>(CallCancel{strand, signals, i}));
    leftovers_.enter(calls_, urls);
    auto [sender, receiver] = platform::async::unbounded_channel<Answer<T>>();
    receiver_.emplace(std::move(receiver));
    const rpc_sender::Unwanted::Flag no_resend(verdict_, &verdict_->no_resend);
    for (std::size_t i = 0; i < count_; ++i) {
      rpc_sender::Unwanted unwanted(rpc_sender::Unwanted::Flag(verdict_, &verdict_->unwanted[i]), no_resend);
      auto answering =
          answer_into<T, Shared>(verdict_, sender, i, calls_[i].get(), start(std::move(urls[i]), std::move(unwanted)));
      if (strand) {
        boost::asio::co_spawn(*strand, std::move(answering),
                              boost::asio::bind_cancellation_slot(signals->signals[i].slot(), CallEnded{calls_[i]}));
      } else {
        boost::asio::co_spawn(executor, std::move(answering), CallEnded{calls_[i]});
      }
    }
    // The channel ends once every call has answered: the sender goes with this scope.
  }

  // Takes the answers as they come until the operation is decided or ends without a success.
  boost::asio::awaitable<void> judge_answers() {
    for (;;) {
      std::vector<Answer<T>> answers;
      if (deadline_) {
        auto receiving = receiver_->recv_many_until(count_, *deadline_);
        answers = co_await std::move(receiving);
      } else {
        auto receiving = receiver_->recv_many(count_);
        answers = co_await std::move(receiving);
      }
      if (answers.empty() && (!deadline_ || Clock::now() < *deadline_)) {
        // Not reached: every call sends its answer before it lets go of its share.
        for (auto& answer : arrived_) {
          if (!answer)
            answer.emplace(tl::unexpected(client_error::Error::custom("the endpoint call ended without an answer")));
        }
      }
      received_ += answers.size();
      for (auto& answer : answers) arrived_[answer.first].emplace(std::move(answer.second));
      if (judged()) co_return;
    }
  }

  // Decided: from now on the calls judge their own answers. The operation takes what came in
  // list order, and a read's earlier endpoints are judged by whether they answered in time.
  void settle() {
    const std::size_t late_before = decider_ ? *decider_ : count_;
    {
      std::lock_guard lock(verdict_->mutex);
      verdict_->decided = true;
      verdict_->late_before = late_before;
      unseen_ = verdict_->sent - received_;
    }
    verdict_->no_resend.store(true, std::memory_order_release);
    for (std::size_t i = late_before + 1; i < count_; ++i) {
      if (!arrived_[i]) verdict_->unwanted[i].store(true, std::memory_order_release);
    }
    for (std::size_t i = next_; i < late_before; ++i) {
      if (arrived_[i]) take_(i, std::move(*arrived_[i]));
    }
    if (!decider_) return;
    take_(*decider_, std::move(*arrived_[*decider_]));
    if (decision_ != Decision::ListOrder) return;
    std::vector<std::pair<const Call*, bool>> earlier;
    std::vector<Call*> waived;
    for (std::size_t i = 0; i <= *decider_; ++i) {
      // One out that had its head start lost it; one given none is judged by when it answers.
      if (arrived_[i] || !waived_[i].value_or(false)) {
        earlier.emplace_back(calls_[i].get(), arrived_[i].has_value());
      } else {
        waived.push_back(calls_[i].get());
      }
    }
    leftovers_.judge_read(earlier, waived);
  }

  // Answers sent before the decision and not yet looked at are late, as if they had come after
  // it; the calls still running are left to end on their own, unless stuck or excess.
  boost::asio::awaitable<void> hand_on_leftovers() {
    if (unseen_ > 0) {
      auto receiving = receiver_->recv_many_until(unseen_, Clock::now());
      for (auto& answer : co_await std::move(receiving)) {
        const std::size_t i = answer.first;
        arrived_[i].emplace(std::move(answer.second));
        verdict_->judge_late(i, std::move(*arrived_[i]));
      }
    }
    std::vector<std::shared_ptr<Call>> outstanding;
    for (std::size_t i = 0; i < count_; ++i) {
      if (!arrived_[i]) outstanding.push_back(calls_[i]);
    }
    // Cancelling a call also closes its connection, so only stuck or excess leftovers are.
    if (!outstanding.empty()) leftovers_.add(outstanding, limits_);
  }

 private:
  // The answers so far, in list order as far as they go: whether the operation is decided or
  // ends without a success.
  bool judged() {
    while (next_ < count_ && arrived_[next_]) {
      if (succeeded_(*arrived_[next_])) {
        decider_ = next_;
        return true;
      }
      take_(next_, std::move(*arrived_[next_]));
      ++next_;
    }
    if (next_ == count_) return true;
    deadline_.reset();
    for (std::size_t i = next_ + 1; i < count_; ++i) {
      if (arrived_[i] && succeeded_(*arrived_[i])) return judge_success(i);
    }
    if (received_ == 0 || ending_ == Ending::EveryCall) return false;
    if (leftovers_.all_stuck(out(next_, count_))) return true;
    deadline_ = Clock::now() + head_start_;  // judged again then
    return false;
  }

  // A later endpoint's success, with an earlier one still out.
  bool judge_success(std::size_t success) {
    if (decision_ == Decision::FirstSuccess) {
      decider_ = success;
      return true;
    }
    const auto now = Clock::now();
    if (!first_success_) first_success_ = now;
    bool none_waits = true;  // every earlier endpoint still out is given no head start
    for (std::size_t i = next_; i < success; ++i) {
      if (arrived_[i]) continue;
      if (!waived_[i]) waived_[i] = leftovers_.waives(*calls_[i]);
      none_waits = none_waits && *waived_[i];
    }
    if (none_waits || now >= *first_success_ + head_start_) {
      decider_ = success;
      return true;
    }
    deadline_ = *first_success_ + head_start_;
    return false;
  }

  // The calls at [from, to) that have not answered.
  std::vector<const Call*> out(std::size_t from, std::size_t to) const {
    std::vector<const Call*> pending;
    for (std::size_t i = from; i < to; ++i) {
      if (!arrived_[i]) pending.push_back(calls_[i].get());
    }
    return pending;
  }

  const std::size_t count_;
  const Decision decision_;
  const Ending ending_;
  const Succeeded succeeded_;
  Take take_;
  LeftoverCalls& leftovers_;
  const std::chrono::milliseconds head_start_;
  const LeftoverLimits limits_;
  std::shared_ptr<Shared> verdict_;
  std::vector<std::shared_ptr<Call>> calls_;
  std::optional<platform::async::UnboundedReceiver<Answer<T>>> receiver_;
  std::vector<std::optional<client_error::Result<T>>> arrived_;
  std::vector<std::optional<bool>> waived_;  // a read's judgement of each earlier endpoint still out
  std::size_t received_ = 0;
  std::size_t next_ = 0;  // the answers before it have been taken, in list order
  std::size_t unseen_ = 0;
  std::optional<std::size_t> decider_;
  std::optional<Clock::time_point> first_success_;
  std::optional<Clock::time_point> deadline_;
};

// `start(url, unwanted)` makes the call of one endpoint; it must be a coroutine that owns what it
// uses, since it may outlive the operation. `unwanted.answer` is set once nobody will read its
// answer (an endpoint listed after the deciding one), so that its answer is neither parsed nor
// decoded; `unwanted.resend` once the operation is decided, so that it is not sent again after a
// 429. `succeeded(answer)` says whether an answer may decide the operation. `take(index, answer)`
// runs inside the calling task: it sees the failures that came before the decision in list order
// (those of endpoints listed before the deciding one, or all of them when nothing decides), then
// the deciding answer. Whatever a later endpoint answers after that is never looked at.
// `late(index, answer)` sees the failure of an endpoint listed before the deciding one that came
// after the decision, and any answer (a success too) that came after the operation ended without
// one, when its call ends: it runs on any thread, possibly after the operation, and must own what
// it uses.
//
// With `Ending::WithoutStuck`, when no success has come, every endpoint that answered has failed,
// and each one still out is judged stuck, the operation ends without them.
template <typename T, typename Start, typename Succeeded, typename Take, typename Late>
boost::asio::awaitable<void> fan_out(std::vector<std::string> urls, Start start, Decision decision, Succeeded succeeded,
                                     Take take, Late late, CallBudget budget, Ending ending = Ending::WithoutStuck) {
  if (urls.empty()) co_return;
  const auto executor = co_await boost::asio::this_coro::executor;
  FanOut<T, Succeeded, Take, Late> fan(urls.size(), decision, ending, std::move(succeeded), std::move(take),
                                       std::move(late), budget);
  fan.start_calls(std::move(urls), start, executor);
  auto judging = fan.judge_answers();
  co_await std::move(judging);
  fan.settle();
  auto handing_on = fan.hand_on_leftovers();
  co_await std::move(handing_on);
}

}  // namespace common::orvane_rpc_pool::detail
