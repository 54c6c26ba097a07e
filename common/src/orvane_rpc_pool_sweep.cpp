// The sweep completion: the bridge program's deposit-request update as a signed transaction.
#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/orvane_rpc_pool.hpp"
#include "orvane_hash/hash.hpp"
#include "orvane_instruction/instruction.hpp"
#include "orvane_program/message/legacy.hpp"
#include "orvane_rpc_client/nonblocking/methods.hpp"
#include "orvane_rpc_client/nonblocking/rpc_client.hpp"
#include "orvane_rpc_client_api/config.hpp"
#include "orvane_rpc_pool_fan_out.hpp"
#include "orvane_sdk/signer/keypair.hpp"
#include "orvane_sdk/transaction.hpp"
#include "orvane_signature/signature.hpp"
#include "orvane_transaction_status_client_types/confirmed_transaction.hpp"
#include "p_bridge/instructions/update_deposit_request.hpp"
#include "platform/log.hpp"

namespace common::orvane_rpc_pool {
namespace {

namespace asio = boost::asio;
namespace client_error = orvane_rpc_client_api::client_error;
namespace rpc = orvane_rpc_client::nonblocking::rpc_client;
using event_wrapper::end_span;
using event_wrapper::EventWrapper;
using orvane_sdk::commitment_config::CommitmentConfig;
using orvane_sdk::commitment_config::CommitmentLevel;
using orvane_sdk::transaction::Transaction;
using orvane_signature::Signature;
using orvane_rpc_client::rpc_sender::Unwanted;
using orvane_transaction_status_client_types::EncodedConfirmedTransactionWithStatusMeta;
using orvane_transaction_status_client_types::UiTransactionEncoding;
using shared_structs::checkpoint_event_struct::EventName;

asio::awaitable<void> pause(std::chrono::milliseconds delay) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, delay);
  auto waiting = timer.async_wait(asio::use_awaitable);
  co_await std::move(waiting);
}

// The update of the deposit request: the sweep key signs and pays, the request account changes.
platform::Result<orvane_instruction::Instruction> craft_update_deposit_request_instruction(
    const orvane_pubkey::Pubkey& sweeper, const shared_struct::CompleteSweep& data) {
  const p_bridge::instructions::update_deposit_request::UpdateDepositRequest update{true, data.transaction_hash};
  auto instruction_data = update.instruction_data();
  if (!instruction_data) return platform::fail(std::move(instruction_data.error()));
  return orvane_instruction::Instruction::new_with_bytes(
      bridge_program_id(), *instruction_data,
      {orvane_instruction::AccountMeta::new_writable(sweeper, true),
       orvane_instruction::AccountMeta::new_writable(data.deposit_request_pda, false)});
}

asio::awaitable<client_error::Result<orvane_hash::Hash>> blockhash_of(std::string url, Unwanted unwanted) {
  rpc::RpcClient client = detail::client_for(url).dropping(std::move(unwanted));
  auto call = rpc::get_latest_blockhash(client);
  co_return co_await std::move(call);
}

// Every answer is read, even one nobody waits for: a refusal's preflight lines are logged by the client.
asio::awaitable<client_error::Result<Signature>> send_to(std::string url,
                                                         std::shared_ptr<const Transaction> transaction,
                                                         Unwanted unwanted) {
  rpc::RpcClient client = detail::client_for(url).dropping(Unwanted(nullptr, std::move(unwanted.resend)));
  orvane_rpc_client_api::config::RpcSendTransactionConfig config;
  config.skip_preflight = true;
  config.preflight_commitment = CommitmentLevel::Processed;
  auto call = rpc::send_transaction_with_config(client, *transaction, config);
  co_return co_await std::move(call);
}

asio::awaitable<client_error::Result<EncodedConfirmedTransactionWithStatusMeta>> look_up(std::string url,
                                                                                         Signature signature,
                                                                                         Unwanted unwanted) {
  rpc::RpcClient client = detail::client_for(url).dropping(std::move(unwanted));
  orvane_rpc_client_api::config::RpcTransactionConfig config;
  config.encoding = UiTransactionEncoding::Base64;
  config.commitment = CommitmentConfig::confirmed();
  config.max_supported_transaction_version = 0;
  auto call = rpc::get_transaction_with_config(client, signature, config);
  co_return co_await std::move(call);
}

// The error the chain executed the transaction with, if it reports one.
std::optional<orvane_transaction_error::TransactionError> execution_error(
    const EncodedConfirmedTransactionWithStatusMeta& found) {
  const auto& meta = found.transaction.meta;
  if (!meta) return std::nullopt;
  if (meta->err) return meta->err;
  if (!meta->status) return meta->status.error();
  return std::nullopt;
}

