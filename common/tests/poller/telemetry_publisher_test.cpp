// The telemetry publisher without a reachable broker, and the construction's checks that come
// before any broker work.
#include <gtest/gtest.h>

#include "poller_support.hpp"
#include "poller/road.hpp"

namespace {

using namespace poller_test;
namespace ces = common::shared_structs::checkpoint_event_struct;

boost::asio::awaitable<void> publish_through(std::vector<ces::GenericOtelEventPayload> records, std::string url) {
  AWAIT(handle, AmqpConnection::create(platform::Secret(std::move(url)), std::string("events"), std::string("q")));
  CO_REQUIRE_OK(handle);
  auto [sender, receiver] = platform::async::unbounded_channel<ces::GenericOtelEventPayload>();
  for (auto& r : records) EXPECT_TRUE(sender.send(std::move(r)));
  { auto gone = std::move(sender); }
  // Runs until the channel is drained; the test's context ends once every batch task is done.
  auto op = common::poller::telemetry_publisher(std::move(receiver), std::move(*handle));
  co_await std::move(op);
}

TEST(TelemetryPublisher, EveryRecordThatCannotBePublishedIsLoggedAndTheRestStillTried) {
  LogCapture log;
  std::vector<ces::GenericOtelEventPayload> records(250);
  for (std::size_t i = 0; i < records.size(); ++i) records[i].span_id = std::to_string(i);
  poller_testing::run_async(publish_through(std::move(records), "amqp://guest:guest@127.0.0.1:1/%2f"), 2);
  EXPECT_EQ(log.with("ERROR common::poller: Error publishing event: ").size(), 250u) << log.all();
}

TEST(PollerConstruction, AMissingQueueNameFailsBeforeTheBrokerIsContacted) {
  common::poller_config::PollerConfig config;
  config.chain_id = 101;
  config.amqp_url = platform::Secret(std::string("amqp://guest:guest@127.0.0.1:1/%2f"));
  config.exchange_name = "x";
  auto failure = std::make_shared<std::string>();
  auto made = poller_testing::run_async(make_poller(std::move(config), FakeLogic{}, failure));
  EXPECT_EQ(made, nullptr);
  EXPECT_EQ(*failure, "Missing queue name: QUEUE_NAME is not configured");
}

}  // namespace
