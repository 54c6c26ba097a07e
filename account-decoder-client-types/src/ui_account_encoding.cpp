/*
 * Maps UiAccountEncoding values to wire text and to debug names through two tables indexed by the
 * enumerator's value. It also writes the optional encoding and the optional data-slice config as
 * JSON, or as null when empty.
 */
#include "orvane_account_decoder_client_types/ui_account_encoding.hpp"

#include <array>

#include "orvane_account_decoder_client_types/ui_data_slice_config.hpp"

namespace orvane_account_decoder_client_types {

namespace {
// Both tables follow enumerator order, from Binary at 0 to Base64Zstd at 4, so a new enumerator
// needs an entry at the same place in each. Reading also matches against kTexts.
constexpr std::array<std::string_view, 5> kTexts{"binary", "base58", "base64", "jsonParsed", "base64+zstd"};
constexpr std::array<std::string_view, 5> kNames{"Binary", "Base58", "Base64", "JsonParsed", "Base64Zstd"};
}  // namespace

// .at throws std::out_of_range for a value outside 0 to 4.
std::string_view to_str(UiAccountEncoding encoding) { return kTexts.at(static_cast<std::size_t>(encoding)); }

std::string debug_form(UiAccountEncoding encoding) {
  return std::string(kNames.at(static_cast<std::size_t>(encoding)));
}

platform::Result<UiAccountEncoding> read_json(platform::json::Tag<UiAccountEncoding>, const platform::json::Value& v,
                                              const platform::json::Context& ctx) {
  return platform::json::read_unit_enum<UiAccountEncoding>(v, ctx, kTexts);
}

platform::json::Value write_json(const std::optional<UiAccountEncoding>& encoding) {
  if (!encoding) return platform::json::Value(nullptr);
  return platform::json::Value(std::string(to_str(*encoding)));
}

platform::json::Value write_json(const std::optional<UiDataSliceConfig>& slice) {
  if (!slice) return platform::json::Value(nullptr);
  platform::json::Value object = platform::json::Value::object();
  object["offset"] = slice->offset;
  object["length"] = slice->length;
  return object;
}

}  // namespace orvane_account_decoder_client_types
