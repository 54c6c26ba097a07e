/*
 * Pins every display text in declaration order, and the debug form, which adds the quoted, escaped
 * detail only for the text-carrying kinds.
 */
#include "orvane_cross_chain_primitives/error.hpp"

#include <gtest/gtest.h>

#include "platform/debug.hpp"

namespace {

using orvane_cross_chain_primitives::error::Error;
using Kind = Error::Kind;

TEST(CrossChainError, DisplayTextsInDeclarationOrder) {
  const char* texts[] = {
      "Invalid address format",
      "Invalid chain ID",
      "Invalid config file",
      "Invalid data format: ",
      "Invalid proof",
      "Empty merkle root in proof",
      "Merkle root mismatch: proof does not match current bank state",
      "Invalid transaction format",
      "The block number is missing",
      "Entry not found",
      "External RPC error",
      "External transaction failed",
      "Failed to fetch from RPC: ",
      "The proof is not supported for this chain",
  };
  // Error(Kind) leaves the detail empty, so InvalidDataFormat and RpcError show only their prefix
  // ending in ": ".
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    EXPECT_EQ(Error(static_cast<Kind>(i)).to_string(), texts[i]) << i;
  }
  // The detail is appended after the prefix; an empty detail leaves the prefix unchanged.
  EXPECT_EQ(Error::invalid_data_format("x").to_string(), "Invalid data format: x");
  EXPECT_EQ(Error::rpc_error("").to_string(), "Failed to fetch from RPC: ");
  EXPECT_EQ(Error::invalid_chain_id().to_error().text(), "Invalid chain ID");
  EXPECT_TRUE(Error::invalid_chain_id().to_error().causes().empty());
}

TEST(CrossChainError, DebugFormQuotesCarriedText) {
  EXPECT_EQ(platform::debug(Error::invalid_chain_id()), "InvalidChainId");
  EXPECT_EQ(platform::debug(Error(Kind::UnsupportedProofType)), "UnsupportedProofType");
  // The quote and newline in the detail print as \" and \n, and an empty detail still prints its
  // pair of quotes.
  EXPECT_EQ(platform::debug(Error::invalid_data_format("a\"b\n")), "InvalidDataFormat(\"a\\\"b\\n\")");
  EXPECT_EQ(platform::debug(Error::rpc_error("")), "RpcError(\"\")");
}

}  // namespace
