/*
 * Parses and prints plain signatures as base58 or raw bytes, wraps an ed25519 signature into a
 * typed signature with a leading type byte, and renders SignatureError. An error has a kind that
 * indexes parallel name and text tables plus an optional cause held in a variant. Display text
 * appends the cause's text after the kind text; the debug form appends the cause's debug form in
 * parentheses.
 */
#include "orvane_signature/signature.hpp"

#include <array>
#include <ostream>
#include <string_view>

#include "platform/codec/base58.hpp"

namespace orvane_signature {
namespace {

// Indexed by SignatureError::Kind, so entries must stay in enum order, with kTexts in the same
// order.
constexpr std::array<std::string_view, 12> kNames = {
    "InvalidSignatureType",   "InvalidTypedSignatureLength",
    "InvalidTypedSignature",  "InvalidPublicKeyForTypedSignature",
    "InvalidSignatureFormat", "SignatureSessionExpired",
    "SerializationError",     "JsonSerializationError",
    "Base58DecodeError",      "Base64DecodeError",
    "SanitizationError",      "CryptoError",
};

// The last four texts end in ": " because those kinds carry a cause whose text is appended
// directly after.
constexpr std::array<std::string_view, 12> kTexts = {
    "Invalid signature type",   "Invalid typed signature length",
    "Invalid typed signature",  "Invalid public key for typed signature",
    "Invalid signature format", "Signature session expired",
    "Serialization error",      "JSON serialization error",
    "Base58 decode error: ",    "Base64 decode error: ",
    "Sanitization error: ",     "Crypto error: ",
};

// Merges several lambdas into one visitor with an operator() overload for each variant
// alternative.
template <typename... F>
struct Overload : F... {
  using F::operator()...;
};
template <typename... F>
Overload(F...) -> Overload<F...>;

}  // namespace

std::string SignatureError::to_string() const {
  std::string out(kTexts.at(static_cast<std::size_t>(kind_)));
  // A monostate cause adds an empty string, so kinds without a cause give only their table text.
  out += std::visit(Overload{[](const std::monostate&) { return std::string(); },
                             [](const platform::codec::Base58Error& e) { return e.to_string(); },
                             [](const platform::codec::Base64Error& e) { return e.to_string(); },
                             [](orvane_sanitize::SanitizeError e) { return orvane_sanitize::to_string(e); },
                             [](orvane_crypto::errors::CryptoError e) { return orvane_crypto::errors::to_string(e); }},
                    carried_);
  return out;
}

std::string debug_form(const SignatureError& e) {
  std::string out(kNames.at(static_cast<std::size_t>(e.kind_)));
  const std::string inner =
      std::visit(Overload{[](const std::monostate&) { return std::string(); },
                          [](const platform::codec::Base58Error& v) { return debug_form(v); },
                          [](const platform::codec::Base64Error& v) { return debug_form(v); },
                          [](orvane_sanitize::SanitizeError v) { return orvane_sanitize::debug_form(v); },
                          [](orvane_crypto::errors::CryptoError v) { return orvane_crypto::errors::debug_form(v); }},
                 e.carried_);
  // Parentheses appear only with a cause; a base58 failure reads Base58DecodeError, then the
  // decoder's debug form inside parentheses.
  if (!std::holds_alternative<std::monostate>(e.carried_)) out += "(" + inner + ")";
  return out;
}

std::optional<Signature> Signature::try_from_slice(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != SIGNATURE_BYTES) return std::nullopt;
  Bytes b{};
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return Signature(b);
}

tl::expected<Signature, SignatureError> Signature::from_str(std::string_view text) {
  if (text.size() > MAX_BASE58_LEN) {
    // Over-long text is reported as a length error before any decoding happens.
    return tl::unexpected(SignatureError(SignatureError::Kind::InvalidTypedSignatureLength));
  }
  Bytes b{};
  const auto len = platform::codec::base58_decode_into(text, b);
  // A decode failure keeps the decoder's error as its cause; a wrong decoded length becomes a
  // length error with no cause.
  if (!len) return tl::unexpected(SignatureError::base58(len.error()));
  if (*len != SIGNATURE_BYTES) {
    return tl::unexpected(SignatureError(SignatureError::Kind::InvalidTypedSignatureLength));
  }
  return Signature(b);
}

void write_as_base58(std::string& sink, const Signature& signature) {
  std::array<char, MAX_BASE58_LEN> buf{};
  const auto len = platform::codec::base58_encode_into(signature.to_bytes(), buf);
  sink.append(buf.data(), len);
}

std::string Signature::to_string() const {
  std::string out;
  write_as_base58(out, *this);
  return out;
}

std::string debug_form(const Signature& signature) { return signature.to_string(); }

std::ostream& operator<<(std::ostream& os, const Signature& signature) { return os << signature.to_string(); }

// The default value is an ed25519-sized inner value with every byte zero, the first byte included.
TypedSignature::TypedSignature() {
  const std::array<std::uint8_t, ED25519_TYPED_SIGNATURE_BYTES> zeros{};
  inner_ = TypedSignatureInner<ED25519_TYPED_SIGNATURE_BYTES>(zeros);
}

TypedSignature TypedSignature::from_ed25519(const Signature& signature) {
  std::array<std::uint8_t, ED25519_TYPED_SIGNATURE_BYTES> bytes{};
  // Byte 0 holds the type tag and the signature starts at byte 1, so ED25519_TYPED_SIGNATURE_BYTES
  // must exceed the signature length by at least one.
  bytes[0] = SIGNATURE_TYPE_ED25519;
  std::copy(signature.to_bytes().begin(), signature.to_bytes().end(), bytes.begin() + 1);
  return TypedSignature(bytes);
}

// Encodes all typed bytes, the type tag included.
std::string debug_form(const TypedSignature& signature) { return platform::codec::base58_encode(signature.bytes()); }

}  // namespace orvane_signature

std::size_t std::hash<orvane_signature::Signature>::operator()(const orvane_signature::Signature& s) const noexcept {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(s.to_bytes().data()), s.to_bytes().size()));
}
