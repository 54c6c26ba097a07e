#pragma once
// The error of every RPC call: the request kind it belongs to, where known, and what went wrong.
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "orvane_rpc_client_api/request.hpp"
#include "orvane_sdk/signer/signer.hpp"
#include "orvane_transaction_error/transaction_error.hpp"
#include "platform/error.hpp"
#include "platform/http/error.hpp"

namespace orvane_rpc_client_api::client_error {

using request::RpcError;
using request::RpcRequest;

class ErrorKind {
 public:
  struct Io {
    platform::Error error;
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct HttpError {
    platform::http::HttpError error;
    friend bool operator==(const HttpError&, const HttpError&) = default;
  };
  struct Middleware {
    platform::Error error;
    friend bool operator==(const Middleware&, const Middleware&) = default;
  };
  struct RpcError {
    request::RpcError error;
    friend bool operator==(const RpcError&, const RpcError&) = default;
  };
  struct JsonError {
    platform::Error error;  // the JSON reader's error
    friend bool operator==(const JsonError&, const JsonError&) = default;
  };
  struct SigningError {
    orvane_sdk::signer::SignerError error;
    friend bool operator==(const SigningError&, const SigningError&) = default;
  };
  struct TransactionError {
    orvane_transaction_error::TransactionError error;
    friend bool operator==(const TransactionError&, const TransactionError&) = default;
  };
  struct Custom {
    std::string text;
    friend bool operator==(const Custom&, const Custom&) = default;
  };

  using Value = std::variant<Io, HttpError, Middleware, RpcError, JsonError, SigningError, TransactionError, Custom>;

  template <typename Case>
  requires std::is_constructible_v<Value, Case&&> ErrorKind(Case c)
      : value_(std::move(c)) {}  // NOLINT(google-explicit-constructor)

  const Value& value() const noexcept { return value_; }
  template <typename Case>
  const Case* get() const noexcept {
    return std::get_if<Case>(&value_);
  }
  // The carried RpcError, when this is one.
  const request::RpcError* rpc_error() const noexcept {
    const auto* c = get<RpcError>();
    return c != nullptr ? &c->error : nullptr;
  }

  // Io, HttpError, JsonError: the error's own text; Middleware: "Middleware: " and its text;
  // RpcError, SigningError, TransactionError: their display texts; Custom: "Custom: " and the text.
  std::string to_string() const;

  friend bool operator==(const ErrorKind&, const ErrorKind&) = default;

 private:
  Value value_;
};

// Every case a tuple case around what it carries: `Custom("..")`, `RpcError(ForUser(".."))`,
// `HttpError(HttpError { .. })`, `JsonError(Error("missing field `x`"))`.
std::string debug_form(const ErrorKind& kind);

class Error {
 public:
  // Without a request kind.
  Error(ErrorKind kind) : kind_(std::move(kind)) {}  // NOLINT(google-explicit-constructor)
  Error(platform::http::HttpError e) : kind_(ErrorKind::HttpError{std::move(e)}) {}               // NOLINT
  Error(request::RpcError e) : kind_(ErrorKind::RpcError{std::move(e)}) {}                        // NOLINT
  Error(orvane_sdk::signer::SignerError e) : kind_(ErrorKind::SigningError{std::move(e)}) {}      // NOLINT
  Error(orvane_transaction_error::TransactionError e) : kind_(ErrorKind::TransactionError{e}) {}  // NOLINT

  static Error io(platform::Error e) { return Error(ErrorKind(ErrorKind::Io{std::move(e)})); }
  static Error middleware(platform::Error e) { return Error(ErrorKind(ErrorKind::Middleware{std::move(e)})); }
  static Error json(platform::Error e) { return Error(ErrorKind(ErrorKind::JsonError{std::move(e)})); }
  static Error custom(std::string text) { return Error(ErrorKind(ErrorKind::Custom{std::move(text)})); }

  const std::optional<RpcRequest>& request() const noexcept { return request_; }
  const ErrorKind& kind() const noexcept { return kind_; }

  // The same error with `request` set, whatever it held before.
  Error with_request(RpcRequest request) && {
    request_ = std::move(request);
    return std::move(*this);
  }
  Error with_request(RpcRequest request) const& {
    Error copy = *this;
    copy.request_ = std::move(request);
    return copy;
  }

  // The kind's text alone; the request kind never shows.
  std::string to_string() const { return kind_.to_string(); }
  // As a common error, with the display text.
  platform::Error to_error() const { return platform::Error(to_string()); }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::optional<RpcRequest> request_;
  ErrorKind kind_;
};

// "Error { request: Some(GetTransaction), kind: RpcError(..) }".
std::string debug_form(const Error& error);

template <typename T>
using Result = tl::expected<T, Error>;

// The debug form this client gives a common error: `Error("text")`, with its causes after the
// text when it has any (`Error("text", ["cause"])`).
std::string platform_error_debug(const platform::Error& error);

}  // namespace orvane_rpc_client_api::client_error

template <>
struct fmt::formatter<orvane_rpc_client_api::client_error::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const orvane_rpc_client_api::client_error::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