// A failure text of one endpoint: logged, and kept as the step's latest.
void failed(std::string& last_failure, std::string text) {
  platform::log::warn(LOG_TARGET, "{}", text);
  last_failure = std::move(text);
}

// How one step's fan-out is decided and may end.
struct StepRules {
  detail::Decision decision = detail::Decision::FirstSuccess;
  detail::Ending ending = detail::Ending::WithoutStuck;
};

// One step's fan-out: its success. Each failure of an endpoint listed before the deciding one is
// logged; those judged before the decision are kept in `last_failure` as
// "<prefix><error><suffix>", in list order.
template <typename T, typename Start>
asio::awaitable<std::optional<T>> step(std::vector<std::string> urls, Start start, StepRules rules,
                                       detail::CallBudget budget, std::string prefix, std::string suffix,
                                       std::string& last_failure) {
  std::optional<T> found;
  auto take = [&found, &last_failure, &prefix, &suffix](std::size_t, client_error::Result<T> answer) {
    if (answer) {
      found = std::move(*answer);
      return;
    }
    failed(last_failure, prefix + answer.error().to_string() + suffix);
  };
  // Past the decision, only logged: the step's text is no longer read.
  auto late = [prefix, suffix](std::size_t, const client_error::Result<T>& answer) {
    if (answer) return;  // a blockhash or look-up after the step ended without one: it is asked again
    platform::log::warn(LOG_TARGET, "{}", prefix + answer.error().to_string() + suffix);
  };
  auto succeeded = [](const client_error::Result<T>& answer) { return answer.has_value(); };
  auto calling =
      detail::fan_out<T>(std::move(urls), start, rules.decision, succeeded, take, late, budget, rules.ending);
  co_await std::move(calling);
  co_return found;
}

// The unsigned message of the update, or the reason it cannot be made.
tl::expected<orvane_program::message::legacy::Message, std::string> craft_message(
    const orvane_pubkey::Pubkey& sweeper, const shared_struct::CompleteSweep& data) {
  auto instruction = craft_update_deposit_request_instruction(sweeper, data);
  if (!instruction) return tl::unexpected(instruction.error().text());
  const std::array<orvane_instruction::Instruction, 1> instructions{std::move(*instruction)};
  auto compiled = orvane_program::message::legacy::Message::create(instructions, sweeper);
  if (!compiled) return tl::unexpected(orvane_program::message::compiled_keys::failure_text(compiled.error()));
  return std::move(*compiled);
}

}  // namespace

asio::awaitable<platform::Status> OrvaneRpcPool::complete_sweep(shared_struct::CompleteSweep data,
                                                                EventWrapper parent_event) const {
  return sweep(*this, std::move(data), std::move(parent_event));
}

