// The only translation unit that includes CLI11 (it costs seconds of compile time per file).
#include "common/poller_config.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "common/dotenv.hpp"
#include "platform/amqp/uri.hpp"
#include "platform/debug.hpp"
#include "platform/fatal.hpp"
#include "platform/numbers.hpp"

namespace common::poller_config {
namespace {

// Only List changes how the command line is parsed; the numeric kinds are read by the matching
// field reads in build_config.
enum class Kind { U16, U32, U64, Text, OptionalText, List };

// One row of the option table. A positional has no long name; its value name is its variable.
struct OptionRow {
  std::string_view long_name;  // without the two hyphens; empty for a positional
  std::string_view env;        // the environment variable, also the value name shown
  Kind kind;
  std::string_view default_shown;  // as help shows it; empty view with has_default false: none
  // With has_default false, help marks the chain id as required and shows nothing for the other
  // rows.
  bool has_default;
};

// Declaration order of the record. Index constants below name the rows.
constexpr OptionRow option_rows[] = {
    {"chain-id", "CHAIN_ID", Kind::U32, "", false},
    {"amqp-url", "AMQP_URL", Kind::Text, default_amqp_url, true},
    {"prefetch-count", "PREFETCH_COUNT", Kind::U16, "10", true},
    {"exchange-name", "EXCHANGE_NAME", Kind::OptionalText, "", false},
    {"queue-name", "QUEUE_NAME", Kind::OptionalText, "", false},
    {"fetch-tx-max-retry-count", "FETCH_TX_MAX_RETRY_COUNT", Kind::U32, "3", true},
    {"orvane-rpc-urls", "ORVANE_RPC_URLS", Kind::List, default_rpc_url, true},
    {"", "ORVANE_RPC_AUTH_TOKEN", Kind::Text, "", true},
    {"", "NETWORK", Kind::Text, "devnet", true},
    {"orvane-rpc-retry-max-attempts", "ORVANE_RPC_RETRY_MAX_ATTEMPTS", Kind::U32, "3", true},
    {"orvane-rpc-retry-delay", "ORVANE_RPC_RETRY_DELAY", Kind::U64, "1", true},
    {"external-rpc-retry-max-attempts", "EXTERNAL_RPC_RETRY_MAX_ATTEMPTS", Kind::U32, "3", true},
    {"external-rpc-retry-initial-delay", "EXTERNAL_RPC_RETRY_INITIAL_DELAY", Kind::U64, "1000", true},
    {"external-rpc-url", "EXTERNAL_RPC_URL", Kind::Text, default_rpc_url, true},
    {"contract-address", "CONTRACT_ADDRESS", Kind::Text, "", true},
    {"event-queue", "EVENT_QUEUE", Kind::Text, "", true},
    {"event-exchange", "EVENT_EXCHANGE", Kind::Text, "", true},
    {"betterstack-health-url", "BETTERSTACK_HEALTH_URL", Kind::Text, "", true},
    {"sweep-keypair", "SWEEP_KEYPAIR", Kind::Text, "", true},
};
// The assertion ties the table's length to the Row constants; a new row needs its constant at the
// same position.
constexpr std::size_t option_count = std::size(option_rows);
static_assert(option_count == 19);

// These index option_rows, opts, CommandLine::values and Raws, so their order must match the
// table's.
enum Row : std::size_t {
  kChainId,
  kAmqpUrl,
  kPrefetchCount,
  kExchangeName,
  kQueueName,
  kFetchTxMaxRetryCount,
  kOrvaneRpcUrls,
  kAuthToken,
  kNetwork,
  kOrvaneRpcRetryMaxAttempts,
  kOrvaneRpcRetryDelay,
  kExternalRpcRetryMaxAttempts,
  kExternalRpcRetryInitialDelay,
  kExternalRpcUrl,
  kContractAddress,
  kEventQueue,
  kEventExchange,
  kBetterstackHealthUrl,
  kSweepKeypair,
};

// Of the rows above, ORVANE_RPC_AUTH_TOKEN and NETWORK are the positionals.
bool positional(const OptionRow& s) { return s.long_name.empty(); }

// "--chain-id <CHAIN_ID>" or "[NETWORK]": how messages and help name an option.
std::string display_name(const OptionRow& s) {
  if (positional(s)) return fmt::format("[{}]", s.env);
  return fmt::format("--{} <{}>", s.long_name, s.env);
}

// Positionals are skipped so that "--=x", whose name is empty, matches none of them.
const OptionRow* find_long(std::string_view name) {
  for (const auto& s : option_rows) {
    if (!positional(s) && s.long_name == name) return &s;
  }
  return nullptr;
}

// "/usr/bin/poller" gives "poller"; no arguments, a path ending in "/" or a name that is not UTF-8
// gives "common".
std::string program_name(const std::vector<std::string>& args) {
  if (args.empty()) return "common";
  const std::string& path = args.front();
  const auto slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || !platform::is_utf8(name)) return "common";
  return name;
}

std::string usage_line(const std::string& prog) {
  return fmt::format("Usage: {} [OPTIONS] --chain-id <CHAIN_ID> [ORVANE_RPC_AUTH_TOKEN] [NETWORK]", prog);
}

// The chain id's row is the one without a default that help calls required; exchange and queue
// names show no note.
std::string default_note(const OptionRow& s) {
  if (!s.has_default) return &s == &option_rows[kChainId] ? " (required)" : "";
  if (s.default_shown.empty()) return " [default: \"\"]";
  return fmt::format(" [default: {}]", s.default_shown);
}

// Every option with its value name, its variable's name (never its current value) and its default.
std::string help_text(const std::string& prog) {
  // Positionals are listed first under Arguments, then the named options, then the help flag.
  std::string out = usage_line(prog) + "\n\nArguments:\n";
  for (const auto& s : option_rows) {
    if (!positional(s)) continue;
    out += fmt::format("  {}\n          [env: {}]{}\n", display_name(s), s.env, default_note(s));
  }
  out += "\nOptions:\n";
  for (const auto& s : option_rows) {
    if (positional(s)) continue;
    out += fmt::format("      {}\n          [env: {}]{}\n", display_name(s), s.env, default_note(s));
  }
  out += "  -h, --help\n          Print help\n";
  return out;
}

// Exit code 2, nothing for standard output, and the message with the usage line for standard
// error.
ConfigExit usage_error(const std::string& prog, const std::string& message) {
  return ConfigExit{2, "",
                    fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, usage_line(prog))};
}

