#pragma once
// The waiters that other threads hold for one execution context: the handlers of coroutines
// suspended on a curl transfer, a broker connection or a lock. When the context shuts down, the
// handlers still held are destroyed there, and a completion already taken for it is waited for
// until it has been posted. So no completion ever reaches a context that is gone, whose memory a
// new context may have taken (its work count would be thrown off, and its workers could end).
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

namespace platform::async {

// What a waiter gives up at its context's shutdown; destroyed once the set's lock is released.
struct Released {
  virtual ~Released() = default;
};

// One waiter held for a context, registered in its set while it holds a handler.
class HeldWaiter {
 public:
  virtual ~HeldWaiter() = default;
  // Under the set's lock, at the context's shutdown: moves what keeps the waiter (its handler, its
  // work) into `out`, to be destroyed after the lock.
  virtual void release(std::vector<std::unique_ptr<Released>>& out) = 0;
};

struct WaiterSet {
  std::mutex mutex;
  std::condition_variable posted;
  bool shut = false;
  std::size_t posting = 0;  // completions taken, not yet posted (and their executors not yet let go)
  std::unordered_set<HeldWaiter*> held;

  // The set of `context`, made with it.
  static std::shared_ptr<WaiterSet> of(boost::asio::execution_context& context);

  template <typename Executor>
  static std::shared_ptr<WaiterSet> of_executor(const Executor& executor) {
    return of(boost::asio::query(executor, boost::asio::execution::context));
  }

  // Registers `waiter`; false once the context is shutting down (the waiter is then to be
  // dropped at once).
  bool enter(HeldWaiter* waiter) {
    std::lock_guard lock(mutex);
    if (shut) return false;
    held.insert(waiter);
    return true;
  }
  void leave(HeldWaiter* waiter) {
    std::lock_guard lock(mutex);
    held.erase(waiter);
  }
};

// Held from the moment a completion is taken until it has been posted and its executor let go:
// the context's shutdown waits for it.
class PostingHold {
 public:
  // Under `set->mutex`, with the completion taken.
  static PostingHold taken_locked(std::shared_ptr<WaiterSet> set) {
    ++set->posting;
    return PostingHold(std::move(set));
  }
  PostingHold(PostingHold&&) noexcept = default;
  PostingHold& operator=(PostingHold&&) = delete;
  PostingHold(const PostingHold&) = delete;
  PostingHold& operator=(const PostingHold&) = delete;
  ~PostingHold() {
    if (!set_) return;
    std::lock_guard lock(set_->mutex);
    if (--set_->posting == 0) set_->posted.notify_all();
  }

 private:
  explicit PostingHold(std::shared_ptr<WaiterSet> set) noexcept : set_(std::move(set)) {}
  std::shared_ptr<WaiterSet> set_;
};

}  // namespace platform::async
