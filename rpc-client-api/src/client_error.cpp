/*
 * Renders the client's error kinds as user-facing text and as debug text. ErrorKind::to_string
 * picks one message per case, either bare or with a case prefix, while debug_form wraps each case
 * as a named tuple. Cases that hold a platform::Error go through platform_error_debug and are
 * inserted with raw_value, so their finished text is not written as a string value a second time.
 * debug_form(Error) joins the request and the kind in one record.
 */
#include "orvane_rpc_client_api/client_error.hpp"

#include "platform/debug.hpp"

namespace orvane_rpc_client_api::client_error {

// Gives Error(<text>) and adds the cause list as a second value only when there are causes, so an
// error without causes prints a single value.
std::string platform_error_debug(const platform::Error& error) {
  platform::DebugTuple t("Error");
  t.value(error.text());
  if (!error.causes().empty()) t.value(error.causes());
  return t.finish();
}

std::string ErrorKind::to_string() const {
  return std::visit(
      [](const auto& c) -> std::string {
        using C = std::decay_t<decltype(c)>;
        // Io and JsonError both show the platform error's text with no case prefix, so this text
        // alone does not tell the two apart.
        if constexpr (std::is_same_v<C, Io> || std::is_same_v<C, JsonError>) {
          return c.error.text();
        } else if constexpr (std::is_same_v<C, HttpError>) {
          return c.error.to_string();
        } else if constexpr (std::is_same_v<C, Middleware>) {
          return "Middleware: " + c.error.text();
        } else if constexpr (std::is_same_v<C, RpcError> || std::is_same_v<C, SigningError> ||
                             std::is_same_v<C, TransactionError>) {
          return c.error.to_string();
        } else {
          return "Custom: " + c.text;
        }
      },
      value_);
}

std::string debug_form(const ErrorKind& kind) {
  return std::visit(
      [](const auto& c) -> std::string {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, ErrorKind::Io>) {
          return platform::DebugTuple("Io").raw_value(platform_error_debug(c.error)).finish();
        } else if constexpr (std::is_same_v<C, ErrorKind::HttpError>) {
          return platform::DebugTuple("HttpError").value(c.error).finish();
        } else if constexpr (std::is_same_v<C, ErrorKind::Middleware>) {
          return platform::DebugTuple("Middleware").raw_value(platform_error_debug(c.error)).finish();
        } else if constexpr (std::is_same_v<C, ErrorKind::RpcError>) {
          return platform::DebugTuple("RpcError").value(c.error).finish();
        } else if constexpr (std::is_same_v<C, ErrorKind::JsonError>) {
          return platform::DebugTuple("JsonError").raw_value(platform_error_debug(c.error)).finish();
        } else if constexpr (std::is_same_v<C, ErrorKind::SigningError>) {
          return platform::DebugTuple("SigningError").value(c.error).finish();
        } else if constexpr (std::is_same_v<C, ErrorKind::TransactionError>) {
          return platform::DebugTuple("TransactionError").value(c.error).finish();
        } else {
          return platform::DebugTuple("Custom").value(c.text).finish();
        }
      },
      kind.value());
}

std::string debug_form(const Error& error) {
  return platform::DebugRecord("Error").field("request", error.request()).field("kind", error.kind()).finish();
}

}  // namespace orvane_rpc_client_api::client_error
