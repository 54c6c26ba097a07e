/*
 * Carries JSON-RPC calls over HTTP POST to one URL and turns each answer into its result member or
 * an error. Every call runs through send_call: it builds the body once with a fresh id and posts
 * it. On status 429 it pauses and resends up to kRateLimitRetries times. It then sizes the body,
 * reserves the parse in the process answer budget and parses it, and read_answer splits result
 * from error. The sender and each running call share State by shared_ptr, so a call can outlive
 * the HttpSender. The three public send methods differ only in the Unwanted flags they pass and in
 * whether the lease is kept.
 */
#include "orvane_rpc_client/http_sender.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orvane_rpc_client_api/custom_error.hpp"
#include "orvane_rpc_client_api/error_object.hpp"
#include "orvane_rpc_client_api/simulate_transaction_result.hpp"
#include "orvane_version/version.hpp"
#include "platform/debug.hpp"
#include "platform/http/answer_parse.hpp"
#include "platform/json/errors.hpp"
#include "platform/json/read.hpp"
#include "platform/log.hpp"
#include "platform/numbers.hpp"

namespace orvane_rpc_client::http_sender {

namespace client_error = orvane_rpc_client_api::client_error;
using orvane_rpc_client_api::request::RpcError;
using orvane_rpc_client_api::request::RpcRequest;
using orvane_rpc_client_api::request::RpcResponseErrorData;
using platform::http::HttpError;
using platform::json::Value;

// Held by the sender and by every call it starts. Each call takes its own shared_ptr, which is why
// a returned task does not need the HttpSender to stay alive.
struct HttpSender::State {
  std::string url;
  // The client, or why it could not be built (reported by every send).
  platform::Result<platform::http::Client> client = platform::fail("not built");
  // Atomic, so concurrent calls each take a distinct id. The counter starts at 0.
  std::atomic<std::uint64_t> request_id{0};
  // Guarded by its own mutex: each ending call's StatsUpdater takes it exclusively, and
  // get_transport_stats takes it shared.
  std::shared_ptr<StatsCell> stats = std::make_shared<StatsCell>();
};

// Gives the wait before resending after status 429: the Retry-After header read as whole decimal
// seconds from 0 to 119. The fallback of 500 ms covers four cases: a missing header, a byte other
// than tab or printable ASCII, text that parse_decimal refuses, and a value above 119. For example
// "3" gives 3 s, while "120" gives 500 ms.
std::chrono::nanoseconds rate_limit_pause(const std::string* retry_after) {
  constexpr std::chrono::nanoseconds fallback = std::chrono::milliseconds(500);
  if (retry_after == nullptr) return fallback;
  for (const char c : *retry_after) {
    const auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return fallback;
  }
  const auto seconds = platform::parse_decimal<std::uint64_t>(*retry_after);
  if (!seconds || *seconds > 119) return fallback;
  return std::chrono::seconds(*seconds);
}

// Runs when a call's updater leaves scope, on every return path of send_call, including errors and
// unwanted exits. This is why request_count counts ended calls. The elapsed time since start is
// clamped at zero and includes the pauses, which are also added on their own as rate_limited_time.
StatsUpdater::~StatsUpdater() {
  const auto elapsed = std::max(std::chrono::steady_clock::now() - start_, std::chrono::steady_clock::duration::zero());
  std::unique_lock lock(cell_->mutex);
  cell_->stats.request_count += 1;
  cell_->stats.elapsed_time += std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
  cell_->stats.rate_limited_time += rate_limited_;
}

// A client that fails to build is stored as the error, so construction itself cannot fail and each
// send reports the build failure instead. The timeout is rounded up to whole milliseconds, so 1500
// µs becomes 2 ms. It then serves as both the request timeout and the pool idle timeout.
HttpSender HttpSender::new_with_timeout(std::string url, std::chrono::nanoseconds timeout,
                                        std::shared_ptr<platform::http::Engine> engine) {
  auto state = std::make_shared<State>();
  state->url = std::move(url);
  platform::http::ClientSettings settings;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout);
  settings.timeout = ms;
  settings.pool_idle_timeout = ms;
  settings.default_headers = default_headers();
  state->client = platform::http::Client::create(std::move(settings), std::move(engine));
  return HttpSender(std::move(state));
}

