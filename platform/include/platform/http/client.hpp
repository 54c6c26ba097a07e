#pragma once
// The HTTP client: one curl multi handle driven by its own thread (the engine), and light client
// handles that carry per-client settings and submit requests to it from any thread.
//
//   auto client = platform::http::Client::create(settings);
//   auto posting = client->post_json(url, body);   // awaitable<Result<Response>>
//   auto response = co_await std::move(posting);
//
// Every request completes exactly once, on the executor of the coroutine that awaits it, never
// inline on the engine thread. A request is bounded by the client's timeout; its coroutine may
// also be cancelled through Asio's per-operation cancellation, which ends the transfer. When the
// awaiting coroutine's execution context shuts down first, its pending requests are dropped with
// it and nothing touches that context afterwards. Redirects are never followed, TLS peer and host
// verification are always on, and bodies are limited (kMaxBodyBytes by default).
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "platform/error.hpp"
#include "platform/http/budget.hpp"
#include "platform/http/error.hpp"
#include "platform/http/message.hpp"

namespace platform::http {

using Outcome = tl::expected<Response, HttpError>;

struct ClientSettings {
  // A whole exchange: connecting, sending, and receiving the response with its body.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Pooled connections idle for longer are not reused.
  std::chrono::milliseconds pool_idle_timeout{std::chrono::seconds(90)};
  // Sent with every request, before the request's own headers.
  Headers default_headers;
  std::size_t max_body_bytes = kMaxBodyBytes;
  // Where bodies arriving are held while in flight; none: Budget::process().
  std::shared_ptr<Budget> budget;
  // Trust anchors; when unset, Client::create takes them from SSL_CERT_FILE and SSL_CERT_DIR,
  // else the system's default locations serve.
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_path;
};

// The thread that runs the transfers. Requests still running when it is destroyed complete with
// an error; the destructor waits for the thread.
class Engine {
 public:
  // The process's soft descriptor limit, read once (start-up raises it before the first call).
  static std::size_t descriptor_limit() noexcept;
  // The connections an engine keeps open for reuse under a soft descriptor limit: half of it, at
  // most 8192, so a slower endpoint's calls at a high rate keep theirs and the other half stays free.
  static std::size_t kept_connections(std::size_t descriptor_limit) noexcept;

  static Result<std::shared_ptr<Engine>> create();
  // The process-wide engine, made on first use; all clients share it and its connection pool
  // unless given their own.
  static Result<std::shared_ptr<Engine>> shared();

  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  struct Core;

 private:
  friend class Client;
  explicit Engine(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

class Client {
 public:
  // Fails only when the engine cannot be started; takes SSL_CERT_FILE / SSL_CERT_DIR now.
  static Result<Client> create(ClientSettings settings, std::shared_ptr<Engine> engine = nullptr);

  // The exchange; a status outside 200..299 is a response, not an error.
  boost::asio::awaitable<Outcome> execute(Request request) const;

  // POST with Content-Type "application/json".
  boost::asio::awaitable<Result<Response>> post_json(std::string url, std::string body, Headers headers = {}) const;
  boost::asio::awaitable<Result<Response>> get(std::string url, Headers headers = {}) const;

  const ClientSettings& settings() const noexcept { return *settings_; }

 private:
  Client(std::shared_ptr<Engine> engine, std::shared_ptr<const ClientSettings> settings)
      : engine_(std::move(engine)), settings_(std::move(settings)) {}
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<const ClientSettings> settings_;
};

}  // namespace platform::http
