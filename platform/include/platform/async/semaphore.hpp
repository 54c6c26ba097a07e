#pragma once
// An asynchronous counting semaphore with first-come, first-served waiting.
//
// A released permit goes to the longest waiter, never to a newcomer that happens to ask at the
// same moment. Usable from any thread; waiters resume on their own executors.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "platform/async/completion.hpp"

namespace platform::async {

class Semaphore;

// One permit, given back when the permit is dropped. Keeps its semaphore alive.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept : semaphore_(std::move(other.semaphore_)) {}
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { release(); }

  explicit operator bool() const noexcept { return static_cast<bool>(semaphore_); }
  // Gives the permit back now.
  void release() noexcept;

 private:
  friend class Semaphore;
  explicit SemaphorePermit(std::shared_ptr<Semaphore> semaphore) : semaphore_(std::move(semaphore)) {}
  std::shared_ptr<Semaphore> semaphore_;
};

class Semaphore : public std::enable_shared_from_this<Semaphore> {
 public:
  static std::shared_ptr<Semaphore> create(std::size_t permits);

  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits, in the order of asking, until a permit is free.
  static boost::asio::awaitable<SemaphorePermit> acquire(std::shared_ptr<Semaphore> semaphore);
  // A permit when one is free and nobody waits; an empty permit otherwise.
  SemaphorePermit try_acquire();

  std::size_t available() const;
  std::size_t waiting() const;

 private:
  friend class SemaphorePermit;
  explicit Semaphore(std::size_t permits) : available_(permits) {}
  void give_back() noexcept;

  mutable std::mutex mutex_;
  std::size_t available_;
  std::deque<Completion<SemaphorePermit>> waiters_;
};

}  // namespace platform::async
