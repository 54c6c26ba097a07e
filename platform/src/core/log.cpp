#include "platform/log.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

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

bool target_matches(std::string_view directive, std::string_view target) {
  if (target == directive) return true;
  return target.size() > directive.size() + 1 && target.substr(0, directive.size()) == directive &&
         target.substr(directive.size(), 2) == "::";
}

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: break;
  }
  return spdlog::level::off;
}

Level from_spdlog(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace: return Level::Trace;
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warn;
    default: return Level::Error;
  }
}

// The payload of a record: the message (if any) and the fields, both already rendered.
struct Payload {
  std::optional<std::string> message;
  std::vector<Field> fields;
};

// Carries the record's payload through spdlog, which only knows a message text.
thread_local const Payload* current_payload = nullptr;

class LineFormatter final : public spdlog::formatter {
 public:
  explicit LineFormatter(bool colour) : colour_(colour) {}
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string line;
    const auto target = std::string_view(msg.logger_name.data(), msg.logger_name.size());
    if (current_payload != nullptr) {
      std::optional<std::string_view> m;
      if (current_payload->message) m = *current_payload->message;
      line = format_line(msg.time, from_spdlog(msg.level), target, m, current_payload->fields, colour_);
    } else {
      line = format_line(msg.time, from_spdlog(msg.level), target,
                         std::string_view(msg.payload.data(), msg.payload.size()), {}, colour_);
    }
    line += '\n';
    dest.append(line.data(), line.data() + line.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(colour_); }

 private:
  bool colour_;
};

class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit LineSink(std::function<void(std::string_view)> writer) : writer_(std::move(writer)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    const std::string_view line(buf.data(), buf.size());
    if (writer_) {
      writer_(line);
    } else {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
  }
  void flush_() override {
    if (!writer_) std::fflush(stdout);
  }

 private:
  std::function<void(std::string_view)> writer_;
};

struct Subscriber {
  Filter filter;
  std::shared_ptr<spdlog::sinks::sink> sink;
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;

  std::shared_ptr<spdlog::logger> logger_for(std::string_view target) {
    std::lock_guard lock(mutex);
    auto it = loggers.find(std::string(target));
    if (it != loggers.end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(std::string(target), sink);
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    loggers.emplace(std::string(target), logger);
    return logger;
  }
};

std::mutex install_mutex;
std::shared_ptr<Subscriber> installed;  // guarded by install_mutex
std::atomic<Subscriber*> active{nullptr};

std::shared_ptr<Subscriber> make_subscriber(Settings settings) {
  auto s = std::make_shared<Subscriber>();
  s->filter = std::move(settings.filter);
  s->sink = std::make_shared<LineSink>(std::move(settings.writer));
  s->sink->set_formatter(std::make_unique<LineFormatter>(settings.colour));
  return s;
}

// Subscribers replaced by reinstall() are kept so a racing writer never sees a freed one.
std::vector<std::shared_ptr<Subscriber>> retired;

void emit_payload(Level level, std::string_view target, const Payload& payload) {
  Subscriber* s = active.load(std::memory_order_acquire);
  if (s == nullptr || !s->filter.enabled(level, target)) return;
  auto logger = s->logger_for(target);
  current_payload = &payload;
  logger->log(to_spdlog(level), std::string_view{});
  current_payload = nullptr;
}

}  // namespace

Filter Filter::parse(std::optional<std::string_view> spec) {
  Filter f;
  if (!spec) return f;
  bool any_valid = false;
  std::string_view rest = *spec;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view part = trim(rest.substr(0, comma));
    if (!part.empty()) {
      const auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        if (auto l = level_from_name(part)) {
          f.base_ = *l;
          any_valid = true;
        }
      } else {
        const auto target = trim(part.substr(0, eq));
        const auto level = level_from_name(trim(part.substr(eq + 1)));
        if (!target.empty() && level) {
          f.directives_.push_back({std::string(target), *level});
          any_valid = true;
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!any_valid) return Filter{};
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  Level threshold = base_;
  std::size_t best = 0;
  bool found = false;
  for (const auto& d : directives_) {
    if (target_matches(d.target, target) && (!found || d.target.size() >= best)) {
      threshold = d.level;
      best = d.target.size();
      found = true;
    }
  }
  return threshold != Level::Off && level >= threshold;
}

Settings settings_from_env() {
  Settings s;
  const char* filter = std::getenv("SPDLOG_LEVEL");
  s.filter = Filter::parse(filter ? std::optional<std::string_view>(filter) : std::nullopt);
  const char* no_colour = std::getenv("NO_COLOR");
  s.colour = no_colour == nullptr || *no_colour == '\0';
  return s;
}

Status install(Settings settings) {
  std::lock_guard lock(install_mutex);
  if (installed) return fail("a global log subscriber is installed already");
  installed = make_subscriber(std::move(settings));
  active.store(installed.get(), std::memory_order_release);
  return ok();
}

void reinstall(Settings settings) {
  std::lock_guard lock(install_mutex);
  if (installed) retired.push_back(installed);
  installed = make_subscriber(std::move(settings));
  active.store(installed.get(), std::memory_order_release);
}

bool enabled(Level level, std::string_view target) {
  Subscriber* s = active.load(std::memory_order_acquire);
  return s != nullptr && s->filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  Payload p{std::string(message), std::vector<Field>(fields)};
  emit_payload(level, target, p);
}

void error_message(std::string_view target, std::string_view text) {
  Payload p{std::nullopt, {Field{"error_message", debug_text(text)}}};
  emit_payload(Level::Error, target, p);
}

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::optional<std::string_view> message, const std::vector<Field>& fields,
                        bool colour) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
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
    case Level::Trace: name = "TRACE"; colour_code = "\x1b[35m"; break;
    case Level::Debug: name = "DEBUG"; colour_code = "\x1b[34m"; break;
    case Level::Info: name = " INFO"; colour_code = "\x1b[32m"; break;
    case Level::Warn: name = " WARN"; colour_code = "\x1b[33m"; break;
    default: name = "ERROR"; colour_code = "\x1b[31m"; break;
  }
  std::string out;
  if (colour) {
    out = fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m ", stamp, colour_code, name, target);
  } else {
    out = fmt::format("{} {} {}: ", stamp, name, target);
  }
  bool first = true;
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