// Same 30 seconds as kDefaultTimeout, with the engine argument left at its default.
HttpSender HttpSender::create(std::string url) { return new_with_timeout(std::move(url), std::chrono::seconds(30)); }

// Every request carries the client header with the value "<kClientFamily>/<default version>".
platform::http::Headers HttpSender::default_headers() {
  return {{std::string(kClientHeader),
           std::string(kClientFamily) + "/" + orvane_version::Version::default_version().to_string()}};
}

// Returns a copy taken under the shared lock. It reflects only calls whose updater has already
// run.
rpc_sender::RpcTransportStats HttpSender::get_transport_stats() const {
  std::shared_lock lock(state_->stats->mutex);
  return state_->stats->stats;
}

std::string HttpSender::url() const { return state_->url; }

// Sets two caps per request kind: the body bytes accepted from the transport, and the parse size
// that parsed_size_limit derives from that body cap. Account info gets 16 MiB; transactions and
// cluster nodes get 8 MiB. The bulk kinds and Custom get kMaxBodyBytes, and every other kind gets
// 1 MiB.
AnswerLimits answer_limits(RpcRequest::Kind kind) {
  using Kind = RpcRequest::Kind;
  constexpr std::size_t MiB = std::size_t{1} << 20;
  const auto records = [](std::size_t body) { return AnswerLimits{body, platform::json::parsed_size_limit(body)}; };
  switch (kind) {
    case Kind::GetAccountInfo:
      // The largest account (10 MiB) incompressible: 13.4 MiB of base64. The parse counts a
      // long text at up to 14 times its length (its buffers and the lexer's), so the limit of
      // the parse stays the general one and the budget is what bounds these.
      return records(16 * MiB);
    case Kind::GetTransaction:
    case Kind::GetClusterNodes: return records(8 * MiB);
    case Kind::Custom:
    case Kind::GetBlock:
    case Kind::GetMultipleAccounts:
    case Kind::GetProgramAccounts:
    case Kind::GetTokenAccountsByDelegate:
    case Kind::GetTokenAccountsByOwner:
    case Kind::GetLargestAccounts:
    case Kind::GetLeaderSchedule:
    case Kind::GetSignaturesForAddress:
    case Kind::GetVoteAccounts:
    case Kind::GetBlocks:
    case Kind::GetBlocksWithLimit:
    case Kind::GetSlotLeaders:
    case Kind::GetEpochValidators:
    case Kind::SimulateTransaction: return records(platform::http::kMaxBodyBytes);
    default:
      // Submissions, blockhashes, health, signatures: small records (a failed preflight's logs too).
      return records(MiB);
  }
}

namespace {

client_error::Error http_error(HttpError e) { return client_error::Error(std::move(e)); }

// The data of an error object, chosen by its code; a data record that does not read is Empty.
RpcResponseErrorData error_data(std::int64_t code, const Value& error) {
  // A missing data member is read as this null, so both typed reads below see null rather than a
  // failed lookup.
  const Value null_value;
  auto found = error.find("data");
  const Value& data = found != error.end() ? *found : null_value;
  if (code == -32002) {
    auto result = platform::json::read<orvane_rpc_client_api::response::RpcSimulateTransactionResult>(data);
    if (result) return {RpcResponseErrorData::SendTransactionPreflightFailure{std::move(*result)}};
    // Only the preflight case logs its read failure; an unreadable unhealthy record is dropped
    // without a log line.
    platform::log::debug(kLogTarget, "Failed to deserialize RpcSimulateTransactionResult: {}",
                         client_error::platform_error_debug(result.error()));
    return {};
  }
  if (code == -32005) {
    auto unhealthy = platform::json::read<orvane_rpc_client_api::custom_error::NodeUnhealthyErrorData>(data);
    if (unhealthy) return {RpcResponseErrorData::NodeUnhealthy{unhealthy->num_slots_behind}};
    return {};
  }
  return {};
}

}  // namespace

