/*
 * Small helpers for chain data: a fixed USDC mint string for each supported chain id, and a
 * conversion of fixed-width byte fields to text.
 */
#include "common/helpers/orvane_helper.hpp"

#include <string_view>

#include "platform/numbers.hpp"

namespace common::helpers::orvane_helper {

// Only the four listed chain ids resolve; any other id fails with that id in the message.
platform::Result<std::string> get_chain_usdc_mint(std::uint32_t chain_id) {
  switch (chain_id) {
    case 900: return std::string("EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v");
    case 8453: return std::string("0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913");
    case 42161: return std::string("0xaf88d065e77c8cC2239327C5EDb3A432268e5831");
    case 101: return std::string("0xdba34672e30cb065b1f93e3ab55318768fd6fef66c15942c9f7cb846e2f900e7::usdc::USDC");
    default: return platform::failf("Invalid chain id supplied: {}", chain_id);
  }
}

// The whole span is checked as UTF-8 before NUL bytes are dropped, so padding is removed wherever
// it sits. For example, bytes 'a', 0, 'b', 0 give "ab".
platform::Result<std::string> bytes_to_string_without_padding(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!platform::is_utf8(text)) return platform::fail("Invalid String");
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\0') out += c;
  }
  return out;
}

}  // namespace common::helpers::orvane_helper
