#pragma once
// The bridge's chain identifiers.
#include <cstdint>
#include <string>

#include <tl/expected.hpp>

#include "orvane_cross_chain_primitives/error.hpp"

namespace orvane_cross_chain_primitives::types::chain {

enum class ChainId : std::uint32_t {
  Sui = 101,
  Solana = 900,
  SolanaTestnet = 902,
  Base = 8453,
  Arbitrum = 42161,
  BaseTestnet = 84532,
};

// One of the six numbers gives its case; any other number is InvalidChainId.
tl::expected<ChainId, orvane_cross_chain_primitives::error::Error> chain_id_try_from(std::uint32_t number);

// The chain's number (written in decimal wherever a text is needed).
constexpr std::uint32_t to_u32(ChainId id) { return static_cast<std::uint32_t>(id); }

// The case name, e.g. "Sui".
std::string debug_form(ChainId id);

}  // namespace orvane_cross_chain_primitives::types::chain
