/*
 * Counts, per request, how many times its delivery was given back, keyed by a SHA-256 digest of
 * the request's kind, transaction hash and account address. Entries sit in a map under a mutex,
 * beside a list of keys ordered by their last addition; once the map holds capacity_ entries,
 * adding a new key evicts the key added to least recently. An atomic copy of the map's size lets
 * count and forget skip hashing and locking while the ledger is empty.
 */
#include "common/give_back_ledger.hpp"

#include <cstring>
#include <limits>

#include "platform/codec/digest.hpp"

namespace common::poller {

GiveBackLedger::Key GiveBackLedger::key_of(Kind kind, std::string_view transaction_hash,
                                           std::string_view account_address) {
  // The kind's byte, then the hash's length, so that no other request's fields (nor another split
  // of the same bytes) give the same key.
  platform::codec::Sha256 digest;
  // The length goes in as eight bytes in the machine's byte order, so the prefix is nine bytes;
  // without it hash "ab" with address "c" would digest like hash "a" with address "bc".
  const std::uint64_t length = transaction_hash.size();
  std::array<std::uint8_t, 1 + sizeof length> prefix{static_cast<std::uint8_t>(kind)};
  std::memcpy(prefix.data() + 1, &length, sizeof length);
  digest.update(prefix);
  digest.update(transaction_hash);
  digest.update(account_address);
  return digest.finish();
}

std::uint32_t GiveBackLedger::count(Kind kind, std::string_view transaction_hash,
                                    std::string_view account_address) const {
  // Pairs with the release stores in add and forget; an empty ledger answers 0 without a digest or
  // the lock.
  if (size_.load(std::memory_order_acquire) == 0) return 0;
  const Key key = key_of(kind, transaction_hash, account_address);
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(key);
  return it == entries_.end() ? 0 : it->second.count;
}

void GiveBackLedger::add(Kind kind, std::string_view transaction_hash, std::string_view account_address) {
  // A capacity of zero records nothing, so the ledger stays empty.
  if (capacity_ == 0) return;
  const Key key = key_of(kind, transaction_hash, account_address);
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    // Full: the key at the front of ages_ is the one whose last addition is oldest, and it makes
    // room for the new one.
    if (entries_.size() >= capacity_) {
      entries_.erase(ages_.front());
      ages_.pop_front();
    }
    ages_.push_back(key);
    // A new entry starts at 0 and is raised to 1 below; it keeps its own list position so that
    // splice and erase need no search.
    it = entries_.emplace(key, Entry{0, std::prev(ages_.end())}).first;
    size_.store(entries_.size(), std::memory_order_release);
  } else {
    // Splicing within the same list keeps the iterator stored in the entry valid while moving the
    // key to the newest end.
    ages_.splice(ages_.end(), ages_, it->second.age);
  }
  // Saturates at the largest uint32 instead of wrapping back to 0.
  if (it->second.count < std::numeric_limits<std::uint32_t>::max()) ++it->second.count;
}

void GiveBackLedger::forget(Kind kind, std::string_view transaction_hash, std::string_view account_address) {
  if (size_.load(std::memory_order_acquire) == 0) return;
  const Key key = key_of(kind, transaction_hash, account_address);
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return;
  ages_.erase(it->second.age);
  entries_.erase(it);
  size_.store(entries_.size(), std::memory_order_release);
}

// Reads the map under the lock rather than the atomic copy.
std::size_t GiveBackLedger::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace common::poller
