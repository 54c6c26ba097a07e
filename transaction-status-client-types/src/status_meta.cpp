/*
 * Reads the per-transaction status record and its nested parts from JSON, and also prints debug
 * forms of the return data and the inner instructions. Each record reader builds a RecordReader
 * over the value, names the members in order with required, optional or defaulted, and then calls
 * finish; a failure from finish becomes the result's error. The order of the member calls decides
 * which array element fills which member when the record arrives as an array, and it also decides
 * which error is reported first when several are present. The status member is read by a local
 * reader for the Ok/Err shape, and the return-data pair by a local reader that accepts only an
 * array.
 */
#include "orvane_transaction_status_client_types/status_meta.hpp"

#include <array>

#include "platform/debug.hpp"
#include "platform/json/record.hpp"
#include "readers.hpp"

namespace orvane_account_decoder_client_types::token {

platform::Result<UiTokenAmount> read_json(platform::json::Tag<UiTokenAmount>, const platform::json::Value& v,
                                          const platform::json::Context& ctx) {
  UiTokenAmount out;
  // The first text finishes a wrong-type message; the second finishes a too-short array message,
  // as in "invalid length 2, expected struct UiTransactionTokenBalance with 5 elements".
  platform::json::RecordReader r(v, ctx, "struct UiTokenAmount", "struct UiTokenAmount with 4 elements");
  // Because uiAmount is optional, the array form [null, 0, "0", "0"] reads with an empty uiAmount.
  // An integer such as 12 is taken as the floating value 12.0.
  r.optional("uiAmount", out.ui_amount)
      .required("decimals", out.decimals)
      .required("amount", out.amount)
      .required("uiAmountString", out.ui_amount_string);
  if (auto s = r.finish(); !s) return platform::fail(std::move(s.error()));
  return out;
}

}  // namespace orvane_account_decoder_client_types::token

namespace orvane_sdk::reward_type {

platform::Result<RewardType> read_json(platform::json::Tag<RewardType>, const platform::json::Value& v,
                                       const platform::json::Context& ctx) {
  // Inside a lookup result, {"Voting": null} and {"Staking": {}} read the same as the bare names.
  static constexpr std::array<std::string_view, 4> names{"Fee", "Rent", "Staking", "Voting"};
  return platform::json::read_unit_enum<RewardType>(v, ctx, names);
}

}  // namespace orvane_sdk::reward_type

