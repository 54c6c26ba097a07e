#pragma once
// A transaction as a node returns it, in whichever of its four forms the node chose. Nothing
// in it is decoded: signatures, keys, blockhashes and data stay the texts that were sent.
#include <string>
#include <variant>
#include <vector>

#include "orvane_transaction_status_client_types/ui_message.hpp"
#include "orvane_transaction_status_client_types/ui_transaction_encoding.hpp"
#include "platform/error.hpp"
#include "platform/json/read.hpp"

namespace orvane_transaction_status_client_types {

struct UiTransaction {
  std::vector<std::string> signatures;
  UiMessage message;

  friend bool operator==(const UiTransaction&, const UiTransaction&) = default;
};

// Signatures and account entries only.
struct UiAccountsList {
  std::vector<std::string> signatures;
  std::vector<ParsedAccount> account_keys;

  friend bool operator==(const UiAccountsList&, const UiAccountsList&) = default;
};

struct EncodedTransaction {
  // A bare string: the transaction as base58 text.
  struct LegacyBinary {
    std::string data;
    friend bool operator==(const LegacyBinary&, const LegacyBinary&) = default;
  };
  // [data, encoding]
  struct Binary {
    std::string data;
    TransactionBinaryEncoding encoding = TransactionBinaryEncoding::Base64;
    friend bool operator==(const Binary&, const Binary&) = default;
  };

  // Untagged, tried in the order of the alternatives.
  std::variant<LegacyBinary, Binary, UiTransaction, UiAccountsList> value;

  friend bool operator==(const EncodedTransaction&, const EncodedTransaction&) = default;
};

// The only error that leaves is "data did not match any variant of untagged enum EncodedTransaction".
platform::Result<EncodedTransaction> read_json(platform::json::Tag<EncodedTransaction>, const platform::json::Value& v,
                                               const platform::json::Context& ctx);

}  // namespace orvane_transaction_status_client_types
