#pragma once
// The JSON-RPC transport over HTTP: posts the request object to one endpoint URL, pauses and
// resends after status 429, turns a JSON-RPC error object into the call's error, and keeps
// statistics. Every text it makes shows the URL without its "token" parameter.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "orvane_rpc_client/rpc_sender.hpp"
#include "platform/http/client.hpp"

namespace orvane_rpc_client::http_sender {

inline constexpr std::string_view kLogTarget = "orvane_rpc_client::http_sender";

// The client-identification header sent with every request.
inline constexpr std::string_view kClientHeader = "orvane-client";
inline constexpr std::string_view kClientFamily = "cpp";

// Resends after status 429 (so at most six sends of one body).
inline constexpr std::int32_t kRateLimitRetries = 5;

// The pause after a 429 answer: the first Retry-After value when it is an unsigned decimal
// (optional "+", visible ASCII only) of at most 119 seconds, else 500 ms.
std::chrono::nanoseconds rate_limit_pause(const std::string* retry_after);

// The most an answer to one request kind may take: its body, and its value once parsed (the
// parse's own accounting, see platform/json/value.hpp). A 10 MiB account in base64+zstd is a
// ~13.4 MiB body, nearly all of it one text; records (nodes, transactions) may take up to 16
// bytes per byte parsed. Kinds the service never sends keep the
// client's limit; the answer budget bounds them all together.
struct AnswerLimits {
  std::size_t body_bytes;
  std::size_t parsed_bytes;
};
AnswerLimits answer_limits(orvane_rpc_client_api::request::RpcRequest::Kind kind);

// The statistics of one transport, shared with the calls that update them.
struct StatsCell {
  mutable std::shared_mutex mutex;
  rpc_sender::RpcTransportStats stats;
};

// Created at the start of one send call; when it ends, however the call ends, it adds the call,
// its time since the start and its pause time to the statistics under one write lock.
class StatsUpdater {
 public:
  explicit StatsUpdater(std::shared_ptr<StatsCell> cell)
      : cell_(std::move(cell)), start_(std::chrono::steady_clock::now()) {}
  ~StatsUpdater();
  StatsUpdater(const StatsUpdater&) = delete;
  StatsUpdater& operator=(const StatsUpdater&) = delete;

  void add_rate_limited_time(std::chrono::nanoseconds pause) { rate_limited_ += pause; }

 private:
  std::shared_ptr<StatsCell> cell_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::nanoseconds rate_limited_{0};
};

// The call's outcome from a parsed answer: its "result" (null when it has none), or the JSON-RPC
// error object it carries as the call's error. `url` appears only in the error texts.
orvane_rpc_client_api::client_error::Result<platform::json::Value> read_answer(platform::json::Value json,
                                                                               const std::string& url);

class HttpSender final : public rpc_sender::RpcSender {
 public:
  // The URL is used unchanged for every request, query included. `engine` none: the shared one.
  static HttpSender new_with_timeout(std::string url, std::chrono::nanoseconds timeout,
                                     std::shared_ptr<platform::http::Engine> engine = nullptr);
  // With the 30-second timeout of an RPC client.
  static HttpSender create(std::string url);

  // The client-identification header alone: "orvane-client: cpp/<client version>".
  static platform::http::Headers default_headers();

  boost::asio::awaitable<orvane_rpc_client_api::client_error::Result<platform::json::Value>> send(
      orvane_rpc_client_api::request::RpcRequest request, platform::json::Value params) override;
  // Holds the body, then the parsed answer, in the process-wide answer budget; an answer beyond
  // its kind's limits or the budget fails with a Body or Decode error saying so.
  boost::asio::awaitable<orvane_rpc_client_api::client_error::Result<rpc_sender::HeldValue>> send_held(
      orvane_rpc_client_api::request::RpcRequest request, platform::json::Value params) override;
  boost::asio::awaitable<orvane_rpc_client_api::client_error::Result<rpc_sender::HeldValue>> send_held_unless(
      orvane_rpc_client_api::request::RpcRequest request, platform::json::Value params,
      rpc_sender::Unwanted unwanted) override;
  rpc_sender::RpcTransportStats get_transport_stats() const override;
  std::string url() const override;

  struct State;

 private:
  explicit HttpSender(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace orvane_rpc_client::http_sender
