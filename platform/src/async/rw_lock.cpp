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
    wake.complete(true);
  });
  co_await std::move(op);
}

void RwLockCore::unlock(Mode mode) noexcept {
  std::vector<Completion<bool>> woken;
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
      woken.push_back(std::move(next.wake));
      waiters_.pop_front();
    }
  }
  for (auto& wake : woken) wake.complete(true);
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
