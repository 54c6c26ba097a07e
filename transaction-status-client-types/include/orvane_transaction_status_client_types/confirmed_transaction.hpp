#pragma once
// The result of a transaction lookup: the transaction, its status record and where it landed.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvane_transaction_status_client_types/encoded_transaction.hpp"
#include "orvane_transaction_status_client_types/status_meta.hpp"
#include "orvane_transaction_status_client_types/transaction_version.hpp"
#include "platform/error.hpp"
#include "platform/json/read.hpp"

namespace orvane_transaction_status_client_types {

// The batch transaction that a step belongs to.
struct EncodedBatchStepReference {
  std::string batch_transaction_signature;
  std::uint32_t batch_step_index = 0;

  friend bool operator==(const EncodedBatchStepReference&, const EncodedBatchStepReference&) = default;
};

// Its keys stand directly in the enclosing lookup result; it has no JSON form of its own.
struct EncodedTransactionWithStatusMeta {
  EncodedTransaction transaction;
  std::optional<UiTransactionStatusMeta> meta;
  std::optional<orvane_sdk::transaction::versioned::TransactionVersion> version;
  std::optional<std::vector<UiTransactionStatusMeta>> batch_step_metas;
  std::optional<EncodedBatchStepReference> batch_step_reference;

  friend bool operator==(const EncodedTransactionWithStatusMeta&, const EncodedTransactionWithStatusMeta&) = default;
};

struct EncodedConfirmedTransactionWithStatusMeta {
  std::uint64_t slot = 0;
  EncodedTransactionWithStatusMeta transaction;  // flattened
  std::optional<std::int64_t> block_time;

  friend bool operator==(const EncodedConfirmedTransactionWithStatusMeta&,
                         const EncodedConfirmedTransactionWithStatusMeta&) = default;
};

// A JSON object only. "slot" and "blockTime" are read first; the other members are set aside
// and read afterwards as the flattened record, so a bad or missing "slot" is reported before
// anything inside "transaction" or "meta".
platform::Result<EncodedConfirmedTransactionWithStatusMeta> read_json(
    platform::json::Tag<EncodedConfirmedTransactionWithStatusMeta>, const platform::json::Value& v,
    const platform::json::Context& ctx);

}  // namespace orvane_transaction_status_client_types