// Splits a parsed answer. Null gives a null result, and a non-object gives a Decode error naming
// the URL. An object "error" member gives an RpcResponseError with its code, message and
// code-chosen data. A present "result" gives its value, and anything else gives null. An "error"
// that is not an object is passed over, so {"error":1,"result":2} yields 2.
client_error::Result<Value> read_answer(Value json, const std::string& url) {
  if (json.is_null()) return Value();
  if (!json.is_object()) {
    return tl::unexpected(
        http_error(HttpError::make(HttpError::Kind::Decode, url, platform::json::invalid_type(json, "a map").text())));
  }
  if (auto error = json.find("error"); error != json.end() && error->is_object()) {
    auto object = platform::json::read<orvane_rpc_client_api::error_object::RpcErrorObject>(*error);
    // An error object whose code or message does not read becomes a request error. Its text quotes
    // the object as cut by dump_cut, followed by the read failure.
    if (!object) {
      return tl::unexpected(client_error::Error(
          RpcError::rpc_request_error("Failed to deserialize RPC error response: " + platform::json::dump_cut(*error) +
                                      " [" + object.error().text() + "]")));
    }
    RpcResponseErrorData data = error_data(object->code, *error);
    return tl::unexpected(
        client_error::Error(RpcError::rpc_response_error(object->code, std::move(object->message), std::move(data))));
  }
  if (auto result = json.find("result"); result != json.end()) return std::move(*result);
  return Value();
}

