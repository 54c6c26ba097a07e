/*
 * Declares the JSON readers for records that only ever appear inside the public transaction-status
 * values, plus a strict reader for unit enumerations, so each source file can read parts defined
 * in another. Every read_json takes a Tag naming the target type, the JSON value and a Context,
 * and returns a Result holding either the record or the reader's error text. Callers never name
 * these overloads directly: platform::json::read<T> picks one by its Tag argument. The reward-type
 * and token-amount readers are declared in their own types' namespaces, because that is where
 * lookup looks for them.
 */
#pragma once
// Readers of the records that are read only as parts of the public values. Declared here so
// that platform::json::read<T> finds them by argument-dependent lookup.
#include <cstddef>
#include <span>
#include <string_view>

#include "orvane_transaction_status_client_types/confirmed_transaction.hpp"
#include "platform/json/read.hpp"
#include "platform/json/value.hpp"

namespace orvane_transaction_status_client_types {

using platform::Result;
using platform::json::Context;
using platform::json::Tag;
using platform::json::Value;

// Reads only "base58" or "base64", and it reads them through read_strict_unit, so the {"name": {}}
// form is refused.
Result<TransactionBinaryEncoding> read_json(Tag<TransactionBinaryEncoding>, const Value& v, const Context& ctx);
Result<ParsedAccountSource> read_json(Tag<ParsedAccountSource>, const Value& v, const Context& ctx);
Result<ParsedAccount> read_json(Tag<ParsedAccount>, const Value& v, const Context& ctx);

Result<UiCompiledInstruction> read_json(Tag<UiCompiledInstruction>, const Value& v, const Context& ctx);
// ParsedInstruction and UiPartiallyDecodedInstruction are the two forms that UiParsedInstruction
// tries, in that order.
Result<ParsedInstruction> read_json(Tag<ParsedInstruction>, const Value& v, const Context& ctx);
Result<UiPartiallyDecodedInstruction> read_json(Tag<UiPartiallyDecodedInstruction>, const Value& v, const Context& ctx);
// Untagged union: the value is tried as each form in turn, and the first form that reads wins.
Result<UiParsedInstruction> read_json(Tag<UiParsedInstruction>, const Value& v, const Context& ctx);

Result<UiParsedLegacyMessage> read_json(Tag<UiParsedLegacyMessage>, const Value& v, const Context& ctx);
Result<UiRawLegacyMessage> read_json(Tag<UiRawLegacyMessage>, const Value& v, const Context& ctx);
Result<UiCompiledBatchStep> read_json(Tag<UiCompiledBatchStep>, const Value& v, const Context& ctx);
Result<UiParsedBatchStep> read_json(Tag<UiParsedBatchStep>, const Value& v, const Context& ctx);
Result<UiParsedBatchedTransactionMessages> read_json(Tag<UiParsedBatchedTransactionMessages>, const Value& v,
                                                     const Context& ctx);
Result<UiRawBatchedTransactionMessages> read_json(Tag<UiRawBatchedTransactionMessages>, const Value& v,
                                                  const Context& ctx);
// UiMessage and UiTransaction are untagged unions over the parsed and raw message records declared
// above.
Result<UiMessage> read_json(Tag<UiMessage>, const Value& v, const Context& ctx);
Result<UiTransaction> read_json(Tag<UiTransaction>, const Value& v, const Context& ctx);
Result<UiAccountsList> read_json(Tag<UiAccountsList>, const Value& v, const Context& ctx);

// Accepts only "base64"; any other name fails with an unknown-variant text that lists base64 as
// the only choice.
Result<UiReturnDataEncoding> read_json(Tag<UiReturnDataEncoding>, const Value& v, const Context& ctx);
Result<UiTransactionTokenBalance> read_json(Tag<UiTransactionTokenBalance>, const Value& v, const Context& ctx);
Result<Reward> read_json(Tag<Reward>, const Value& v, const Context& ctx);
// Defined in status_meta.cpp along with the reward, token balance and encoding readers listed just
// above.
Result<UiTransactionStatusMeta> read_json(Tag<UiTransactionStatusMeta>, const Value& v, const Context& ctx);
Result<EncodedBatchStepReference> read_json(Tag<EncodedBatchStepReference>, const Value& v, const Context& ctx);

// A unit enumeration of the untagged forms. The set-aside context of a union case would let
// {"name": {}} through; these forms take only the name or {"name": null}.
Result<std::size_t> read_strict_unit(const Value& v, std::span<const std::string_view> names);

}  // namespace orvane_transaction_status_client_types

namespace orvane_sdk::reward_type {
// Names are matched exactly as Fee, Rent, Staking and Voting, so lower-case "fee" fails.
platform::Result<RewardType> read_json(platform::json::Tag<RewardType>, const platform::json::Value& v,
                                       const platform::json::Context& ctx);
}  // namespace orvane_sdk::reward_type

namespace orvane_account_decoder_client_types::token {
// Requires decimals, amount and uiAmountString; uiAmount may be null or missing.
platform::Result<UiTokenAmount> read_json(platform::json::Tag<UiTokenAmount>, const platform::json::Value& v,
                                          const platform::json::Context& ctx);
}  // namespace orvane_account_decoder_client_types::token
