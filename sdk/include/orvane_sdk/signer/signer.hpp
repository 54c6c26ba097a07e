#pragma once
// The signing interface and its error.
#include <any>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "orvane_pubkey/pubkey.hpp"
#include "orvane_sdk/signer/presigner.hpp"
#include "orvane_signature/signature.hpp"
#include "platform/debug.hpp"

namespace orvane_sdk::signer {

class SignerError {
 public:
  enum class Kind {
    KeypairPubkeyMismatch,
    NotEnoughSigners,
    TransactionError,
    Custom,
    PresignerError,
    Connection,
    InvalidInput,
    NoDeviceFound,
    Protocol,
    UserCancel,
    TooManySigners,
  };

  static SignerError keypair_pubkey_mismatch() { return SignerError(Kind::KeypairPubkeyMismatch); }
  static SignerError not_enough_signers() { return SignerError(Kind::NotEnoughSigners); }
  // Carries a transaction error. Kept generic so that the key types do not depend on the error
  // vocabulary; its debug form is taken here, the value can be read back with transaction_error().
  template <typename TxError>
  static SignerError transaction_error(TxError error) {
    SignerError e(Kind::TransactionError);
    e.text_ = platform::debug(error);
    e.carried_ = std::move(error);
    return e;
  }
  static SignerError custom(std::string text) { return SignerError(Kind::Custom, std::move(text)); }
  static SignerError presigner_error(presigner::PresignerError error) {
    SignerError e(Kind::PresignerError);
    e.text_ = presigner::debug_form(error);
    e.carried_ = error;
    return e;
  }
  static SignerError connection(std::string text) { return SignerError(Kind::Connection, std::move(text)); }
  static SignerError invalid_input(std::string text) { return SignerError(Kind::InvalidInput, std::move(text)); }
  static SignerError no_device_found() { return SignerError(Kind::NoDeviceFound); }
  static SignerError protocol(std::string text) { return SignerError(Kind::Protocol, std::move(text)); }
  static SignerError user_cancel(std::string text) { return SignerError(Kind::UserCancel, std::move(text)); }
  static SignerError too_many_signers() { return SignerError(Kind::TooManySigners); }

  Kind kind() const noexcept { return kind_; }
  // The carried text of Custom, Connection, InvalidInput, Protocol and UserCancel; empty otherwise.
  const std::string& text() const noexcept { return is_text_case() ? text_ : empty_; }
  // The carried value of TransactionError (or PresignerError), when it is of type T.
  template <typename T>
  const T* carried() const {
    return std::any_cast<T>(&carried_);
  }

  // "keypair-pubkey mismatch", "custom error: x", ...
  std::string to_string() const;
  // "KeypairPubkeyMismatch", "Custom(\"x\")", "TransactionError(<its debug form>)", ...
  std::string debug() const;

  // Same case and same carried value (a transaction error compared through its debug form).
  friend bool operator==(const SignerError& a, const SignerError& b) {
    return a.kind_ == b.kind_ && a.text_ == b.text_;
  }

 private:
  explicit SignerError(Kind kind) : kind_(kind) {}
  SignerError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  bool is_text_case() const noexcept {
    return kind_ == Kind::Custom || kind_ == Kind::Connection || kind_ == Kind::InvalidInput ||
           kind_ == Kind::Protocol || kind_ == Kind::UserCancel;
  }

  Kind kind_;
  std::string text_;  // the carried text, or the carried value's debug form
  std::any carried_;
  inline static const std::string empty_;
};

inline std::string debug_form(const SignerError& e) { return e.debug(); }

// Something that can sign a message for one public key.
class Signer {
 public:
  virtual ~Signer() = default;
  virtual orvane_pubkey::Pubkey pubkey() const = 0;
  virtual tl::expected<orvane_signature::TypedSignature, SignerError> try_sign_message(
      std::span<const std::uint8_t> message) const = 0;

 protected:
  Signer() = default;
  Signer(const Signer&) = default;
  Signer& operator=(const Signer&) = default;
};

}  // namespace orvane_sdk::signer
