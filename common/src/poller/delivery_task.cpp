// The delivery task and the filling of completion data from the request account.
#include "poller/delivery_task.hpp"

#include "poller/road.hpp"

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/helpers/orvane_helper.hpp"
#include "orvane_cross_chain_primitives/types/chain.hpp"
#include "platform/debug.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"

namespace common::poller {

namespace ces = shared_structs::checkpoint_event_struct;
namespace ss = shared_struct;
using event_wrapper::end_span;
using event_wrapper::EventWrapper;
using platform::Result;

namespace {

// The status bytes at which a request account is final; only these values matter to the road.
constexpr std::uint8_t kFirstFinalStatus = 1;   // final in every layout
constexpr std::uint8_t kSecondFinalStatus = 2;  // final in swaps and withdrawals too

// The text of a final account, none while it is not final.
struct FinalText {
  static bool final_pair(std::uint8_t status) { return status == kFirstFinalStatus || status == kSecondFinalStatus; }
  std::optional<std::string_view> operator()(const ss::SwapRequest& account) const {
    if (!final_pair(account.status())) return std::nullopt;
    return "Swap request has already been claimed or swapped for account address";
  }
  std::optional<std::string_view> operator()(const ss::WithdrawalRequest& account) const {
    if (!final_pair(account.status())) return std::nullopt;
    return "Withdrawal request has already been claimed or withdrew for account address";
  }
  std::optional<std::string_view> operator()(const ss::DepositRequest& account) const {
    if (account.status() != kFirstFinalStatus) return std::nullopt;
    return "Deposit request has already been completed";
  }
};

struct KindName {
  std::string_view operator()(const ss::SwapRequest&) const { return "SwapRequest"; }
  std::string_view operator()(const ss::WithdrawalRequest&) const { return "WithdrawalRequest"; }
  std::string_view operator()(const ss::DepositRequest&) const { return "DepositRequest"; }
};

}  // namespace

namespace detail {

std::optional<std::string_view> already_final(const shared_struct::RequestData& data) {
  return std::visit(FinalText{}, data);
}

std::string request_suffix(std::string_view account_address, std::string_view transaction_hash) {
  return " for account address: " + platform::debug_text_cut(account_address) +
         " and transaction hash: " + platform::debug_text_cut(transaction_hash);
}

bool left_to_redelivery(const platform::amqp::Acker& acker, std::string_view account_address) {
  if (acker.channel_open()) return false;
  platform::log::warn(LOG_TARGET,
                      "Consumer channel closed, leaving the request to its redelivery for account address: {}",
                      platform::debug_text_cut(account_address));
  return true;
}

bool left_to_redelivery(const amqp::Delivery& delivery, std::string_view account_address) {
  return left_to_redelivery(delivery.acker, account_address);
}

}  // namespace detail

namespace {

// An exception that escapes a step is that step's failure, never a stalled delivery.
template <typename T>
boost::asio::awaitable<Result<T>> guarded(boost::asio::awaitable<Result<T>> op, std::string_view step) {
  try {
    co_return co_await std::move(op);
  } catch (const std::exception& e) {
    co_return platform::failf("{} failed unexpectedly: {}", step, e.what());
  } catch (...) {
    co_return platform::failf("{} failed unexpectedly", step);
  }
}

std::string_view account_kind(const ss::RequestData& data) { return std::visit(KindName{}, data); }

Result<std::string> request_id_text(std::span<const std::uint8_t, 32> bytes, std::string_view what) {
  std::string text(bytes.begin(), bytes.end());
  if (!platform::is_utf8(text)) return platform::failf("Invalid {} request id: not UTF-8", what);
  return text;
}

platform::Status fill_swap(ss::CompleteSwap& swap, const ss::SwapRequest& account) {
  Result<std::string> id = request_id_text(account.swap_request_id(), "swap");
  if (!id) return platform::fail(std::move(id).error());
  const orvane_pubkey::Pubkey user = account.user();
  auto chain = orvane_cross_chain_primitives::types::chain::chain_id_try_from(account.chain_id());
  if (!chain) return platform::fail(chain.error().to_error());
  // The USDC side is read first, then the account's own mint.
  Result<std::string> usdc = helpers::orvane_helper::get_chain_usdc_mint(account.chain_id());
  if (!usdc) return platform::fail(std::move(usdc).error());
  Result<std::string> mint = helpers::orvane_helper::bytes_to_string_without_padding(account.token_mint());
  if (!mint) return platform::fail(std::move(mint).error());
  std::string input_mint = account.usdc_is_input() ? *usdc : *mint;
  std::string output_mint = account.usdc_is_input() ? *mint : *usdc;
  swap.chain_id = *chain;
  swap.user = user;
  swap.swap_request_id = std::move(*id);
  swap.input_mint = std::move(input_mint);
  swap.output_mint = std::move(output_mint);
  return platform::ok();
}

platform::Status fill_withdrawal(ss::CompleteWithdrawal& withdrawal, const ss::WithdrawalRequest& account) {
  auto chain = orvane_cross_chain_primitives::types::chain::chain_id_try_from(account.chain_id());
  if (!chain) return platform::fail(chain.error().to_error());
  Result<std::string> id = request_id_text(account.withdrawal_request_id(), "withdrawal");
  if (!id) return platform::fail(std::move(id).error());
  Result<std::string> mint = helpers::orvane_helper::bytes_to_string_without_padding(account.origin_mint());
  if (!mint) return platform::fail(std::move(mint).error());
  withdrawal.chain_id = *chain;
  withdrawal.user = account.user();
  withdrawal.withdrawal_request_id = std::move(*id);
  withdrawal.origin_mint = std::move(*mint);
  return platform::ok();
}

std::string for_request(const DeliveryJob& job) {
  return detail::request_suffix(job.account_address(), job.transaction_hash());
}

boost::asio::awaitable<platform::Status> requeue(const DeliveryJob& job) {
  auto op = requeue_message(job);
  auto guarded_op = guarded(std::move(op), "Requeue");
  co_return co_await std::move(guarded_op);
}

bool stopped(const DeliveryJob& job) { return detail::left_to_redelivery(job.delivery, job.account_address()); }

// A delivery the task meant to settle that could not be: logged, and given back.
platform::Status settling_failed(const DeliveryJob& job, const platform::Error& error) {
  platform::log::error(LOG_TARGET, "Error settling message: {}{}", error.detailed(), for_request(job));
  return platform::fail(error);
}

// Acknowledges a request that is done with; its give-backs no longer count.
boost::asio::awaitable<platform::Status> settle(const DeliveryJob& job) {
  auto op = job.delivery.acker.ack();
  platform::Status acked = co_await std::move(op);
  if (!acked) co_return settling_failed(job, acked.error());
  job.give_backs->forget(job.kind(), job.transaction_hash(), job.account_address());
  co_return platform::ok();
}

// Where the fresh read and its checks leave a request: going on to its check, or done with
// (settled, or left to its redelivery), or unsettled.
struct Intake {
  bool goes_on = false;
  platform::Status settled = platform::ok();
};

// The fresh read of the request account and the checks on it that may settle the delivery
// before its transaction is checked.
boost::asio::awaitable<Intake> take_in(DeliveryJob& job) {
  const EventWrapper get_request =
      job.check_and_complete_event.create_child_event(ces::EventName::GetRequestDataFromOrvane);
  auto read_op = get_request_data_from_orvane(job.rpc_pool, job.account_address());
  auto guarded_read = guarded(std::move(read_op), "Reading the request account");
  Result<ss::RequestData> fresh = co_await std::move(guarded_read);
  if (stopped(job)) co_return Intake{false, platform::ok()};
  if (fresh) {
    auto end_op = end_span(get_request, std::nullopt);
    co_await std::move(end_op);
    job.request_data = std::move(*fresh);
  } else {
    std::string text = "Error getting request data from Orvane: " + fresh.error().detailed() +
                       " for account address: " + platform::debug_text_cut(job.account_address());
    platform::log::error_message(LOG_TARGET, text);
    auto end_op = end_span(get_request, std::move(text));
    co_await std::move(end_op);
  }

  const std::uint64_t retries = std::uint64_t{job.message.retry_count} +
                                job.give_backs->count(job.kind(), job.transaction_hash(), job.account_address());
  if (retries > job.max_retry_count) {
    static constexpr std::string_view kExceeded = "Message retry count exceeded";
    platform::log::error(LOG_TARGET, "{}", kExceeded);
    // Dropped only once its records are sent; otherwise it is given back.
    auto end_check_op = job.check_and_complete_event.end_and_send_event(std::string(kExceeded), false);
    platform::Status sent = co_await std::move(end_check_op);
    if (!sent) co_return Intake{false, settling_failed(job, sent.error())};
    auto end_root_op = job.root_event.end_and_send_event(std::string(kExceeded), true);
    sent = co_await std::move(end_root_op);
    if (!sent) co_return Intake{false, settling_failed(job, sent.error())};
    auto settle_op = settle(job);
    platform::Status acked = co_await std::move(settle_op);
    co_return Intake{false, std::move(acked)};
  }

  // Built only when INFO lines are written.
  std::string received;
  if (platform::log::enabled(platform::log::Level::Info, LOG_TARGET)) {
    received = "Recieve request account address " + platform::debug_text_cut(job.account_address()) +
               " with transaction hash: " + platform::debug_text_cut(job.transaction_hash());
    platform::log::info(LOG_TARGET, "{}", received);
  }
  if (auto final_text = detail::already_final(job.request_data)) {
    platform::log::error_message(LOG_TARGET, *final_text);
    auto settle_op = settle(job);
    platform::Status acked = co_await std::move(settle_op);
    co_return Intake{false, std::move(acked)};
  }
  if (!received.empty()) platform::log::info(LOG_TARGET, "{}", received);
  co_return Intake{true, platform::ok()};
}

// A check or fill that failed: its text logged and on its span, then the request requeued. A
// failed requeue's line names the request after a failed fill, not after a failed check.
boost::asio::awaitable<platform::Status> requeue_failed_step(const DeliveryJob& job, const EventWrapper& span,
                                                             std::string text, bool requeue_line_names_request) {
  platform::log::error_message(LOG_TARGET, text);
  {
    auto end_op = end_span(span, std::move(text));
    co_await std::move(end_op);
  }
  auto requeue_op = requeue(job);
  platform::Status requeued = co_await std::move(requeue_op);
  if (!requeued) {
    platform::log::error(LOG_TARGET, "Error requeuing message: {}{}", requeued.error().detailed(),
                         requeue_line_names_request ? for_request(job) : std::string());
  }
  co_return requeued;
}

// Success once the delivery is settled or left to its redelivery; a failure leaves it unsettled.
boost::asio::awaitable<platform::Status> run_delivery(DeliveryJob job) {
  // Taken before the account read, so at most the permit count of requests are in work at once.
  auto permit_op = platform::async::Semaphore::acquire(job.semaphore);
  platform::async::SemaphorePermit permit = co_await std::move(permit_op);
  // A task of an ended cycle may have waited here while its delivery was handed out again.
  if (stopped(job)) co_return platform::ok();
  auto take_in_op = take_in(job);
  Intake intake = co_await std::move(take_in_op);
  if (!intake.goes_on) co_return intake.settled;

  const EventWrapper check_span =
      job.check_and_complete_event.create_child_event(ces::EventName::CheckTransactionStatus);
  auto check_op = job.check(job.message, job.request_data, check_span);
  auto guarded_check = guarded(std::move(check_op), "Transaction check");
  Result<ss::CompleteData> checked = co_await std::move(guarded_check);
  if (stopped(job)) co_return platform::ok();
  if (!checked) {
    auto failed_op = requeue_failed_step(
        job, check_span, "Error processing message: " + checked.error().detailed() + for_request(job), false);
    co_return co_await std::move(failed_op);
  }
  {
    auto end_op = end_span(check_span, std::nullopt);
    co_await std::move(end_op);
  }

  const EventWrapper fill_span = job.check_and_complete_event.create_child_event(ces::EventName::FillCompleteData);
  auto fill_op = fill_complete_data(job.request_data, *checked);
  auto guarded_fill = guarded(std::move(fill_op), "Filling complete data");
  Result<ss::CompleteData> filled = co_await std::move(guarded_fill);
  if (!filled) {
    auto failed_op = requeue_failed_step(
        job, fill_span, "Error filling complete data: " + filled.error().detailed() + for_request(job), true);
    co_return co_await std::move(failed_op);
  }
  {
    auto end_op = end_span(fill_span, std::nullopt);
    co_await std::move(end_op);
  }

  auto result_op = handle_delivery_result(std::move(job), std::move(*filled));
  auto guarded_result = guarded(std::move(result_op), "Delivery result");
  platform::Status handled = co_await std::move(guarded_result);
  if (!handled) platform::log::error(LOG_TARGET, "Error handling delivery result: {}", handled.error().detailed());
  co_return handled;
}

// The broker takes an unacknowledged delivery back only when its channel closes, and the
// consumer's channel lives as long as the cycle: one left unsettled would hold a prefetch slot
// until then. It goes back with basic.nack after a pause, so that a failure that persists (a
// full queue refusing the requeue) comes round once a second, not at once.
boost::asio::awaitable<void> give_back(platform::amqp::Acker acker, std::string account_address) {
  try {
    if (detail::left_to_redelivery(acker, account_address)) co_return;
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, GIVE_BACK_PAUSE);
    auto pause_op = pause.async_wait(boost::asio::use_awaitable);
    co_await std::move(pause_op);
    if (detail::left_to_redelivery(acker, account_address)) co_return;
    platform::log::warn(LOG_TARGET,
                        "Message not settled, giving the request back for its redelivery for account address: {}",
                        platform::debug_text_cut(account_address));
    auto nack_op = acker.nack();
    platform::Status given = co_await std::move(nack_op);
    if (!given) {
      platform::log::error(LOG_TARGET, "Error giving the message back: {} for account address: {}",
                           given.error().detailed(), platform::debug_text_cut(account_address));
    }
  } catch (const std::exception& e) {
    platform::log::error(LOG_TARGET, "Error giving the message back: {} for account address: {}", e.what(),
                         platform::debug_text_cut(account_address));
  } catch (...) {
    platform::log::error(LOG_TARGET, "Error giving the message back for account address: {}",
                         platform::debug_text_cut(account_address));
  }
}

}  // namespace

