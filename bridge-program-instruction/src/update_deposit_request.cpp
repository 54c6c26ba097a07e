/*
 * Encodes the update payload and prefixes it with the instruction number to form the instruction
 * data. `instruction_data` sizes one buffer for the whole message, writes the discriminator, then
 * has `serialize` append to that same buffer, so `serialize` must append and never clear.
 */
#include "p_bridge/instructions/update_deposit_request.hpp"

#include <limits>

namespace p_bridge::instructions::update_deposit_request {

platform::Status UpdateDepositRequest::serialize(std::vector<std::uint8_t>& out) const {
  out.push_back(completed ? 1 : 0);
  if (transaction_hash.size() > std::numeric_limits<std::uint32_t>::max()) {
    return platform::fail("invalid data");
  }
  const auto len = static_cast<std::uint32_t>(transaction_hash.size());
  // Writes the length least significant byte first; a 300-byte hash (0x012C) gives 2C 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  out.insert(out.end(), transaction_hash.begin(), transaction_hash.end());
  return platform::ok();
}

platform::Result<std::vector<std::uint8_t>> UpdateDepositRequest::instruction_data() const {
  std::vector<std::uint8_t> data;
  // One byte each for the discriminator and the flag, four for the length, then the hash; a
  // 44-byte hash needs 50.
  data.reserve(1 + 1 + 4 + transaction_hash.size());
  data.push_back(UPDATE_DEPOSIT_REQUEST_DISCRIMINATOR);
  // On failure, the partly written buffer is dropped and only the error is returned.
  if (auto st = serialize(data); !st) return tl::unexpected(st.error());
  return data;
}

std::string debug_form(const UpdateDepositRequest& r) {
  return platform::DebugRecord("UpdateDepositRequest")
      .field("completed", r.completed)
      .field("transaction_hash", r.transaction_hash)
      .finish();
}

}  // namespace p_bridge::instructions::update_deposit_request
