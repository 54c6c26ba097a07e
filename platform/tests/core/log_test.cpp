/*
 * Tests the logging module. format_line must lay out a microsecond UTC stamp, a five-wide level,
 * the target, the message and key=value fields, with or without colour. Filter::parse handles
 * default, per-target, empty and unparseable specs. reinstall swaps the process-wide subscriber,
 * so those tests change shared state, and the last one puts default Settings back when it is done.
 * Concurrent lines written to standard output must arrive whole and in order for each thread.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.hpp"

namespace {

using namespace platform::log;
using std::chrono::system_clock;

// Builds a time point from microseconds since the Unix epoch, so stamps are exact to the digit the
// format shows.
system_clock::time_point at_micros(long long us) { return system_clock::time_point(std::chrono::microseconds(us)); }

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
  // The level is padded to five characters, so the target always starts in the same column.
  for (const auto& c : cases) EXPECT_EQ(format_line(t, c.level, "a::b", "hello", {}, false), c.plain);
  // With colour on, the stamp and target are dimmed and the level is coloured, each followed by a
  // reset code.
  EXPECT_EQ(format_line(t, Level::Error, "a::b", "hello", {}, true),
            "\x1b[2m2026-01-02T03:04:05.123456Z\x1b[0m \x1b[31mERROR\x1b[0m \x1b[2ma::b:\x1b[0m hello");
  // debug_field writes its value in debug form, quoted and escaped; a plain Field is written as
  // given.
  EXPECT_EQ(format_line(at_micros(0), Level::Info, "t", "m",
                        {debug_field("name", std::string("a\"b")), Field{"n", "5"}}, false),
            "1970-01-01T00:00:00.000000Z  INFO t: m name=\"a\\\"b\" n=5");
  // With no message, the fields follow the target directly.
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
  // Unset, empty or unparseable specs leave errors only. A bare level sets the default.
  // target=level applies to that target and its :: children, but not to a name that only shares
  // the prefix. A bad directive beside good ones is skipped, and off turns off even errors.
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
    // nullopt stands for an unset setting, which the first rows show behaves like an empty one.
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
  // Replaces the process-wide subscriber, so the calls below go through this filter and writer.
  reinstall(std::move(s));
  info("common::poller", "Poller Started");
  debug("common::poller", "hidden");
  error_message("common::poller", "Error parsing \"x\"");
  // The info filter drops the debug line, leaving two.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" INFO common::poller: Poller Started\n"), std::string::npos);
  // error_message writes its text as a debug-quoted error_message field, not as the message; each
  // line given to the writer ends in a newline.
  EXPECT_NE(lines[1].find("ERROR common::poller: error_message=\"Error parsing \\\"x\\\"\"\n"), std::string::npos);
  // Index 26 is the Z ending the 27-character stamp, the same layout format_line produces.
  EXPECT_EQ(lines[1][26], 'Z');
}

// Eight threads log to standard output at once, every fourth line longer than PIPE_BUF, while fd 1
// is a one-page pipe: a long line then has to wait for the reader halfway, which is where another
// thread's line would get in between.
TEST(LogSubscriber, ConcurrentLinesOnStandardOutputStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  constexpr std::size_t kShort = 100;
  // A single pipe write larger than PIPE_BUF is not guaranteed atomic, so these lines can be
  // split.
  constexpr std::size_t kLong = 3 * PIPE_BUF;

  Settings s;
  s.filter = Filter::parse("info");
  s.colour = false;
  reinstall(std::move(s));

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  (void)::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  std::string out;
  std::thread reader([&] {
    char buf[1024];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  });
  // Flushing before the redirect keeps earlier buffered output out of the pipe.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  // fd 1 now refers to the pipe; closing the separate write end leaves fd 1 as the only writer the
  // reader waits on.
  ASSERT_EQ(::dup2(fds[1], STDOUT_FILENO), STDOUT_FILENO);
  ::close(fds[1]);

  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        // The body repeats one letter per thread, so a piece of another thread's line inside it
        // breaks the comparison below.
        const std::string body(i % 4 == 0 ? kLong : kShort, static_cast<char>('a' + t));
        info("t", "{} {} {}", t, i, body);
      }
    });
  }
  for (auto& w : writers) w.join();
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);  // drops the last write end: the reader sees the end
  ::close(saved);
  reader.join();
  ::close(fds[0]);
  reinstall(Settings{});

  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  std::map<int, int> next;  // per thread, the line expected next
  std::size_t start = 0;
  int broken = 0;
  while (start < out.size()) {
    auto end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    // The stamp is 27 characters long, then the level and the target.
    const std::string_view after_stamp = "  INFO t: ";
    // The offset where "t i body" begins: 27 stamp characters plus the level and target text.
    const std::size_t at = 27 + after_stamp.size();
    int t = -1;
    int i = -1;
    const bool parsed = line.size() > at && line.compare(27, after_stamp.size(), after_stamp) == 0 &&
                        std::sscanf(line.c_str() + at, "%d %d", &t, &i) == 2 && t >= 0 && t < kThreads && i >= 0;
    const std::string expected =
        parsed ? fmt::format("{} {} {}", t, i, std::string(i % 4 == 0 ? kLong : kShort, static_cast<char>('a' + t)))
               : std::string();
    // A line is broken if it cannot be parsed, differs from the text its thread wrote, or arrives
    // out of that thread's order.
    if (!parsed || line.compare(at, std::string::npos, expected) != 0 || next[t] != i) {
      // Only the first three broken lines are reported, to keep the output short.
      if (++broken <= 3) ADD_FAILURE() << "broken line: " << line.substr(0, 120);
      continue;
    }
    ++next[t];
  }
  EXPECT_EQ(broken, 0);
  // next reaches kLines for a thread only if none of its lines were lost.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
}

}  // namespace