boost::asio::awaitable<void> delivery_task(DeliveryJob job) {
  // Kept apart from the job, which the steps take over, for a delivery that stays unsettled.
  platform::amqp::Acker acker = job.delivery.acker;
  std::string account_address = job.account_address();
  bool settled = false;
  try {
    auto op = run_delivery(std::move(job));
    platform::Status outcome = co_await std::move(op);
    settled = outcome.has_value();
  } catch (const std::exception& e) {
    platform::log::error(LOG_TARGET, "Delivery task failed: {}", e.what());
  } catch (...) {
    platform::log::error(LOG_TARGET, "Delivery task failed");
  }
  if (settled) co_return;
  auto give_back_op = give_back(std::move(acker), std::move(account_address));
  co_await std::move(give_back_op);
}

boost::asio::awaitable<Result<ss::CompleteData>> fill_complete_data(ss::RequestData request_data,
                                                                    ss::CompleteData complete_data) {
  platform::log::info(LOG_TARGET, "Filling complete data");
  if (auto* swap = std::get_if<ss::CompleteSwap>(&complete_data)) {
    const auto* account = std::get_if<ss::SwapRequest>(&request_data);
    // A swap completion is only ever filled from a swap account, never sent with placeholders.
    if (!account) {
      co_return platform::failf("Complete data does not match the request account: CompleteSwap for a {}",
                                account_kind(request_data));
    }
    platform::Status done = fill_swap(*swap, *account);
    if (!done) co_return platform::fail(std::move(done).error());
    platform::log::info(LOG_TARGET, "Complete data filled: {}", ss::debug_form(*swap));
    co_return complete_data;
  }
  if (auto* withdrawal = std::get_if<ss::CompleteWithdrawal>(&complete_data)) {
    const auto* account = std::get_if<ss::WithdrawalRequest>(&request_data);
    if (!account) {
      co_return platform::failf("Complete data does not match the request account: CompleteWithdrawal for a {}",
                                account_kind(request_data));
    }
    platform::Status done = fill_withdrawal(*withdrawal, *account);
    if (!done) co_return platform::fail(std::move(done).error());
    co_return complete_data;
  }
  co_return complete_data;
}

}  // namespace common::poller
