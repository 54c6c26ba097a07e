#pragma once
// An unbounded multi-producer, single-consumer channel for coroutines.
//
// Sending never waits: it queues the value or fails with "channel closed" once the receiver is
// gone. The receiver takes up to N queued values at once and sees the end of the channel once
// every sender is gone and the queue is drained. Senders are copyable shares and may be used
// from any thread; the receiver is move-only and is used by one task at a time.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "platform/async/completion.hpp"
#include "platform/error.hpp"

namespace platform::async {

namespace detail {

// A receive waiting for the channel: a completion held in its context's waiter set, so a context
// that shuts down first takes the waiting receive with it, and no sender posts to a context that
// is gone.
using PendingReceive = Completion<boost::system::error_code>;

// A receive's handler: the canceller it put in the caller's slot goes before the caller resumes.
template <typename Handler>
struct SlotClearing {
  Handler handler;
  boost::asio::cancellation_slot slot;

  using executor_type = boost::asio::associated_executor_t<Handler>;
  executor_type get_executor() const noexcept { return boost::asio::get_associated_executor(handler); }

  void operator()(boost::system::error_code ec) {
    if (slot.is_connected()) slot.clear();
    std::move(handler)(ec);
  }
};

template <typename T>
struct ChannelState {
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
  PendingReceive waiter;
  // Counts the waits, so that a deadline completes only the wait it was set for.
  std::uint64_t wait_count = 0;

  // Whether a waiting receiver has something to look at.
  bool ready_locked() const { return !queue.empty() || senders == 0 || !receiver_alive; }

  // Called with the mutex held; the caller completes what it gets after unlocking.
  PendingReceive take_waiter_locked() { return std::move(waiter); }

