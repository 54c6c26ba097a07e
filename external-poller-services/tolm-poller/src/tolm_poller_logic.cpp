/*
 * Checks that the Sui transaction a poller message names ran with success, and yields the partial
 * completion record for the request's kind. process_message validates the base58 digest, copies
 * what it needs into a Check and returns run_check, which runs fetch (retrying with exponential
 * back-off through the injected pause) and then evaluate, with each step as a child span of the
 * caller's event. Swaps also need the last event to be a swap event from the configured contract
 * carrying a decimal output amount; claims and sweeps need the request account address to parse as
 * a key. set_contract_address must run before any swap can pass, since a canonical package id
 * never equals the empty address.
 */
#include "tolm_poller/tolm_poller_logic.hpp"

#include <optional>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/codec/base58.hpp"
#include "platform/debug.hpp"
#include "platform/fatal.hpp"
#include "platform/log.hpp"

namespace tolm_poller::tolm_poller_logic {

namespace ss = common::shared_struct;
using common::event_wrapper::EventName;
using common::event_wrapper::end_span;
using common::event_wrapper::EventWrapper;
using platform::Error;
using platform::Result;
using sui_client::SuiApi;
using sui_client::SuiTransactionBlockResponse;
using RequestType = common::transaction_execution_struct::TransactionExecutionRequestType;

namespace {

constexpr std::string_view kTarget = "tolm_poller::tolm_poller_logic";

// What one check needs, copied at the call so the task owns all of it.
struct Check {
  // The re-encoded digest sent to the node; transaction_hash below keeps the message's own text
  // for the completion.
  std::string digest;  // base58
  std::string label;   // "TransactionDigest(<base58>)"
  std::string transaction_hash;
  RequestType type;
  std::string request_account_address;
  std::string contract_address;
  std::string swap_event_suffix;
  std::uint64_t retry_initial_delay_ms;
  std::uint32_t retry_max_attempts;
  std::shared_ptr<const SuiApi> client;
  EventWrapper event;
  Pause pause;
};

// The transaction hash as a 32-byte digest, in its base58 text.
Result<std::string> read_digest(std::string_view text) {
  // Decoding is bounded to 32 bytes, so a BufferTooSmall error means the text encodes more than 32
  // bytes and is reported as a length error.
  auto bytes = platform::codec::base58_decode(text, 32);
  if (!bytes) {
    if (bytes.error().kind() == platform::codec::Base58Error::Kind::BufferTooSmall) {
      return platform::fail("Invalid digest length. Expected 32 bytes");
    }
    return platform::fail("Invalid transaction digest: " + bytes.error().to_string());
  }
  // A text that decodes to fewer bytes is a length error too.
  if (bytes->size() != 32) return platform::fail("Invalid digest length. Expected 32 bytes");
  // Re-encoded from the bytes, so the node receives the encoding of the decoded digest rather than
  // the input text.
  return platform::codec::base58_encode(*bytes);
}

// initial * 2^failures, or none when that leaves the 64-bit range.
std::optional<std::uint64_t> backoff_delay(std::uint64_t initial, std::uint32_t failures) {
  // A zero initial delay retries at once and never reaches the cap, leaving retry_max_attempts as
  // the only bound.
  if (initial == 0) return 0;
  // A shift by 64 or more bits is undefined for a 64-bit value, so such counts give none.
  if (failures >= 64) return std::nullopt;
  std::uint64_t out = 0;
  // For example initial 1000 and failures 3 give 1000 * 8 = 8000; an overflowing product gives
  // none, which fetch treats as over the cap.
  if (__builtin_mul_overflow(initial, std::uint64_t{1} << failures, &out)) return std::nullopt;
  return out;
}

// Lets process_message, which is not a coroutine, return the same task type on an early failure.
boost::asio::awaitable<Result<ss::CompleteData>> failed(Error error) { co_return platform::fail(std::move(error)); }

// Fetches with back-off until the node answers or the loop gives up.
boost::asio::awaitable<Result<SuiTransactionBlockResponse>> fetch(const Check& c) {
  // Each attempt gets its own child span. The first wait is already twice the initial delay: with
  // 1000 the waits are 2000, 4000, 8000, 16000 and 32000 ms, and the sixth failure would need
  // 64000 > 60000, so six attempts are made.
  std::uint32_t failures = 0;
  for (;;) {
    const EventWrapper step = c.event.create_child_event(EventName::GettingTransactionFromExternalChain);
    auto request = c.client->get_transaction_block(c.digest);
    Result<SuiTransactionBlockResponse> block = co_await std::move(request);
    if (block) {
      auto ended = end_span(step, std::nullopt);
      co_await std::move(ended);
      co_return block;
    }
    ++failures;
    const std::optional<std::uint64_t> delay = backoff_delay(c.retry_initial_delay_ms, failures);
    std::optional<std::string> stop;
    if (!delay || *delay > kMaxRetryDelayMs) {
      stop = fmt::format("Retry delay exceeded 1 minute for tx {}. Breaking retry loop", c.label);
    } else if (c.retry_initial_delay_ms == 0 && failures >= c.retry_max_attempts) {
      // A zero delay never reaches the cap; the attempt count bounds the loop instead.
      stop = fmt::format("Retry attempts exceeded {} for tx {}. Breaking retry loop", c.retry_max_attempts, c.label);
    }
    // With a zero delay and retry_max_attempts 0 the count test is met at the first failure, so
    // only one attempt is made.
    if (stop) {
      platform::log::error(kTarget, "{}", *stop);
      auto ended = end_span(step, *stop);
      co_await std::move(ended);
      co_return platform::fail(std::move(*stop));
    }
    // The failed attempt's span ends with this text before the wait, so the wait itself is not
    // part of any step span.
    std::string text = fmt::format("Error getting tx status for tx {} due to {} sleeping for {}ms", c.label,
                                   block.error().text(), *delay);
    platform::log::error(kTarget, "{}", text);
    auto ended = end_span(step, std::move(text));
    co_await std::move(ended);
    // The pause is injected; by default it is timer_pause, which suspends only this coroutine.
    auto wait = c.pause(std::chrono::milliseconds(*delay));
    co_await std::move(wait);
  }
}

// Why the fetched transaction does not complete the request: the text logged and put on the
// step span, and the check's error.
struct Refusal {
  // For fixed refusals the text goes to the log and span, while the error carries the shared error
  // code.
  std::string text;
  Error error;
};

tl::unexpected<Refusal> refuse(std::string text) {
  Error error(text);
  return tl::unexpected(Refusal{std::move(text), std::move(error)});
}
tl::unexpected<Refusal> refuse(std::string text, ss::Error fixed) {
  return tl::unexpected(Refusal{std::move(text), ss::to_error(fixed)});
}

tl::expected<ss::CompleteData, Refusal> check_swap(const Check& c, const std::vector<sui_client::SuiEvent>& events) {
  // An empty list differs from absent events, which evaluate refuses before this point.
  if (events.empty()) return refuse("No last event found for tx " + c.label, ss::Error::NoLastEventFound);
  // Only the last event counts: the swap is the transaction's final step.
  const sui_client::SuiEvent& last = events.back();
  // Both sides are canonical, so equality is plain string comparison; the type only has to contain
  // the suffix, so generic parameters are allowed.
  if (last.package_id != c.contract_address || last.type.find(c.swap_event_suffix) == std::string::npos) {
    return refuse("Not a swap event for tx " + c.label);
  }
  // A missing parsedJson arrives as a default value and is refused here as not an object.
  if (!last.parsed_json.is_object() || last.parsed_json.empty()) {
    return refuse("No parsed data for tx " + c.label, ss::Error::NoParsedData);
  }
  auto amount_it = last.parsed_json.find("output_amount");
  // The amount must be a JSON string; a JSON number is refused.
  if (amount_it == last.parsed_json.end() || !amount_it->is_string()) {
    return refuse("No output amount found for tx " + c.label, ss::Error::NoOutputAmountFound);
  }
  const std::string& amount_text = amount_it->get_ref<const std::string&>();
  auto amount = ss::U256::from_dec_str(amount_text);
  if (!amount) {
    return refuse(fmt::format("Invalid output amount {} for tx {}: {}", platform::debug_text_cut(amount_text), c.label,
                              orvane_cross_chain_primitives::types::u256::to_string(amount.error())));
  }
  // Only the chain, hash and amount come from the chain; the other fields are left for the poller
  // to fill.
  return ss::CompleteSwap{
      .chain_id = ss::ChainId::Sui,
      .transaction_hash = c.transaction_hash,
      .swap_request_id = {},
      .user = ss::Pubkey::new_unique(),
      .input_mint = {},
      .output_mint = {},
      .output_amount = *amount,
  };
}

tl::expected<ss::Pubkey, Refusal> request_account_key(const Check& c) {
  auto key = ss::Pubkey::from_str(c.request_account_address);
  if (!key) {
    return refuse(fmt::format("Invalid request account address {} for tx {}: {}",
                              platform::debug_text_cut(c.request_account_address), c.label,
                              orvane_pubkey::to_string(key.error())));
  }
  return *key;
}

// The partial completion that the fetched transaction gives, or why it gives none.
tl::expected<ss::CompleteData, Refusal> evaluate(const Check& c, const SuiTransactionBlockResponse& block) {
  // A transaction that the chain executed without success completes nothing, whatever its kind.
  if (block.effects_status.value_or("") != "success") {
    // A missing status counts as failure, since it is compared as an empty text.
    return refuse("Transaction failed for tx " + c.label);
  }
  // Absent events refuse every kind, withdrawals too, though only swaps read them.
  if (!block.events) return refuse("No events found for tx " + c.label);
  switch (c.type) {
    case RequestType::Swap: return check_swap(c, *block.events);
    case RequestType::Withdrawal:
      return ss::CompleteWithdrawal{
          .chain_id = ss::ChainId::Sui,
          .transaction_hash = c.transaction_hash,
          .user = ss::Pubkey::new_unique(),
          .withdrawal_request_id = {},
          .origin_mint = {},
      };
    case RequestType::Claim: {
      auto key = request_account_key(c);
      if (!key) return tl::unexpected(std::move(key.error()));
      return ss::CompleteClaim{
          .chain_id = ss::ChainId::Sui, .transaction_hash = c.transaction_hash, .request_account_address = *key};
    }
    case RequestType::Sweep: {
      auto key = request_account_key(c);
      if (!key) return tl::unexpected(std::move(key.error()));
      return ss::CompleteSweep{
          .chain_id = ss::ChainId::Sui, .transaction_hash = c.transaction_hash, .deposit_request_pda = *key};
    }
  }
  // Reached only for a type value outside the four cases, logged as its number.
  return refuse(fmt::format("Unknown request type {} for tx {}", static_cast<int>(c.type), c.label));
}

// The Check is taken by value so the coroutine frame owns it; fetch borrows it. A fetch failure
// returns as is, with no evaluation span opened.
boost::asio::awaitable<Result<ss::CompleteData>> run_check(Check c) {
  auto fetching = fetch(c);
  Result<SuiTransactionBlockResponse> block = co_await std::move(fetching);
  if (!block) co_return platform::fail(std::move(block.error()));
  platform::log::info(kTarget, "Recieve tx {} with no errors", c.label);

  const EventWrapper step = c.event.create_child_event(EventName::CheckingTransactionStatusOnExternalChain);
  tl::expected<ss::CompleteData, Refusal> outcome = evaluate(c, *block);
  if (!outcome) {
    platform::log::error(kTarget, "{}", outcome.error().text);
    auto ended = end_span(step, std::move(outcome.error().text));
    co_await std::move(ended);
    co_return platform::fail(std::move(outcome.error().error));
  }
  // Swaps are not logged here, and the debug form is built only when info logging is on.
  if (c.type != RequestType::Swap && platform::log::enabled(platform::log::Level::Info, kTarget)) {
    const std::string record = std::visit([](const auto& r) { return ss::debug_form(r); }, *outcome);
    platform::log::info(kTarget, "Sending partial data back to main poller: {}", record);
  }
  auto ended = end_span(step, std::nullopt);
  co_await std::move(ended);
  co_return std::move(*outcome);
}

}  // namespace

boost::asio::awaitable<void> timer_pause(std::chrono::milliseconds delay) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, delay);
  auto wait = timer.async_wait(boost::asio::use_awaitable);
  co_await std::move(wait);
}

