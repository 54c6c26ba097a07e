#include "common/give_back_ledger.hpp"

#include <limits>

namespace common::poller {

std::uint32_t GiveBackLedger::count(std::string_view transaction_hash, std::string_view account_address) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(Key(transaction_hash, account_address));
  return it == entries_.end() ? 0 : it->second.count;
}

void GiveBackLedger::add(std::string_view transaction_hash, std::string_view account_address) {
  if (capacity_ == 0) return;
  Key key(transaction_hash, account_address);
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= capacity_) {
      entries_.erase(ages_.front());
      ages_.pop_front();
    }
    ages_.push_back(key);
    it = entries_.emplace(std::move(key), Entry{0, std::prev(ages_.end())}).first;
  } else {
    ages_.splice(ages_.end(), ages_, it->second.age);
  }
  if (it->second.count < std::numeric_limits<std::uint32_t>::max()) ++it->second.count;
}

void GiveBackLedger::forget(std::string_view transaction_hash, std::string_view account_address) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(Key(transaction_hash, account_address));
  if (it == entries_.end()) return;
  ages_.erase(it->second.age);
  entries_.erase(it);
}

std::size_t GiveBackLedger::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace common::poller