  void wake() {
    std::unique_lock lock(mutex);
    PendingReceive taken = take_waiter_locked();
    lock.unlock();
    taken.complete({});
  }
};

}  // namespace detail

template <typename T>
class UnboundedReceiver;

template <typename T>
class UnboundedSender {
 public:
  UnboundedSender(const UnboundedSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  UnboundedSender(UnboundedSender&& other) noexcept : state_(std::move(other.state_)) {}
  UnboundedSender& operator=(UnboundedSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~UnboundedSender() { release(); }

  // Queues `value`; fails with "channel closed" (dropping it) once the receiver is gone.
  Status send(T value) const {
    if (!state_) return fail("channel closed");
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive) {
      lock.unlock();
      return fail("channel closed");
    }
    state_->queue.push_back(std::move(value));
    detail::PendingReceive taken = state_->take_waiter_locked();
    lock.unlock();
    taken.complete({});
    return ok();
  }

  // The values queued and not yet taken by the receiver.
  std::size_t queued() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

  // Whether the receiver is gone, so that every send fails.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  template <typename U>
  friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> unbounded_channel();

  explicit UnboundedSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->wake();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class UnboundedReceiver {
 public:
  UnboundedReceiver(const UnboundedReceiver&) = delete;
  UnboundedReceiver& operator=(const UnboundedReceiver&) = delete;
  UnboundedReceiver(UnboundedReceiver&& other) noexcept : state_(std::move(other.state_)) {}
  UnboundedReceiver& operator=(UnboundedReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~UnboundedReceiver() { close(); }

  // Up to `limit` values (at least one) in the order they were sent, waiting while none is
  // queued; an empty list once every sender is gone and the queue is drained.
  // Only one receive may be pending at a time. Cancellable (throws operation_aborted).
  boost::asio::awaitable<std::vector<T>> recv_many(std::size_t limit) {
    return recv_many_on(state_, limit, std::nullopt);
  }

  // As `recv_many`, but waiting no later than `deadline`: possibly none once it has passed.
  boost::asio::awaitable<std::vector<T>> recv_many_until(std::size_t limit,
                                                         std::chrono::steady_clock::time_point deadline) {
    return recv_many_on(state_, limit, deadline);
  }

  // One value, or none once the channel has ended.
  boost::asio::awaitable<std::optional<T>> recv() { return recv_one_on(state_); }

 private:
  template <typename U>
  friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> unbounded_channel();

  using State = detail::ChannelState<T>;

  explicit UnboundedReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Up to `limit` queued values, oldest first; the caller holds the state's mutex.
  static std::vector<T> take_locked(State& state, std::size_t limit) {
    std::vector<T> out;
    const std::size_t n = std::min(limit, state.queue.size());
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(std::move(state.queue.front()));
      state.queue.pop_front();
    }
    return out;
  }

  // The coroutines hold their own share of the state, so the receiver object may move meanwhile.
  static boost::asio::awaitable<std::vector<T>> recv_many_on(
      std::shared_ptr<State> state, std::size_t limit, std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!state) co_return std::vector<T>{};
    if (limit == 0) limit = 1;
    std::optional<boost::asio::steady_timer> timer;
    if (deadline) timer.emplace(co_await boost::asio::this_coro::executor);
    for (;;) {
      std::vector<T> out;
      std::uint64_t wait = 0;
      {
        std::lock_guard lock(state->mutex);
        if (!state->queue.empty()) {
          out = take_locked(*state, limit);
        } else if (state->senders == 0 || !state->receiver_alive) {
          co_return out;
        }
        wait = state->wait_count + 1;
      }
      if (!out.empty()) co_return out;
      if (!timer) {
        auto ready = wait_ready(state, std::nullopt);
        co_await std::move(ready);
        continue;
      }
      if (std::chrono::steady_clock::now() >= *deadline) co_return out;
      // The deadline ends this wait only; a send that came first has completed it already.
      timer->expires_at(*deadline);
      timer->async_wait([weak = std::weak_ptr<State>(state), wait](boost::system::error_code ec) {
        if (ec) return;
        auto locked = weak.lock();
        if (!locked) return;
        std::unique_lock lock(locked->mutex);
        if (locked->wait_count != wait) return;
        detail::PendingReceive taken = locked->take_waiter_locked();
        lock.unlock();
        taken.complete({});
      });
      auto ready = wait_ready(state, deadline);
      co_await std::move(ready);
      timer->cancel();
    }
  }

  static boost::asio::awaitable<std::optional<T>> recv_one_on(std::shared_ptr<State> state) {
    auto one_op = recv_many_on(std::move(state), 1, std::nullopt);
    std::vector<T> one = co_await std::move(one_op);
    if (one.empty()) co_return std::nullopt;
    co_return std::optional<T>(std::move(one.front()));
  }

  // Completes once something is queued, the last sender is gone, the receiver is closed or
  // `deadline` has passed. The deadline's timer may fire on another thread before the waiter is
  // registered, and then finds nothing to end: so the deadline is checked under the lock too.
  static auto wait_ready(std::shared_ptr<State> state, std::optional<std::chrono::steady_clock::time_point> deadline) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        [](auto handler, std::shared_ptr<State> st, std::optional<std::chrono::steady_clock::time_point> until) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          // Made before the lock: a context shutting down drops the handler (and its coroutine) here.
          detail::PendingReceive pending(
              detail::SlotClearing<std::decay_t<decltype(handler)>>{std::move(handler), slot});
          std::unique_lock lock(st->mutex);
          if (st->ready_locked() || (until && std::chrono::steady_clock::now() >= *until)) {
            lock.unlock();
            pending.complete({});
            return;
          }
          st->waiter = std::move(pending);
          ++st->wait_count;
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<State>(st)](boost::asio::cancellation_type type) {
              if (type == boost::asio::cancellation_type::none) return;
              auto locked = weak.lock();
              if (!locked) return;
              std::unique_lock inner(locked->mutex);
              detail::PendingReceive taken = locked->take_waiter_locked();
              inner.unlock();
              taken.complete(boost::asio::error::operation_aborted);
            });
          }
        },
        boost::asio::use_awaitable, std::move(state), deadline);
  }

  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    }
    state_->wake();
    state_.reset();
  }

  std::shared_ptr<State> state_;
};

template <typename T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {UnboundedSender<T>(state), UnboundedReceiver<T>(state)};
}

}  // namespace platform::async
