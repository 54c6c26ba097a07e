#pragma once
// The poller's vocabulary: the request message, the completion data, the fixed chain-logic
// errors and the interface of a chain logic.
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/event_wrapper.hpp"
#include "common/request_data.hpp"
#include "common/transaction_execution_struct.hpp"
#include "orvane_cross_chain_primitives/types/chain.hpp"
#include "orvane_cross_chain_primitives/types/u256.hpp"
#include "orvane_pubkey/pubkey.hpp"
#include "platform/error.hpp"

namespace common::shared_struct {

using transaction_execution_struct::TransactionExecutionRequestType;

// One request as it travels on the broker.
struct PollerMessage {
  std::string transaction_hash;
  std::optional<std::string> orvane_transaction_hash;
  TransactionExecutionRequestType type = TransactionExecutionRequestType::Swap;
  std::string request_account_address;
  std::vector<std::uint8_t> request_account_data;
  std::uint32_t retry_count = 0;
  std::int64_t absolute_start_time_ms = 0;

  // Reads a whole JSON text: an object (keys in any order, unknown keys skipped, each known key
  // at most once) or an array of the seven values in declaration order. Every error ends with
  // " at line N column M". A value quoted in an error shows at most its first 1,024 bytes, then
  // "...(N bytes)".
  static platform::Result<PollerMessage> from_json(std::string_view text);

  // Compact JSON, the seven keys in declaration order; cannot fail.
  std::string to_json() const;

  friend bool operator==(const PollerMessage&, const PollerMessage&) = default;
};

using orvane_cross_chain_primitives::types::chain::ChainId;
using orvane_cross_chain_primitives::types::u256::U256;
using orvane_pubkey::Pubkey;

struct CompleteSwap {
  ChainId chain_id{};
  std::string transaction_hash;
  std::string swap_request_id;
  Pubkey user;
  std::string input_mint;
  std::string output_mint;
  U256 output_amount;

  friend bool operator==(const CompleteSwap&, const CompleteSwap&) = default;
};

struct CompleteWithdrawal {
  ChainId chain_id{};
  std::string transaction_hash;
  Pubkey user;
  std::string withdrawal_request_id;
  std::string origin_mint;

  friend bool operator==(const CompleteWithdrawal&, const CompleteWithdrawal&) = default;
};

struct CompleteClaim {
  ChainId chain_id{};
  std::string transaction_hash;
  Pubkey request_account_address;

  friend bool operator==(const CompleteClaim&, const CompleteClaim&) = default;
};

struct CompleteSweep {
  ChainId chain_id{};
  std::string transaction_hash;
  Pubkey deposit_request_pda;

  friend bool operator==(const CompleteSweep&, const CompleteSweep&) = default;
};

// The completion of one request; the cases in order: swap, withdrawal, claim, sweep.
using CompleteData = std::variant<CompleteSwap, CompleteWithdrawal, CompleteClaim, CompleteSweep>;

// "CompleteSwap { chain_id: Sui, transaction_hash: \"..\", ... }" and so on, on one line.
std::string debug_form(const CompleteSwap& v);
std::string debug_form(const CompleteWithdrawal& v);
std::string debug_form(const CompleteClaim& v);
std::string debug_form(const CompleteSweep& v);
// The case name around the record's form: "CompleteClaim(CompleteClaim { .. })".
std::string debug_form(const CompleteData& v);

// The fixed errors of a chain logic.
enum class Error : std::uint8_t {
  TransactionNotFound = 0,
  TransactionFailedToDecode = 1,
  TransactionFailed = 2,
  NoInstructionsFound = 3,
  NoTransactionFound = 4,
  NoTargetTokenFound = 5,
  NoEventsFound = 6,
  NoLastEventFound = 7,
  NoParsedData = 8,
  NotASwapEvent = 9,
  NoReceiptFound = 10,
  NoOutputAmountFound = 11,
  NoSwapEventFound = 12,
};

// The display text, e.g. "No parsed data".
std::string to_string(Error e);
// The case name, e.g. "NoParsedData".
std::string debug_form(Error e);
// As the common error: its display text.
platform::Error to_error(Error e);

// A chain logic: a copyable value whose copies share its client. `create` builds it from the
// external chain's RPC URL, the initial retry delay in milliseconds and the maximum attempts;
// `process_message` checks one request's transaction under the given "Check transaction status"
// span (which it never ends) and yields the completion or an error. Its operation may run on any
// worker thread and move between them at every wait.
template <typename L>
concept PollerLogic = std::copy_constructible<L> &&
    requires(const L& logic, const PollerMessage& message, RequestData request_data, event_wrapper::EventWrapper event,
             std::string url, std::uint64_t retry_initial_delay_ms, std::uint32_t retry_max_attempts) {
  { L::create(std::move(url), retry_initial_delay_ms, retry_max_attempts) } -> std::same_as<boost::asio::awaitable<L>>;
  {
    logic.process_message(message, std::move(request_data), std::move(event))
    } -> std::same_as<boost::asio::awaitable<platform::Result<CompleteData>>>;
};

}  // namespace common::shared_struct