namespace {

tl::unexpected<client_error::Error> unwanted_answer() {
  return tl::unexpected(client_error::Error::custom(std::string(rpc_sender::kUnwantedAnswer)));
}

// Every send variant ends up here. The limits come from the kind, and the updater starts the
// clock. The id and body are made once and reused on each resend. A client build failure is
// reported only after the id was taken and the updater started, so it still counts as an ended
// request. Unwanted defaults to null, where no flag is ever set.
boost::asio::awaitable<client_error::Result<rpc_sender::HeldValue>> send_call(std::shared_ptr<HttpSender::State> state,
                                                                              RpcRequest request, Value params,
                                                                              rpc_sender::Unwanted unwanted = nullptr) {
  const AnswerLimits limits = answer_limits(request.kind());
  StatsUpdater updater(state->stats);
  const std::uint64_t id = state->request_id.fetch_add(1);
  std::string body = platform::json::dump(request.build_request_json(id, std::move(params)));
  if (!state->client) {
    co_return tl::unexpected(http_error(
        HttpError::make(HttpError::Kind::Builder, std::nullopt, "build rpc client: " + state->client.error().text())));
  }
  const platform::http::Client& client = *state->client;

  const auto not_wanted = [&unwanted] { return unwanted.answer_unwanted(); };
  // The failure of a rate-limited call that is not sent again.
  const auto not_resent = [&unwanted, &state](std::uint16_t status) -> tl::unexpected<client_error::Error> {
    // When the answer itself is unwanted, the failure is kUnwantedAnswer rather than the 429
    // status.
    if (unwanted.answer_unwanted()) return unwanted_answer();
    return tl::unexpected(http_error(HttpError::status(status, state->url)));
  };
  // Counts resends, not attempts: with N retries a call makes at most N+1 exchanges.
  std::int32_t retries_left = kRateLimitRetries;
  platform::http::Response response;
  for (;;) {
    // The body is copied into each new request, so every resend posts identical bytes with the
    // same id.
    platform::http::Request http_request{
        platform::http::Method::Post, state->url, {{"Content-Type", "application/json"}}, body, limits.body_bytes};
    auto exchange = client.execute(std::move(http_request));
    platform::http::Outcome outcome = co_await std::move(exchange);
    // A transport failure ends the call at once, with no resend.
    if (!outcome) co_return tl::unexpected(http_error(std::move(outcome.error())));
    response = std::move(*outcome);
    if (response.is_success()) break;
    // Any other non-success status, or a 429 with no retries left, fails with that status.
    if (response.status != 429 || retries_left <= 0) {
      co_return tl::unexpected(http_error(HttpError::status(response.status, state->url)));
    }
    // A rate-limited node is sent nothing more for an operation already decided.
    if (unwanted.resend_unwanted()) co_return not_resent(response.status);
    // The pause is taken from this 429 response's own Retry-After header.
    const std::chrono::nanoseconds pause = rate_limit_pause(response.header("retry-after"));
    retries_left -= 1;
    platform::log::debug(kLogTarget, "Too many requests: server responded with {}, {} retries left, pausing for {}",
                         platform::debug(response), retries_left, platform::debug_duration(pause));
    // The timer runs on the coroutine's executor. Because of as_tuple, a cancelled wait comes back
    // as an error code instead of an exception.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, pause);
    auto wait = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto [ec] = co_await std::move(wait);
    // The pause is added before the error check, so a cancelled wait still counts its full pause.
    updater.add_rate_limited_time(pause);
    if (ec) {
      co_return tl::unexpected(
          http_error(HttpError::make(HttpError::Kind::Request, state->url, "the request was cancelled")));
    }
    // Checked again after the pause, because either flag may have been set while waiting.
    if (unwanted.resend_unwanted()) co_return not_resent(response.status);
  }
  // The exchange is over, so the connection is kept; nobody reads the answer, so it is not parsed.
  if (not_wanted()) co_return unwanted_answer();

  // The parse is held in the budget before it starts, beside the body, which goes right after.
  platform::http::Lease lease = platform::http::Budget::process()->lease();
  // size_body measures what the parse will need before any parsing starts; that need is what gets
  // reserved against the lease taken just above.
  auto sizing = platform::http::size_body(std::move(response.body));
  platform::http::SizedBody sized = co_await std::move(sizing);
  const std::size_t need = sized.parsed_bytes;
  // A need above the kind's parse cap skips the reservation and goes straight to parse_body, which
  // is given the same cap.
  if (need <= limits.parsed_bytes) {
    // Waits up to kBudgetWait for room; a refusal becomes a Decode error carrying the budget's
    // reason.
    auto reserve = platform::http::reserve_within(lease, need, platform::http::kBudgetWait);
    if (!co_await std::move(reserve)) {
      co_return tl::unexpected(http_error(HttpError::make(
          HttpError::Kind::Decode, state->url, "response refused: " + platform::http::Budget::process()->refusal())));
    }
  }
  auto parse = platform::http::parse_body(std::move(sized), limits.parsed_bytes);
  auto json = co_await std::move(parse);
  // From here only the parse's lease holds budget, and it travels with the value in the HeldValue.
  response.lease.reset();
  if (!json) {
    co_return tl::unexpected(http_error(HttpError::make(HttpError::Kind::Decode, state->url, json.error().text())));
  }
  auto answer = read_answer(std::move(*json), state->url);
  if (!answer) co_return tl::unexpected(std::move(answer.error()));
  co_return rpc_sender::HeldValue{std::move(lease), std::move(*answer)};
}

// Backs the plain send: it keeps only the value, so the lease is released when this frame ends and
// the value moves out.
boost::asio::awaitable<client_error::Result<Value>> drop_lease(
    boost::asio::awaitable<client_error::Result<rpc_sender::HeldValue>> call) {
  auto held = co_await std::move(call);
  if (!held) co_return tl::unexpected(std::move(held.error()));
  co_return std::move(held->value);
}

}  // namespace

// Passes no Unwanted, so this variant never stops early or skips a resend.
boost::asio::awaitable<client_error::Result<rpc_sender::HeldValue>> HttpSender::send_held(RpcRequest request,
                                                                                          Value params) {
  return send_call(state_, std::move(request), std::move(params));
}

boost::asio::awaitable<client_error::Result<rpc_sender::HeldValue>> HttpSender::send_held_unless(
    RpcRequest request, Value params, rpc_sender::Unwanted unwanted) {
  return send_call(state_, std::move(request), std::move(params), std::move(unwanted));
}

// Unlike send_held, the answer's hold on the budget ends when this task returns, before the caller
// reads the value.
boost::asio::awaitable<client_error::Result<Value>> HttpSender::send(RpcRequest request, Value params) {
  return drop_lease(send_call(state_, std::move(request), std::move(params)));
}

}  // namespace orvane_rpc_client::http_sender
