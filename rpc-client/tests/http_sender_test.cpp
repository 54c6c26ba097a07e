/*
 * Exercises HttpSender against a fake node. The tests cover the JSON-RPC body, ids and headers it
 * sends, how Retry-After turns into a pause, and the 429 resend loop with its log lines and
 * statistics. They also cover how HTTP statuses and error objects become client errors, which
 * answer shapes decode, that the URL token stays out of errors and logs, and that a slow node hits
 * the timeout.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "orvane_rpc_client/http_sender.hpp"
#include "platform/debug.hpp"
#include "testing/fake_node.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_async.hpp"

namespace {

using namespace std::chrono_literals;
using orvane_rpc_client::http_sender::HttpSender;
using orvane_rpc_client::http_sender::rate_limit_pause;
using orvane_rpc_client_api::client_error::Error;
using orvane_rpc_client_api::client_error::Result;
using orvane_rpc_client_api::request::RpcError;
using orvane_rpc_client_api::request::RpcRequest;
using orvane_rpc_client_api::request::RpcResponseErrorData;
using platform::json::Value;
using poller_testing::FakeNode;
using poller_testing::LogCapture;
using poller_testing::Reply;
using poller_testing::run_async;

// Runs one send to completion; the defaults are GetSlot with null params, which is the call most
// tests queue a reply for.
Result<Value> call(HttpSender& sender, RpcRequest request = RpcRequest::Kind::GetSlot, Value params = nullptr) {
  return run_async(sender.send(std::move(request), std::move(params)));
}

// Returns null when the error is not an RPC error, or is an RPC error of another alternative, so
// callers must check before reading data.
const RpcError::RpcResponseError* response_error(const Error& e) {
  const RpcError* rpc = e.kind().rpc_error();
  return rpc == nullptr ? nullptr : std::get_if<RpcError::RpcResponseError>(&rpc->value);
}

TEST(HttpSender, SendsTheRequestObjectWithItsHeaders) {
  FakeNode node;
  node.push("getClusterNodes", Reply::with_result(Value::array()));
  node.push("getSlot", Reply::with_result(42));
  // The query is kept as given: url() returns it verbatim and the target sent is "/?token=abc%2B",
  // not decoded.
  HttpSender sender = HttpSender::create(node.url() + "?token=abc%2B");
  EXPECT_EQ(sender.url(), node.url() + "?token=abc%2B");

  auto nodes = call(sender, RpcRequest::Kind::GetClusterNodes);
  ASSERT_TRUE(nodes) << nodes.error().to_string();
  EXPECT_EQ(*nodes, Value::array());
  auto slot = call(sender, RpcRequest::Kind::GetSlot, Value::array());
  ASSERT_TRUE(slot) << slot.error().to_string();
  EXPECT_EQ(*slot, 42);

  const auto requests = node.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Ids count up per sender from 0, so the second call has id 1; null params serialise as null and
  // an empty array as [].
  EXPECT_EQ(requests[0].body, R"({"jsonrpc":"2.0","id":0,"method":"getClusterNodes","params":null})");
  EXPECT_EQ(requests[1].body, R"({"jsonrpc":"2.0","id":1,"method":"getSlot","params":[]})");
  EXPECT_EQ(requests[0].target, "/?token=abc%2B");
  ASSERT_NE(requests[0].header("content-type"), nullptr);
  EXPECT_EQ(*requests[0].header("content-type"), "application/json");
  ASSERT_NE(requests[0].header("orvane-client"), nullptr);
  EXPECT_EQ(*requests[0].header("orvane-client"), "cpp/2.1.6");

  // Two calls give a count of 2, and with no 429 the rate-limited time stays zero.
  const auto stats = sender.get_transport_stats();
  EXPECT_EQ(stats.request_count, 2u);
  EXPECT_GT(stats.elapsed_time.count(), 0);
  EXPECT_EQ(stats.rate_limited_time.count(), 0);
}

TEST(HttpSender, RateLimitPause) {
  // Each of these falls back to 500ms. "120" does while "119" gives 119s, so only whole seconds
  // below 120 are read. Spaces, fractions, a minus sign, units, an HTTP date, a number overflowing
  // 64 bits, a non-ASCII byte and hex all fall back.
  const std::string cases_500ms[] = {
      "120",  "3 0", "1.5", "-1", "", " 3", "3s", "Wed, 21 Oct 2015 07:28:00 GMT", "18446744073709551616",
      "\x80", "0x3"};
  for (const auto& v : cases_500ms) EXPECT_EQ(rate_limit_pause(&v), 500ms) << v;
  // A missing header (nullptr) also gives the 500ms default.
  EXPECT_EQ(rate_limit_pause(nullptr), 500ms);
  const std::pair<std::string, std::chrono::nanoseconds> cases[] = {
      {"3", 3s}, {"+3", 3s}, {"0", 0s}, {"119", 119s}, {"007", 7s}};
  for (const auto& [v, pause] : cases) EXPECT_EQ(rate_limit_pause(&v), pause) << v;
}

TEST(HttpSender, PausesAfter429AndResendsTheSameBody) {
  LogCapture logs("orvane_rpc_client=debug");  // the client's DEBUG records
  FakeNode node;
  // First 429 says Retry-After 0 (a 0ns pause), the second has no header (500ms), the third
  // succeeds; so rate_limited_time totals 500ms.
  node.push("getSlot", Reply::with_status(429).header("Retry-After", "0"));
  node.push("getSlot", Reply::with_status(429));
  node.push("getSlot", Reply::with_result(7));
  HttpSender sender = HttpSender::create(node.url() + "?token=MARKER");

  auto slot = call(sender);
  ASSERT_TRUE(slot) << slot.error().to_string();
  EXPECT_EQ(*slot, 7);

  const auto requests = node.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The resend reuses the identical body, id 0 included, so a retry takes no new id.
  EXPECT_EQ(requests[0].body, requests[2].body);
  EXPECT_NE(requests[0].body.find("\"id\":0"), std::string::npos);

  const auto stats = sender.get_transport_stats();
  // The logical call counts once, although three HTTP requests were made.
  EXPECT_EQ(stats.request_count, 1u);
  EXPECT_EQ(stats.rate_limited_time, 500ms);
  EXPECT_GE(stats.elapsed_time, 500ms);

  const auto lines = logs.lines();
  // One DEBUG line per 429; the successful answer logs nothing.
  ASSERT_EQ(lines.size(), 2u);
  const std::string prefix =
      "DEBUG orvane_rpc_client::http_sender: Too many requests: server responded with Response { url: \"" + node.url() +
      "\", status: 429, headers: {";
  EXPECT_NE(lines[0].find(prefix), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"retry-after\": \"0\""), std::string::npos) << lines[0];
  // The count of retries left starts at 4 after the first 429 and drops by one per resend.
  EXPECT_NE(lines[0].find("} }, 4 retries left, pausing for 0ns"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("} }, 3 retries left, pausing for 500ms"), std::string::npos) << lines[1];
  // The logged url is the node address without its query, so the token never reaches the logs.
  for (const auto& line : lines) EXPECT_EQ(line.find("MARKER"), std::string::npos) << line;
}

TEST(HttpSender, GivesUpAfterFiveResends) {
  LogCapture logs("orvane_rpc_client=debug");  // the client's DEBUG records
  FakeNode node;
  // Seven replies are queued but only six are taken: the first attempt plus five resends, then the
  // sixth 429 is returned as the error.
  for (int i = 0; i < 7; ++i) node.push("getSlot", Reply::with_status(429).header("Retry-After", "0"));
  HttpSender sender = HttpSender::create(node.url() + "?token=MARKER");

  auto slot = call(sender);
  ASSERT_FALSE(slot);
  // The error's url has the query stripped.
  EXPECT_EQ(slot.error().to_string(), "HTTP status client error (429 Too Many Requests) for url (" + node.url() + ")");
  EXPECT_EQ(platform::debug(slot.error()).find("MARKER"), std::string::npos);
  EXPECT_EQ(node.request_count(), 6u);
  EXPECT_EQ(sender.get_transport_stats().request_count, 1u);

  const auto lines = logs.lines();
  // Five pauses are logged, with 4 down to 0 retries left; the final 429 is not logged as a pause.
  ASSERT_EQ(lines.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_NE(lines[i].find(", " + std::to_string(4 - i) + " retries left, pausing for 0ns"), std::string::npos)
        << lines[i];
  }
}

TEST(HttpSender, FailedStatuses) {
  FakeNode node;
  node.push("", Reply::with_status(500));
  node.push("", Reply::with_status(404));
  node.push("", Reply::with_status(304));
  HttpSender sender = HttpSender::create(node.url());
  // A 3xx status fails the call just as 4xx and 5xx do.
  for (const char* text : {"HTTP status server error (500 Internal Server Error)",
                           "HTTP status client error (404 Not Found)", "HTTP status server error (304 Not Modified)"}) {
    auto r = call(sender);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), std::string(text) + " for url (" + node.url() + ")");
    // Status errors carry no request kind.
    EXPECT_FALSE(r.error().request().has_value());
  }
}

TEST(HttpSender, ErrorObjectsBecomeRpcErrors) {
  LogCapture logs("orvane_rpc_client=debug");  // the client's DEBUG records
  FakeNode node;
  // -32005 with a numeric numSlotsBehind becomes NodeUnhealthy data. -32002 without data gives
  // Empty plus one DEBUG record, while -32002 with err and logs becomes a preflight failure.
  // -32005 with an unreadable count gives Empty silently, and any other code gives Empty.
  node.push("", Reply::with_error(-32005, "m", Value::parse(R"({"numSlotsBehind":42})")));
  node.push("", Reply::with_error(-32002, "refused"));
  node.push("", Reply::with_error(-32002, "refused", Value::parse(R"({"err":"BlockhashNotFound","logs":["A","B"]})")));
  node.push("", Reply::with_error(-32005, "m", Value::parse(R"({"numSlotsBehind":"many"})")));
  node.push("", Reply::with_error(-32601, "Method not found", Value::parse(R"({"numSlotsBehind":1})")));
  HttpSender sender = HttpSender::create(node.url());

  auto unhealthy = call(sender);
  ASSERT_FALSE(unhealthy);
  // With no log messages the display text ends in "; ".
  EXPECT_EQ(unhealthy.error().to_string(), "RPC response error -32005: m; ");
  EXPECT_EQ(platform::debug(unhealthy.error()),
            "Error { request: None, kind: RpcError(RpcResponseError { code: -32005, message: \"m\", data: "
            "NodeUnhealthy { num_slots_behind: Some(42) } }) }");

  auto no_data = call(sender);
  ASSERT_FALSE(no_data);
  ASSERT_NE(response_error(no_data.error()), nullptr);
  EXPECT_EQ(response_error(no_data.error())->data, RpcResponseErrorData{});
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("DEBUG orvane_rpc_client::http_sender: Failed to deserialize RpcSimulateTransactionResult: "
                          "Error(\"invalid type: null, expected struct RpcSimulateTransactionResult\")"),
            std::string::npos)
      << lines[0];

  auto preflight = call(sender);
  ASSERT_FALSE(preflight);
  // Log messages are counted, then each follows on its own line indented by two spaces.
  EXPECT_EQ(preflight.error().to_string(), "RPC response error -32002: refused; 2 log messages:\n  A\n  B\n");
  const auto* data = std::get_if<RpcResponseErrorData::SendTransactionPreflightFailure>(
      &response_error(preflight.error())->data.value);
  ASSERT_NE(data, nullptr);
  ASSERT_TRUE(data->result.err.has_value());

  auto unreadable = call(sender);  // -32005 data that does not read: Empty, nothing logged
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(response_error(unreadable.error())->data, RpcResponseErrorData{});
  auto other = call(sender);
  ASSERT_FALSE(other);
  EXPECT_EQ(response_error(other.error())->data, RpcResponseErrorData{});
  // Still one record: only the -32002 case without data logs its failed decode.
  EXPECT_EQ(logs.lines().size(), 1u);
}

TEST(HttpSender, AnswerShapes) {
  FakeNode node;
  struct Case {
    std::string body;
    std::optional<Value> result;  // none: an error
    std::string error;
  };
  // Traced cases: a non-null error object wins over a result; a null or string error is ignored.
  // An absent result or a top-level null gives a null value, and with duplicate keys the last
  // wins. An error object without code is a request error; an array or string at the top fails to
  // decode, as does truncated JSON.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":0,"result":5,"error":{"code":1,"message":"x"}})", std::nullopt,
       "RPC response error 1: x; "},
      {R"({"jsonrpc":"2.0","id":0,"result":5,"error":null})", Value(5), ""},
      {R"({"jsonrpc":"2.0","id":0,"error":"text","result":[1]})", Value::parse("[1]"), ""},
      {R"({"jsonrpc":"2.0","id":0})", Value(), ""},
      {R"(null)", Value(), ""},
      {R"({"result":1,"result":2})", Value(2), ""},
      {R"({"error":{"message":"m"}})", std::nullopt,
       R"(RPC request error: Failed to deserialize RPC error response: {"message":"m"} [missing field `code`])"},
      {R"([{"result":1}])", std::nullopt,
       "error decoding response body for url (" + node.url() + "): invalid type: sequence, expected a map"},
      {R"("result")", std::nullopt,
       "error decoding response body for url (" + node.url() + "): invalid type: string \"result\", expected a map"},
      {R"({"result":)", std::nullopt, ""},
  };
  // Replies are consumed in queue order, one per call.
  for (const auto& c : cases) node.push("", Reply::raw(200, c.body));
  HttpSender sender = HttpSender::create(node.url());
  for (const auto& c : cases) {
    auto r = call(sender);
    if (c.result) {
      ASSERT_TRUE(r) << c.body << ": " << r.error().to_string();
      EXPECT_EQ(*r, *c.result) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      if (!c.error.empty()) {
        EXPECT_EQ(r.error().to_string(), c.error) << c.body;
      } else {
        // For a case with no expected text, only the decode-error prefix is checked.
        EXPECT_EQ(r.error().to_string().rfind("error decoding response body for url (" + node.url() + "): ", 0), 0u)
            << r.error().to_string();
      }
    }
  }
}

TEST(HttpSender, TransportFailuresHideTheToken) {
  std::string url;
  {
    // The node is destroyed at the end of this scope, so nothing answers at its address when the
    // send is made.
    FakeNode gone;
    url = gone.url() + "?token=MARKER";
  }
  HttpSender sender = HttpSender::create(url);
  auto r = call(sender);
  ASSERT_FALSE(r);
  const auto* http = r.error().kind().get<orvane_rpc_client_api::client_error::ErrorKind::HttpError>();
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->error.kind(), platform::http::HttpError::Kind::Request);
  EXPECT_EQ(r.error().to_string().find("MARKER"), std::string::npos) << r.error().to_string();
  EXPECT_EQ(platform::debug(r.error()).find("MARKER"), std::string::npos) << platform::debug(r.error());
  // The error text names the url only up to the '?'.
  EXPECT_NE(r.error().to_string().find("error sending request for url (" + url.substr(0, url.find('?')) + "): "),
            std::string::npos)
      << r.error().to_string();
  // The call is counted even though no answer came back.
  EXPECT_EQ(sender.get_transport_stats().request_count, 1u);
}

TEST(HttpSender, TimesOut) {
  FakeNode node;
  // The reply is held back 3s against a 200ms timeout; the call must fail well before the reply
  // would arrive, with an error that reports a timeout.
  node.push("", Reply::with_result(1).after(3s));
  HttpSender sender = HttpSender::new_with_timeout(node.url(), 200ms);
  const auto started = std::chrono::steady_clock::now();
  auto r = call(sender);
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  const auto* http = r.error().kind().get<orvane_rpc_client_api::client_error::ErrorKind::HttpError>();
  ASSERT_NE(http, nullptr);
  EXPECT_TRUE(http->error.is_timeout());
}

}  // namespace
