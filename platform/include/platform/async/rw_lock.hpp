#pragma once
// An asynchronous reader-writer lock around a value.
//
// Many readers or one writer at a time. Waiting is first come, first served: once a writer
// waits, later readers queue behind it, so a steady stream of readers cannot starve a writer.
// A released lock wakes the longest waiter, and with a reader every reader queued right behind
// it. Usable from any thread; waiters resume on their own executors, never inline.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/async/completion.hpp"

namespace platform::async {

namespace detail {

// The lock's bookkeeping, apart from the value it guards.
class RwLockCore {
 public:
  enum class Mode { Read, Write };

  RwLockCore() = default;
  RwLockCore(const RwLockCore&) = delete;
  RwLockCore& operator=(const RwLockCore&) = delete;

  // Takes the lock at once when that keeps the order of waiters; false otherwise.
  bool try_lock(Mode mode);
  // Waits until the lock is taken in `mode`. `core` keeps the lock alive while waiting.
  static boost::asio::awaitable<void> lock(std::shared_ptr<RwLockCore> core, Mode mode);
  void unlock(Mode mode) noexcept;

  std::size_t readers() const;
  bool writing() const;
  std::size_t waiting() const;

 protected:
  ~RwLockCore() = default;

 private:
  struct Waiter {
    Mode mode;
    Completion<bool> wake;
  };
  bool may_enter(Mode mode) const noexcept;

  mutable std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> waiters_;
};

}  // namespace detail

template <typename T>
class RwLock : public detail::RwLockCore, public std::enable_shared_from_this<RwLock<T>> {
 public:
  // Shared access; released when dropped. Keeps its lock alive.
  class ReadGuard {
   public:
    ReadGuard() = default;
    ReadGuard(ReadGuard&& other) noexcept : lock_(std::move(other.lock_)) {}
    ReadGuard& operator=(ReadGuard&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = std::move(other.lock_);
      }
      return *this;
    }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ~ReadGuard() { release(); }

    explicit operator bool() const noexcept { return static_cast<bool>(lock_); }
    const T& operator*() const noexcept { return lock_->value_; }
    const T* operator->() const noexcept { return &lock_->value_; }

    void release() noexcept {
      if (auto lock = std::move(lock_)) lock->unlock(Mode::Read);
    }

   private:
    friend class RwLock;
    explicit ReadGuard(std::shared_ptr<RwLock> lock) : lock_(std::move(lock)) {}
    std::shared_ptr<RwLock> lock_;
  };

  // Exclusive access; released when dropped. Keeps its lock alive.
  class WriteGuard {
   public:
    WriteGuard() = default;
    WriteGuard(WriteGuard&& other) noexcept : lock_(std::move(other.lock_)) {}
    WriteGuard& operator=(WriteGuard&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = std::move(other.lock_);
      }
      return *this;
    }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    ~WriteGuard() { release(); }

    explicit operator bool() const noexcept { return static_cast<bool>(lock_); }
    T& operator*() const noexcept { return lock_->value_; }
    T* operator->() const noexcept { return &lock_->value_; }

    void release() noexcept {
      if (auto lock = std::move(lock_)) lock->unlock(Mode::Write);
    }

   private:
    friend class RwLock;
    explicit WriteGuard(std::shared_ptr<RwLock> lock) : lock_(std::move(lock)) {}
    std::shared_ptr<RwLock> lock_;
  };

  static std::shared_ptr<RwLock> create(T value) { return std::shared_ptr<RwLock>(new RwLock(std::move(value))); }

  static boost::asio::awaitable<ReadGuard> read(std::shared_ptr<RwLock> self) {
    if (!self->try_lock(Mode::Read)) {
      auto waiting = RwLockCore::lock(self, Mode::Read);
      co_await std::move(waiting);
    }
    co_return ReadGuard(std::move(self));
  }

  static boost::asio::awaitable<WriteGuard> write(std::shared_ptr<RwLock> self) {
    if (!self->try_lock(Mode::Write)) {
      auto waiting = RwLockCore::lock(self, Mode::Write);
      co_await std::move(waiting);
    }
    co_return WriteGuard(std::move(self));
  }

  // A guard when the lock can be taken now without overtaking a waiter; an empty guard otherwise.
  ReadGuard try_read() {
    if (!try_lock(Mode::Read)) return {};
    return ReadGuard(this->shared_from_this());
  }
  WriteGuard try_write() {
    if (!try_lock(Mode::Write)) return {};
    return WriteGuard(this->shared_from_this());
  }

 private:
  explicit RwLock(T value) : value_(std::move(value)) {}
  T value_;
};

}  // namespace platform::async
