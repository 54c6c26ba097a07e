// The heartbeat against a local HTTP server, with short periods.
#include "common/betterstack_health.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "testing/broker_env.hpp"
#include "testing/fake_node.hpp"

namespace {

using common::betterstack_health::AliveFlag;
using common::betterstack_health::BetterstackHealth;
using common::betterstack_health::HeartbeatTiming;
using poller_testing::FakeNode;
using poller_testing::RecordedRequest;
using poller_testing::Reply;
using poller_testing::run_async;
using namespace std::chrono_literals;

constexpr HeartbeatTiming kFast{.period = 20ms, .timeout = 2s};

AliveFlag alive_flag(bool value = true) { return std::make_shared<std::atomic<bool>>(value); }

platform::Error run_heartbeat(const BetterstackHealth& health) {
  // Errors have no empty state, so the task hands back an optional.
  return *run_async([](BetterstackHealth h) -> boost::asio::awaitable<std::optional<platform::Error>> {
    auto op = h.check_health();
    co_return co_await std::move(op);
  }(health));
}

TEST(Heartbeat, GetsTheUrlEveryPeriodUntilTheFlagIsCleared) {
  FakeNode node;
  const AliveFlag alive = alive_flag();
  std::atomic<int> seen{0};
  node.fallback([&](const RecordedRequest&) {
    // A failing poller cycle clears the flag while the third request is answered.
    if (++seen == 3) alive->store(false);
    return Reply::with_status(204);
  });
  const auto started = std::chrono::steady_clock::now();
  const platform::Error error = run_heartbeat(BetterstackHealth(node.url() + "health?x=1", alive, kFast));
  EXPECT_EQ(error.text(), "Service is not alive, panicking for health check failure");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 3 * kFast.period);  // a pause before every request
  const auto requests = node.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/health?x=1");
    EXPECT_EQ(r.body, "");
  }
}

TEST(Heartbeat, AFailedStatusClearsTheFlag) {
  const struct {
    int status;
    const char* text;
  } cases[] = {{503, "Health check failed with status: 503 Service Unavailable"},
               {404, "Health check failed with status: 404 Not Found"},
               {302, "Health check failed with status: 302 Found"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakeNode node;
    node.fallback([&](const RecordedRequest&) { return Reply::with_status(c.status); });
    const AliveFlag alive = alive_flag();
    EXPECT_EQ(run_heartbeat(BetterstackHealth(node.url(), alive, kFast)).text(), c.text);
    EXPECT_FALSE(alive->load());
    EXPECT_EQ(node.request_count(), 1u);
  }
}

TEST(Heartbeat, AClearedFlagStopsItBeforeAnyRequest) {
  FakeNode node;
  const platform::Error error = run_heartbeat(BetterstackHealth(node.url(), alive_flag(false), kFast));
  EXPECT_EQ(error.text(), "Service is not alive, panicking for health check failure");
  EXPECT_EQ(node.request_count(), 0u);
}

TEST(Heartbeat, AFlagClearedDuringThePauseSendsNoRequest) {
  // A cycle that fails while the heartbeat waits, as at start-up with a dead broker.
  FakeNode node;
  const AliveFlag alive = alive_flag();
  std::thread failing_cycle([alive] {
    std::this_thread::sleep_for(50ms);
    alive->store(false);
  });
  const auto started = std::chrono::steady_clock::now();
  const platform::Error error = run_heartbeat(BetterstackHealth(node.url(), alive, {.period = 300ms, .timeout = 2s}));
  failing_cycle.join();
  EXPECT_EQ(error.text(), "Service is not alive, panicking for health check failure");
  EXPECT_EQ(node.request_count(), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);  // one pause, not a pause and a request
}

TEST(Heartbeat, ARequestWithoutAnswerStopsIt) {
  FakeNode slow;
  slow.fallback([](const RecordedRequest&) { return Reply::with_status(200).after(5s); });
  const struct {
    const char* name;
    std::string url;
  } cases[] = {{"nothing listens", "http://127.0.0.1:1/"},
               {"not a URL", "not a url"},
               {"no answer within the time-out", slow.url()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AliveFlag alive = alive_flag();
    const auto started = std::chrono::steady_clock::now();
    const platform::Error error = run_heartbeat(BetterstackHealth(c.url, alive, {.period = 1ms, .timeout = 300ms}));
    EXPECT_FALSE(error.text().empty());
    EXPECT_EQ(error.text().find("Health check failed"), std::string::npos) << error.text();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    EXPECT_TRUE(alive->load());  // only a failed status clears the flag; the process ends anyway
  }
}

TEST(HeartbeatDeathTest, TheTaskEndsTheProcessWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FakeNode node;
  node.fallback([](const RecordedRequest&) { return Reply::with_status(500); });
  const std::string url = node.url();
  EXPECT_EXIT(run_async(common::betterstack_health::health_check_task(BetterstackHealth(url, alive_flag(), kFast))),
              ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(
      run_async(common::betterstack_health::health_check_task(BetterstackHealth(url, alive_flag(false), kFast))),
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
