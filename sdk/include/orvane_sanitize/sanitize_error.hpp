#pragma once
#include <string>

namespace orvane_sanitize {

enum class SanitizeError {
  IndexOutOfBounds,
  ValueOutOfBounds,
  InvalidValue,
  TooManyValues,
  InvalidActionAccountsOrdering,
};

// "index out of bounds", "value out of bounds", ...
std::string to_string(SanitizeError e);
// The case name.
std::string debug_form(SanitizeError e);

}  // namespace orvane_sanitize