asio::awaitable<platform::Status> OrvaneRpcPool::sweep(OrvaneRpcPool pool, shared_struct::CompleteSweep data,
                                                       EventWrapper parent_event) {
  // Craft: key pair, message, then the blockhash to sign with.
  const EventWrapper craft_span = parent_event.create_child_event(EventName::CraftSweepTransaction);
  // Read afresh for every sweep and dropped (wiped) when the sweep ends.
  auto keypair = orvane_sdk::signer::keypair::Keypair::from_base58_string(pool.sweep_keypair_.expose());
  if (!keypair) {
    auto ending = end_span(craft_span, keypair.error().text());
    co_await std::move(ending);
    co_return platform::fail(std::move(keypair.error()));
  }
  const orvane_pubkey::Pubkey sweeper = keypair->pubkey();
  auto message = craft_message(sweeper, data);
  if (!message) {
    auto ending = end_span(craft_span, message.error());
    co_await std::move(ending);
    co_return platform::fail(std::move(message.error()));
  }

  const EventWrapper blockhash_span = craft_span.create_child_event(EventName::GetLatestOrvaneBlockhash);
  std::string last_failure;
  auto listing_for_blockhash = pool.call_urls();
  auto blockhash_urls = co_await std::move(listing_for_blockhash);
  // A blockhash that an endpoint ahead of the others gives is refused by them: the list's order
  // of preference holds.
  auto reading = step<orvane_hash::Hash>(
      std::move(blockhash_urls),
      [](std::string url, Unwanted unwanted) { return blockhash_of(std::move(url), std::move(unwanted)); },
      StepRules{.decision = detail::Decision::ListOrder}, pool.call_budget(),
      "Failed to get latest orvane blockhash due to: ", "", last_failure);
  const std::optional<orvane_hash::Hash> blockhash = co_await std::move(reading);
  if (!blockhash) {
    auto ending_blockhash = end_span(blockhash_span, last_failure);
    co_await std::move(ending_blockhash);
    auto ending_craft = end_span(craft_span, last_failure);
    co_await std::move(ending_craft);
    co_return platform::fail(std::move(last_failure));
  }
  {
    auto ending = end_span(blockhash_span, std::nullopt);
    co_await std::move(ending);
  }

  auto transaction = std::make_shared<Transaction>(Transaction::new_unsigned(std::move(*message)));
  if (auto signing = transaction->sign(*keypair, *blockhash); !signing) {
    // Not reached: the payer is the only signer and its own key pair signs.
    auto ending = end_span(craft_span, signing.error().text());
    co_await std::move(ending);
    co_return platform::fail(std::move(signing.error()));
  }
  {
    auto ending = end_span(craft_span, std::nullopt);
    co_await std::move(ending);
  }

  // Send.
  const EventWrapper send_span = parent_event.create_child_event(EventName::SendOrvaneTransaction);
  last_failure.clear();
  auto listing_for_send = pool.call_urls();
  auto send_urls = co_await std::move(listing_for_send);
  std::shared_ptr<const Transaction> signed_transaction = transaction;
  // Never given up before every endpoint has answered or timed out: a sweep sent again while the
  // first could land would be a second sweep.
  auto sending = step<Signature>(
      std::move(send_urls),
      [signed_transaction](std::string url, Unwanted unwanted) {
        return send_to(std::move(url), signed_transaction, std::move(unwanted));
      },
      StepRules{.ending = detail::Ending::EveryCall}, pool.call_budget(),
      "Failed to send orvane transaction due to: ", "", last_failure);
  const std::optional<Signature> signature = co_await std::move(sending);
  {
    std::optional<std::string> error;
    if (!signature) error = last_failure;
    auto ending = end_span(send_span, std::move(error));
    co_await std::move(ending);
  }
  if (!signature) co_return platform::fail(std::move(last_failure));

  auto looking = look_up_sweep(std::move(pool), *signature, std::move(parent_event));
  co_return co_await std::move(looking);
}

asio::awaitable<platform::Status> OrvaneRpcPool::look_up_sweep(OrvaneRpcPool pool, Signature signature,
                                                               EventWrapper parent_event) {
  // Look the transaction up until the chain returns it. Until its blockhash has expired it may
  // still land, and giving up earlier would have the request send a second one: so the look-ups
  // go on for the landing window even when the attempts are used up.
  const auto sent_at = std::chrono::steady_clock::now();
  const EventWrapper status_span = parent_event.create_child_event(EventName::GetTransactionStatusFromOrvane);
  std::string last_failure;
  // In 64 bits, so a large maximum cannot wrap.
  const std::uint64_t max_lookups = std::uint64_t{10} * pool.retry_max_attempts_;
  const std::chrono::milliseconds lookup_pause = std::max(pool.retry_delay_, pool.sweep_lookup_.min_pause);
  const auto landing_deadline = sent_at + pool.sweep_lookup_.window;
  const std::string signature_text = signature.to_string();
  std::optional<EncodedConfirmedTransactionWithStatusMeta> found;
  for (std::uint64_t attempt = 0;
       !found && (attempt < max_lookups || std::chrono::steady_clock::now() < landing_deadline); ++attempt) {
    auto listing = pool.call_urls();
    auto urls = co_await std::move(listing);
    const Signature sent = signature;
    auto looking = step<EncodedConfirmedTransactionWithStatusMeta>(
        std::move(urls),
        [sent](std::string url, Unwanted unwanted) { return look_up(std::move(url), sent, std::move(unwanted)); },
        StepRules{}, pool.call_budget(),
        "Failed to get transaction status from Orvane due to: ", " for hash: " + signature_text, last_failure);
    found = co_await std::move(looking);
    if (!found) {
      auto pausing = pause(lookup_pause);
      co_await std::move(pausing);
    }
  }
  // The chain's verdict is final: an executed-with-error transaction will not turn good.
  if (found) {
    if (auto error = execution_error(*found)) {
      failed(last_failure,
             "Orvane transaction failed with error: " + error->to_string() + " for hash: " + signature_text);
      auto ending = end_span(status_span, last_failure);
      co_await std::move(ending);
      co_return platform::fail(std::move(last_failure));
    }
  }
  if (!found) {
    auto ending = end_span(status_span, last_failure);
    co_await std::move(ending);
    co_return platform::fail(std::move(last_failure));
  }
  auto ending = end_span(status_span, std::nullopt);
  co_await std::move(ending);
  co_return platform::ok();
}

}  // namespace common::orvane_rpc_pool
