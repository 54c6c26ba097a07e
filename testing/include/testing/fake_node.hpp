#pragma once
// A fake JSON-RPC node on 127.0.0.1 (HTTP or HTTPS, port chosen by the system) with scripted
// answers, recording every request it receives.
//
//   poller_testing::FakeNode node;
//   node.push("getAccountInfo", Reply::status(429).header("Retry-After", "0"));
//   node.push("getAccountInfo", Reply::with_result({{"context", {{"slot", 1}}}, {"value", nullptr}}));
//   ... point a client at node.url() ...
//   EXPECT_EQ(node.requests().size(), 2);
//
// An answer is chosen, in this order, from: the replies queued for the request's JSON-RPC method
// (each used once), the handler set for that method, the replies queued for any request, the
// fallback handler; without any of them the node answers the JSON-RPC error -32601
// "Method not found". Each connection serves one request, and at most 8 requests are served at
// once (a delayed reply holds its worker).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/certs.hpp"

namespace httplib {
class Server;
}

namespace poller_testing {

struct RecordedRequest {
  std::string method;  // "POST", "GET"
  std::string target;  // path and query as sent, e.g. "/?token=abc"
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  nlohmann::ordered_json json;  // the parsed body; null when it is not JSON
  std::string rpc_method;       // the body's "method" text, when there is one

  // The first value of a header (name compared in lower case), or nullptr.
  const std::string* header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type = "application/json";
  // The body: a JSON-RPC answer carrying the request's id, or raw text.
  std::optional<nlohmann::ordered_json> result;
  std::optional<nlohmann::ordered_json> error;
  std::optional<std::string> body;
  // A body of this many 'x' bytes, streamed (chunked when `chunked`, else with its length).
  std::optional<std::size_t> stream_bytes;
  bool chunked = false;
  // Sent gzip-compressed with "Content-Encoding: gzip".
  bool gzip = false;
  // Waited before answering (cut short when the node stops).
  std::chrono::milliseconds delay{0};

  // {"jsonrpc":"2.0","result":value,"id":<the request's id>}
  static Reply with_result(nlohmann::ordered_json value);
  // {"jsonrpc":"2.0","error":{"code":..,"message":..[,"data":..]},"id":<the request's id>}
  static Reply with_error(std::int64_t code, std::string message,
                          std::optional<nlohmann::ordered_json> data = std::nullopt);
  // A status with an empty body.
  static Reply with_status(int status);
  static Reply raw(int status, std::string body, std::string content_type = "application/json");
  static Reply streamed(std::size_t bytes, bool chunked);

  Reply& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Reply& after(std::chrono::milliseconds d) {
    delay = d;
    return *this;
  }
  Reply& gzipped() {
    gzip = true;
    return *this;
  }
};

class FakeNode {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // Plain HTTP.
  FakeNode();
  // HTTPS with the server certificate of `certs`.
  explicit FakeNode(const TestCerts& certs);
  ~FakeNode();
  FakeNode(const FakeNode&) = delete;
  FakeNode& operator=(const FakeNode&) = delete;

  // "http://127.0.0.1:PORT/" (or https).
  std::string url() const;
  std::uint16_t port() const noexcept { return port_; }

  // `rpc_method` empty: for any request.
  void push(const std::string& rpc_method, Reply reply);
  void on(const std::string& rpc_method, Handler handler);
  void fallback(Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;

 private:
  void start(std::unique_ptr<httplib::Server> server, bool tls);
  Reply choose(const RecordedRequest& request);
  // Waits `d` or until the node stops.
  void pause(std::chrono::milliseconds d);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  bool tls_ = false;

  mutable std::mutex mutex_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  std::map<std::string, std::deque<Reply>> queued_;
  std::map<std::string, Handler> handlers_;
  Handler fallback_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace poller_testing