// Where a value came from, for messages.
struct Raw {
  std::string text;
  bool from_env = false;
};

std::string where(const OptionRow& s, const Raw& raw) {
  if (!raw.from_env) return fmt::format("'{}'", display_name(s));
  return fmt::format("'{}' (from the environment variable {})", display_name(s), s.env);
}

template <std::unsigned_integral T>
tl::expected<T, std::string> to_number(const OptionRow& s, const Raw& raw) {
  // The message names the type's largest value, e.g. "from 0 to 65535" for the prefetch count.
  if (auto v = platform::parse_decimal<T>(raw.text)) return *v;
  return tl::unexpected(fmt::format("invalid value {} for {}: expected a decimal number from 0 to {}",
                                    platform::debug_text(raw.text), where(s, raw), std::numeric_limits<T>::max()));
}

// Every comma splits, so "a,,b" gives "a", "", "b", a trailing comma adds an empty last item, and
// an empty text adds one empty item.
void split_into(std::vector<std::string>& out, std::string_view text) {
  for (;;) {
    const auto comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return;
    text.remove_prefix(comma + 1);
  }
}

// The unexpected argument that an ExtrasError reports, without any value it carries: the name of an
// unknown long option (before "="), the first letter of an unknown short one, never a positional's text.
std::string unexpected_message(const std::vector<std::string>& remaining) {
  if (remaining.empty()) return "unexpected argument found";
  const std::string& arg = remaining.front();
  // "--foo=bar" is reported as "--foo", so the value after "=" never shows.
  if (arg.size() > 2 && arg.starts_with("--")) {
    const std::string name = arg.substr(0, arg.find('='));
    if (platform::is_utf8(name)) return fmt::format("unexpected argument {} found", platform::debug_text(name));
  } else if (arg.size() > 1 && arg.front() == '-' && static_cast<unsigned char>(arg[1]) < 0x80) {
    return fmt::format("unexpected argument {} found", platform::debug_text(arg.substr(0, 2)));
  }
  return "unexpected argument found: at most two positional arguments ([ORVANE_RPC_AUTH_TOKEN] [NETWORK]) "
         "are taken";
}

