#pragma once
// Installs a log subscriber that keeps every line (without colour) while the object lives; the
// default subscriber comes back when it goes.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace poller_testing {

class LogCapture {
 public:
  // `filter` in SPDLOG_LEVEL's form ("warn", "orvane_rpc_client=debug").
  explicit LogCapture(std::string_view filter = "trace");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Whole lines, with their newline, in the order written.
  std::vector<std::string> lines() const;
  // All lines as one text.
  std::string text() const;
  // For each line holding `marker` (" WARN common::poller: "): what follows it, without the
  // line's end.
  std::vector<std::string> messages(std::string_view marker) const;
  // For each record of `target`: its level as written (five wide) and its message, "DEBUG text".
  std::vector<std::string> records(std::string_view target) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace poller_testing
