/*
 * Readers for every record of a JSON transaction, and for the untagged choices among them. Each
 * record reader names its keys in order on a RecordReader, then checks finish and returns either
 * its error or the filled record. The two unions, UiMessage and EncodedTransaction, hand their
 * candidate readers to read_untagged in the order of their alternatives. as_case adapts a record
 * reader to a union, and the two binary transaction forms have readers of their own.
 */
#include "orvane_transaction_status_client_types/encoded_transaction.hpp"

#include <array>

#include "platform/json/record.hpp"
#include "readers.hpp"

namespace orvane_transaction_status_client_types {

using platform::json::RecordReader;

namespace {

// Wraps the reader of one form into the union it belongs to.
template <typename Union, typename Form>
Result<Union> as_case(const Value& v, const Context& ctx) {
  // The form is read with its own reader, and on failure its error goes back unchanged so
  // read_untagged can move on to the next candidate.
  auto r = platform::json::read<Form>(v, ctx);
  if (!r) return platform::fail(std::move(r.error()));
  return Union{std::move(*r)};
}

}  // namespace

Result<ParsedAccountSource> read_json(Tag<ParsedAccountSource>, const Value& v, const Context&) {
  // The index found is cast straight to the enum, so these names must keep the cases' order:
  // "lookupTable" gives index 1, which is ParsedAccountSource::LookupTable.
  static constexpr std::array<std::string_view, 2> names{"transaction", "lookupTable"};
  auto r = read_strict_unit(v, names);
  if (!r) return platform::fail(std::move(r.error()));
  return static_cast<ParsedAccountSource>(*r);
}

Result<ParsedAccount> read_json(Tag<ParsedAccount>, const Value& v, const Context& ctx) {
  ParsedAccount out;
  RecordReader r(v, ctx, "struct ParsedAccount", "struct ParsedAccount with 4 elements");
  // writable and signer are required, so an entry missing either key fails, and only source may be
  // left out.
  r.required("pubkey", out.pubkey)
      .required("writable", out.writable)
      .required("signer", out.signer)
      .optional("source", out.source);
  if (auto s = r.finish(); !s) return platform::fail(std::move(s.error()));
  return out;
}

Result<UiParsedLegacyMessage> read_json(Tag<UiParsedLegacyMessage>, const Value& v, const Context& ctx) {
  UiParsedLegacyMessage out;
  RecordReader r(v, ctx, "struct UiParsedLegacyMessage", "struct UiParsedLegacyMessage with 3 elements");
  // Unlike the raw legacy kind, no header is read here, and instructions may take any
  // UiInstruction form.
  r.required("accountKeys", out.account_keys)
      .required("recentBlockhash", out.recent_blockhash)
      .required("instructions", out.instructions);
  if (auto s = r.finish(); !s) return platform::fail(std::move(s.error()));
  return out;
}

Result<UiRawLegacyMessage> read_json(Tag<UiRawLegacyMessage>, const Value& v, const Context& ctx) {
  UiRawLegacyMessage out;
  RecordReader r(v, ctx, "struct UiRawLegacyMessage", "struct UiRawLegacyMessage with 4 elements");
  // header is required, so an object without one cannot be read as this kind.
  r.required("header", out.header)
      .required("accountKeys", out.account_keys)
      .required("recentBlockhash", out.recent_blockhash)
      .required("instructions", out.instructions);
  if (auto s = r.finish(); !s) return platform::fail(std::move(s.error()));
  return out;
}

Result<UiCompiledBatchStep> read_json(Tag<UiCompiledBatchStep>, const Value& v, const Context& ctx) {
  UiCompiledBatchStep out;
  RecordReader r(v, ctx, "struct UiCompiledBatchStep", "struct UiCompiledBatchStep with 7 elements");
  // All seven keys are required, and the step's header is a MessageHeader like the raw legacy
  // message's.
  r.required("source", out.source)
      .required("header", out.header)
      .required("computeUnitLimit", out.compute_unit_limit)
      .required("recentBlockhash", out.recent_blockhash)
      .required("accountIndexes", out.account_indexes)
      .required("innerSignerIndexes", out.inner_signer_indexes)
      .required("instructions", out.instructions);
  if (auto s = r.finish(); !s) return platform::fail(std::move(s.error()));
  return out;
}

Result<UiParsedBatchStep> read_json(Tag<UiParsedBatchStep>, const Value& v, const Context& ctx) {
  UiParsedBatchStep out;
  RecordReader r(v, ctx, "struct UiParsedBatchStep", "struct UiParsedBatchStep with 6 elements");
  // The parsed step has no header and names its signers as texts in stepSigners.
  r.required("source", out.source)
      .required("computeUnitLimit", out.compute_unit_limit)
      .required("recentBlockhash", out.recent_blockhash)
      .required("accountKeys", out.account_keys)
      .required("stepSigners", out.step_signers)
      .required("instructions", out.instructions);
  if (auto s = r.finish(); !s) return platform::fail(std::move(s.error()));
  return out;
}

Result<UiParsedBatchedTransactionMessages> read_json(Tag<UiParsedBatchedTransactionMessages>, const Value& v,
                                                     const Context& ctx) {
  UiParsedBatchedTransactionMessages out;
  RecordReader r(v, ctx, "struct UiParsedBatchedTransactionMessages",
                 "struct UiParsedBatchedTransactionMessages with 5 elements");
  r.required("recentBlockhash", out.recent_blockhash)
      .required("computeUnitPrice", out.compute_unit_price)
      .required("batchSigners", out.batch_signers)
      .required("accountKeys", out.account_keys)
      .required("steps", out.steps);
  if (auto s = r.finish(); !s) return platform::fail(std::move(s.error()));
  return out;
}

Result<UiRawBatchedTransactionMessages> read_json(Tag<UiRawBatchedTransactionMessages>, const Value& v,
                                                  const Context& ctx) {
  UiRawBatchedTransactionMessages out;
  RecordReader r(v, ctx, "struct UiRawBatchedTransactionMessages",
                 "struct UiRawBatchedTransactionMessages with 6 elements");
  // Signers are given as 16-bit positions in batchSignerIndexes rather than as texts.
  r.required("header", out.header)
      .required("recentBlockhash", out.recent_blockhash)
      .required("computeUnitPrice", out.compute_unit_price)
      .required("batchSignerIndexes", out.batch_signer_indexes)
      .required("accountKeys", out.account_keys)
      .required("steps", out.steps);
  if (auto s = r.finish(); !s) return platform::fail(std::move(s.error()));
  return out;
}

Result<UiMessage> read_json(Tag<UiMessage>, const Value& v, const Context&) {
  // Order settles ties: an object that reads as a parsed legacy message is never tried as the
  // later kinds. No context is handed on here, because read_untagged receives only the value.
  return platform::json::read_untagged<UiMessage>(
      v, "UiMessage", as_case<UiMessage, UiParsedLegacyMessage>, as_case<UiMessage, UiRawLegacyMessage>,
      as_case<UiMessage, UiParsedBatchedTransactionMessages>, as_case<UiMessage, UiRawBatchedTransactionMessages>);
}

Result<UiTransaction> read_json(Tag<UiTransaction>, const Value& v, const Context& ctx) {
  UiTransaction out;
  RecordReader r(v, ctx, "struct UiTransaction", "struct UiTransaction with 2 elements");
  // Both keys are required, and message goes through the UiMessage reader above.
  r.required("signatures", out.signatures).required("message", out.message);
  if (auto s = r.finish(); !s) return platform::fail(std::move(s.error()));
  return out;
}

Result<UiAccountsList> read_json(Tag<UiAccountsList>, const Value& v, const Context& ctx) {
  UiAccountsList out;
  RecordReader r(v, ctx, "struct UiAccountsList", "struct UiAccountsList with 2 elements");
  // This is tried only after UiTransaction has failed, for instance on an object that has
  // accountKeys but no message.
  r.required("signatures", out.signatures).required("accountKeys", out.account_keys);
  if (auto s = r.finish(); !s) return platform::fail(std::move(s.error()));
  return out;
}

namespace {

Result<EncodedTransaction> read_legacy_binary(const Value& v, const Context& ctx) {
  // Any JSON string is accepted as it is, with no check of its text.
  auto r = platform::json::read<std::string>(v, ctx);
  if (!r) return platform::fail(std::move(r.error()));
  return EncodedTransaction{EncodedTransaction::LegacyBinary{std::move(*r)}};
}

// [data, encoding]; there is no object form.
Result<EncodedTransaction> read_binary(const Value& v, const Context& ctx) {
  EncodedTransaction::Binary out;
  // Elements are read by position, the first into data and the second into encoding. For example,
  // ["..", "base58"] gives encoding Base58.
  RecordReader r(v, ctx, "tuple variant EncodedTransaction::Binary",
                 "tuple variant EncodedTransaction::Binary with 2 elements", RecordReader::Forms::array_only);
  r.element(out.data).element(out.encoding);
  if (auto s = r.finish(); !s) return platform::fail(std::move(s.error()));
  return EncodedTransaction{std::move(out)};
}

}  // namespace

Result<EncodedTransaction> read_json(Tag<EncodedTransaction>, const Value& v, const Context&) {
  // A JSON string is taken by the first candidate and an array by the second. An object can only
  // match the last two, which tell each other apart by whether message or accountKeys is present.
  return platform::json::read_untagged<EncodedTransaction>(v, "EncodedTransaction", read_legacy_binary, read_binary,
                                                           as_case<EncodedTransaction, UiTransaction>,
                                                           as_case<EncodedTransaction, UiAccountsList>);
}

}  // namespace orvane_transaction_status_client_types
