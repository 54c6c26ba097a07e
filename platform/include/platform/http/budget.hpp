#pragma once
// One budget for the memory that answers hold while they are in flight: their bodies as they
// arrive and their parsed values while they are read. A node may send any body up to its
// method's ceiling; what bounds the process is the sum, here.
//
//   platform::http::Lease lease = budget.lease();
//   if (!lease.grow_to(bytes)) ...refuse the answer...   // the bytes are released with the lease
//
// Bodies beyond the budget fail at once (curl cannot hold them back); a parse waits up to
// kBudgetWait for room, then its answer fails. The last `small_reserve` bytes are kept for
// leases of at most `kSmallLeaseBytes`, so small answers (submissions, blockhashes) still pass
// while large ones fill the budget.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace platform::http {

// The process-wide budget: at prefetch 10 this is ~8 large account answers with their parse.
inline constexpr std::size_t kAnswerBudgetBytes = std::size_t{256} << 20;
// Leases up to this size may use the reserve.
inline constexpr std::size_t kSmallLeaseBytes = std::size_t{1} << 20;
// Releasing a lease at least this large hands freed memory back to the system: the allocator
// otherwise keeps the pages of the many small blocks a parse leaves behind.
inline constexpr std::size_t kTrimAfterBytes = std::size_t{8} << 20;

class Budget;

// Bytes held against a budget; released when the lease goes away. Move-only.
class Lease {
 public:
  Lease() = default;
  ~Lease() { release(); }
  Lease(Lease&& other) noexcept : budget_(std::move(other.budget_)), bytes_(other.bytes_) { other.bytes_ = 0; }
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // Holds `total` bytes in all (never fewer than now); false, holding what it held, when the
  // budget cannot give the difference. A lease of no budget grants everything.
  bool grow_to(std::size_t total) noexcept;
  std::size_t bytes() const noexcept { return bytes_; }
  // Whether `total` could ever be held, with the budget otherwise empty.
  bool could_hold(std::size_t total) const noexcept;
  void release() noexcept;

 private:
  friend class Budget;
  explicit Lease(std::shared_ptr<Budget> budget) : budget_(std::move(budget)) {}
  std::shared_ptr<Budget> budget_;
  std::size_t bytes_ = 0;
};

class Budget : public std::enable_shared_from_this<Budget> {
 public:
  static std::shared_ptr<Budget> create(std::size_t limit, std::size_t small_reserve);
  // kAnswerBudgetBytes with a reserve of 32 MiB for small answers; shared by every client that
  // names no budget of its own.
  static const std::shared_ptr<Budget>& process();

  // An empty lease on this budget.
  Lease lease() { return Lease(shared_from_this()); }

  std::size_t limit() const noexcept { return limit_; }
  std::size_t used() const noexcept { return used_.load(std::memory_order_relaxed); }
  // The highest `used()` seen.
  std::size_t peak() const noexcept { return peak_.load(std::memory_order_relaxed); }

  // "the memory budget of answers in flight (268435456 bytes) is spent": the cause of a refusal.
  std::string refusal() const;

  Budget(std::size_t limit, std::size_t small_reserve) : limit_(limit), small_reserve_(small_reserve) {}

 private:
  friend class Lease;
  std::size_t ceiling(std::size_t lease_total) const noexcept {
    return lease_total <= kSmallLeaseBytes ? limit_ : limit_ - small_reserve_;
  }
  bool take(std::size_t bytes, std::size_t lease_total) noexcept;
  void give_back(std::size_t bytes) noexcept;

  const std::size_t limit_;
  const std::size_t small_reserve_;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> peak_{0};
};

// How long a parse waits for its share of the budget before its answer fails.
inline constexpr std::chrono::milliseconds kBudgetWait{1000};

// Grows `lease` to `total` bytes, waiting (on the caller's executor, in steps of 5 ms) up to
// `wait` for other answers to give memory back; false when the budget had no room by then.
boost::asio::awaitable<bool> reserve_within(Lease& lease, std::size_t total, std::chrono::milliseconds wait);

// Start-up tuning of glibc's allocator (when it serves malloc) so large answers give their memory
// back: blocks from 1 MiB are mapped and unmapped on their own, free heap tops beyond 4 MiB trimmed.
void tune_allocator() noexcept;

}  // namespace platform::http
