#pragma once
// The 64-byte signature, the typed signature a transaction carries, and their errors.
#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "orvane_crypto/errors.hpp"
#include "orvane_sanitize/sanitize_error.hpp"
#include "platform/codec/base58.hpp"
#include "platform/codec/base64.hpp"
#include "platform/codec/digest.hpp"

namespace orvane_signature {

inline constexpr std::size_t SIGNATURE_BYTES = 64;
inline constexpr std::size_t MAX_BASE58_LEN = 88;

class SignatureError {
 public:
  enum class Kind {
    InvalidSignatureType,
    InvalidTypedSignatureLength,
    InvalidTypedSignature,
    InvalidPublicKeyForTypedSignature,
    InvalidSignatureFormat,
    SignatureSessionExpired,
    SerializationError,
    JsonSerializationError,
    Base58DecodeError,
    Base64DecodeError,
    SanitizationError,
    CryptoError,
  };

  // A case without data (not Base58DecodeError .. CryptoError).
  explicit SignatureError(Kind kind) : kind_(kind) {}
  static SignatureError base58(platform::codec::Base58Error e) { return SignatureError(Kind::Base58DecodeError, e); }
  static SignatureError base64(platform::codec::Base64Error e) { return SignatureError(Kind::Base64DecodeError, e); }
  static SignatureError sanitization(orvane_sanitize::SanitizeError e) {
    return SignatureError(Kind::SanitizationError, e);
  }
  static SignatureError crypto(orvane_crypto::errors::CryptoError e) { return SignatureError(Kind::CryptoError, e); }

  Kind kind() const noexcept { return kind_; }
  const platform::codec::Base58Error* base58_error() const {
    return std::get_if<platform::codec::Base58Error>(&carried_);
  }

  // "Invalid typed signature length", "Base58 decode error: ..." and so on.
  std::string to_string() const;

  friend bool operator==(const SignatureError&, const SignatureError&) = default;

 private:
  using Carried = std::variant<std::monostate, platform::codec::Base58Error, platform::codec::Base64Error,
                               orvane_sanitize::SanitizeError, orvane_crypto::errors::CryptoError>;
  SignatureError(Kind kind, Carried carried) : kind_(kind), carried_(std::move(carried)) {}
  friend std::string debug_form(const SignatureError& e);

  Kind kind_;
  Carried carried_;
};

// The case name, followed by the carried value's debug form in parentheses where there is one.
std::string debug_form(const SignatureError& e);

class Signature {
 public:
  using Bytes = std::array<std::uint8_t, SIGNATURE_BYTES>;

  // 64 zero bytes.
  constexpr Signature() = default;
  constexpr explicit Signature(const Bytes& bytes) : bytes_(bytes) {}

  static constexpr Signature new_from_array(const Bytes& bytes) { return Signature(bytes); }
  static std::optional<Signature> try_from_slice(std::span<const std::uint8_t> bytes);
  // Strict base58 text of exactly 64 bytes.
  static tl::expected<Signature, SignatureError> from_str(std::string_view text);

  const Bytes& to_bytes() const noexcept { return bytes_; }
  std::span<const std::uint8_t, SIGNATURE_BYTES> as_span() const noexcept { return bytes_; }
  // Base58 text, at most 88 characters.
  std::string to_string() const;

  friend constexpr bool operator==(const Signature&, const Signature&) = default;
  friend constexpr auto operator<=>(const Signature&, const Signature&) = default;

 private:
  Bytes bytes_{};
};

void write_as_base58(std::string& sink, const Signature& signature);
// The bare base58 text.
std::string debug_form(const Signature& signature);
std::ostream& operator<<(std::ostream& os, const Signature& signature);

// A signature type byte followed by that type's payload. Strings of up to N bytes live inside
// the value; only longer ones allocate.
template <std::size_t N>
class TypedSignatureInner {
 public:
  TypedSignatureInner() = default;
  explicit TypedSignatureInner(std::span<const std::uint8_t> bytes) : size_(bytes.size()) {
    if (bytes.size() <= N) {
      std::copy(bytes.begin(), bytes.end(), small_.begin());
    } else {
      large_.assign(bytes.begin(), bytes.end());
    }
  }

  std::span<const std::uint8_t> bytes() const noexcept {
    if (size_ <= N) return std::span<const std::uint8_t>(small_.data(), size_);
    return std::span<const std::uint8_t>(large_.data(), large_.size());
  }
  std::size_t size() const noexcept { return size_; }

  // The 64 payload bytes of an ed25519 typed signature; for anything else the SHA-512 digest
  // of all its bytes.
  Signature get_signature() const;

  friend bool operator==(const TypedSignatureInner& a, const TypedSignatureInner& b) {
    const auto x = a.bytes();
    const auto y = b.bytes();
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
  }

 private:
  std::size_t size_ = 0;
  std::array<std::uint8_t, N> small_{};
  std::vector<std::uint8_t> large_;
};

inline constexpr std::uint8_t SIGNATURE_TYPE_ED25519 = 0;
inline constexpr std::size_t ED25519_TYPED_SIGNATURE_BYTES = 1 + SIGNATURE_BYTES;

class TypedSignature {
 public:
  // 65 zero bytes: type ed25519 with an all-zero payload, the placeholder of an unsigned slot.
  TypedSignature();
  // Any bytes, held as they are.
  explicit TypedSignature(std::span<const std::uint8_t> bytes) : inner_(bytes) {}

  // Type byte 0, then the 64 signature bytes.
  static TypedSignature from_ed25519(const Signature& signature);

  std::span<const std::uint8_t> bytes() const noexcept { return inner_.bytes(); }
  std::size_t size() const noexcept { return inner_.size(); }
  Signature get_signature() const { return inner_.get_signature(); }
  const TypedSignatureInner<ED25519_TYPED_SIGNATURE_BYTES>& inner() const noexcept { return inner_; }

  friend bool operator==(const TypedSignature&, const TypedSignature&) = default;

 private:
  TypedSignatureInner<ED25519_TYPED_SIGNATURE_BYTES> inner_;
};

template <std::size_t N>
Signature TypedSignatureInner<N>::get_signature() const {
  const auto all = bytes();
  if (all.size() == ED25519_TYPED_SIGNATURE_BYTES && all[0] == SIGNATURE_TYPE_ED25519) {
    Signature::Bytes payload{};
    std::copy(all.begin() + 1, all.end(), payload.begin());
    return Signature(payload);
  }
  return Signature(platform::codec::sha512(all));
}

// The base58 text of all its bytes, type byte included.
std::string debug_form(const TypedSignature& signature);

}  // namespace orvane_signature

template <>
struct std::hash<orvane_signature::Signature> {
  std::size_t operator()(const orvane_signature::Signature& s) const noexcept;
};

template <>
struct fmt::formatter<orvane_signature::Signature> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const orvane_signature::Signature& s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(s.to_string(), ctx);
  }
};
