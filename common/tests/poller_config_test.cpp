#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/dotenv.hpp"
#include "common/poller_config.hpp"

namespace {

using common::poller_config::ConfigExit;
using common::poller_config::PollerConfig;
using Env = std::map<std::string, std::string>;

tl::expected<PollerConfig, ConfigExit> parse(std::vector<std::string> args, const Env& env = {}) {
  args.insert(args.begin(), "/opt/bin/tolm-poller");
  return PollerConfig::parse(args, [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

PollerConfig ok(std::vector<std::string> args, const Env& env = {}) {
  auto r = parse(std::move(args), env);
  if (!r) {
    ADD_FAILURE() << "unexpected exit " << r.error().code << "\n" << r.error().err << r.error().out;
    return {};
  }
  return *r;
}

ConfigExit fails(std::vector<std::string> args, const Env& env = {}) {
  auto r = parse(std::move(args), env);
  if (r) {
    ADD_FAILURE() << "parse unexpectedly succeeded";
    return {};
  }
  return r.error();
}

// A configuration error: status 2, nothing on stdout, the message, usage and a hint on stderr.
void expect_usage_error(const ConfigExit& e, const std::string& fragment = "") {
  EXPECT_EQ(e.code, 2);
  EXPECT_EQ(e.out, "");
  EXPECT_TRUE(e.err.starts_with("error: ")) << e.err;
  EXPECT_NE(e.err.find("Usage: tolm-poller [OPTIONS]"), std::string::npos) << e.err;
  EXPECT_NE(e.err.find("--help"), std::string::npos) << e.err;
  if (!fragment.empty()) {
    EXPECT_NE(e.err.find(fragment), std::string::npos) << e.err;
  }
}

const Env chain = {{"CHAIN_ID", "101"}};

TEST(PollerConfig, DefaultsWithOnlyTheChainId) {
  const PollerConfig c = ok({"--chain-id", "101"});
  EXPECT_EQ(c.chain_id, 101u);
  EXPECT_EQ(c.amqp_url.expose(), "amqp://127.0.0.1:5672/%2f");
  EXPECT_EQ(c.prefetch_count, 10);
  EXPECT_EQ(c.exchange_name, std::nullopt);
  EXPECT_EQ(c.queue_name, std::nullopt);
  EXPECT_EQ(c.fetch_tx_max_retry_count, 3u);
  EXPECT_EQ(c.orvane_rpc_urls, std::vector<std::string>{"https://api.mainnet-beta.solana.com"});
  EXPECT_EQ(c.orvane_rpc_auth_token.expose(), "");
  EXPECT_EQ(c.network, "devnet");
  EXPECT_EQ(c.orvane_rpc_retry_max_attempts, 3u);
  EXPECT_EQ(c.orvane_rpc_retry_delay, 1u);
  EXPECT_EQ(c.external_rpc_retry_max_attempts, 3u);
  EXPECT_EQ(c.external_rpc_retry_initial_delay, 1000u);
  EXPECT_EQ(c.external_rpc_url, "https://api.mainnet-beta.solana.com");
  EXPECT_EQ(c.external_rpc_url, c.orvane_rpc_urls.front());
  EXPECT_EQ(c.contract_address, "");
  EXPECT_EQ(c.event_queue, "");
  EXPECT_EQ(c.event_exchange, "");
  EXPECT_EQ(c.betterstack_health_url, "");
  EXPECT_EQ(c.sweep_keypair.expose(), "");
  EXPECT_EQ(c, PollerConfig{.chain_id = 101});
}

// Every one of the 19 values, from the command line and from the environment.
struct Option {
  std::string flag;  // empty: positional
  std::string env;
  std::string cli_value;
  std::string env_value;
  std::function<std::string(const PollerConfig&)> get;
};

std::string num(std::uint64_t v) { return std::to_string(v); }

const std::vector<Option>& all_options() {
  static const std::vector<Option> options = {
      {"--chain-id", "CHAIN_ID", "101", "900", [](auto& c) { return num(c.chain_id); }},
      {"--amqp-url", "AMQP_URL", "amqp://cli:5672/v", "amqp://env:5672/v", [](auto& c) { return c.amqp_url.expose(); }},
      {"--prefetch-count", "PREFETCH_COUNT", "7", "8", [](auto& c) { return num(c.prefetch_count); }},
      {"--exchange-name", "EXCHANGE_NAME", "ex-cli", "ex-env",
       [](auto& c) { return c.exchange_name.value_or("<none>"); }},
      {"--queue-name", "QUEUE_NAME", "q-cli", "q-env", [](auto& c) { return c.queue_name.value_or("<none>"); }},
      {"--fetch-tx-max-retry-count", "FETCH_TX_MAX_RETRY_COUNT", "11", "12",
       [](auto& c) { return num(c.fetch_tx_max_retry_count); }},
      {"--orvane-rpc-urls", "ORVANE_RPC_URLS", "http://cli", "http://env",
       [](auto& c) { return c.orvane_rpc_urls.size() == 1 ? c.orvane_rpc_urls[0] : "<list>"; }},
      {"", "ORVANE_RPC_AUTH_TOKEN", "tok-cli", "tok-env", [](auto& c) { return c.orvane_rpc_auth_token.expose(); }},
      {"", "NETWORK", "mainnet", "testnet", [](auto& c) { return c.network; }},
      {"--orvane-rpc-retry-max-attempts", "ORVANE_RPC_RETRY_MAX_ATTEMPTS", "21", "22",
       [](auto& c) { return num(c.orvane_rpc_retry_max_attempts); }},
      {"--orvane-rpc-retry-delay", "ORVANE_RPC_RETRY_DELAY", "31", "32",
       [](auto& c) { return num(c.orvane_rpc_retry_delay); }},
      {"--external-rpc-retry-max-attempts", "EXTERNAL_RPC_RETRY_MAX_ATTEMPTS", "41", "42",
       [](auto& c) { return num(c.external_rpc_retry_max_attempts); }},
      {"--external-rpc-retry-initial-delay", "EXTERNAL_RPC_RETRY_INITIAL_DELAY", "51", "52",
       [](auto& c) { return num(c.external_rpc_retry_initial_delay); }},
      {"--external-rpc-url", "EXTERNAL_RPC_URL", "http://sui-cli", "http://sui-env",
       [](auto& c) { return c.external_rpc_url; }},
      {"--contract-address", "CONTRACT_ADDRESS", "0xcli", "0xenv", [](auto& c) { return c.contract_address; }},
      {"--event-queue", "EVENT_QUEUE", "eq-cli", "eq-env", [](auto& c) { return c.event_queue; }},
      {"--event-exchange", "EVENT_EXCHANGE", "ee-cli", "ee-env", [](auto& c) { return c.event_exchange; }},
      {"--betterstack-health-url", "BETTERSTACK_HEALTH_URL", "http://bs-cli", "http://bs-env",
       [](auto& c) { return c.betterstack_health_url; }},
      {"--sweep-keypair", "SWEEP_KEYPAIR", "kp-cli", "kp-env", [](auto& c) { return c.sweep_keypair.expose(); }},
  };
  return options;
}

TEST(PollerConfig, NineteenOptions) { EXPECT_EQ(all_options().size(), 19u); }

TEST(PollerConfig, CommandLineBeatsEnvironmentBeatsDefault) {
  for (const Option& o : all_options()) {
    SCOPED_TRACE(o.env);
    Env env = chain;
    env[o.env] = o.env_value;
    std::vector<std::string> args;
    if (o.env != "CHAIN_ID") args = {"--chain-id", "101"};
    // Environment only.
    EXPECT_EQ(o.get(ok(args, env)), o.env_value);
    // Command line over the environment, in both written forms.
    std::vector<std::string> separate = args;
    std::vector<std::string> joined = args;
    if (o.flag.empty()) {
      if (o.env == "NETWORK") {
        separate.push_back("tok");
        joined.push_back("tok");
      }
      separate.push_back(o.cli_value);
      joined.push_back(o.cli_value);
    } else {
      separate.insert(separate.end(), {o.flag, o.cli_value});
      joined.push_back(o.flag + "=" + o.cli_value);
    }
    EXPECT_EQ(o.get(ok(separate, env)), o.cli_value);
    EXPECT_EQ(o.get(ok(joined, env)), o.cli_value);
  }
}

TEST(PollerConfig, EveryOptionFromTheEnvironmentAtOnce) {
  Env env;
  for (const Option& o : all_options()) env[o.env] = o.env_value;
  const PollerConfig c = ok({}, env);
  for (const Option& o : all_options()) EXPECT_EQ(o.get(c), o.env_value) << o.env;
}

TEST(PollerConfig, ChainIdFromEnvironmentOverriddenByCommandLine) {
  EXPECT_EQ(ok({"--chain-id", "101"}, {{"CHAIN_ID", "900"}}).chain_id, 101u);
  EXPECT_EQ(ok({}, {{"CHAIN_ID", "900"}}).chain_id, 900u);
}

// The `.env` file fills in unset variables only; real variables and the command line win over it.
class DotenvPrecedence : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("a_config_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / ".env") << "CHAIN_ID=900\nEVENT_QUEUE=from-file\n";
    saved_chain_ = get("CHAIN_ID");
    saved_queue_ = get("EVENT_QUEUE");
    ::unsetenv("CHAIN_ID");
    ::unsetenv("EVENT_QUEUE");
  }
  void TearDown() override {
    restore("CHAIN_ID", saved_chain_);
    restore("EVENT_QUEUE", saved_queue_);
    std::filesystem::remove_all(dir_);
  }
  static std::optional<std::string> get(const char* n) {
    const char* v = std::getenv(n);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void restore(const char* n, const std::optional<std::string>& v) {
    if (v) {
      ::setenv(n, v->c_str(), 1);
    } else {
      ::unsetenv(n);
    }
  }
  PollerConfig load_and_parse(std::vector<std::string> args) {
    EXPECT_TRUE(common::dotenv::load_from(dir_).has_value());
    args.insert(args.begin(), "tolm-poller");
    auto r = PollerConfig::parse(args, common::poller_config::process_environment());
    EXPECT_TRUE(r.has_value());
    return r ? *r : PollerConfig{};
  }
  std::filesystem::path dir_;
  std::optional<std::string> saved_chain_, saved_queue_;
};

TEST_F(DotenvPrecedence, FileEntryUsedWhenNothingElseGivesTheValue) {
  const PollerConfig c = load_and_parse({});
  EXPECT_EQ(c.chain_id, 900u);
  EXPECT_EQ(c.event_queue, "from-file");
}

TEST_F(DotenvPrecedence, ProcessEnvironmentBeatsTheFile) {
  ::setenv("CHAIN_ID", "8453", 1);
  EXPECT_EQ(load_and_parse({}).chain_id, 8453u);
}

TEST_F(DotenvPrecedence, CommandLineBeatsTheFile) {
  const PollerConfig c = load_and_parse({"--chain-id", "101", "--event-queue", "cli"});
  EXPECT_EQ(c.chain_id, 101u);
  EXPECT_EQ(c.event_queue, "cli");
}

TEST(PollerConfig, UrlListRepeatedAndSplit) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ok({"--orvane-rpc-urls", "a,b", "--orvane-rpc-urls", "c"}, chain).orvane_rpc_urls, (V{"a", "b", "c"}));
  EXPECT_EQ(ok({"--orvane-rpc-urls=a,b", "--orvane-rpc-urls=c"}, chain).orvane_rpc_urls, (V{"a", "b", "c"}));
  EXPECT_EQ(ok({}, {{"CHAIN_ID", "1"}, {"ORVANE_RPC_URLS", "a,b"}}).orvane_rpc_urls, (V{"a", "b"}));
  EXPECT_EQ(ok({}, chain).orvane_rpc_urls, (V{"https://api.mainnet-beta.solana.com"}));
  // The command line replaces the environment entirely; pieces are kept as they are.
  EXPECT_EQ(ok({"--orvane-rpc-urls", "c"}, {{"CHAIN_ID", "1"}, {"ORVANE_RPC_URLS", "a,b"}}).orvane_rpc_urls, (V{"c"}));
  EXPECT_EQ(ok({"--orvane-rpc-urls", "a,,b"}, chain).orvane_rpc_urls, (V{"a", "", "b"}));
  EXPECT_EQ(ok({}, {{"CHAIN_ID", "1"}, {"ORVANE_RPC_URLS", ""}}).orvane_rpc_urls, (V{""}));
}

TEST(PollerConfig, UrlListDoesNotSwallowPositionals) {
  const PollerConfig c = ok({"--orvane-rpc-urls", "http://a", "tok", "mainnet"}, chain);
  EXPECT_EQ(c.orvane_rpc_urls, std::vector<std::string>{"http://a"});
  EXPECT_EQ(c.orvane_rpc_auth_token.expose(), "tok");
  EXPECT_EQ(c.network, "mainnet");
}

TEST(PollerConfig, Positionals) {
  PollerConfig c = ok({"the-token", "mainnet"}, chain);
  EXPECT_EQ(c.orvane_rpc_auth_token.expose(), "the-token");
  EXPECT_EQ(c.network, "mainnet");

  c = ok({"the-token"}, chain);
  EXPECT_EQ(c.orvane_rpc_auth_token.expose(), "the-token");
  EXPECT_EQ(c.network, "devnet");

  c = ok({"the-token"}, {{"CHAIN_ID", "1"}, {"NETWORK", "testnet"}});
  EXPECT_EQ(c.network, "testnet");

  // Positionals may stand anywhere among the options, and after "--" may begin with "-".
  c = ok({"tok", "--chain-id", "5", "mainnet"});
  EXPECT_EQ(c.chain_id, 5u);
  EXPECT_EQ(c.orvane_rpc_auth_token.expose(), "tok");
  EXPECT_EQ(c.network, "mainnet");
  c = ok({"--chain-id", "5", "--", "-tok"});
  EXPECT_EQ(c.orvane_rpc_auth_token.expose(), "-tok");

  expect_usage_error(fails({"a", "b", "c"}, chain), "unexpected argument");
}

struct NumberOption {
  std::string flag;
  std::string env;
  std::string max;
  std::string one_past_max;
};

const std::vector<NumberOption> number_options = {
    {"--chain-id", "CHAIN_ID", "4294967295", "4294967296"},
    {"--prefetch-count", "PREFETCH_COUNT", "65535", "65536"},
    {"--fetch-tx-max-retry-count", "FETCH_TX_MAX_RETRY_COUNT", "4294967295", "4294967296"},
    {"--orvane-rpc-retry-max-attempts", "ORVANE_RPC_RETRY_MAX_ATTEMPTS", "4294967295", "4294967296"},
    {"--orvane-rpc-retry-delay", "ORVANE_RPC_RETRY_DELAY", "31536000000", "31536000001"},
    {"--external-rpc-retry-max-attempts", "EXTERNAL_RPC_RETRY_MAX_ATTEMPTS", "4294967295", "4294967296"},
    {"--external-rpc-retry-initial-delay", "EXTERNAL_RPC_RETRY_INITIAL_DELAY", "31536000000", "31536000001"},
};

TEST(PollerConfig, NumbersRefused) {
  for (const auto& o : number_options) {
    const std::vector<std::string> bad = {"0x65", "-1",  "+",   "",    o.one_past_max, " 1",
                                          "1 ",   "abc", "1.5", "1e3", "１",           "99999999999999999999999"};
    for (const auto& v : bad) {
      SCOPED_TRACE(o.flag + " " + v);
      std::vector<std::string> base;
      if (o.flag != "--chain-id") base = {"--chain-id", "1"};
      auto args = base;
      args.push_back(o.flag + "=" + v);
      expect_usage_error(fails(args), "invalid value");
      Env env = {{o.env, v}};
      if (o.flag != "--chain-id") env["CHAIN_ID"] = "1";
      const ConfigExit from_env = fails({}, env);
      expect_usage_error(from_env, "invalid value");
      EXPECT_NE(from_env.err.find("environment variable " + o.env), std::string::npos) << from_env.err;
    }
  }
}

TEST(PollerConfig, NumbersAcceptedUpToTheirWidth) {
  for (const auto& o : number_options) {
    SCOPED_TRACE(o.flag);
    std::vector<std::string> args = {o.flag, o.max};
    if (o.flag != "--chain-id") args.insert(args.end(), {"--chain-id", "1"});
    EXPECT_TRUE(parse(args).has_value());
  }
  EXPECT_EQ(ok({"--chain-id", "4294967295"}).chain_id, 4294967295u);
  EXPECT_EQ(ok({"--chain-id", "0"}).chain_id, 0u);
  EXPECT_EQ(ok({"--chain-id", "077"}).chain_id, 77u);  // decimal, never octal
  EXPECT_EQ(ok({"--chain-id", "+7"}).chain_id, 7u);
  EXPECT_EQ(ok({"--prefetch-count", "65535"}, chain).prefetch_count, 65535);
  EXPECT_EQ(ok({"--orvane-rpc-retry-delay", "31536000000"}, chain).orvane_rpc_retry_delay, 31536000000u);
  EXPECT_EQ(ok({"--external-rpc-retry-initial-delay", "0"}, chain).external_rpc_retry_initial_delay, 0u);
}

TEST(PollerConfig, DelaysBeyondAYearRefused) {
  // Near the 64-bit maximum the delay wrapped to a negative duration and every pause vanished.
  for (const std::string flag : {"--orvane-rpc-retry-delay", "--external-rpc-retry-initial-delay"}) {
    for (const std::string v : {"31536000001", "9223372036854775808", "18446744073709551615"}) {
      SCOPED_TRACE(flag + " " + v);
      expect_usage_error(
          fails({flag, v}, chain),
          "invalid value \"" + v + "\" for '" + flag + " <" +
              (flag == "--orvane-rpc-retry-delay" ? "ORVANE_RPC_RETRY_DELAY" : "EXTERNAL_RPC_RETRY_INITIAL_DELAY") +
              ">': a delay is at most 31536000000 milliseconds (365 days)");
    }
  }
  expect_usage_error(fails({}, {{"CHAIN_ID", "1"}, {"ORVANE_RPC_RETRY_DELAY", "18446744073709551615"}}),
                     "(from the environment variable ORVANE_RPC_RETRY_DELAY): a delay is at most");
}

TEST(PollerConfig, ChainIdCases) {
  expect_usage_error(fails({"--chain-id", "abc"}), "invalid value \"abc\" for '--chain-id <CHAIN_ID>'");
  expect_usage_error(fails({"--chain-id=-1"}), "invalid value \"-1\"");
  expect_usage_error(fails({"--chain-id", "-1"}), "a value is required for '--chain-id <CHAIN_ID>'");
  expect_usage_error(fails({"--chain-id", "4294967296"}), "invalid value");
  expect_usage_error(fails({}, {{"CHAIN_ID", "abc"}}), "environment variable CHAIN_ID");
}

TEST(PollerConfig, PrefetchCountZeroRefused) {
  expect_usage_error(fails({"--prefetch-count", "0"}, chain), "at least 1");
  expect_usage_error(fails({}, {{"CHAIN_ID", "1"}, {"PREFETCH_COUNT", "0"}}), "at least 1");
  EXPECT_EQ(ok({"--prefetch-count", "1"}, chain).prefetch_count, 1);
}

TEST(PollerConfig, AmqpUrlRefusedAtStartUp) {
  // "amqp:?#" crashed the URI parser.
  for (const std::string url : {"amqp:?#", "http://broker/", "amqp://broker:0/", "amqp://u:s3cr3t@broker:x/"}) {
    SCOPED_TRACE(url);
    const ConfigExit e = fails({"--amqp-url", url}, chain);
    expect_usage_error(e, "invalid value for '--amqp-url <AMQP_URL>': ");
    EXPECT_EQ(e.err.find("s3cr3t"), std::string::npos) << e.err;
    expect_usage_error(fails({}, {{"CHAIN_ID", "1"}, {"AMQP_URL", url}}),
                       "'--amqp-url <AMQP_URL>' (from the environment variable AMQP_URL): ");
  }
  expect_usage_error(fails({"--amqp-url", "amqp:?#"}, chain), "expected \"//\" after the scheme");
  EXPECT_EQ(ok({"--amqp-url", "amqps://u:p@broker:5671/v?heartbeat=5"}, chain).amqp_url.expose(),
            "amqps://u:p@broker:5671/v?heartbeat=5");
}

TEST(PollerConfig, MissingChainId) {
  expect_usage_error(fails({}), "--chain-id <CHAIN_ID>");
  expect_usage_error(fails({"tok", "mainnet", "--amqp-url", "amqp://x"}), "required");
}

TEST(PollerConfig, UnknownOptionsAndNoVersion) {
  expect_usage_error(fails({"--version"}, chain), "unexpected argument \"--version\"");
  expect_usage_error(fails({"-V"}, chain), "unexpected argument \"-V\"");
  expect_usage_error(fails({"--bogus=1"}, chain), "unexpected argument \"--bogus\"");
  expect_usage_error(fails({"--chain"}, chain), "unexpected argument \"--chain\"");  // no prefix matching
  expect_usage_error(fails({"--CHAIN-ID", "1"}), "unexpected argument");
}

TEST(PollerConfig, MissingOrRepeatedValues) {
  expect_usage_error(fails({"--chain-id"}), "a value is required for '--chain-id <CHAIN_ID>'");
  expect_usage_error(fails({"--amqp-url", "--chain-id", "5"}), "a value is required for '--amqp-url <AMQP_URL>'");
  expect_usage_error(fails({"--orvane-rpc-urls"}, chain), "a value is required for '--orvane-rpc-urls");
  expect_usage_error(fails({"--chain-id", "1", "--chain-id", "2"}),
                     "the argument '--chain-id <CHAIN_ID>' cannot be used multiple times");
  expect_usage_error(fails({"tok", "--event-queue=a", "--event-queue", "b"}, chain), "'--event-queue <EVENT_QUEUE>'");
  expect_usage_error(fails({"--chain-id="}), "invalid value \"\"");
  // "--opt=" is an empty value; "--opt=-x" a value beginning with "-".
  EXPECT_EQ(ok({"--contract-address=", "--chain-id", "1"}).contract_address, "");
  EXPECT_EQ(ok({"--contract-address=", "x"}, chain).orvane_rpc_auth_token.expose(), "x");
  EXPECT_EQ(ok({"--event-queue=-q"}, chain).event_queue, "-q");
  EXPECT_EQ(ok({"--event-queue", "-"}, chain).event_queue, "-");
}

TEST(PollerConfig, SetButEmptyVariablesAreValues) {
  const PollerConfig c =
      ok({}, {{"CHAIN_ID", "1"}, {"EXCHANGE_NAME", ""}, {"QUEUE_NAME", ""}, {"NETWORK", ""}, {"EXTERNAL_RPC_URL", ""}});
  EXPECT_EQ(c.exchange_name, std::optional<std::string>(""));
  EXPECT_EQ(c.queue_name, std::optional<std::string>(""));
  EXPECT_EQ(c.network, "");
  EXPECT_EQ(c.external_rpc_url, "");
  // An empty AMQP_URL is a value too, and not a URI.
  expect_usage_error(fails({}, {{"CHAIN_ID", "1"}, {"AMQP_URL", ""}}), "environment variable AMQP_URL");
  expect_usage_error(fails({}, {{"CHAIN_ID", ""}}), "invalid value \"\"");
  expect_usage_error(fails({}, {{"CHAIN_ID", "1"}, {"PREFETCH_COUNT", ""}}), "invalid value \"\"");
}

TEST(PollerConfig, ExchangeAndQueueAbsentNotEmpty) {
  const PollerConfig c = ok({}, chain);
  EXPECT_FALSE(c.exchange_name.has_value());
  EXPECT_FALSE(c.queue_name.has_value());
  const PollerConfig d = ok({"--exchange-name", "ex", "--queue-name", "q"}, chain);
  EXPECT_EQ(d.exchange_name, std::optional<std::string>("ex"));
  EXPECT_EQ(d.queue_name, std::optional<std::string>("q"));
}

TEST(PollerConfig, InvalidUtf8Refused) {
  expect_usage_error(fails({"--contract-address", "\xff\xfe"}, chain), "invalid UTF-8");
  expect_usage_error(fails({"tok\xc3"}, chain), "invalid UTF-8");
  const ConfigExit e = fails({}, {{"CHAIN_ID", "1"}, {"SWEEP_KEYPAIR", "\xc0\xaf"}});
  expect_usage_error(e, "invalid UTF-8 was detected in the environment variable SWEEP_KEYPAIR");
  EXPECT_EQ(e.err.find("\xc0"), std::string::npos);
  // An environment value that the command line overrides is never used.
  EXPECT_TRUE(parse({"--sweep-keypair", "k"}, {{"CHAIN_ID", "1"}, {"SWEEP_KEYPAIR", "\xc0\xaf"}}).has_value());
}

TEST(PollerConfig, Help) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    const ConfigExit e = fails({flag});
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.err, "");
    EXPECT_TRUE(e.out.starts_with("Usage: tolm-poller [OPTIONS] --chain-id <CHAIN_ID>")) << e.out;
    for (const Option& o : all_options()) {
      EXPECT_NE(e.out.find("[env: " + o.env + "]"), std::string::npos) << o.env;
      if (!o.flag.empty()) {
        EXPECT_NE(e.out.find(o.flag + " <" + o.env + ">"), std::string::npos) << o.flag;
      }
    }
    EXPECT_NE(e.out.find("[default: amqp://127.0.0.1:5672/%2f]"), std::string::npos);
    EXPECT_NE(e.out.find("[default: https://api.mainnet-beta.solana.com]"), std::string::npos);
    EXPECT_NE(e.out.find("[default: devnet]"), std::string::npos);
    EXPECT_NE(e.out.find("[default: 1000]"), std::string::npos);
    EXPECT_EQ(e.out.find("version"), std::string::npos);
  }
  // Help wins over other faults, as the parser handles it first.
  EXPECT_EQ(fails({"--bogus", "--help"}).code, 0);
}

