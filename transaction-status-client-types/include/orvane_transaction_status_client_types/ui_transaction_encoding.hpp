#pragma once
// The encodings of a transaction: the one a request asks for, and the one a node's binary
// form names.
#include <string>
#include <string_view>

#include "platform/json/value.hpp"

namespace orvane_transaction_status_client_types {

// Asked for in request configurations; written, never read.
enum class UiTransactionEncoding { Binary, Base64, Base58, Json, JsonParsed };

// "binary", "base64", "base58", "json", "jsonParsed".
std::string_view to_str(UiTransactionEncoding encoding);
// The JSON string of its text.
platform::json::Value write_json(UiTransactionEncoding encoding);
// The case name: "Binary", "Base64", ...
std::string debug_form(UiTransactionEncoding encoding);

// The second element of a node's binary form: "base58" or "base64".
enum class TransactionBinaryEncoding { Base58, Base64 };

}  // namespace orvane_transaction_status_client_types
