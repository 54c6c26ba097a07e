#pragma once
// AMQP URIs: amqp://user:password@host:port/vhost?heartbeat=..&channel_max=..&frame_max=..
// &connection_timeout=.. (milliseconds)
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/secret.hpp"

namespace platform::amqp {

struct Uri {
  bool tls = false;  // the "amqps" scheme
  std::string user = "guest";
  Secret password{std::string("guest")};
  std::string host = "localhost";
  std::uint16_t port = 5672;
  std::string vhost = "/";
  std::optional<std::uint16_t> heartbeat;
  std::optional<std::uint16_t> channel_max;
  std::optional<std::uint32_t> frame_max;
  // The bound on opening the connection: TCP connect, TLS and login; none or 0: the default.
  std::optional<std::uint32_t> connection_timeout;

  // The URI without its password, for log lines and error texts.
  std::string redacted() const;
};

// The scheme is case-insensitive; user, password, host and vhost are percent-decoded. Without a
// path the vhost is "/"; a lone "/" names the empty vhost. Without user information the login
// is guest/guest; a user without a password has an empty one. Failures read
// "Invalid AMQP scheme: <scheme>" or a text about the part that is wrong; none shows a password.
Result<Uri> parse_uri(std::string_view text);

}  // namespace platform::amqp
