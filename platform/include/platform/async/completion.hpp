#pragma once
// A one-shot hand-off from any thread back to a suspended coroutine.
//
// `suspend_with<T>(start)` suspends the calling coroutine and hands `start` a `Completion<T>`;
// whoever holds it (another thread, a queue) later calls `complete(value)`, which resumes the
// coroutine with `value` on its own executor, never inline. While a completion is pending the
// executor counts it as outstanding work, so a runtime does not run dry under a waiting task.
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/waiters.hpp"
#include "platform/error.hpp"

namespace platform::async {

// While one is alive on a thread, completions made on that thread are collected and handed to
// each executor in one go when it ends, in the order they were made. A thread that completes
// many operations in a burst (a connection thread) so wakes the runtime once per burst.
class CompletionBatch {
 public:
  CompletionBatch() : outer_(current_) { current_ = this; }
  ~CompletionBatch() {
    current_ = outer_;
    flush();
  }
  CompletionBatch(const CompletionBatch&) = delete;
  CompletionBatch& operator=(const CompletionBatch&) = delete;

  static CompletionBatch* current() noexcept { return current_; }

  // `hold`, when given, is released once `f` has been posted (not when it runs).
  template <typename F>
  void add(const boost::asio::any_io_executor& executor, F&& f, std::shared_ptr<void> hold = nullptr) {
    std::unique_ptr<Job> job = std::make_unique<JobOf<std::decay_t<F>>>(std::forward<F>(f));
    Group* into = nullptr;
    for (auto& group : groups_) {
      if (*group.executor == executor) {
        into = &group;
        break;
      }
    }
    if (into == nullptr) into = &groups_.emplace_back(Group{executor, {}, {}});
    into->jobs.push_back(std::move(job));
    if (hold) into->holds.push_back(std::move(hold));
  }

  void flush() {
    std::vector<Group> groups = std::move(groups_);
    groups_.clear();
    for (auto& group : groups) {
      boost::asio::post(*group.executor, [jobs = std::move(group.jobs)]() mutable {
        for (auto& job : jobs) job->run();
      });
      // The executor may count work on its context: it goes before the holds let that context end.
      group.executor.reset();
      group.holds.clear();
    }
  }

 private:
  struct Job {
    virtual ~Job() = default;
    virtual void run() = 0;
  };
  template <typename F>
  struct JobOf final : Job {
    explicit JobOf(F&& fn) : f(std::move(fn)) {}
    void run() override { f(); }
    F f;
  };
  struct Group {
    std::optional<boost::asio::any_io_executor> executor;
    std::vector<std::unique_ptr<Job>> jobs;
    std::vector<std::shared_ptr<void>> holds;
  };

  static inline thread_local CompletionBatch* current_ = nullptr;
  CompletionBatch* outer_;
  std::vector<Group> groups_;
};

// Hands a taken completion's `resume` to `executor` (with the thread's batch, when one is open).
// The executor may count work on its context: it is let go before `hold`, which keeps that
// context from ending until then.
template <typename F>
void post_taken(boost::asio::any_io_executor executor, F&& resume, PostingHold hold) {
  {
    const boost::asio::any_io_executor target(std::move(executor));
    if (CompletionBatch* batch = CompletionBatch::current()) {
      batch->add(target, std::forward<F>(resume), std::make_shared<PostingHold>(std::move(hold)));
    } else {
      boost::asio::post(target, std::forward<F>(resume));
    }
  }
}

template <typename T>
class Completion {
 public:
  using Handler = boost::asio::any_completion_handler<void(T)>;

  Completion() = default;

  template <typename H>
  requires(!std::is_same_v<std::decay_t<H>, Completion> &&
           !std::is_same_v<std::decay_t<H>, Handler>) explicit Completion(H&& handler) {
    auto executor = boost::asio::get_associated_executor(handler);
    auto slot = std::make_shared<Slot>();
    slot->set = WaiterSet::of_executor(executor);
    slot->work = boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked);
    slot->handler.emplace(std::forward<H>(handler));
    // A context that is shutting down takes no new waiter: it is dropped here, unresumed.
    if (slot->set->enter(slot.get())) slot_ = std::move(slot);
  }

