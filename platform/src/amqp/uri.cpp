/*
 * Parses an amqp or amqps URI into a Uri with Boost.URL, and renders a Uri back as text without
 * its password. parse_uri checks the scheme, authority and fragment, then takes the user,
 * password, host, port and vhost from the parsed URL. It reads the recognised query parameters
 * from the raw encoded query with its own splitter and percent decoder. Unknown parameters are
 * ignored, while a malformed number or port fails the whole parse.
 */
#include "platform/amqp/uri.hpp"

#include <cctype>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "platform/debug.hpp"
#include "platform/numbers.hpp"

namespace platform::amqp {
namespace {

// Compares case-insensitively against a literal that is already lowercase, so AMQPS matches
// "amqps". The cast to unsigned char keeps tolower defined for bytes above 127.
bool equals_lower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != lower[i]) return false;
  }
  return true;
}

// Wraps parse_decimal so that the error names the parameter and shows the offending text.
template <typename T>
Result<T> number_param(std::string_view name, std::string_view value) {
  auto parsed = parse_decimal<T>(value);
  if (!parsed) return failf("invalid {} value: {}", name, debug_text(value));
  return *parsed;
}

// A percent-encoded query component, '+' read as a space; Boost.URL has checked the encoding.
std::string decoded(std::string_view encoded) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    // Decodes only a '%' followed by two hex digits; %20, for example, becomes 2*16+0 = 32, a
    // space. Any other '%' is copied as it stands.
    if (c == '%' && i + 2 < encoded.size() && hex(encoded[i + 1]) >= 0 && hex(encoded[i + 2]) >= 0) {
      out += static_cast<char>(hex(encoded[i + 1]) * 16 + hex(encoded[i + 2]));
      i += 2;
    } else {
      out += c == '+' ? ' ' : c;
    }
  }
  return out;
}

}  // namespace

Result<Uri> parse_uri(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return failf("invalid AMQP URI: {}", parsed.error().message());
  const boost::urls::url_view& url = *parsed;

  Uri out;
  const std::string_view scheme = url.scheme();
  if (equals_lower(scheme, "amqps")) {
    out.tls = true;
    // amqps turns on TLS and sets its port; for plain amqp the Uri's own default port stays.
    out.port = 5671;
  } else if (!equals_lower(scheme, "amqp")) {
    return failf("Invalid AMQP scheme: {}", scheme);
  }
  if (!url.has_authority()) return fail("invalid AMQP URI: expected \"//\" after the scheme");
  // Nothing in an AMQP URI follows a '#': one there is a typo, or an unencoded '#' in the password.
  if (url.has_fragment()) return fail("invalid AMQP URI: unexpected \"#\" (write it as %23)");

  if (url.has_userinfo()) {
    out.user = url.user();
    // A user without a password gets an empty Secret.
    out.password = Secret(url.has_password() ? url.password() : std::string());
  }

  switch (url.host_type()) {
    case boost::urls::host_type::ipv6:
    case boost::urls::host_type::ipvfuture:
    case boost::urls::host_type::ipv4: out.host = url.host_address(); break;
    case boost::urls::host_type::name: out.host = url.host_name(); break;
    default: break;
  }
  if (out.host.empty()) out.host = "localhost";

  if (url.has_port() && !url.port().empty()) {
    auto port = parse_decimal<std::uint16_t>(url.port());
    // Rejects 0 and any text parse_decimal cannot fit in 16 bits. An empty port after ':' keeps
    // the default.
    if (!port || *port == 0) return failf("invalid port: {}", debug_text(url.port()));
    out.port = *port;
  }

  // The vhost is everything after the path's leading "/", decoded ("/%2f" names "/").
  const std::string path = url.path();
  if (!path.empty()) {
    if (path.front() != '/') return fail("invalid AMQP URI: the virtual host must follow a \"/\"");
    out.vhost = path.substr(1);
  }

  // Boost.URL 1.81's parameter iterator reads out of bounds on queries such as "?#", so the
  // parameters are taken from the encoded query text here.
  const std::string query(url.encoded_query());
  // The <= bound also visits the text after the last '&'. Empty items, such as the one between
  // "a=1&&b=2", are skipped, and a key without '=' gets an empty value.
  for (std::size_t begin = 0; begin <= query.size();) {
    std::size_t end = query.find('&', begin);
    if (end == std::string::npos) end = query.size();
    const std::string_view item = std::string_view(query).substr(begin, end - begin);
    begin = end + 1;
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    const std::string key = decoded(item.substr(0, eq));
    const std::string value = eq == std::string_view::npos ? std::string() : decoded(item.substr(eq + 1));
    if (key == "heartbeat") {
      auto v = number_param<std::uint16_t>(key, value);
      if (!v) return fail(v.error());
      out.heartbeat = *v;
    } else if (key == "channel_max") {
      auto v = number_param<std::uint16_t>(key, value);
      if (!v) return fail(v.error());
      out.channel_max = *v;
    } else if (key == "frame_max") {
      auto v = number_param<std::uint32_t>(key, value);
      if (!v) return fail(v.error());
      // 0 passes through; any other value below 4096 is refused.
      if (*v != 0 && *v < 4096) return failf("invalid frame_max value: {} (at least 4096)", *v);
      out.frame_max = *v;
    } else if (key == "connection_timeout") {
      auto v = number_param<std::uint32_t>(key, value);
      if (!v) return fail(v.error());
      out.connection_timeout = *v;
    }
  }
  return out;
}

// Never writes the password. The user, host and vhost are percent-encoded, a host containing ':'
// is bracketed, and the port is always written. Each parameter that is set is appended, the first
// after '?' and the rest after '&', as in ?heartbeat=30&frame_max=131072.
std::string Uri::redacted() const {
  const auto unreserved = boost::urls::unreserved_chars;
  std::string out = tls ? "amqps://" : "amqp://";
  out += boost::urls::encode(user, unreserved);
  out += '@';
  if (host.find(':') != std::string::npos) {
    out += '[' + host + ']';
  } else {
    out += boost::urls::encode(host, unreserved);
  }
  out += fmt::format(":{}/{}", port, boost::urls::encode(vhost, unreserved));
  char sep = '?';
  auto param = [&](std::string_view name, const auto& value) {
    if (!value) return;
    out += fmt::format("{}{}={}", sep, name, *value);
    sep = '&';
  };
  param("heartbeat", heartbeat);
  param("channel_max", channel_max);
  param("frame_max", frame_max);
  param("connection_timeout", connection_timeout);
  return out;
}

}  // namespace platform::amqp
