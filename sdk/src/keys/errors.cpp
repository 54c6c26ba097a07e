/*
 * Maps three error enums to text: crypto and sanitize errors index fixed tables by their
 * enumerator value, and the presigner error gives one fixed message whatever its value. Each
 * to_string gives human-readable text and each debug_form gives the enumerator-style name.
 */
#include <array>
#include <cstddef>
#include <string_view>

#include "orvane_crypto/errors.hpp"
#include "orvane_sanitize/sanitize_error.hpp"
#include "orvane_sdk/signer/presigner.hpp"

namespace orvane_crypto::errors {
namespace {
constexpr std::array<std::string_view, 7> kNames = {
    "InvalidSecretKey",  "InvalidPubkey",        "InvalidMessage",         "InvalidSignature",
    "InvalidRecoveryID", "InvalidSignatureType", "InvalidSignatureLength",
};
}  // namespace

// The enum value is the table index, so the table must follow the enum's order; at() throws
// std::out_of_range for any value past the seven names. Crypto errors use the same name for
// display and debug.
std::string to_string(CryptoError e) { return std::string(kNames.at(static_cast<std::size_t>(e))); }
std::string debug_form(CryptoError e) { return to_string(e); }

}  // namespace orvane_crypto::errors

namespace orvane_sanitize {
namespace {
constexpr std::array<std::string_view, 5> kTexts = {
    "index out of bounds",
    "value out of bounds",
    "invalid value",
    "too many values",
    "invalid action accounts ordering",
};
constexpr std::array<std::string_view, 5> kNames = {
    "IndexOutOfBounds", "ValueOutOfBounds", "InvalidValue", "TooManyValues", "InvalidActionAccountsOrdering",
};
}  // namespace

// kTexts and kNames share one index, so a new sanitize error needs an entry in both at the same
// position.
std::string to_string(SanitizeError e) { return std::string(kTexts.at(static_cast<std::size_t>(e))); }
std::string debug_form(SanitizeError e) { return std::string(kNames.at(static_cast<std::size_t>(e))); }

}  // namespace orvane_sanitize

namespace orvane_sdk::signer::presigner {

std::string debug_form(PresignerError) { return "VerificationFailure"; }
std::string to_string(PresignerError) { return "pre-generated signature does not verify the message"; }

}  // namespace orvane_sdk::signer::presigner
