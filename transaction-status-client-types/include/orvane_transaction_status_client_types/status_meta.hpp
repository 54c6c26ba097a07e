#pragma once
// The status record of a looked-up transaction, and the pieces of it that a refused
// transaction's simulation result carries too (inner instructions, return data).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "orvane_transaction_error/transaction_error.hpp"
#include "orvane_transaction_status_client_types/option_serializer.hpp"
#include "orvane_transaction_status_client_types/reward_type.hpp"
#include "orvane_transaction_status_client_types/ui_instruction.hpp"
#include "orvane_transaction_status_client_types/ui_token_amount.hpp"
#include "platform/error.hpp"
#include "platform/json/read.hpp"

namespace orvane_transaction_status_client_types {

using option_serializer::OptionSerializer;

// Success, or the error the transaction failed with; JSON {"Ok": null} or {"Err": error}.
using TransactionResult = tl::expected<void, orvane_transaction_error::TransactionError>;

struct UiInnerInstructions {
  std::uint8_t index = 0;  // the outer instruction these were invoked from
  std::vector<UiInstruction> instructions;

  friend bool operator==(const UiInnerInstructions&, const UiInnerInstructions&) = default;
};

struct UiTransactionTokenBalance {
  std::uint8_t account_index = 0;
  std::string mint;
  orvane_account_decoder_client_types::token::UiTokenAmount ui_token_amount;
  OptionSerializer<std::string> owner;       // absent when the key is missing
  OptionSerializer<std::string> program_id;  // absent when the key is missing

  friend bool operator==(const UiTransactionTokenBalance&, const UiTransactionTokenBalance&) = default;
};

struct Reward {
  std::string pubkey;
  std::int64_t lamports = 0;
  std::uint64_t post_balance = 0;
  std::optional<orvane_sdk::reward_type::RewardType> reward_type;
  std::optional<std::uint8_t> commission;

  friend bool operator==(const Reward&, const Reward&) = default;
};

// Its one text is "base64".
enum class UiReturnDataEncoding { Base64 };

std::string debug_form(UiReturnDataEncoding encoding);

struct UiTransactionReturnData {
  std::string program_id;
  std::pair<std::string, UiReturnDataEncoding> data;

  friend bool operator==(const UiTransactionReturnData&, const UiTransactionReturnData&) = default;
};

struct UiTransactionStatusMeta {
  std::optional<orvane_transaction_error::TransactionError> err;
  TransactionResult status;
  std::uint64_t fee = 0;
  std::vector<std::uint64_t> pre_balances;
  std::vector<std::uint64_t> post_balances;
  // A missing list reads as the null state, a missing "returnData" as the absent state.
  OptionSerializer<std::vector<UiInnerInstructions>> inner_instructions =
      OptionSerializer<std::vector<UiInnerInstructions>>::null();
  OptionSerializer<std::vector<std::string>> log_messages = OptionSerializer<std::vector<std::string>>::null();
  OptionSerializer<std::vector<UiTransactionTokenBalance>> pre_token_balances =
      OptionSerializer<std::vector<UiTransactionTokenBalance>>::null();
  OptionSerializer<std::vector<UiTransactionTokenBalance>> post_token_balances =
      OptionSerializer<std::vector<UiTransactionTokenBalance>>::null();
  OptionSerializer<std::vector<Reward>> rewards = OptionSerializer<std::vector<Reward>>::null();
  OptionSerializer<UiTransactionReturnData> return_data;
  std::uint64_t compute_units_consumed = 0;

  friend bool operator==(const UiTransactionStatusMeta&, const UiTransactionStatusMeta&) = default;
};

// Readers for the simulation result (read directly) and, nested, for the lookup result (read
// from set-aside values). Optional return data and the list of inner instructions go through
// platform::json::read<std::optional<...>> and read<std::vector<...>>.
platform::Result<UiTransactionReturnData> read_json(platform::json::Tag<UiTransactionReturnData>,
                                                    const platform::json::Value& v, const platform::json::Context& ctx);
platform::Result<UiInnerInstructions> read_json(platform::json::Tag<UiInnerInstructions>,
                                                const platform::json::Value& v, const platform::json::Context& ctx);

// "UiTransactionReturnData { program_id: \"..\", data: (\"..\", Base64) }".
std::string debug_form(const UiTransactionReturnData& data);
// "UiInnerInstructions { index: 0, instructions: [..] }".
std::string debug_form(const UiInnerInstructions& inner);

}  // namespace orvane_transaction_status_client_types
