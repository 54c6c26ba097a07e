#pragma once
// The service's configuration: 19 values read once at start-up from the command line,
// else the environment (a `.env` file may fill in unset variables), else their defaults.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/secret.hpp"

namespace common::poller_config {

// Default of `amqp_url`: a broker on the local machine, port 5672, default virtual host.
inline constexpr std::string_view default_amqp_url = "amqp://127.0.0.1:5672/%2f";
// Default item of `orvane_rpc_urls` and default of `external_rpc_url`: the public Solana mainnet
// JSON-RPC endpoint.
inline constexpr std::string_view default_rpc_url = "https://api.mainnet-beta.solana.com";

// The longest delay the configuration takes, in milliseconds: 365 days. Larger values are
// refused at start-up, so no timer deadline or back-off product nears the 64-bit range.
inline constexpr std::uint64_t max_delay_ms = std::uint64_t{365} * 24 * 60 * 60 * 1000;

// Looks up one environment variable: its value when set (possibly empty), nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The lookup over the process environment (getenv).
EnvLookup process_environment();

// How a parse that yields no configuration ends the process: the status and the texts for
// standard output and standard error (help: 0 on stdout; every error: 2 on stderr).
struct ConfigExit {
  int code = 2;
  std::string out;
  std::string err;
};

// A plain record; a copy is a deep copy. It has no text form and is never logged as a whole:
// `amqp_url` (it carries the broker password), `orvane_rpc_auth_token` and `sweep_keypair` are
// secrets.
struct PollerConfig {
  std::uint32_t chain_id = 0;
  platform::Secret amqp_url{std::string(default_amqp_url)};
  std::uint16_t prefetch_count = 10;
  std::optional<std::string> exchange_name{};
  std::optional<std::string> queue_name{};
  std::uint32_t fetch_tx_max_retry_count = 3;
  std::vector<std::string> orvane_rpc_urls{std::string(default_rpc_url)};
  platform::Secret orvane_rpc_auth_token{};
  std::string network = "devnet";
  std::uint32_t orvane_rpc_retry_max_attempts = 3;
  std::uint64_t orvane_rpc_retry_delay = 1;  // milliseconds
  std::uint32_t external_rpc_retry_max_attempts = 3;
  std::uint64_t external_rpc_retry_initial_delay = 1000;  // milliseconds
  std::string external_rpc_url{default_rpc_url};
  std::string contract_address{};
  std::string event_queue{};
  std::string event_exchange{};
  std::string betterstack_health_url{};
  platform::Secret sweep_keypair{};

  // The service's configuration: loads the `.env` file (failure ignored), then parses the
  // process's own command line and environment. On a parse failure or a help request it writes
  // the texts and ends the process inside (status 2, or 0 after help), so a returned record is
  // always complete.
  static PollerConfig create(int argc, char** argv);

  // The testable core: `args` is the whole argument list (its first element the program path,
  // whose file name the usage line shows), `env` the environment. Touches no process state.
  static tl::expected<PollerConfig, ConfigExit> parse(const std::vector<std::string>& args, const EnvLookup& env);

  friend bool operator==(const PollerConfig&, const PollerConfig&) = default;
};

}  // namespace common::poller_config
