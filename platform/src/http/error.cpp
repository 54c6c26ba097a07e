/*
 * Builds HTTP error values and renders them as text. `make` redacts the URL it stores and scrubs
 * the cause of that URL's secrets, and `status` adds a status code on top of it. `to_string` joins
 * a phrase for the kind with the optional URL and cause, and `debug_form` produces a structured
 * record of the same fields.
 */
#include "platform/http/error.hpp"

#include <fmt/format.h>

#include "platform/debug.hpp"
#include "platform/http/url.hpp"

namespace platform::http {

// Returns nullopt for any code not listed here; `to_string` then prints "<unknown status code>" in
// its place.
std::optional<std::string_view> reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return std::nullopt;
  }
}

// The cause is scrubbed only when a URL is given, and against the raw URL rather than the redacted
// one, because `scrub_secrets` looks for that URL and its token and password values in the text.
// Without a URL the cause is stored exactly as passed.
HttpError HttpError::make(Kind kind, std::optional<std::string_view> url, std::optional<std::string> cause) {
  HttpError e;
  e.kind_ = kind;
  if (url) {
    e.url_ = redact_url(*url);
    if (cause) cause = scrub_secrets(*cause, *url);
  }
  e.cause_ = std::move(cause);
  return e;
}

// A status error never carries a cause, so its message ends after the URL part.
HttpError HttpError::status(std::uint16_t code, std::string_view url) {
  HttpError e = make(Kind::Status, url, std::nullopt);
  e.status_ = code;
  return e;
}

std::string HttpError::to_string() const {
  std::string out;
  switch (kind_) {
    case Kind::Builder: out = "builder error"; break;
    case Kind::Request: out = "error sending request"; break;
    case Kind::Body: out = "request or response body error"; break;
    case Kind::Decode: out = "error decoding response body"; break;
    case Kind::Redirect: out = "error following redirect"; break;
    case Kind::Upgrade: out = "error upgrading connection"; break;
    case Kind::Status: {
      // Only 400–499 counts as "client"; any other value, including the 0 used when no code was
      // set, is labelled "server". For example, 404 gives "HTTP status client error (404 Not
      // Found)".
      const std::uint16_t code = status_.value_or(0);
      out = fmt::format("HTTP status {} error ({} {})", code >= 400 && code <= 499 ? "client" : "server", code,
                        reason_phrase(code).value_or("<unknown status code>"));
      break;
    }
  }
  if (url_) out += fmt::format(" for url ({})", *url_);
  if (cause_) out += fmt::format(": {}", *cause_);
  return out;
}

std::string debug_form(HttpError::Kind kind) {
  switch (kind) {
    case HttpError::Kind::Builder: return "Builder";
    case HttpError::Kind::Request: return "Request";
    case HttpError::Kind::Body: return "Body";
    case HttpError::Kind::Decode: return "Decode";
    case HttpError::Kind::Redirect: return "Redirect";
    case HttpError::Kind::Upgrade: return "Upgrade";
    case HttpError::Kind::Status: return "Status";
  }
  // Reached only for a value outside the listed enumerators.
  return "Request";
}

std::string debug_form(const HttpError& error) {
  std::string kind = debug_form(error.kind());
  // When a status code is present, the bare kind name is replaced by a tuple form that holds the
  // code, and it goes in as a raw field.
  if (error.status_code()) kind = DebugTuple(kind).value(*error.status_code()).finish();
  return DebugRecord("HttpError")
      .raw_field("kind", kind)
      .field("url", error.url())
      .field("cause", error.cause())
      .finish();
}

}  // namespace platform::http
