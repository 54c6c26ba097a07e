/*
 * Reads a node's JSON account into UiAccount and reduces it to an Account with raw data bytes.
 * Reading checks only shapes and types and leaves encodings and the owner unchecked. decode
 * returns none rather than an error when the data or the owner does not convert. UiAccount::decode
 * calls UiAccountData::decode, which sends base58 through a length check, base64 straight to the
 * codec, and base64+zstd through zstd_decompress_all capped at MAX_DECOMPRESSED_DATA_BYTES.
 */
#include "orvane_account_decoder_client_types/ui_account.hpp"

#include "orvane_pubkey/pubkey.hpp"
#include "platform/codec/base58.hpp"
#include "platform/codec/base64.hpp"
#include "platform/debug.hpp"
#include "platform/json/record.hpp"
#include "zstd_stream.hpp"

namespace orvane_account_decoder_client_types {

using platform::json::Context;
using platform::json::RecordReader;
using platform::json::Tag;
using platform::json::Value;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Both the bare-string case and the tagged base58 case use this, so they refuse data at the same
// limit.
std::optional<Bytes> decode_base58(const std::string& text) {
  // Refused by length first: no longer text decodes to MAX_BASE58_DATA_BYTES or fewer.
  if (text.size() > platform::codec::base58_max_encoded_len(MAX_BASE58_DATA_BYTES)) return std::nullopt;
  auto bytes = platform::codec::base58_decode(text, MAX_BASE58_DATA_BYTES);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<Bytes> decode_base64(const std::string& text) {
  auto bytes = platform::codec::base64_decode(text);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

std::string debug_form(const ParsedAccount& account) {
  return platform::DebugRecord("ParsedAccount")
      .field("program", account.program)
      .field("parsed", account.parsed)
      .field("space", account.space)
      .finish();
}

// All three fields are required, so an object without space fails here and the untagged
// UiAccountData read moves on to the next case. A null parsed is accepted. The second text is used
// when an array has the wrong number of elements.
platform::Result<ParsedAccount> read_json(Tag<ParsedAccount>, const Value& v, const Context& ctx) {
  ParsedAccount a;
  RecordReader r(v, ctx, "struct ParsedAccount", "struct ParsedAccount with 3 elements");
  r.required("program", a.program).required("parsed", a.parsed).required("space", a.space);
  if (auto s = r.finish(); !s) return platform::fail(std::move(s.error()));
  return a;
}

// For example, ["AQI=","base64"] gives bytes 1 and 2, and ["","base64+zstd"] gives an empty vector
// rather than none.
std::optional<Bytes> UiAccountData::decode() const {
  if (const auto* legacy = std::get_if<LegacyBinary>(&value)) return decode_base58(legacy->data);
  const auto* binary = std::get_if<Binary>(&value);
  if (binary == nullptr) return std::nullopt;  // parsed data carries no bytes
  switch (binary->encoding) {
    case UiAccountEncoding::Base58: return decode_base58(binary->data);
    case UiAccountEncoding::Base64: return decode_base64(binary->data);
    case UiAccountEncoding::Base64Zstd: {
      auto compressed = decode_base64(binary->data);
      if (!compressed) return std::nullopt;
      return detail::zstd_decompress_all(*compressed, MAX_DECOMPRESSED_DATA_BYTES);
    }
    // These names can be read but have no decoder here, so such data reads successfully and then
    // decodes to none.
    case UiAccountEncoding::Binary:
    case UiAccountEncoding::JsonParsed: return std::nullopt;
  }
  return std::nullopt;
}

// The variant has only three alternatives, so std::get on Binary cannot throw once the first two
// checks fail.
std::string debug_form(const UiAccountData& data) {
  if (const auto* legacy = std::get_if<UiAccountData::LegacyBinary>(&data.value)) {
    return platform::DebugTuple("LegacyBinary").value(legacy->data).finish();
  }
  if (const auto* json = std::get_if<UiAccountData::Json>(&data.value)) {
    return platform::DebugTuple("Json").value(json->account).finish();
  }
  const auto& binary = std::get<UiAccountData::Binary>(data.value);
  return platform::DebugTuple("Binary").value(binary.data).value(binary.encoding).finish();
}

// The readers run in the order given and the first success wins. If all of them fail, the error is
// the single union text. The order settles overlaps: ["AQI=","base64",5] fits the three-field
// array form of ParsedAccount, so it reads as Json, not Binary.
platform::Result<UiAccountData> read_json(Tag<UiAccountData>, const Value& v, const Context&) {
  return platform::json::read_untagged<UiAccountData>(
      v, "UiAccountData",
      [](const Value& value, const Context& c) -> platform::Result<UiAccountData> {
        auto text = platform::json::read<std::string>(value, c);
        if (!text) return platform::fail(std::move(text.error()));
        return UiAccountData{UiAccountData::LegacyBinary{std::move(*text)}};
      },
      [](const Value& value, const Context& c) -> platform::Result<UiAccountData> {
        auto parsed = platform::json::read<ParsedAccount>(value, c);
        if (!parsed) return platform::fail(std::move(parsed.error()));
        return UiAccountData{UiAccountData::Json{std::move(*parsed)}};
      },
      [](const Value& value, const Context& c) -> platform::Result<UiAccountData> {
        UiAccountData::Binary binary;
        // array_only keeps objects out, and exactly two elements are taken, so ["AQ=="] fails. The
        // encoding element also accepts the object form {"base64":null}.
        RecordReader r(value, c, "tuple variant UiAccountData::Binary",
                       "tuple variant UiAccountData::Binary with 2 elements", RecordReader::Forms::array_only);
        r.element(binary.data).element(binary.encoding);
        if (auto s = r.finish(); !s) return platform::fail(std::move(s.error()));
        return UiAccountData{std::move(binary)};
      });
}

// space is not carried over, because Account has no such field.
std::optional<orvane_account::Account> UiAccount::decode() const {
  auto bytes = data.decode();
  if (!bytes) return std::nullopt;
  auto key = orvane_pubkey::Pubkey::from_str(owner);
  if (!key) return std::nullopt;
  return orvane_account::Account{lamports, std::move(*bytes), *key, executable, rent_epoch};
}

std::string debug_form(const UiAccount& account) {
  return platform::DebugRecord("UiAccount")
      .field("lamports", account.lamports)
      .field("data", account.data)
      .field("owner", account.owner)
      .field("executable", account.executable)
      .field("rent_epoch", account.rent_epoch)
      .field("space", account.space)
      .finish();
}

// The call order fixes the positions in the array form. An absent or null space gives none, yet
// the array form still needs all six elements.
platform::Result<UiAccount> read_json(Tag<UiAccount>, const Value& v, const Context& ctx) {
  UiAccount a;
  RecordReader r(v, ctx, "struct UiAccount", "struct UiAccount with 6 elements");
  r.required("lamports", a.lamports)
      .required("data", a.data)
      .required("owner", a.owner)
      .required("executable", a.executable)
      .required("rentEpoch", a.rent_epoch)
      .optional("space", a.space);
  if (auto s = r.finish(); !s) return platform::fail(std::move(s.error()));
  return a;
}

}  // namespace orvane_account_decoder_client_types
