#pragma once
// An asynchronous object pool: a fixed number of slots, objects made on demand.
//
// Taking an object first takes a slot (callers wait for one in the order they asked), then the
// idle object that was given back earliest, provided the check before reuse passes; an object
// that fails the check leaves the pool for good. With no idle object the factory makes one.
// Dropping the taken object gives it back to the end of the idle queue and frees its slot.
// Nothing here has a time limit. The lock guards only the idle queue and the counts.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/async/semaphore.hpp"
#include "platform/error.hpp"

namespace platform::async {

template <typename T>
class Pool : public std::enable_shared_from_this<Pool<T>> {
 public:
  using Factory = std::function<boost::asio::awaitable<Result<T>>()>;
  // Whether an idle object may be handed out again.
  using Check = std::function<bool(const T&)>;

  struct Status {
    std::size_t max_size;
    std::size_t size;       // objects the pool counts: idle ones and those handed out
    std::size_t available;  // idle ones
    std::size_t waiting;    // callers waiting for a slot
  };

  // An object taken from the pool; given back when dropped.
  class Object {
   public:
    Object(Object&&) noexcept = default;
    Object& operator=(Object&& other) noexcept {
      if (this != &other) {
        give_back();
        pool_ = std::move(other.pool_);
        value_ = std::move(other.value_);
        permit_ = std::move(other.permit_);
      }
      return *this;
    }
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    ~Object() { give_back(); }

    T& operator*() noexcept { return *value_; }
    const T& operator*() const noexcept { return *value_; }
    T* operator->() noexcept { return &*value_; }
    const T* operator->() const noexcept { return &*value_; }

   private:
    friend class Pool;
    Object(std::shared_ptr<Pool> pool, T value, SemaphorePermit permit)
        : pool_(std::move(pool)), value_(std::move(value)), permit_(std::move(permit)) {}

    void give_back() noexcept {
      if (!pool_ || !value_) return;
      {
        std::lock_guard lock(pool_->mutex_);
        pool_->idle_.push_back(std::move(*value_));
      }
      value_.reset();
      // The slot is freed only after the object is back, so the next taker finds it idle.
      permit_.release();
      pool_.reset();
    }

    std::shared_ptr<Pool> pool_;
    std::optional<T> value_;
    SemaphorePermit permit_;
  };

  static std::shared_ptr<Pool> create(std::size_t max_size, Factory factory, Check check) {
    return std::shared_ptr<Pool>(new Pool(max_size, std::move(factory), std::move(check)));
  }

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A factory failure reaches the caller as "Error occurred while creating a new object: "
  // followed by the factory's error; the slot is freed and nothing of the attempt is kept.
  static boost::asio::awaitable<Result<Object>> take(std::shared_ptr<Pool> pool) {
    auto acquiring = Semaphore::acquire(pool->slots_);
    SemaphorePermit permit = co_await std::move(acquiring);
    for (;;) {
      std::optional<T> idle;
      {
        std::lock_guard lock(pool->mutex_);
        if (pool->idle_.empty()) break;
        idle.emplace(std::move(pool->idle_.front()));
        pool->idle_.pop_front();
      }
      if (pool->check_(*idle)) co_return Object(pool, std::move(*idle), std::move(permit));
      std::lock_guard lock(pool->mutex_);
      --pool->size_;
    }
    auto making = pool->factory_();
    Result<T> made = co_await std::move(making);
    if (!made) {
      const Error& e = made.error();
      co_return fail(e.context("Error occurred while creating a new object: " + e.text()));
    }
    {
      std::lock_guard lock(pool->mutex_);
      ++pool->size_;
    }
    co_return Object(pool, std::move(*made), std::move(permit));
  }

  Status status() const {
    std::lock_guard lock(mutex_);
    return Status{max_size_, size_, idle_.size(), slots_->waiting()};
  }

 private:
  Pool(std::size_t max_size, Factory factory, Check check)
      : max_size_(max_size),
        slots_(Semaphore::create(max_size)),
        factory_(std::move(factory)),
        check_(std::move(check)) {}

  const std::size_t max_size_;
  std::shared_ptr<Semaphore> slots_;
  Factory factory_;
  Check check_;
  mutable std::mutex mutex_;
  std::deque<T> idle_;
  std::size_t size_ = 0;
};

}  // namespace platform::async