// A null pause is replaced, so pause_ is never null.
TolmPollerLogic::TolmPollerLogic(std::shared_ptr<const SuiApi> sui_client, std::uint64_t retry_initial_delay_ms,
                                 std::uint32_t retry_max_attempts, Pause pause)
    : sui_client_(std::move(sui_client)),
      retry_initial_delay_ms_(retry_initial_delay_ms),
      retry_max_attempts_(retry_max_attempts),
      pause_(pause == nullptr ? &timer_pause : pause) {}

boost::asio::awaitable<Result<TolmPollerLogic>> TolmPollerLogic::try_create(std::string external_rpc_url,
                                                                            std::uint64_t retry_initial_delay_ms,
                                                                            std::uint32_t retry_max_attempts) {
  auto building = sui_client::SuiClient::build(std::move(external_rpc_url));
  Result<std::shared_ptr<sui_client::SuiClient>> client = co_await std::move(building);
  if (!client) co_return platform::fail(std::move(client.error()));
  // The SuiClient pointer converts to the const SuiApi one the logic keeps.
  co_return TolmPollerLogic(std::move(*client), retry_initial_delay_ms, retry_max_attempts);
}

boost::asio::awaitable<TolmPollerLogic> TolmPollerLogic::create(std::string external_rpc_url,
                                                                std::uint64_t retry_initial_delay_ms,
                                                                std::uint32_t retry_max_attempts) {
  auto building = try_create(std::move(external_rpc_url), retry_initial_delay_ms, retry_max_attempts);
  Result<TolmPollerLogic> logic = co_await std::move(building);
  if (!logic) platform::fatal("Failed building the Sui client", logic.error());
  co_return std::move(*logic);
}

