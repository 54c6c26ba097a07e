/*
 * Converts the transaction encoding enum to its wire name and its debug name, and reads unit
 * enumerations under the strict direct rules. to_str and write_json give the lower-camel wire
 * names such as "jsonParsed", while debug_form gives capitalised names such as "JsonParsed".
 * read_strict_unit is shared with the transaction-version and binary-encoding readers.
 */
#include "orvane_transaction_status_client_types/ui_transaction_encoding.hpp"

#include <array>

#include "readers.hpp"

namespace orvane_transaction_status_client_types {

std::string_view to_str(UiTransactionEncoding encoding) {
  switch (encoding) {
    case UiTransactionEncoding::Binary: return "binary";
    case UiTransactionEncoding::Base64: return "base64";
    case UiTransactionEncoding::Base58: return "base58";
    case UiTransactionEncoding::Json: return "json";
    case UiTransactionEncoding::JsonParsed: return "jsonParsed";
  }
  // This line is reached only for a value outside the five enumerators, and it falls back to the
  // binary name.
  return "binary";
}

Value write_json(UiTransactionEncoding encoding) { return Value(std::string(to_str(encoding))); }

std::string debug_form(UiTransactionEncoding encoding) {
  switch (encoding) {
    case UiTransactionEncoding::Binary: return "Binary";
    case UiTransactionEncoding::Base64: return "Base64";
    case UiTransactionEncoding::Base58: return "Base58";
    case UiTransactionEncoding::Json: return "Json";
    case UiTransactionEncoding::JsonParsed: return "JsonParsed";
  }
  return "Binary";
}

Result<std::size_t> read_strict_unit(const Value& v, std::span<const std::string_view> names) {
  // Context::direct() is passed whatever the caller's own context is, so {"name": {}} is refused
  // even inside a lookup result; "name" and {"name": null} are accepted.
  return platform::json::read_unit_variant(v, Context::direct(), names);
}

Result<TransactionBinaryEncoding> read_json(Tag<TransactionBinaryEncoding>, const Value& v, const Context&) {
  static constexpr std::array<std::string_view, 2> names{"base58", "base64"};
  auto r = read_strict_unit(v, names);
  if (!r) return platform::fail(std::move(r.error()));
  // The index into names is cast straight to the enum, so "base64" gives index 1. The enumerators'
  // values must follow the order of the names array.
  return static_cast<TransactionBinaryEncoding>(*r);
}

}  // namespace orvane_transaction_status_client_types
