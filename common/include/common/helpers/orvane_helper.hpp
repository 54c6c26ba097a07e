#pragma once
// Helpers for filling completions from request accounts.
#include <cstdint>
#include <span>
#include <string>

#include "platform/error.hpp"

namespace common::helpers::orvane_helper {

// The USDC token address on the chain with this number; "Invalid chain id supplied: N" for any
// chain without one (the testnets included).
platform::Result<std::string> get_chain_usdc_mint(std::uint32_t chain_id);

// The bytes as UTF-8 text with every NUL character removed, wherever it stands; "Invalid String"
// when the bytes are not UTF-8 as a whole.
platform::Result<std::string> bytes_to_string_without_padding(std::span<const std::uint8_t> bytes);

}  // namespace common::helpers::orvane_helper
