#pragma once
// The payload of the bridge program's deposit-request update (instruction 4).
#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/debug.hpp"

namespace p_bridge::instructions::update_deposit_request {

// The instruction number that precedes the payload in the instruction data.
inline constexpr std::uint8_t UPDATE_DEPOSIT_REQUEST_DISCRIMINATOR = 4;

struct UpdateDepositRequest {
  bool completed = false;
  std::string transaction_hash;

  // Appends `completed` (1 byte), the hash length (u32 little-endian) and the hash bytes.
  // Fails with "invalid data" for a hash longer than 4294967295 bytes, after the first byte.
  platform::Status serialize(std::vector<std::uint8_t>& out) const;

  // The instruction data: the discriminator, then the payload.
  platform::Result<std::vector<std::uint8_t>> instruction_data() const;

  friend bool operator==(const UpdateDepositRequest&, const UpdateDepositRequest&) = default;
};

std::string debug_form(const UpdateDepositRequest& r);

}  // namespace p_bridge::instructions::update_deposit_request
