/*
 * Counting semaphore whose permits are move-only handles that give themselves back on release.
 * acquire takes a permit at once through try_acquire when one is free and nobody is queued;
 * otherwise it suspends and queues a completion. give_back hands a freed permit straight to the
 * front waiter or, with none queued, raises the count, so waiters are served in arrival order. One
 * mutex guards the count and queue, and completions run outside it.
 */
#include "platform/async/semaphore.hpp"

#include <utility>

namespace platform::async {

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    // A permit already held is given back first, so assignment never drops one.
    release();
    semaphore_ = std::move(other.semaphore_);
  }
  return *this;
}

void SemaphorePermit::release() noexcept {
  // Moving the pointer out makes repeated release calls, and release after a move, do nothing.
  if (auto semaphore = std::move(semaphore_)) semaphore->give_back();
}

std::shared_ptr<Semaphore> Semaphore::create(std::size_t permits) {
  return std::shared_ptr<Semaphore>(new Semaphore(permits));
}

boost::asio::awaitable<SemaphorePermit> Semaphore::acquire(std::shared_ptr<Semaphore> semaphore) {
  if (auto permit = semaphore->try_acquire()) co_return permit;
  auto op = suspend_with<SemaphorePermit>([semaphore](Completion<SemaphorePermit> waiter) mutable {
    {
      std::lock_guard lock(semaphore->mutex_);
      // Checked again under the lock, since a permit may have been freed or a waiter queued after
      // try_acquire; a non-empty queue keeps a newcomer from overtaking older waiters.
      if (semaphore->available_ == 0 || !semaphore->waiters_.empty()) {
        semaphore->waiters_.push_back(std::move(waiter));
        return;
      }
      --semaphore->available_;
    }
    waiter.complete(SemaphorePermit(semaphore));
  });
  co_return co_await std::move(op);
}

SemaphorePermit Semaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (available_ == 0 || !waiters_.empty()) return {};
  --available_;
  return SemaphorePermit(shared_from_this());
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void Semaphore::give_back() noexcept {
  Completion<SemaphorePermit> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      ++available_;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  // The permit passes straight to the longest waiter.
  next.complete(SemaphorePermit(shared_from_this()));
}

}  // namespace platform::async