// CLI11 takes the next argument as a required value whatever it looks like, and reads "--opt="
// as a missing value that the next argument fills. Both are settled here first: "--opt=" is an
// empty value, and a separate value may not begin with "-" (write "--opt=-x" for that).
struct SettledArgs {
  std::vector<std::string> args;
  std::optional<std::string> error;
};

SettledArgs settle_values(const std::vector<std::string>& rest) {
  SettledArgs out;
  out.args.reserve(rest.size() + 1);
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    // "--" and everything after it pass through unchanged, for CLI11 to read as positionals.
    if (a == "--") {
      out.args.insert(out.args.end(), rest.begin() + static_cast<std::ptrdiff_t>(i), rest.end());
      break;
    }
    out.args.push_back(a);
    // Short options and positionals need no settling; only known long options are looked at.
    if (!a.starts_with("--")) continue;
    const auto eq = a.find('=');
    // For "--opt=x" the name is the bytes between the hyphens and "=", here "opt"; without "=" it
    // is the rest of the argument.
    const OptionRow* s = find_long(std::string_view(a).substr(2, eq == std::string::npos ? eq : eq - 2));
    // Unknown names stay in place for CLI11 to report as unexpected.
    if (s == nullptr) continue;
    if (eq != std::string::npos) {
      // "--amqp-url=" becomes "--amqp-url" followed by an empty argument, so CLI11 gets an empty
      // value rather than taking the next argument.
      if (eq + 1 == a.size()) {
        out.args.back() = a.substr(0, eq);
        out.args.emplace_back();
      }
      continue;
    }
    // A lone "-" still counts as a value; a missing next argument or one like "-x" is an error.
    if (i + 1 >= rest.size() || (rest[i + 1].size() > 1 && rest[i + 1].front() == '-')) {
      // Only the first such error is kept, and the option is passed on without a value.
      if (!out.error) {
        out.error = fmt::format("a value is required for '{}' but none was supplied", display_name(*s));
        if (i + 1 < rest.size()) {
          *out.error += fmt::format(" (write a value beginning with '-' as --{}=VALUE)", s->long_name);
        }
      }
      continue;
    }
    // The value is copied after its option and skipped by the loop.
    out.args.push_back(rest[++i]);
  }
  return out;
}

// What the command line gave, row by row: the first value of each option given, and every
// value of the list option, split at ",".
struct CommandLine {
  // One slot per row, indexed by the Row constants.
  std::vector<std::optional<std::string>> values = std::vector<std::optional<std::string>>(option_count);
  std::vector<std::string> list;
};

tl::expected<CommandLine, ConfigExit> read_command_line(const std::string& prog, const std::vector<std::string>& rest) {
  const SettledArgs settled = settle_values(rest);

  CLI::App app{"", prog};
  app.allow_extras(false);
  app.set_help_flag("-h,--help", "Print help");
  std::vector<CLI::Option*> opts(option_count, nullptr);
  for (std::size_t i = 0; i < option_count; ++i) {
    const OptionRow& s = option_rows[i];
    // CLI11 tells positionals from options by the missing hyphens, so these two get plain
    // lower-case names.
    const std::string name = positional(s) ? std::string(i == kAuthToken ? "orvane_rpc_auth_token" : "network")
                                           : "--" + std::string(s.long_name);
    CLI::Option* o = app.add_option(name)->type_name(std::string(s.env));
    if (s.kind == Kind::List) {
      // One value per occurrence, every occurrence kept; the value itself is split below.
      o->expected(1)->allow_extra_args(false)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    }
    opts[i] = o;
  }

  // CLI11's parse of a vector takes the arguments in reverse order.
  std::vector<std::string> reversed(settled.args.rbegin(), settled.args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return tl::unexpected(ConfigExit{0, help_text(prog), ""});
  } catch (const CLI::CallForAllHelp&) {
    return tl::unexpected(ConfigExit{0, help_text(prog), ""});
  } catch (const CLI::ExtrasError&) {
    // An error found while settling the arguments comes before whatever CLI11 made of the same
    // arguments.
    if (settled.error) return tl::unexpected(usage_error(prog, *settled.error));
    return tl::unexpected(usage_error(prog, unexpected_message(app.remaining())));
  } catch (const CLI::ParseError& e) {
    if (settled.error) return tl::unexpected(usage_error(prog, *settled.error));
    // A single-valued option given twice is reported by its name rather than by CLI11's own text.
    for (std::size_t i = 0; i < option_count; ++i) {
      if (option_rows[i].kind != Kind::List && opts[i]->count() > 1) {
        return tl::unexpected(usage_error(
            prog, fmt::format("the argument '{}' cannot be used multiple times", display_name(option_rows[i]))));
      }
    }
    return tl::unexpected(usage_error(prog, e.what()));
  }
  if (settled.error) return tl::unexpected(usage_error(prog, *settled.error));

  CommandLine given;
  for (std::size_t i = 0; i < option_count; ++i) {
    const CLI::Option* o = opts[i];
    // Options not given keep an empty slot, which lets the environment or the default apply.
    if (o->count() == 0 || o->results().empty()) continue;
    if (option_rows[i].kind == Kind::List) {
      // "--orvane-rpc-urls a,b --orvane-rpc-urls c" gives a, b and c.
      for (const auto& v : o->results()) split_into(given.list, v);
    }
    // For the list only the slot's presence is used later, to mark that the command line set it.
    given.values[i] = o->results().front();
  }
  return given;
}

