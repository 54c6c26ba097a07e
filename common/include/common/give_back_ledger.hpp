#pragma once
// The give-backs of requests whose requeue the broker refused, counted in the process.
//
// A given-back delivery returns to the head of its queue at the retry count it had, so a request
// that keeps failing while its queue refuses requeues (a full queue) would come back at once, for
// ever. Each such give-back counts as one retry of the request: its effective retry count is its
// message's plus its give-backs here.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/transaction_execution_struct.hpp"

namespace common::poller {

// Requests counted at once; past it, the one given back longest ago is forgotten.
inline constexpr std::size_t GIVE_BACK_LEDGER_CAPACITY = 4096;

// Keyed by request kind, transaction hash and account address: a claim and a sweep of one
// transaction and account are two requests. Safe to use from several threads at once.
class GiveBackLedger {
 public:
  using Kind = transaction_execution_struct::TransactionExecutionRequestType;

  explicit GiveBackLedger(std::size_t capacity = GIVE_BACK_LEDGER_CAPACITY) : capacity_(capacity) {}

  // The request's give-backs counted so far.
  std::uint32_t count(Kind kind, std::string_view transaction_hash, std::string_view account_address) const;
  // Counts one give-back of the request.
  void add(Kind kind, std::string_view transaction_hash, std::string_view account_address);
  // The request is settled: its give-backs no longer count.
  void forget(Kind kind, std::string_view transaction_hash, std::string_view account_address);
  std::size_t size() const;

 private:
  // A digest of the three fields: the texts come from outside and may be long, so the ledger
  // keeps 32 bytes per request whatever they hold.
  using Key = std::array<std::uint8_t, 32>;
  static Key key_of(Kind kind, std::string_view transaction_hash, std::string_view account_address);
  struct Entry {
    std::uint32_t count = 0;
    std::list<Key>::iterator age;
  };

  std::size_t capacity_;
  mutable std::mutex mutex_;
  // Least recently given back first.
  std::list<Key> ages_;
  std::map<Key, Entry> entries_;
  // The entries' count, read without the lock: most requests are never given back.
  std::atomic<std::size_t> size_{0};
};

// One ledger serves every poller cycle of a service run, as its work permits do; a restart
// starts with none.
using GiveBacks = std::shared_ptr<GiveBackLedger>;
inline GiveBacks give_back_ledger() { return std::make_shared<GiveBackLedger>(); }

}  // namespace common::poller