namespace orvane_transaction_status_client_types {

using orvane_transaction_error::TransactionError;
using platform::json::RecordReader;

namespace {

// {"Ok": null} or {"Err": error}. "Ok" carries the unit value, so a bare "Ok" names the case
// without giving it.
Result<TransactionResult> read_status(const Value& v, const Context& ctx) {
  static constexpr std::array<std::string_view, 2> names{"Ok", "Err"};
  // read_variant takes either a bare string or a map with a single key. It yields the case index
  // and a pointer to the content, and that pointer is null when the input was a bare string. A map
  // with two keys fails with "expected map with a single key", and a number fails with "expected
  // string or map".
  auto variant = platform::json::read_variant(v, names);
  if (!variant) return platform::fail(std::move(variant.error()));
  // A bare "Ok" or "Err" has no content, so both are refused with "invalid type: unit variant,
  // expected newtype variant".
  if (variant->content == nullptr) {
    return platform::fail(platform::json::invalid_type_text("unit variant", "newtype variant"));
  }
  // Index 0 is "Ok", and its content must be a unit; {"Ok": 1} therefore fails with "expected
  // unit".
  if (variant->index == 0) {
    // null, or {} as the status record is always read from a set-aside value.
    if (auto s = platform::json::read_unit_content(*variant, Context::aside()); !s) {
      return platform::fail(std::move(s.error()));
    }
    return TransactionResult();
  }
  // Err's content is read with the caller's context rather than the set-aside one. Inside a lookup
  // result this still lets nested unit cases such as {"AccountInUse": {}} through.
  auto err = platform::json::read_newtype_content<TransactionError>(*variant, ctx);
  if (!err) return platform::fail(std::move(err.error()));
  // tl::unexpect builds the error alternative of TransactionResult; the Ok branch above returns
  // the value-less success.
  return TransactionResult(tl::unexpect, std::move(*err));
}

Result<std::pair<std::string, UiReturnDataEncoding>> read_return_data_pair(const Value& v, const Context& ctx) {
  std::pair<std::string, UiReturnDataEncoding> out;
  // array_only makes the pair accept only a JSON array. A string gives "expected a tuple of size
  // 2", one element gives "invalid length 1", and three elements give an over-length error whose
  // wording depends on the context.
  RecordReader r(v, ctx, "a tuple of size 2", "a tuple of size 2", RecordReader::Forms::array_only);
  r.element(out.first).element(out.second);
  if (auto s = r.finish(); !s) return platform::fail(std::move(s.error()));
  return out;
}

}  // namespace

Result<UiReturnDataEncoding> read_json(Tag<UiReturnDataEncoding>, const Value& v, const Context& ctx) {
  static constexpr std::array<std::string_view, 1> names{"base64"};
  return platform::json::read_unit_enum<UiReturnDataEncoding>(v, ctx, names);
}

Result<UiTransactionReturnData> read_json(Tag<UiTransactionReturnData>, const Value& v, const Context& ctx) {
  UiTransactionReturnData out;
  RecordReader r(v, ctx, "struct UiTransactionReturnData", "struct UiTransactionReturnData with 2 elements");
  // data is read through read_return_data_pair instead of the generic reader, so only the array
  // form is accepted.
  r.required("programId", out.program_id).required("data", out.data, read_return_data_pair);
  if (auto s = r.finish(); !s) return platform::fail(std::move(s.error()));
  return out;
}

Result<UiInnerInstructions> read_json(Tag<UiInnerInstructions>, const Value& v, const Context& ctx) {
  UiInnerInstructions out;
  RecordReader r(v, ctx, "struct UiInnerInstructions", "struct UiInnerInstructions with 2 elements");
  r.required("index", out.index).required("instructions", out.instructions);
  if (auto s = r.finish(); !s) return platform::fail(std::move(s.error()));
  return out;
}

Result<UiTransactionTokenBalance> read_json(Tag<UiTransactionTokenBalance>, const Value& v, const Context& ctx) {
  UiTransactionTokenBalance out;
  RecordReader r(v, ctx, "struct UiTransactionTokenBalance", "struct UiTransactionTokenBalance with 5 elements");
  r.required("accountIndex", out.account_index)
      .required("mint", out.mint)
      .required("uiTokenAmount", out.ui_token_amount)
      .defaulted("owner", out.owner, OptionSerializer<std::string>::absent())
      .defaulted("programId", out.program_id, OptionSerializer<std::string>::absent());
  if (auto s = r.finish(); !s) return platform::fail(std::move(s.error()));
  return out;
}

Result<Reward> read_json(Tag<Reward>, const Value& v, const Context& ctx) {
  Reward out;
  RecordReader r(v, ctx, "struct Reward", "struct Reward with 5 elements");
  r.required("pubkey", out.pubkey)
      .required("lamports", out.lamports)
      .required("postBalance", out.post_balance)
      .optional("rewardType", out.reward_type)
      .optional("commission", out.commission);
  if (auto s = r.finish(); !s) return platform::fail(std::move(s.error()));
  return out;
}

Result<UiTransactionStatusMeta> read_json(Tag<UiTransactionStatusMeta>, const Value& v, const Context& ctx) {
  UiTransactionStatusMeta out;
  RecordReader r(v, ctx, "struct UiTransactionStatusMeta", "struct UiTransactionStatusMeta with 12 elements");
  // The positions follow the order of these calls, from err at element 0 to computeUnitsConsumed
  // at element 11. Reordering the calls would move members between array elements and change which
  // missing field is reported first, for example fee before computeUnitsConsumed.
  r.optional("err", out.err)
      .required("status", out.status, read_status)
      .required("fee", out.fee)
      .required("preBalances", out.pre_balances)
      .required("postBalances", out.post_balances)
      .defaulted("innerInstructions", out.inner_instructions,
                 OptionSerializer<std::vector<UiInnerInstructions>>::null())
      .defaulted("logMessages", out.log_messages, OptionSerializer<std::vector<std::string>>::null())
      .defaulted("preTokenBalances", out.pre_token_balances,
                 OptionSerializer<std::vector<UiTransactionTokenBalance>>::null())
      .defaulted("postTokenBalances", out.post_token_balances,
                 OptionSerializer<std::vector<UiTransactionTokenBalance>>::null())
      .defaulted("rewards", out.rewards, OptionSerializer<std::vector<Reward>>::null())
      .defaulted("returnData", out.return_data, OptionSerializer<UiTransactionReturnData>::absent())
      .required("computeUnitsConsumed", out.compute_units_consumed);
  if (auto s = r.finish(); !s) return platform::fail(std::move(s.error()));
  return out;
}

// UiReturnDataEncoding has only the base64 case, so the output is fixed.
std::string debug_form(UiReturnDataEncoding) { return "Base64"; }

std::string debug_form(const UiTransactionReturnData& data) {
  // The pair prints as an unnamed tuple such as ("AQ\"ID", Base64). raw_field inserts that text as
  // it is, so it is not quoted a second time.
  const std::string pair = platform::DebugTuple("").value(data.data.first).value(data.data.second).finish();
  return platform::DebugRecord("UiTransactionReturnData")
      .field("program_id", data.program_id)
      .raw_field("data", pair)
      .finish();
}

std::string debug_form(const UiInnerInstructions& inner) {
  return platform::DebugRecord("UiInnerInstructions")
      .field("index", inner.index)
      .field("instructions", inner.instructions)
      .finish();
}

}  // namespace orvane_transaction_status_client_types