  Completion(Completion&&) noexcept = default;
  Completion& operator=(Completion&& other) noexcept {
    if (this != &other) {
      abandon();
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;

  // A completion dropped unused resumes its waiter with an error where T can carry one.
  ~Completion() { abandon(); }

  explicit operator bool() const noexcept {
    if (!slot_) return false;
    std::lock_guard lock(slot_->set->mutex);
    return slot_->handler.has_value();
  }

  // Resumes the waiter with `value` on its executor; does nothing when already used, or when its
  // context has shut down meanwhile.
  void complete(T value) {
    std::optional<Taken> taken = take();
    if (!taken) return;
    auto executor = taken->work;
    auto resume = [handler = std::move(taken->handler), work = std::move(taken->work),
                   value = std::move(value)]() mutable { std::move(handler)(std::move(value)); };
    post_taken(std::move(executor), std::move(resume), std::move(taken->hold));
  }

  // As `complete(value)`, for a value that must not be lost with its waiter (a lock, a delivery):
  // when it cannot reach the waiter (nobody waits, or the waiter's context shuts down before or
  // after the hand-off), `undo(std::move(value))` runs instead, on the thread that finds it so.
  template <typename Undo>
  void complete(T value, Undo undo) {
    std::optional<Taken> taken = take();
    if (!taken) {
      undo(std::move(value));
      return;
    }
    auto executor = taken->work;
    post_taken(std::move(executor),
               Undoable<Undo>(std::move(taken->handler), std::move(taken->work), std::move(value), std::move(undo)),
               std::move(taken->hold));
  }

 private:
  // The waiter's handler, taken out of its slot for a completion, with what keeps its context.
  struct Taken {
    Handler handler;
    boost::asio::any_io_executor work;
    PostingHold hold;
  };

  // Takes the handler once; nothing when already used or when the context has dropped it.
  std::optional<Taken> take() {
    if (!slot_) return std::nullopt;
    std::shared_ptr<Slot> slot = std::move(slot_);
    std::lock_guard lock(slot->set->mutex);
    if (!slot->handler) return std::nullopt;
    std::optional<Taken> taken(
        Taken{std::move(*slot->handler), std::move(slot->work), PostingHold::taken_locked(slot->set)});
    slot->handler.reset();
    slot->set->held.erase(slot.get());
    return taken;
  }
  struct ReleasedWaiter final : Released {
    std::optional<Handler> handler;
    boost::asio::any_io_executor work;
  };
  struct Slot final : HeldWaiter {
    std::shared_ptr<WaiterSet> set;
    // Guarded by set->mutex once entered.
    std::optional<Handler> handler;
    boost::asio::any_io_executor work;

    ~Slot() override { set->leave(this); }
    void release(std::vector<std::unique_ptr<Released>>& out) override {
      if (!handler) return;
      auto released = std::make_unique<ReleasedWaiter>();
      released->handler.emplace(std::move(*handler));
      released->work = std::move(work);
      handler.reset();
      out.push_back(std::move(released));
    }
  };

  // A resumption that gives its value to `undo` if it is destroyed unrun (its context shut down
  // with it queued).
  template <typename Undo>
  class Undoable {
   public:
    Undoable(Handler handler, boost::asio::any_io_executor work, T value, Undo undo)
        : handler_(std::move(handler)), work_(std::move(work)), value_(std::move(value)), undo_(std::move(undo)) {}
    Undoable(Undoable&& other) noexcept
        : handler_(std::move(other.handler_)),
          work_(std::move(other.work_)),
          value_(std::move(other.value_)),
          undo_(std::move(other.undo_)) {
      other.value_.reset();
      other.undo_.reset();
    }
    Undoable& operator=(Undoable&&) = delete;
    Undoable(const Undoable&) = delete;
    Undoable& operator=(const Undoable&) = delete;
    ~Undoable() {
      // Before the handler goes: its coroutine may own what `undo` gives the value back to.
      if (value_ && undo_) {
        try {
          (*undo_)(std::move(*value_));
        } catch (...) {
          // Nothing more can be done for this value.
        }
      }
    }

    void operator()() {
      T value = std::move(*value_);
      value_.reset();
      undo_.reset();
      std::move(handler_)(std::move(value));
    }

   private:
    Handler handler_;
    boost::asio::any_io_executor work_;
    std::optional<T> value_;
    std::optional<Undo> undo_;
  };

  void abandon() {
    if constexpr (std::is_constructible_v<T, tl::unexpected<Error>>) {
      if (slot_) complete(T(fail("the operation was abandoned")));
    }
  }

  std::shared_ptr<Slot> slot_;
};

// Suspends the caller and calls `start(Completion<T>)` once it is suspended.
template <typename T, typename Start>
boost::asio::awaitable<T> suspend_with(Start start) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(T)>(
      [](auto handler, Start s) { std::move(s)(Completion<T>(std::move(handler))); }, boost::asio::use_awaitable,
      std::move(start));
}

}  // namespace platform::async
