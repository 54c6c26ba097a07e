#include "platform/http/budget.hpp"

#include <malloc.h>

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

// jemalloc's control entry, present when the program links it (it then serves malloc).
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t newlen)
    __attribute__((weak));

namespace platform::http {

namespace {

// Hands the pages of freed blocks back to the system now. jemalloc would keep them for its
// decay time (10 s), glibc's heap until a top grows past the trim threshold.
void give_back_freed_pages() noexcept {
  if (mallctl != nullptr) {
    // "arena.4096" is every arena (MALLCTL_ARENAS_ALL).
    mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
  } else {
    malloc_trim(0);
  }
}

// Giving pages back walks every arena, for up to tens of milliseconds after a large answer: on a
// thread of its own, never a worker of the runtime, and once for releases close together.
void trim_soon() noexcept {
  static std::atomic<bool> pending{false};
  if (pending.exchange(true)) return;
  try {
    static boost::asio::thread_pool trimmer(1);
    boost::asio::post(trimmer, [] {
      pending.store(false);
      give_back_freed_pages();
    });
  } catch (...) {
    pending.store(false);
  }
}

}  // namespace

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    bytes_ = other.bytes_;
    other.bytes_ = 0;
  }
  return *this;
}

bool Lease::grow_to(std::size_t total) noexcept {
  if (total <= bytes_) return true;
  if (budget_ && !budget_->take(total - bytes_, total)) return false;
  bytes_ = total;
  return true;
}

bool Lease::could_hold(std::size_t total) const noexcept { return !budget_ || total <= budget_->ceiling(total); }

void Lease::release() noexcept {
  if (bytes_ == 0) return;
  const std::size_t bytes = bytes_;
  bytes_ = 0;
  if (budget_) budget_->give_back(bytes);
  if (bytes >= kTrimAfterBytes) trim_soon();
}

std::shared_ptr<Budget> Budget::create(std::size_t limit, std::size_t small_reserve) {
  return std::make_shared<Budget>(limit, std::min(small_reserve, limit));
}

const std::shared_ptr<Budget>& Budget::process() {
  static const std::shared_ptr<Budget> budget = create(kAnswerBudgetBytes, std::size_t{32} << 20);
  return budget;
}

std::string Budget::refusal() const {
  return fmt::format("the memory budget of answers in flight ({} bytes) is spent", limit_);
}

bool Budget::take(std::size_t bytes, std::size_t lease_total) noexcept {
  const std::size_t ceiling = this->ceiling(lease_total);
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (bytes > ceiling || used > ceiling - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  std::size_t peak = peak_.load(std::memory_order_relaxed);
  while (used + bytes > peak && !peak_.compare_exchange_weak(peak, used + bytes, std::memory_order_relaxed)) {}
  return true;
}

void Budget::give_back(std::size_t bytes) noexcept { used_.fetch_sub(bytes, std::memory_order_relaxed); }

boost::asio::awaitable<bool> reserve_within(Lease& lease, std::size_t total, std::chrono::milliseconds wait) {
  if (lease.grow_to(total)) co_return true;
  if (!lease.could_hold(total)) co_return false;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(5));
    auto pause = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto [ec] = co_await std::move(pause);
    if (ec) co_return false;
    if (lease.grow_to(total)) co_return true;
  }
  co_return false;
}

void tune_allocator() noexcept {
  // A fixed threshold also stops glibc from raising it after each large free, which is what
  // otherwise moves later large bodies onto the heap, where they stay.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
}

}  // namespace platform::http
