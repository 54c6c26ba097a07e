/*
 * Reads the broker settings for broker tests from the environment and runs rabbitmqctl, splitting
 * its listing output into rows of cells. broker_env gathers every missing variable before it
 * reports, so one test failure names them all. rabbitmqctl spawns the tool with stdout and stderr
 * on one pipe, reads to end of file, then reaps the child. unique_name gives names that differ
 * across processes and across calls.
 */
#define POLLER_TESTING_NO_ASYNC
#include "testing/broker_env.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/numbers.hpp"

extern char** environ;

namespace poller_testing {

// On any problem it records a non-fatal gtest failure and returns nullopt, so callers should
// return early.
std::optional<BrokerEnv> broker_env() {
  std::vector<std::string> missing;
  auto get = [&missing](const char* name) -> std::string {
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as missing.
    if (value == nullptr || *value == '\0') {
      missing.emplace_back(name);
      return {};
    }
    return value;
  };
  BrokerEnv env;
  env.amqp_url = get("TEST_AMQP_URL");
  env.amqps_url = get("TEST_AMQPS_URL");
  env.ca_file = get("TEST_BROKER_CA");
  env.rabbitmqctl = get("TEST_RABBITMQCTL");
  const std::string port = get("TEST_AMQPS_PORT");
  if (!missing.empty()) {
    std::string names;
    // For example, missing TEST_AMQP_URL and TEST_BROKER_CA gives "TEST_AMQP_URL, TEST_BROKER_CA".
    for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
    ADD_FAILURE() << "broker test without a broker: " << names
                  << " not set; start one with: eval \"$(scripts/broker start /tmp/broker.state)\" "
                     "(scripts/test does this)";
    return std::nullopt;
  }
  auto parsed = platform::parse_decimal<std::uint16_t>(port);
  if (!parsed) {
    ADD_FAILURE() << "TEST_AMQPS_PORT is not a port: " << port;
    return std::nullopt;
  }
  env.amqps_port = *parsed;
  return env;
}

// The pid separates processes running at once, the random salt separates runs that reuse a pid,
// and the counter separates calls; for example, prefix "q" gives "q.<pid>.<salt>.0", then ".1".
std::string unique_name(std::string_view prefix) {
  static std::atomic<unsigned> counter{0};
  static const unsigned salt = std::random_device{}() % 100000;
  return fmt::format("{}.{}.{}.{}", prefix, ::getpid(), salt, counter.fetch_add(1));
}

platform::Result<std::string> rabbitmqctl(const BrokerEnv& env, const std::vector<std::string>& args) {
  std::vector<std::string> argv_text{env.rabbitmqctl, "--quiet"};
  // Only the listing commands know this option.
  if (!args.empty() && args.front().rfind("list_", 0) == 0) argv_text.emplace_back("--no-table-headers");
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // argv points into the strings of argv_text, so argv_text must outlive the spawn.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  // O_CLOEXEC lets the child keep only its dup2 copies on 1 and 2.
  if (::pipe2(out, O_CLOEXEC) != 0) return platform::fail("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, env.rabbitmqctl.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return platform::failf("could not run {}: error {}", env.rabbitmqctl, rc);
  }
  std::string output;
  char buf[4096];
  // Output is read to end of file before waitpid, so a child that fills the pipe is never left
  // blocked while the parent waits. Reads are retried on EINTR, and any other error ends the read.
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof(buf));
    if (n > 0) {
      output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  // Death by a signal fails the call just as a nonzero exit does, and the collected output goes
  // into the message.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return platform::failf("rabbitmqctl {} failed ({}): {}", fmt::join(args, " "), status, output);
  }
  return output;
}

// Empty lines are skipped and cells split on tabs, so "a\tb\n\nc" gives {{"a","b"},{"c"}}; a
// trailing tab yields an empty last cell.
std::vector<std::vector<std::string>> rows(std::string_view listing) {
  std::vector<std::vector<std::string>> out;
  while (!listing.empty()) {
    const auto end = listing.find('\n');
    std::string_view line = listing.substr(0, end);
    listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
    if (line.empty()) continue;
    std::vector<std::string> cells;
    while (true) {
      const auto tab = line.find('\t');
      cells.emplace_back(line.substr(0, tab));
      if (tab == std::string_view::npos) break;
      line.remove_prefix(tab + 1);
    }
    out.push_back(std::move(cells));
  }
  return out;
}

}  // namespace poller_testing
