#pragma once
// A one-shot hand-off from any thread back to a suspended coroutine.
//
// `suspend_with<T>(start)` suspends the calling coroutine and hands `start` a `Completion<T>`;
// whoever holds it (another thread, a queue) later calls `complete(value)`, which resumes the
// coroutine with `value` on its own executor, never inline. While a completion is pending the
// executor counts it as outstanding work, so a runtime does not run dry under a waiting task.
#include <memory>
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

template <typename T>
class Completion {
 public:
  using Handler = boost::asio::any_completion_handler<void(T)>;

  Completion() = default;

  template <typename H>
  requires(!std::is_same_v<std::decay_t<H>, Completion> &&
           !std::is_same_v<std::decay_t<H>, Handler>) explicit Completion(H&& handler)
      : work_(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                  boost::asio::execution::outstanding_work.tracked)),
        handler_(std::forward<H>(handler)) {}

  Completion(Completion&&) noexcept = default;
  // Asio 1.26's any_completion_handler move assignment recurses for ever; swap instead.
  Completion& operator=(Completion&& other) noexcept {
    if (this != &other) {
      abandon();
      Handler taken(std::move(other.handler_));
      handler_.swap(taken);
      work_ = std::move(other.work_);
    }
    return *this;
  }
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;

  // A completion dropped unused resumes its waiter with an error where T can carry one.
  ~Completion() { abandon(); }

  explicit operator bool() const noexcept { return static_cast<bool>(handler_); }

  // Resumes the waiter with `value` on its executor; does nothing when already used.
  void complete(T value) {
    if (!handler_) return;
    Handler handler = std::move(handler_);
    boost::asio::any_io_executor work = std::move(work_);
    auto executor = work;
    auto resume = [handler = std::move(handler), work = std::move(work), value = std::move(value)]() mutable {
      std::move(handler)(std::move(value));
    };
    if (CompletionBatch* batch = CompletionBatch::current()) {
      batch->add(executor, std::move(resume));
    } else {
      boost::asio::post(executor, std::move(resume));
    }
  }

 private:
  void abandon() {
    if constexpr (std::is_constructible_v<T, tl::unexpected<Error>>) {
      if (handler_) complete(T(fail("the operation was abandoned")));
    }
  }

  boost::asio::any_io_executor work_;
  Handler handler_;
};

// Suspends the caller and calls `start(Completion<T>)` once it is suspended.
template <typename T, typename Start>
boost::asio::awaitable<T> suspend_with(Start start) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(T)>(
      [](auto handler, Start s) { std::move(s)(Completion<T>(std::move(handler))); }, boost::asio::use_awaitable,
      std::move(start));
}

}  // namespace platform::async
