#pragma once
// An account with its data as raw bytes, as an account read reduces it.
#include <cstdint>
#include <vector>

#include "orvane_pubkey/pubkey.hpp"

namespace orvane_account {

struct Account {
  std::uint64_t lamports = 0;
  std::vector<std::uint8_t> data;
  orvane_pubkey::Pubkey owner;
  bool executable = false;
  std::uint64_t rent_epoch = 0;

  friend bool operator==(const Account&, const Account&) = default;
};

}  // namespace orvane_account
