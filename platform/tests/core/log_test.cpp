#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log.hpp"

namespace {

using namespace platform::log;
using std::chrono::system_clock;

system_clock::time_point at_micros(long long us) {
  return system_clock::time_point(std::chrono::microseconds(us));
}

TEST(LogLine, GoldenLinesPerLevel) {
  const auto t = at_micros(1767323045123456LL);  // 2026-01-02T03:04:05.123456Z
  struct Case {
    Level level;
    std::string plain;
  };
  const Case cases[] = {
      {Level::Trace, "2026-01-02T03:04:05.123456Z TRACE a::b: hello"},
      {Level::Debug, "2026-01-02T03:04:05.123456Z DEBUG a::b: hello"},
      {Level::Info, "2026-01-02T03:04:05.123456Z  INFO a::b: hello"},
      {Level::Warn, "2026-01-02T03:04:05.123456Z  WARN a::b: hello"},
      {Level::Error, "2026-01-02T03:04:05.123456Z ERROR a::b: hello"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_line(t, c.level, "a::b", "hello", {}, false), c.plain);
  EXPECT_EQ(format_line(t, Level::Error, "a::b", "hello", {}, true),
            "\x1b[2m2026-01-02T03:04:05.123456Z\x1b[0m \x1b[31mERROR\x1b[0m \x1b[2ma::b:\x1b[0m hello");
  EXPECT_EQ(format_line(at_micros(0), Level::Info, "t", "m", {debug_field("name", std::string("a\"b")), Field{"n", "5"}},
                        false),
            "1970-01-01T00:00:00.000000Z  INFO t: m name=\"a\\\"b\" n=5");
  EXPECT_EQ(format_line(at_micros(0), Level::Error, "t", std::nullopt, {Field{"error_message", "\"x\""}}, false),
            "1970-01-01T00:00:00.000000Z ERROR t: error_message=\"x\"");
}

TEST(LogFilter, Rules) {
  struct Case {
    std::optional<std::string> spec;
    Level level;
    std::string target;
    bool on;
  };
  const Case cases[] = {
      {std::nullopt, Level::Error, "x", true},
      {std::nullopt, Level::Warn, "x", false},
      {"", Level::Warn, "x", false},
      {"", Level::Error, "x", true},
      {"nonsense", Level::Warn, "x", false},
      {"nonsense", Level::Error, "x", true},
      {"info", Level::Info, "x", true},
      {"info", Level::Debug, "x", false},
      {"common::poller=debug,error", Level::Debug, "common::poller", true},
      {"common::poller=debug,error", Level::Info, "common::amqp", false},
      {"common=debug", Level::Debug, "common::poller", true},
      {"common=debug", Level::Debug, "commonx", false},
      {"info,bogus=loud", Level::Info, "y", true},
      {"off", Level::Error, "x", false},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.spec ? std::optional<std::string_view>(*c.spec) : std::nullopt);
    EXPECT_EQ(f.enabled(c.level, c.target), c.on) << (c.spec ? *c.spec : "<unset>") << " " << c.target;
  }
}

TEST(LogSubscriber, WritesErrorMessageFormThroughTheSink) {
  std::mutex m;
  std::vector<std::string> lines;
  Settings s;
  s.filter = Filter::parse("info");
  s.colour = false;
  s.writer = [&](std::string_view line) {
    std::lock_guard lock(m);
    lines.emplace_back(line);
  };
  reinstall(std::move(s));
  info("common::poller", "Poller Started");
  debug("common::poller", "hidden");
  error_message("common::poller", "Error parsing \"x\"");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" INFO common::poller: Poller Started\n"), std::string::npos);
  EXPECT_NE(lines[1].find("ERROR common::poller: error_message=\"Error parsing \\\"x\\\"\"\n"), std::string::npos);
  EXPECT_EQ(lines[1][26], 'Z');
}

}  // namespace
