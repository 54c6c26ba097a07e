/*
 * Reads a transaction version as either the word legacy or a small number, by trying the two forms
 * of an untagged union in order. The legacy form uses the strict unit rules whatever context the
 * caller passes. The number form must fit in std::uint8_t, so 256 matches neither form and the
 * untagged-union error names TransactionVersion.
 */
#include "orvane_transaction_status_client_types/transaction_version.hpp"

#include <array>

#include "readers.hpp"

namespace orvane_sdk::transaction::versioned {

using platform::Result;
using platform::json::Context;
using platform::json::Tag;
using platform::json::Value;

Result<TransactionVersion> read_json(Tag<TransactionVersion>, const Value& v, const Context&) {
  return platform::json::read_untagged<TransactionVersion>(
      v, "TransactionVersion",
      [](const Value& x, const Context&) -> Result<TransactionVersion> {
        // "legacy" or {"legacy": null}; {"legacy": {}} is refused.
        static constexpr std::array<std::string_view, 1> names{"legacy"};
        auto r = orvane_transaction_status_client_types::read_strict_unit(x, names);
        if (!r) return platform::fail(std::move(r.error()));
        return TransactionVersion::legacy();
      },
      [](const Value& x, const Context& c) -> Result<TransactionVersion> {
        auto r = platform::json::read<std::uint8_t>(x, c);
        if (!r) return platform::fail(std::move(r.error()));
        // A version 0 in the JSON becomes number(0), which is not the same value as legacy().
        return TransactionVersion::number(*r);
      });
}

}  // namespace orvane_sdk::transaction::versioned
