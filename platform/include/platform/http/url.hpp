#pragma once
// Endpoint URLs may carry the Orvane access token in their "token" query parameter and a
// password in their user information. No text we write may show either: every URL that reaches
// a log line, an error text or a debug form goes through `redact_url` first.
#include <cstddef>
#include <string>
#include <string_view>

namespace platform::http {

// `url` with every "token=..." query item cut out together with the "?" or "&" before it (a URL
// whose only query was the token is left without a query; "?token=x&a=1" becomes "?a=1"), and
// with the password of its user information removed ("user:pw@host" becomes "user@host").
// Everything else is kept as it is, so an unparsable text is still cleaned.
std::string redact_url(std::string_view url);

// Secrets shorter than this are scrubbed only where they stand in a URL, never as bare text.
inline constexpr std::size_t min_scrubbed_secret = 8;

// `text` with `url` replaced by its redacted form, the value of every "?token=" or "&token="
// item and a ":password@" of `url` replaced by "***" (of any length), and every other occurrence
// of those secrets (token values raw and percent-decoded, the password) of at least
// `min_scrubbed_secret` bytes replaced by "***". For texts of other libraries that may quote
// the URL.
std::string scrub_secrets(std::string_view text, std::string_view url);

// Every byte except A-Z a-z 0-9 - . _ ~ written as %XX (upper-case hex).
std::string percent_encode(std::string_view text);

// `url` with the query item "token=" and the percent-encoded token added: after "&" when the URL
// already has a query, after "?" otherwise, and before any fragment.
std::string with_token(std::string_view url, std::string_view token);

}  // namespace platform::http