TEST(PollerConfig, UsageShowsTheProgramFileName) {
  auto r = PollerConfig::parse({"/some/where/my-poller"}, [](const std::string&) { return std::nullopt; });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().err.find("Usage: my-poller [OPTIONS]"), std::string::npos) << r.error().err;
  r = PollerConfig::parse({}, [](const std::string&) { return std::nullopt; });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().err.find("Usage: common [OPTIONS]"), std::string::npos) << r.error().err;
}

// The secrets, and every other variable's value, appear in no help or error text.
TEST(PollerConfig, NoEnvironmentValueOrSecretInHelpOrErrors) {
  const std::string marker = "S3CR3T-MARKER";
  Env env;
  for (const Option& o : all_options()) {
    if (o.env != "CHAIN_ID" && o.env != "PREFETCH_COUNT") env[o.env] = marker + "-" + o.env;
  }
  auto check = [&](const ConfigExit& e) {
    EXPECT_EQ(e.out.find(marker), std::string::npos) << e.out;
    EXPECT_EQ(e.err.find(marker), std::string::npos) << e.err;
  };
  check(fails({"--help"}, env));
  check(fails({"-h"}, env));
  check(fails({}, env));  // missing chain id
  Env bad_number = env;
  bad_number["CHAIN_ID"] = "x";
  check(fails({}, bad_number));
  Env with_chain = env;
  with_chain["CHAIN_ID"] = "1";
  check(fails({"--bogus"}, with_chain));
  check(fails({"a", "b", "c"}, with_chain));
  check(fails({"--prefetch-count", "0"}, with_chain));
  // Secrets on the command line next to faults, including an unknown option carrying one.
  check(fails({"--sweep-keypair", marker, "--chain-id", "abc"}));
  check(fails({marker, "mainnet", "--bogus"}));
  check(fails({marker, "mainnet", "third"}, with_chain));
  check(fails({"--sweep-key=" + marker}, with_chain));
  check(fails({"-" + marker}, with_chain));
  check(fails({"--sweep-keypair", marker}));
  check(fails({"--sweep-keypair=" + marker, "--help"}));
}

TEST(PollerConfig, CopyIsIndependent) {
  PollerConfig a = ok({"--exchange-name", "ex", "--orvane-rpc-urls", "a,b"}, chain);
  PollerConfig b = a;
  b.exchange_name->append("-changed");
  b.orvane_rpc_urls[0] = "z";
  EXPECT_EQ(a.exchange_name, std::optional<std::string>("ex"));
  EXPECT_EQ(a.orvane_rpc_urls[0], "a");
}

}  // namespace
