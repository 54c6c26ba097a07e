#pragma once
// Endpoint URLs may carry the Orvane access token in their "token" query parameter and a
// password in their user information. No text we write may show either: every URL that reaches
// a log line, an error text or a debug form goes through `redact_url` first.
#include <string>
#include <string_view>

namespace platform::http {

// `url` with every "token=..." query item cut out together with the "?" or "&" before it (a URL
// whose only query was the token is left without a query; "?token=x&a=1" becomes "?a=1"), and
// with the password of its user information removed ("user:pw@host" becomes "user@host").
// Everything else is kept as it is, so an unparsable text is still cleaned.
std::string redact_url(std::string_view url);

// `text` with every occurrence of the secrets that `url` carries (the values of its "token"
// items, raw and percent-decoded, and its password) replaced by "***", and `url` itself replaced
// by its redacted form. For texts of other libraries that may quote the URL.
std::string scrub_secrets(std::string_view text, std::string_view url);

// Every byte except A-Z a-z 0-9 - . _ ~ written as %XX (upper-case hex).
std::string percent_encode(std::string_view text);

// `url` with the query item "token=" and the percent-encoded token added: after "&" when the URL
// already has a query, after "?" otherwise, and before any fragment.
std::string with_token(std::string_view url, std::string_view token);

}  // namespace platform::http
