/*
 * Renders SignerError as user text and as a debug form, each by a switch on the kind; some kinds
 * carry text_, which is added to the output.
 */
#include "orvane_sdk/signer/signer.hpp"

namespace orvane_sdk::signer {

std::string SignerError::to_string() const {
  // Protocol and UserCancel show only their text; Custom, Connection and InvalidInput add a
  // prefix; the other kinds ignore text_. The empty return after the switch is reached only for a
  // value outside the listed kinds.
  switch (kind_) {
    case Kind::KeypairPubkeyMismatch: return "keypair-pubkey mismatch";
    case Kind::NotEnoughSigners: return "not enough signers";
    case Kind::TransactionError: return "transaction error";
    case Kind::Custom: return "custom error: " + text_;
    case Kind::PresignerError: return "presigner error";
    case Kind::Connection: return "connection error: " + text_;
    case Kind::InvalidInput: return "invalid input: " + text_;
    case Kind::NoDeviceFound: return "no device found";
    case Kind::Protocol: return text_;
    case Kind::UserCancel: return text_;
    case Kind::TooManySigners: return "too many signers";
  }
  return {};
}

std::string SignerError::debug() const {
  switch (kind_) {
    case Kind::KeypairPubkeyMismatch: return "KeypairPubkeyMismatch";
    case Kind::NotEnoughSigners: return "NotEnoughSigners";
    case Kind::TransactionError: return "TransactionError(" + text_ + ")";
    // Free-text kinds pass text_ through platform::debug_text, while TransactionError and
    // PresignerError insert it unchanged.
    case Kind::Custom: return "Custom(" + platform::debug_text(text_) + ")";
    case Kind::PresignerError: return "PresignerError(" + text_ + ")";
    case Kind::Connection: return "Connection(" + platform::debug_text(text_) + ")";
    case Kind::InvalidInput: return "InvalidInput(" + platform::debug_text(text_) + ")";
    case Kind::NoDeviceFound: return "NoDeviceFound";
    case Kind::Protocol: return "Protocol(" + platform::debug_text(text_) + ")";
    case Kind::UserCancel: return "UserCancel(" + platform::debug_text(text_) + ")";
    case Kind::TooManySigners: return "TooManySigners";
  }
  return {};
}

}  // namespace orvane_sdk::signer
