#pragma once
// An account as a node returns it in JSON, its data still encoded, and its reduction to an
// account with raw data bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvane_account/account.hpp"
#include "orvane_account_decoder_client_types/parsed_account.hpp"
#include "orvane_account_decoder_client_types/ui_account_encoding.hpp"
#include "platform/json/read.hpp"
#include "platform/json/value.hpp"

namespace orvane_account_decoder_client_types {

// Decompressed account data larger than this is refused.
inline constexpr std::size_t MAX_DECOMPRESSED_DATA_BYTES = std::size_t{16} << 20;

// Base58 account data decoding to more than this is refused (none): base58 decoding takes time
// quadratic in the length, and nodes serve base58 only for accounts of at most 128 bytes.
inline constexpr std::size_t MAX_BASE58_DATA_BYTES = 128;

// Read as a union without a tag, cases tried in this order.
struct UiAccountData {
  // A bare JSON string: base58 text.
  struct LegacyBinary {
    std::string data;
    friend bool operator==(const LegacyBinary&, const LegacyBinary&) = default;
  };
  struct Json {
    ParsedAccount account;
    friend bool operator==(const Json&, const Json&) = default;
  };
  // [text, encoding name].
  struct Binary {
    std::string data;
    UiAccountEncoding encoding = UiAccountEncoding::Base64;
    friend bool operator==(const Binary&, const Binary&) = default;
  };

  std::variant<LegacyBinary, Json, Binary> value;

  // The account bytes, or none when the data is parsed, is in an encoding that is not decoded,
  // or does not decode (base58 beyond MAX_BASE58_DATA_BYTES included).
  std::optional<std::vector<std::uint8_t>> decode() const;

  friend bool operator==(const UiAccountData&, const UiAccountData&) = default;
};

// "LegacyBinary(\"...\")", "Json(ParsedAccount { ... })", "Binary(\"...\", Base64Zstd)".
std::string debug_form(const UiAccountData& data);

platform::Result<UiAccountData> read_json(platform::json::Tag<UiAccountData>, const platform::json::Value& v,
                                          const platform::json::Context& ctx);

struct UiAccount {
  std::uint64_t lamports = 0;
  UiAccountData data;
  std::string owner;  // base58 address, not checked while reading
  bool executable = false;
  std::uint64_t rent_epoch = 0;
  std::optional<std::uint64_t> space;

  // None when the data does not decode or the owner is not a key.
  std::optional<orvane_account::Account> decode() const;

  friend bool operator==(const UiAccount&, const UiAccount&) = default;
};

// "UiAccount { lamports: 1, data: ..., owner: \"...\", executable: false, rent_epoch: 0, space: None }".
std::string debug_form(const UiAccount& account);

platform::Result<UiAccount> read_json(platform::json::Tag<UiAccount>, const platform::json::Value& v,
                                      const platform::json::Context& ctx);

}  // namespace orvane_account_decoder_client_types
