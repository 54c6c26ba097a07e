#pragma once
// The bridge's cross-chain error.
#include <cstdint>
#include <string>
#include <utility>

#include "platform/error.hpp"

namespace orvane_cross_chain_primitives::error {

class Error {
 public:
  enum class Kind : std::uint8_t {
    InvalidAddressFormat,
    InvalidChainId,
    InvalidConfigFile,
    InvalidDataFormat,  // carries a text
    InvalidProof,
    EmptyMerkleRoot,
    MerkleRootMismatch,
    InvalidTransactionFormat,
    MissingBlockNumber,
    NotFound,
    ExternalRpcError,
    ExternalTransactionFailed,
    RpcError,  // carries a text
    UnsupportedProofType,
  };

  // Any case; the text-carrying cases get an empty text.
  explicit Error(Kind kind) : kind_(kind) {}
  static Error invalid_chain_id() { return Error(Kind::InvalidChainId); }
  static Error invalid_data_format(std::string text) { return Error(Kind::InvalidDataFormat, std::move(text)); }
  static Error rpc_error(std::string text) { return Error(Kind::RpcError, std::move(text)); }

  Kind kind() const noexcept { return kind_; }
  // The carried text of InvalidDataFormat and RpcError; empty for the others.
  const std::string& detail() const noexcept { return detail_; }

  // The display text: "Invalid chain ID", "Invalid data format: x", ...
  std::string to_string() const;
  // As the service's common error: the display text, no cause.
  platform::Error to_error() const { return platform::Error(to_string()); }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// The case name; InvalidDataFormat and RpcError add the quoted text in parentheses.
std::string debug_form(const Error& e);

}  // namespace orvane_cross_chain_primitives::error