using Raws = std::vector<std::optional<Raw>>;

// Command line, else environment, else nothing (the default applies).
tl::expected<Raws, std::string> choose_raws(CommandLine& given, const EnvLookup& env) {
  // A command-line value beats the environment; a variable with invalid UTF-8 stops the parse.
  Raws raws(option_count);
  for (std::size_t i = 0; i < option_count; ++i) {
    if (given.values[i]) {
      raws[i] = Raw{std::move(*given.values[i]), false};
      continue;
    }
    const OptionRow& s = option_rows[i];
    if (auto v = env(std::string(s.env))) {
      if (!platform::is_utf8(*v)) {
        return tl::unexpected(fmt::format("invalid UTF-8 was detected in the environment variable {}", s.env));
      }
      raws[i] = Raw{std::move(*v), true};
    }
  }
  // The chain id has no default, so it must come from one of the two sources.
  if (!raws[kChainId]) {
    return tl::unexpected(
        std::string("the following required argument was not provided: --chain-id <CHAIN_ID> (or the environment "
                    "variable CHAIN_ID)"));
  }
  return raws;
}

// Reads the chosen values into a configuration in the record's order; the first bad value is
// the error, and the reads after it change nothing.
class FieldReader {
 public:
  // Holds a reference to the chosen values, which must outlive the reader.
  explicit FieldReader(Raws& raws) : raws_(raws) {}

  const std::string& error() const { return err_; }
  bool failed() const { return !err_.empty(); }
  void fail(std::string message) {
    if (err_.empty()) err_ = std::move(message);
  }

  template <std::unsigned_integral T>
  void number(std::size_t row, T& field) {
    // An absent value leaves the field's default in place.
    if (failed() || !raws_[row]) return;
    auto v = to_number<T>(option_rows[row], *raws_[row]);
    if (v) {
      field = *v;
    } else {
      err_ = v.error();
    }
  }
  void delay(std::size_t row, std::uint64_t ms) {
    // Runs after the number read of the same row, on the value it stored; if that read failed the
    // check is skipped.
    if (failed() || !raws_[row] || ms <= max_delay_ms) return;
    err_ = fmt::format("invalid value {} for {}: a delay is at most {} milliseconds (365 days)",
                       platform::debug_text(raws_[row]->text), where(option_rows[row], *raws_[row]), max_delay_ms);
  }
  // Text and secret reads cannot fail; they take the value as given.
  void text(std::size_t row, std::string& field) const {
    if (raws_[row]) field = raws_[row]->text;
  }
  void text(std::size_t row, std::optional<std::string>& field) const {
    if (raws_[row]) field = raws_[row]->text;
  }
  void secret(std::size_t row, platform::Secret& field) const {
    if (raws_[row]) field = platform::Secret(raws_[row]->text);
  }
  const std::optional<Raw>& raw(std::size_t row) const { return raws_[row]; }

 private:
  Raws& raws_;
  std::string err_;
};

