#include "testing/log_capture.hpp"

#include <utility>

#include "platform/log.hpp"

namespace poller_testing {

namespace {

std::string_view without_line_end(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

}  // namespace

LogCapture::LogCapture(std::string_view filter) {
  platform::log::Settings settings;
  settings.filter = platform::log::Filter::parse(filter);
  settings.colour = false;
  settings.writer = [this](std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  };
  platform::log::reinstall(std::move(settings));
}

LogCapture::~LogCapture() { platform::log::reinstall(platform::log::Settings{}); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string LogCapture::text() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& line : lines_) out += line;
  return out;
}

std::vector<std::string> LogCapture::messages(std::string_view marker) const {
  std::vector<std::string> out;
  for (const auto& line : lines()) {
    const auto at = line.find(marker);
    if (at == std::string::npos) continue;
    out.emplace_back(without_line_end(std::string_view(line).substr(at + marker.size())));
  }
  return out;
}

std::vector<std::string> LogCapture::records(std::string_view target) const {
  // Built by appending: g++ 12 at -O3 reports the chained operator+ as a -Wrestrict overlap.
  std::string marker;
  marker.reserve(target.size() + 3);
  marker.append(" ").append(target).append(": ");
  std::vector<std::string> out;
  for (const auto& line : lines()) {
    const auto at = line.find(marker);
    if (at == std::string::npos || at < 5) continue;
    out.push_back(line.substr(at - 5, 5) + " " +
                  std::string(without_line_end(std::string_view(line).substr(at + marker.size()))));
  }
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

}  // namespace poller_testing
