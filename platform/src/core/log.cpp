/*
 * Process-wide logging through one installed subscriber, which holds a filter, a colour choice and
 * an optional writer. The subscriber is published through an atomic pointer, so each log call
 * reads it without taking a lock. write and error_message check the filter and format the whole
 * line on the calling thread. They then pass the line to the custom writer under its mutex, or
 * otherwise to standard output. Filters come from a comma-separated spec such as "info,net=debug",
 * usually read by settings_from_env. install succeeds once; reinstall replaces the subscriber and
 * keeps the old one alive.
 */
#include "platform/log.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <unistd.h>

namespace platform::log {
namespace {

std::optional<Level> level_from_name(std::string_view name) {
  if (name == "trace") return Level::Trace;
  if (name == "debug") return Level::Debug;
  if (name == "info") return Level::Info;
  if (name == "warn" || name == "warning") return Level::Warn;
  if (name == "error" || name == "err" || name == "critical") return Level::Error;
  if (name == "off") return Level::Off;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A directive covers its exact target and any target below it after "::": "net" matches "net::tcp"
// but not "network".
bool target_matches(std::string_view directive, std::string_view target) {
  if (target == directive) return true;
  return target.size() > directive.size() + 1 && target.substr(0, directive.size()) == directive &&
         target.substr(directive.size(), 2) == "::";
}

// Standard output is shared by the whole process, whichever subscriber is installed. A line of at
// most PIPE_BUF bytes goes out in one write(2), which neither pipes, files nor terminals interleave,
// so those only hold the lock shared; a longer line may be split by the kernel and holds it alone.
std::shared_mutex stdout_mutex;
// Set after the first line has flushed stdio, so that later lines skip the fflush.
std::atomic<bool> stdio_flushed{false};

void write_all(int fd, std::string_view text) {
  // errno is restored, so logging never disturbs the caller's error state.
  const int saved_errno = errno;
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // A write interrupted by a signal is retried; a partial write advances p and the loop goes
      // on.
      if (errno == EINTR) continue;
      break;  // a closed or broken output loses the line, as stdio did
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  errno = saved_errno;
}

void write_stdout(std::string_view line) {
  // Whatever went through stdio before the first line (help text, say) comes out ahead of it.
  if (!stdio_flushed.load(std::memory_order_acquire)) {
    std::fflush(stdout);
    stdio_flushed.store(true, std::memory_order_release);
  }
  if (line.size() <= PIPE_BUF) {
    std::shared_lock lock(stdout_mutex);
    write_all(STDOUT_FILENO, line);
  } else {
    std::unique_lock lock(stdout_mutex);
    write_all(STDOUT_FILENO, line);
  }
}

struct Subscriber {
  Filter filter;
  bool colour = true;
  // A custom writer is never called from two threads at once.
  std::mutex writer_mutex;
  std::function<void(std::string_view)> writer;
};

std::mutex install_mutex;
std::shared_ptr<Subscriber> installed;  // guarded by install_mutex
// Read on every log call without install_mutex. It is stored only after installed has been set
// under that mutex.
std::atomic<Subscriber*> active{nullptr};

std::shared_ptr<Subscriber> make_subscriber(Settings settings) {
  auto s = std::make_shared<Subscriber>();
  s->filter = std::move(settings.filter);
  s->colour = settings.colour;
  s->writer = std::move(settings.writer);
  return s;
}

// Subscribers replaced by reinstall() are kept so a racing writer never sees a freed one.
std::vector<std::shared_ptr<Subscriber>> retired;

Subscriber* subscriber_for(Level level, std::string_view target) {
  Subscriber* s = active.load(std::memory_order_acquire);
  // A missing subscriber and a filtered-out record both give null, which callers treat as nothing
  // to log.
  return s != nullptr && s->filter.enabled(level, target) ? s : nullptr;
}

// The whole line is made on the calling thread; only a custom writer is called under a lock.
void emit_record(Subscriber& s, std::chrono::system_clock::time_point time, Level level, std::string_view target,
                 std::optional<std::string_view> message, const std::vector<Field>& fields) {
  std::string line = format_line(time, level, target, message, fields, s.colour);
  line += '\n';
  if (s.writer) {
    std::lock_guard lock(s.writer_mutex);
    s.writer(line);
  } else {
    write_stdout(line);
  }
}

}  // namespace

Filter Filter::parse(std::optional<std::string_view> spec) {
  Filter f;
  // No spec gives a default-constructed Filter.
  if (!spec) return f;
  bool any_valid = false;
  std::string_view rest = *spec;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view part = trim(rest.substr(0, comma));
    if (!part.empty()) {
      const auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        // A bare level name sets the base threshold, and a later one overrides an earlier one.
        // Unknown names are skipped.
        if (auto l = level_from_name(part)) {
          f.base_ = *l;
          any_valid = true;
        }
      } else {
        const auto target = trim(part.substr(0, eq));
        const auto level = level_from_name(trim(part.substr(eq + 1)));
        // A directive needs a non-empty target and a known level; otherwise it is ignored without
        // error.
        if (!target.empty() && level) {
          f.directives_.push_back({std::string(target), *level});
          any_valid = true;
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // If nothing in the spec was usable, the result is the same as having no spec.
  if (!any_valid) return Filter{};
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  Level threshold = base_;
  std::size_t best = 0;
  bool found = false;
  for (const auto& d : directives_) {
    // The longest matching target wins, and among targets of equal length the later one wins
    // because of >=. With "info,net=warn,net::tcp=trace", target "net::tcp::conn" matches both
    // directives and takes trace.
    if (target_matches(d.target, target) && (!found || d.target.size() >= best)) {
      threshold = d.level;
      best = d.target.size();
      found = true;
    }
  }
  // Off silences the target. Otherwise a record passes when its level compares at or above the
  // threshold.
  return threshold != Level::Off && level >= threshold;
}

Settings settings_from_env() {
  Settings s;
  const char* filter = std::getenv("SPDLOG_LEVEL");
  s.filter = Filter::parse(filter ? std::optional<std::string_view>(filter) : std::nullopt);
  const char* no_colour = std::getenv("NO_COLOR");
  // Colour is on unless NO_COLOR is set to a non-empty value, so an empty NO_COLOR still allows
  // colour.
  s.colour = no_colour == nullptr || *no_colour == '\0';
  return s;
}

Status install(Settings settings) {
  std::lock_guard lock(install_mutex);
  // A second install fails; reinstall is the call that replaces a subscriber.
  if (installed) return fail("a global log subscriber is installed already");
  installed = make_subscriber(std::move(settings));
  active.store(installed.get(), std::memory_order_release);
  return ok();
}

void reinstall(Settings settings) {
  std::lock_guard lock(install_mutex);
  // The old subscriber goes into retired rather than being freed. Another thread may have loaded
  // its raw pointer from active and still be writing through it.
  if (installed) retired.push_back(installed);
  installed = make_subscriber(std::move(settings));
  active.store(installed.get(), std::memory_order_release);
}

bool enabled(Level level, std::string_view target) { return subscriber_for(level, target) != nullptr; }

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  Subscriber* s = subscriber_for(level, target);
  if (s == nullptr) return;
  emit_record(*s, std::chrono::system_clock::now(), level, target, message, std::vector<Field>(fields));
}

void error_message(std::string_view target, std::string_view text) {
  Subscriber* s = subscriber_for(Level::Error, target);
  if (s == nullptr) return;
  // The text is escaped by debug_text and logged as an error_message field, with no message.
  emit_record(*s, std::chrono::system_clock::now(), Level::Error, target, std::nullopt,
              {Field{"error_message", debug_text(text)}});
}

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::optional<std::string_view> message, const std::vector<Field>& fields, bool colour) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  // Splits off seconds so that the fraction is never negative. For -1 µs, secs is 0 and frac is
  // -1, which adjust to secs -1 and frac 999999, printed as 23:59:59.999999 on the day before the
  // epoch.
  auto secs = micros / 1'000'000;
  auto frac = micros % 1'000'000;
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  const auto days = floor<std::chrono::days>(sys_seconds{seconds{secs}});
  const year_month_day ymd{days};
  const hh_mm_ss hms{sys_seconds{seconds{secs}} - days};
  const std::string stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                        hms.hours().count(), hms.minutes().count(), hms.seconds().count(), frac);
  std::string_view name;
  std::string_view colour_code;
  switch (level) {
    case Level::Trace:
      name = "TRACE";
      colour_code = "\x1b[35m";
      break;
    case Level::Debug:
      name = "DEBUG";
      colour_code = "\x1b[34m";
      break;
    case Level::Info:
      name = " INFO";
      colour_code = "\x1b[32m";
      break;
    case Level::Warn:
      name = " WARN";
      colour_code = "\x1b[33m";
      break;
    // Any other level, Off included, prints as ERROR.
    default:
      name = "ERROR";
      colour_code = "\x1b[31m";
      break;
  }
  std::string out;
  if (colour) {
    out = fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m ", stamp, colour_code, name, target);
  } else {
    out = fmt::format("{} {} {}: ", stamp, name, target);
  }
  bool first = true;
  // Fields follow the message, separated by spaces. With no message, the first field starts right
  // after the prefix.
  if (message) {
    out.append(*message);
    first = false;
  }
  for (const auto& f : fields) {
    if (!first) out += ' ';
    first = false;
    if (colour) {
      out += fmt::format("\x1b[3m{}\x1b[0m\x1b[2m=\x1b[0m{}", f.name, f.value);
    } else {
      out += f.name;
      out += '=';
      out += f.value;
    }
  }
  return out;
}

}  // namespace platform::log
