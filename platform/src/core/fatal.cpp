/*
 * Writes a last message to standard error and ends the process at once with status 101.
 */
#include "platform/fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace platform {

void exit_now(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // _Exit runs no atexit handlers or static destructors, so the flushes above are what save
  // buffered output.
  std::_Exit(status);
}

void fatal(std::string_view message, const Error& error) {
  const std::string line = std::string(message) + ": " + error.detailed() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  exit_now(101);
}

void fatal(std::string_view message) {
  const std::string line = std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  exit_now(101);
}

}  // namespace platform
