#include "platform/async/rw_lock.hpp"

#include <vector>

namespace platform::async::detail {

bool RwLockCore::may_enter(Mode mode) const noexcept {
  if (!waiters_.empty() || writer_) return false;
  return mode == Mode::Read || readers_ == 0;
}

bool RwLockCore::try_lock(Mode mode) {
  std::lock_guard guard(mutex_);
  if (!may_enter(mode)) return false;
  if (mode == Mode::Read) {
    ++readers_;
  } else {
    writer_ = true;
  }
  return true;
}

boost::asio::awaitable<void> RwLockCore::lock(std::shared_ptr<RwLockCore> core, Mode mode) {
  // The lock may have been released between the caller's try and this suspension: check again
  // under the mutex before queueing.
  auto op = suspend_with<bool>([core, mode](Completion<bool> wake) mutable {
    {
      std::lock_guard guard(core->mutex_);
      if (!core->may_enter(mode)) {
        core->waiters_.push_back(Waiter{mode, std::move(wake)});
        return;
      }
      if (mode == Mode::Read) {
        ++core->readers_;
      } else {
        core->writer_ = true;
      }
    }
    // Taken for a waiter that may be gone by now: then it is given back.
    wake.complete(true, [core, mode](bool) { core->unlock(mode); });
  });
  co_await std::move(op);
}

void RwLockCore::unlock(Mode mode) noexcept {
  std::vector<Waiter> woken;
  {
    std::lock_guard guard(mutex_);
    if (mode == Mode::Read) {
      --readers_;
    } else {
      writer_ = false;
    }
    // The lock passes straight to the waiters, so no newcomer slips in between.
    while (!waiters_.empty() && !writer_) {
      Waiter& next = waiters_.front();
      if (next.mode == Mode::Write) {
        if (readers_ != 0) break;
        writer_ = true;
      } else {
        ++readers_;
      }
      woken.push_back(std::move(next));
      waiters_.pop_front();
    }
  }
  // A waiter whose context has shut down gives its turn back, to the next waiter or to nobody.
  // Each waiter's coroutine keeps the lock alive until its hand-off is done or given back.
  for (auto& w : woken) w.wake.complete(true, [this, mode = w.mode](bool) { unlock(mode); });
}

std::size_t RwLockCore::readers() const {
  std::lock_guard guard(mutex_);
  return readers_;
}

bool RwLockCore::writing() const {
  std::lock_guard guard(mutex_);
  return writer_;
}

std::size_t RwLockCore::waiting() const {
  std::lock_guard guard(mutex_);
  return waiters_.size();
}

}  // namespace platform::async::detail