platform::Status TolmPollerLogic::set_contract_address(std::string_view contract_address) {
  auto address = sui_client::parse_address(contract_address);
  if (!address) {
    return platform::failf("Invalid contract address {}: {}", platform::debug_text(contract_address),
                           address.error().text());
  }
  // Stored canonical, so "0x2" and its 64-digit form both match the node's package ids.
  contract_address_ = sui_client::canonical_address(*address);
  swap_event_suffix_ = std::string(kSwapEventSuffix);
  return platform::ok();
}

boost::asio::awaitable<Result<ss::CompleteData>> TolmPollerLogic::process_message(const ss::PollerMessage& message,
                                                                                  ss::RequestData request_data,
                                                                                  EventWrapper event) const {
  (void)request_data;  // the poller fills the completion from it afterwards
  // The default-constructed logic fails every check here.
  if (!sui_client_) return failed(Error("The Sui client is not built"));
  // A bad hash is logged and fails now, before any request is sent.
  auto digest = read_digest(message.transaction_hash);
  if (!digest) {
    platform::log::error(kTarget, "Failed to read tx hash {}: {}", platform::debug_text_cut(message.transaction_hash),
                         digest.error().text());
    return failed(std::move(digest.error()));
  }
  std::string label = "TransactionDigest(" + *digest + ")";
  // Message fields and this logic's settings are copied, so the returned task refers to neither.
  return run_check(Check{
      .digest = std::move(*digest),
      .label = std::move(label),
      .transaction_hash = message.transaction_hash,
      .type = message.type,
      .request_account_address = message.request_account_address,
      .contract_address = contract_address_,
      .swap_event_suffix = swap_event_suffix_,
      .retry_initial_delay_ms = retry_initial_delay_ms_,
      .retry_max_attempts = retry_max_attempts_,
      .client = sui_client_,
      .event = std::move(event),
      .pause = pause_,
  });
}

}  // namespace tolm_poller::tolm_poller_logic
