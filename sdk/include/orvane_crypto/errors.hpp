#pragma once
#include <string>

namespace orvane_crypto::errors {

enum class CryptoError {
  InvalidSecretKey,
  InvalidPubkey,
  InvalidMessage,
  InvalidSignature,
  InvalidRecoveryID,
  InvalidSignatureType,
  InvalidSignatureLength,
};

// Display and debug forms are both the case name.
std::string to_string(CryptoError e);
std::string debug_form(CryptoError e);

}  // namespace orvane_crypto::errors
