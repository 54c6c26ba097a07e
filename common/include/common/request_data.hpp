#pragma once
// The request accounts of the bridge program, decoded by their first byte.
//
// Each layout keeps a byte-for-byte copy of the whole account; only the fields this service reads
// have accessors. Integers are little-endian. No field is validated while decoding.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "orvane_pubkey/pubkey.hpp"
#include "platform/error.hpp"

namespace common::shared_struct {

namespace detail {

template <std::size_t N>
std::uint32_t read_u32_le(const std::array<std::uint8_t, N>& bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) | (static_cast<std::uint32_t>(bytes[offset + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[offset + 2]) << 16) | (static_cast<std::uint32_t>(bytes[offset + 3]) << 24);
}

template <std::size_t Offset, std::size_t Width, std::size_t N>
std::span<const std::uint8_t, Width> field(const std::array<std::uint8_t, N>& bytes) {
  static_assert(Offset + Width <= N);
  return std::span<const std::uint8_t, Width>(bytes.data() + Offset, Width);
}

template <std::size_t N>
orvane_pubkey::Pubkey read_pubkey(const std::array<std::uint8_t, N>& bytes, std::size_t offset) {
  orvane_pubkey::Pubkey::Bytes key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = bytes[offset + i];
  return orvane_pubkey::Pubkey::new_from_array(key);
}

}  // namespace detail

// First byte 0: a deposit request, 504 bytes.
class DepositRequest {
 public:
  static constexpr std::uint8_t kSelector = 0;
  static constexpr std::size_t kSize = 504;
  using Bytes = std::array<std::uint8_t, kSize>;

  explicit DepositRequest(const Bytes& bytes) : bytes_(bytes) {}

  const Bytes& bytes() const noexcept { return bytes_; }
  // The external chain's number (bytes 232..235).
  std::uint32_t chain_id() const { return detail::read_u32_le(bytes_, 232); }
  // 0..3 by the layout; 1 means the deposit is completed. Carried raw.
  std::uint8_t status() const { return bytes_[236]; }

  friend bool operator==(const DepositRequest&, const DepositRequest&) = default;

 private:
  Bytes bytes_;
};

// First byte 1: a swap request, 592 bytes.
class SwapRequest {
 public:
  static constexpr std::uint8_t kSelector = 1;
  static constexpr std::size_t kSize = 592;
  using Bytes = std::array<std::uint8_t, kSize>;

  explicit SwapRequest(const Bytes& bytes) : bytes_(bytes) {}

  const Bytes& bytes() const noexcept { return bytes_; }
  // 0..3 by the layout; 1 and 2 are final. Carried raw.
  std::uint8_t status() const { return bytes_[8]; }
  orvane_pubkey::Pubkey user() const { return detail::read_pubkey(bytes_, 12); }
  std::uint32_t chain_id() const { return detail::read_u32_le(bytes_, 44); }
  // UTF-8 text; all 32 bytes belong to it.
  std::span<const std::uint8_t, 32> swap_request_id() const { return detail::field<192, 32>(bytes_); }
  // UTF-8 text padded with NUL bytes.
  std::span<const std::uint8_t, 128> token_mint() const { return detail::field<416, 128>(bytes_); }
  bool usdc_is_input() const { return bytes_[544] != 0; }

  friend bool operator==(const SwapRequest&, const SwapRequest&) = default;

 private:
  Bytes bytes_;
};

// First byte 2: a withdrawal request, 672 bytes.
class WithdrawalRequest {
 public:
  static constexpr std::uint8_t kSelector = 2;
  static constexpr std::size_t kSize = 672;
  using Bytes = std::array<std::uint8_t, kSize>;

  explicit WithdrawalRequest(const Bytes& bytes) : bytes_(bytes) {}

  const Bytes& bytes() const noexcept { return bytes_; }
  // 0..3 by the layout; 1 and 2 are final. Carried raw.
  std::uint8_t status() const { return bytes_[8]; }
  orvane_pubkey::Pubkey user() const { return detail::read_pubkey(bytes_, 12); }
  std::uint32_t chain_id() const { return detail::read_u32_le(bytes_, 44); }
  // UTF-8 text; all 32 bytes belong to it.
  std::span<const std::uint8_t, 32> withdrawal_request_id() const { return detail::field<192, 32>(bytes_); }
  // UTF-8 text padded with NUL bytes.
  std::span<const std::uint8_t, 128> origin_mint() const { return detail::field<320, 128>(bytes_); }

  friend bool operator==(const WithdrawalRequest&, const WithdrawalRequest&) = default;

 private:
  Bytes bytes_;
};

// The cases in order: Swap, Withdrawal, Deposit.
using RequestData = std::variant<SwapRequest, WithdrawalRequest, DepositRequest>;

// The external chain's number, from whichever layout `data` has.
std::uint32_t request_chain_id(const RequestData& data);

// Selects the layout by the first byte (0 deposit, 1 swap, 2 withdrawal); the length must then be
// exactly the layout's ("InvalidAccountData" otherwise). Any other first byte is logged at ERROR
// (target common::poller) as "First byte has no match: N" and fails with "No matching bytes".
platform::Result<RequestData> decode_request_data(std::span<const std::uint8_t> bytes);

}  // namespace common::shared_struct
