#pragma once
// The process-wide log subscriber: one line per record on standard output,
//   2026-01-02T03:04:05.123456Z  INFO common::poller: message name=value
// filtered by SPDLOG_LEVEL (ERROR only when unset, empty or without a valid directive).
#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/debug.hpp"
#include "platform/error.hpp"

namespace platform::log {

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

// A record's named field, already rendered in its debug or display form.
struct Field {
  std::string name;
  std::string value;
};

template <typename T>
Field debug_field(std::string_view name, const T& value) {
  return Field{std::string(name), platform::debug(value)};
}

// The level filter: comma-separated directives, each a level or target=level.
class Filter {
 public:
  // Invalid directives are skipped; with none valid only ERROR passes.
  static Filter parse(std::optional<std::string_view> spec);
  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    Level level;
  };
  Level base_ = Level::Error;
  std::vector<Directive> directives_;
};

struct Settings {
  Filter filter = Filter::parse(std::nullopt);
  bool colour = true;
  // Where finished lines go (with their newline); standard output when empty.
  std::function<void(std::string_view)> writer;
};

// Settings from the environment: SPDLOG_LEVEL and NO_COLOR.
Settings settings_from_env();

// Installs the subscriber; fails when one is installed already.
Status install(Settings settings);
// Replaces the subscriber whatever was there (tests).
void reinstall(Settings settings);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
// An ERROR record whose whole text is carried in the field `error_message`.
void error_message(std::string_view target, std::string_view text);

// The line for one record, without its newline.
std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::optional<std::string_view> message, const std::vector<Field>& fields, bool colour);

template <typename... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Error, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Info, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Trace, target, f, std::forward<Args>(args)...);
}

}  // namespace platform::log
