#pragma once
// Ends the process after a failed start-up: status 101, the message and the error on standard error.
#include <string_view>

#include "platform/error.hpp"

namespace platform {

[[noreturn]] void fatal(std::string_view message, const Error& error);
[[noreturn]] void fatal(std::string_view message);

// Flushes standard output and error, then ends the process without running destructors
// (safe from any thread while others still run).
[[noreturn]] void exit_now(int status);

}  // namespace platform
