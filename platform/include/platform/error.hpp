#pragma once
// The common error value: a text plus the chain of its underlying causes.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace platform {

class Error {
 public:
  // What a caller may act on besides the text; most errors are `Other`.
  enum class Kind : std::uint8_t {
    Other,
    // A message that no queue would take; publishing it again cannot succeed.
    Unroutable,
  };

  explicit Error(std::string text) : text_(std::move(text)) {}

  template <typename... Args>
  static Error format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // A new error whose underlying cause is `cause` (with its own causes after it), of its kind.
  static Error with_cause(std::string text, const Error& cause);

  // The error's own text, without causes.
  const std::string& text() const noexcept { return text_; }
  const std::vector<std::string>& causes() const noexcept { return causes_; }

  // Own text, then a blank line, "Caused by:" and the causes one per line.
  std::string detailed() const;

  // This error as the cause of a new one, of the same kind.
  Error context(std::string text) const { return with_cause(std::move(text), *this); }

  Kind kind() const noexcept { return kind_; }
  Error with_kind(Kind kind) const {
    Error e(*this);
    e.kind_ = kind;
    return e;
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string text_;
  std::vector<std::string> causes_;
  Kind kind_ = Kind::Other;
};

template <typename T>
using Result = tl::expected<T, Error>;

using Status = Result<void>;

inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> fail(std::string text) { return tl::unexpected<Error>(Error(std::move(text))); }

template <typename... Args>
tl::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return tl::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

inline Status ok() { return {}; }

}  // namespace platform
