/*
 * Sends requests to the shared curl engine and rejects any URL that is not absolute http or https.
 * Client::create fills in the engine and trust-store settings, then freezes the settings in a
 * shared const object. execute returns the engine's own outcome. get and post_json go through
 * run_plain, which turns an HttpError into a general error.
 */
#include <cctype>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "engine_detail.hpp"
#include "platform/http/client.hpp"

namespace platform::http {

namespace {

// An empty variable counts as unset, so an empty SSL_CERT_FILE leaves ca_file unset.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

bool has_http_scheme(std::string_view url) {
  auto starts = [url](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    }
    return true;
  };
  return starts("http://") || starts("https://");
}

boost::asio::awaitable<Outcome> refuse(Request request) {
  co_return tl::unexpected(HttpError::make(HttpError::Kind::Builder, request.url, "URL scheme is not http or https"));
}

// libcurl would guess a scheme for a URL without one; only absolute http(s) URLs go out.
boost::asio::awaitable<Outcome> checked_run(std::shared_ptr<Engine::Core> core,
                                            std::shared_ptr<const ClientSettings> settings, Request request) {
  // Both branches return an unstarted awaitable. Nothing is sent until the caller awaits it.
  if (!has_http_scheme(request.url)) return refuse(std::move(request));
  return detail::run(std::move(core), std::move(settings), std::move(request));
}

boost::asio::awaitable<Result<Response>> run_plain(std::shared_ptr<Engine::Core> core,
                                                   std::shared_ptr<const ClientSettings> settings, Request request) {
  auto task = checked_run(std::move(core), std::move(settings), std::move(request));
  Outcome outcome = co_await std::move(task);
  // Only the error is converted; a successful Response is moved through unchanged.
  if (!outcome) co_return fail(outcome.error().to_error());
  co_return std::move(*outcome);
}

}  // namespace

Result<Client> Client::create(ClientSettings settings, std::shared_ptr<Engine> engine) {
  // With no engine given, the process-wide shared engine is used, and a failure to create it is
  // returned as is.
  if (!engine) {
    auto shared = Engine::shared();
    if (!shared) return fail(std::move(shared.error()));
    engine = std::move(*shared);
  }
  // libcurl reads no trust-store variables of its own.
  if (!settings.ca_file) settings.ca_file = env_text("SSL_CERT_FILE");
  if (!settings.ca_path) settings.ca_path = env_text("SSL_CERT_DIR");
  return Client(std::move(engine), std::make_shared<const ClientSettings>(std::move(settings)));
}

// Not coroutines themselves: the handles they need are copied now, so the returned task does not
// depend on this client object staying alive.
boost::asio::awaitable<Outcome> Client::execute(Request request) const {
  return checked_run(engine_->core_, settings_, std::move(request));
}

boost::asio::awaitable<Result<Response>> Client::post_json(std::string url, std::string body, Headers headers) const {
  // Appended after the caller's headers, not replacing a Content-Type they already set.
  headers.push_back(Header{"Content-Type", "application/json"});
  return run_plain(engine_->core_, settings_,
                   Request{Method::Post, std::move(url), std::move(headers), std::move(body)});
}

boost::asio::awaitable<Result<Response>> Client::get(std::string url, Headers headers) const {
  return run_plain(engine_->core_, settings_, Request{Method::Get, std::move(url), std::move(headers), {}});
}

}  // namespace platform::http