tl::expected<PollerConfig, std::string> build_config(Raws& raws, std::vector<std::string> cli_list) {
  PollerConfig c;
  FieldReader read(raws);
  read.number(kChainId, c.chain_id);
  read.secret(kAmqpUrl, c.amqp_url);
  // Only a given URL is parsed here; the default is left as it stands.
  if (!read.failed() && read.raw(kAmqpUrl)) {
    // A bad URL is a configuration error here, not a failure to connect later. The parser's
    // texts never show the password.
    if (auto uri = platform::amqp::parse_uri(c.amqp_url.expose()); !uri) {
      read.fail(fmt::format("invalid value for {}: {}", where(option_rows[kAmqpUrl], *read.raw(kAmqpUrl)),
                            uri.error().text()));
    }
  }
  read.number(kPrefetchCount, c.prefetch_count);
  // Checked after the read, so a parse error comes first.
  if (!read.failed() && c.prefetch_count == 0) {
    // Zero would mean a task semaphore without permits and an unlimited broker push.
    read.fail(fmt::format("invalid value \"0\" for {}: the prefetch count must be at least 1",
                          where(option_rows[kPrefetchCount], *read.raw(kPrefetchCount))));
  }
  read.text(kExchangeName, c.exchange_name);
  read.text(kQueueName, c.queue_name);
  read.number(kFetchTxMaxRetryCount, c.fetch_tx_max_retry_count);
  // Given at all, the list replaces the default: from the environment it is split at commas here,
  // from the command line it arrives split from all occurrences.
  if (const auto& urls = read.raw(kOrvaneRpcUrls)) {
    c.orvane_rpc_urls.clear();
    if (urls->from_env) {
      split_into(c.orvane_rpc_urls, urls->text);
    } else {
      c.orvane_rpc_urls = std::move(cli_list);
    }
  }
  read.secret(kAuthToken, c.orvane_rpc_auth_token);
  read.text(kNetwork, c.network);
  read.number(kOrvaneRpcRetryMaxAttempts, c.orvane_rpc_retry_max_attempts);
  read.number(kOrvaneRpcRetryDelay, c.orvane_rpc_retry_delay);
  // The range check follows the number read, so a non-number is reported as such rather than as a
  // long delay.
  read.delay(kOrvaneRpcRetryDelay, c.orvane_rpc_retry_delay);
  read.number(kExternalRpcRetryMaxAttempts, c.external_rpc_retry_max_attempts);
  read.number(kExternalRpcRetryInitialDelay, c.external_rpc_retry_initial_delay);
  read.delay(kExternalRpcRetryInitialDelay, c.external_rpc_retry_initial_delay);
  read.text(kExternalRpcUrl, c.external_rpc_url);
  read.text(kContractAddress, c.contract_address);
  read.text(kEventQueue, c.event_queue);
  read.text(kEventExchange, c.event_exchange);
  read.text(kBetterstackHealthUrl, c.betterstack_health_url);
  read.secret(kSweepKeypair, c.sweep_keypair);
  // Only the first error is returned, though every read ran.
  if (read.failed()) return tl::unexpected(read.error());
  return c;
}

}  // namespace

EnvLookup process_environment() {
  // A variable that is not set gives no value.
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

tl::expected<PollerConfig, ConfigExit> PollerConfig::parse(const std::vector<std::string>& args, const EnvLookup& env) {
  const std::string prog = program_name(args);
  const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  for (const auto& a : rest) {
    // Every argument is checked before any parsing, so no later step sees invalid UTF-8.
    if (!platform::is_utf8(a)) {
      return tl::unexpected(usage_error(prog, "invalid UTF-8 was detected in one or more arguments"));
    }
  }
  auto given = read_command_line(prog, rest);
  // A help request or an error from the command line passes through as it is; the later errors are
  // wrapped in the usage text here.
  if (!given) return tl::unexpected(std::move(given).error());
  auto raws = choose_raws(*given, env);
  if (!raws) return tl::unexpected(usage_error(prog, raws.error()));
  auto config = build_config(*raws, std::move(given->list));
  if (!config) return tl::unexpected(usage_error(prog, config.error()));
  return std::move(*config);
}

PollerConfig PollerConfig::create(int argc, char** argv) {
  (void)dotenv::load();  // the entry point has loaded it already; loading again sets nothing new
  std::vector<std::string> args;
  args.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0);
  // A null entry in argv is read as an empty argument.
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  auto parsed = parse(args, process_environment());
  if (parsed) return std::move(*parsed);
  // Help goes to standard output with code 0, errors to standard error with code 2, and the
  // process ends with that code.
  const ConfigExit& e = parsed.error();
  if (!e.out.empty()) std::fwrite(e.out.data(), 1, e.out.size(), stdout);
  if (!e.err.empty()) std::fwrite(e.err.data(), 1, e.err.size(), stderr);
  platform::exit_now(e.code);
}

}  // namespace common::poller_config
