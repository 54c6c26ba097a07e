/*
 * Turns a chain number into its ChainId only when it equals one of the six declared values, and
 * names each case for debug output.
 */
#include "orvane_cross_chain_primitives/types/chain.hpp"

namespace orvane_cross_chain_primitives::types::chain {

// The six cases fall through to one return, so the cast is reached only for a declared value: 8453
// gives Base, while 8452 gives InvalidChainId.
tl::expected<ChainId, orvane_cross_chain_primitives::error::Error> chain_id_try_from(std::uint32_t number) {
  switch (number) {
    case to_u32(ChainId::Sui):
    case to_u32(ChainId::Solana):
    case to_u32(ChainId::SolanaTestnet):
    case to_u32(ChainId::Base):
    case to_u32(ChainId::Arbitrum):
    case to_u32(ChainId::BaseTestnet): return static_cast<ChainId>(number);
    default: return tl::unexpected(orvane_cross_chain_primitives::error::Error::invalid_chain_id());
  }
}

// The switch lists every enumerator, so declared values return their case name before the decimal
// fallback.
std::string debug_form(ChainId id) {
  switch (id) {
    case ChainId::Sui: return "Sui";
    case ChainId::Solana: return "Solana";
    case ChainId::SolanaTestnet: return "SolanaTestnet";
    case ChainId::Base: return "Base";
    case ChainId::Arbitrum: return "Arbitrum";
    case ChainId::BaseTestnet: return "BaseTestnet";
  }
  // Only reachable through a cast that bypassed chain_id_try_from.
  return std::to_string(to_u32(id));
}

}  // namespace orvane_cross_chain_primitives::types::chain
