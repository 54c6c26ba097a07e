#pragma once
// Why an HTTP exchange failed. The URL an error holds is already redacted (see url.hpp), so no
// text made from an error can show the access token or a password.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace platform::http {

// The standard reason phrase of a status code ("Too Many Requests" for 429), or none.
std::optional<std::string_view> reason_phrase(std::uint16_t status);

// Bodies above this are refused: no answer of a node comes near it.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;

class HttpError {
 public:
  enum class Kind {
    Builder,  // the request could not be made (unreadable URL, client not built)
    Request,  // connecting, TLS, sending, or no answer in time
    Body,     // the answer's body could not be read (cut off, too large, timed out)
    Decode,   // the body could not be decoded (content encoding, not the expected JSON)
    Redirect,
    Upgrade,
    Status,  // a failed status
  };

  // `url` is redacted here and `cause` cleaned of the secrets `url` carries.
  static HttpError make(Kind kind, std::optional<std::string_view> url, std::optional<std::string> cause);
  static HttpError status(std::uint16_t code, std::string_view url);

  Kind kind() const noexcept { return kind_; }
  // The status of a Status error.
  std::optional<std::uint16_t> status_code() const noexcept { return status_; }
  const std::optional<std::string>& url() const noexcept { return url_; }
  const std::optional<std::string>& cause() const noexcept { return cause_; }
  bool is_timeout() const noexcept { return timeout_; }
  HttpError& mark_timeout() noexcept {
    timeout_ = true;
    return *this;
  }

  // The description, then " for url (URL)" when a URL is known, then ": cause" when there is one:
  //   "error sending request for url (http://127.0.0.1:1/): Couldn't connect to server"
  //   "HTTP status client error (429 Too Many Requests) for url (http://h/)"
  std::string to_string() const;
  // As a common error, with the same text.
  Error to_error() const { return Error(to_string()); }

  friend bool operator==(const HttpError&, const HttpError&) = default;

 private:
  Kind kind_ = Kind::Request;
  std::optional<std::uint16_t> status_;
  std::optional<std::string> url_;
  std::optional<std::string> cause_;
  bool timeout_ = false;
};

// "Request", "Status(429)", ...
std::string debug_form(HttpError::Kind kind);
// "HttpError { kind: Request, url: Some(\"http://127.0.0.1:1/\"), cause: Some(\"...\") }".
std::string debug_form(const HttpError& error);

}  // namespace platform::http
