#pragma once
// The names of the account-data encodings.
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/read.hpp"
#include "platform/json/value.hpp"

namespace orvane_account_decoder_client_types {

enum class UiAccountEncoding { Binary, Base58, Base64, JsonParsed, Base64Zstd };

// "binary", "base58", "base64", "jsonParsed", "base64+zstd".
std::string_view to_str(UiAccountEncoding encoding);
// The value name: "Binary" ... "Base64Zstd".
std::string debug_form(UiAccountEncoding encoding);

// A unit enumeration of the five texts.
platform::Result<UiAccountEncoding> read_json(platform::json::Tag<UiAccountEncoding>, const platform::json::Value& v,
                                              const platform::json::Context& ctx);

// The encoding text, or null.
platform::json::Value write_json(const std::optional<UiAccountEncoding>& encoding);

}  // namespace orvane_account_decoder_client_types
