// A broker under a memory alarm blocks its publishers and says so. The alarm stops every
// publisher of the broker, so this test runs alone (RUN_SERIAL).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/amqp/connection.hpp"
#include "testing/amqp.hpp"
#include "testing/broker_env.hpp"
#include "testing/log_capture.hpp"

namespace {

using namespace platform::amqp;
using boost::asio::awaitable;
using poller_testing::bytes;
using poller_testing::connect;
using poller_testing::LogCapture;
using poller_testing::open;
using poller_testing::run_async;
using poller_testing::sleep_for;
using poller_testing::unique_name;

class BlockedTest : public poller_testing::ConnectionsClosedTest {};

// Raises the broker's memory alarm while it lives; the default watermark comes back after.
class MemoryAlarm {
 public:
  explicit MemoryAlarm(const poller_testing::BrokerEnv& env) : env_(env) {
    auto set = poller_testing::rabbitmqctl(env_, {"set_vm_memory_high_watermark", "0.00001"});
    if (!set) ADD_FAILURE() << set.error().detailed();
  }
  ~MemoryAlarm() { clear(); }
  MemoryAlarm(const MemoryAlarm&) = delete;
  MemoryAlarm& operator=(const MemoryAlarm&) = delete;

  void clear() {
    if (cleared_) return;
    cleared_ = true;
    auto set = poller_testing::rabbitmqctl(env_, {"set_vm_memory_high_watermark", "0.4"});
    if (!set) ADD_FAILURE() << set.error().detailed();
  }

 private:
  const poller_testing::BrokerEnv& env_;
  bool cleared_ = false;
};

// Whether `line` shows up within `rounds` looks 50 ms apart.
awaitable<bool> wait_for_line(const LogCapture* logs, std::string line, int rounds = 300) {
  for (int waited = 0; waited < rounds; ++waited) {
    if (logs->text().find(line) != std::string::npos) co_return true;
    auto pause = sleep_for(std::chrono::milliseconds(50));
    co_await std::move(pause);
  }
  co_return false;
}

// The broker blocks a connection once it publishes under the alarm: one WARN with the broker's
// reason, then one when the alarm clears; the held publications are routed after that.
awaitable<void> blocked_and_unblocked(std::string url, const poller_testing::BrokerEnv* env, const LogCapture* logs) {
  AWAIT(conn, connect(url));
  CO_REQUIRE_OK(conn);
  AWAIT(ch, open(*conn));
  CO_REQUIRE_OK(ch);
  const std::string queue = unique_name("amqp.blocked");
  auto declaring = ch->queue_declare(queue, QueueDeclareOptions{}, {});
  auto declared = co_await std::move(declaring);
  CO_REQUIRE_OK(declared);
  std::uint32_t sent = 0;
  {
    MemoryAlarm alarm(*env);
    // The alarm may take a moment to be raised: publish until the broker says it blocks us.
    const std::string blocked_line = " WARN platform::amqp: Broker blocked the connection: low on memory\n";
    bool blocked = false;
    for (int i = 0; i < 100 && !blocked; ++i) {
      AWAIT(published, ch->basic_publish("", queue, PublishOptions{}, {}, bytes("held")));
      CO_REQUIRE_OK(published);
      ++sent;
      AWAIT(seen, wait_for_line(logs, blocked_line, 4));
      blocked = seen;
    }
    EXPECT_TRUE(blocked) << logs->text();
    EXPECT_EQ(logs->text().find("Broker unblocked the connection"), std::string::npos) << logs->text();
    alarm.clear();
    AWAIT(unblocked, wait_for_line(logs, " WARN platform::amqp: Broker unblocked the connection\n"));
    EXPECT_TRUE(unblocked) << logs->text();
  }
  std::uint32_t count = 0;
  for (int waited = 0; count != sent && waited < 200; ++waited) {
    auto checking = ch->queue_declare(queue, QueueDeclareOptions{.passive = true}, {});
    auto checked = co_await std::move(checking);
    CO_REQUIRE_OK(checked);
    count = checked->message_count;
    if (count != sent) {
      auto pause = sleep_for(std::chrono::milliseconds(10));
      co_await std::move(pause);
    }
  }
  EXPECT_EQ(count, sent);
  AWAIT(deleting, ch->queue_delete(queue));
  EXPECT_TRUE(deleting);
}

TEST_F(BlockedTest, AMemoryAlarmIsLoggedWhenItBlocksAndWhenItClears) {
  POLLER_REQUIRE_BROKER(env);
  LogCapture logs("warn");
  run_async(blocked_and_unblocked(env.amqp_url, &env, &logs));
}

}  // namespace
