#pragma once
// The test broker that `scripts/broker start` boots, as its export lines describe it.
//
// Broker tests never skip: a missing variable fails the test with a message that says how to
// start the broker.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace poller_testing {

struct BrokerEnv {
  std::string amqp_url;          // TEST_AMQP_URL
  std::string amqps_url;         // TEST_AMQPS_URL, host localhost
  std::string ca_file;           // TEST_BROKER_CA
  std::string rabbitmqctl;       // TEST_RABBITMQCTL
  std::uint16_t amqps_port = 0;  // TEST_AMQPS_PORT
};

// The variables, or no value after recording a test failure that names the missing ones.
std::optional<BrokerEnv> broker_env();

// A name no other test (in this or another process) uses: prefix, process id, counter.
std::string unique_name(std::string_view prefix);

// Runs the broker's rabbitmqctl with `args` (quiet; listings without headers); its output, or
// an error carrying the exit status and the output.
platform::Result<std::string> rabbitmqctl(const BrokerEnv& env, const std::vector<std::string>& args);

// The tab-separated rows of a rabbitmqctl listing.
std::vector<std::vector<std::string>> rows(std::string_view listing);

}  // namespace poller_testing

// Fails the current test (and returns from it) unless the broker's variables are set.
#define POLLER_REQUIRE_BROKER(var)                   \
  auto var##_found = ::poller_testing::broker_env(); \
  if (!var##_found) return;                          \
  const ::poller_testing::BrokerEnv& var = *var##_found

// For coroutines returning awaitable<void>, where ASSERT_* cannot return: record the failure
// and leave the coroutine.
#define CO_REQUIRE(cond)                           \
  if (!(cond)) {                                   \
    ADD_FAILURE() << "requirement failed: " #cond; \
    co_return;                                     \
  }
#define CO_REQUIRE_OK(result)                                     \
  if (!(result)) {                                                \
    ADD_FAILURE() << #result ": " << (result).error().detailed(); \
    co_return;                                                    \
  }

// Declares `var` as the result of awaiting `expr`, made in a statement of its own.
#define AWAIT(var, expr)  \
  auto var##_op = (expr); \
  auto var = co_await std::move(var##_op)

// run_async for the broker tests; left out where Asio is not at hand.
#ifndef POLLER_TESTING_NO_ASYNC
#include "testing/run_async.hpp"
#endif
