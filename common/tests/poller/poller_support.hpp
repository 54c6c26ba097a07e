#pragma once
// A poller over a fake chain logic, the real broker and a fake Orvane node, with captures of the
// request exchange, the event exchange and the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/poller.hpp"
#include "platform/amqp/connection.hpp"
#include "platform/async/runtime.hpp"
#include "platform/codec/base64.hpp"
#include "platform/log.hpp"
#include "testing/broker_env.hpp"
#include "testing/log_capture.hpp"
#include "testing/fake_node.hpp"

namespace poller_test {

namespace ss = common::shared_struct;
using common::amqp::AmqpConnection;
using common::event_wrapper::EventWrapper;
using Json = nlohmann::ordered_json;
using platform::Result;
using poller_testing::FakeNode;
using poller_testing::Reply;
using RequestType = common::transaction_execution_struct::TransactionExecutionRequestType;

// A chain logic whose answer the test scripts; copies share the script and the call record.
// While `hold` is set, checks wait (without holding a thread) until it is cleared; the most
// checks under way at once are recorded.
struct FakeLogic {
  struct State {
    std::mutex mutex;
    std::function<Result<ss::CompleteData>(const ss::PollerMessage&)> script;
    std::vector<ss::PollerMessage> calls;
    std::atomic<bool> hold{false};
    int checking = 0, most_checking = 0;
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  static boost::asio::awaitable<FakeLogic> create(std::string, std::uint64_t, std::uint32_t) { co_return FakeLogic{}; }

  boost::asio::awaitable<Result<ss::CompleteData>> process_message(const ss::PollerMessage& message, ss::RequestData,
                                                                   EventWrapper) const {
    return run(state, message);
  }

  static boost::asio::awaitable<Result<ss::CompleteData>> run(std::shared_ptr<State> state, ss::PollerMessage message) {
    {
      std::lock_guard lock(state->mutex);
      state->calls.push_back(message);
      state->most_checking = std::max(state->most_checking, ++state->checking);
    }
    const auto executor = co_await boost::asio::this_coro::executor;
    while (state->hold.load()) {
      boost::asio::steady_timer timer(executor, std::chrono::milliseconds(10));
      auto wait_op = timer.async_wait(boost::asio::use_awaitable);
      co_await std::move(wait_op);
    }
    std::lock_guard lock(state->mutex);
    --state->checking;
    co_return state->script(message);
  }

  int most_checking() const {
    std::lock_guard lock(state->mutex);
    return state->most_checking;
  }
  std::vector<ss::PollerMessage> calls() const {
    std::lock_guard lock(state->mutex);
    return state->calls;
  }

  std::size_t call_count() const {
    std::lock_guard lock(state->mutex);
    return state->calls.size();
  }
};
static_assert(ss::PollerLogic<FakeLogic>);

// The log lines of every target, without colour.
// The shared capture at INFO, with the lookups these tests use.
class LogCapture : public poller_testing::LogCapture {
 public:
  LogCapture() : poller_testing::LogCapture("info") {}

  // Lines holding `text`.
  std::vector<std::string> with(std::string_view text) const {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l.find(text) != std::string::npos) out.push_back(std::move(l));
    }
    return out;
  }
  std::string all() const { return text(); }
};

struct Captured {
  struct Item {
    std::string routing_key;
    std::string body;
    std::optional<std::uint8_t> delivery_mode;
  };
  mutable std::mutex mutex;
  std::vector<Item> items;
  std::atomic<bool> ended{false};

  std::vector<Item> snapshot() const {
    std::lock_guard lock(mutex);
    return items;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex);
    return items.size();
  }
};

inline boost::asio::awaitable<void> collect(AmqpConnection handle, std::shared_ptr<Captured> out) {
  auto consumer_op = handle.get_consumer(100);
  Result<common::amqp::Consumer> consumer = co_await std::move(consumer_op);
  if (consumer) {
    for (;;) {
      auto next_op = consumer->next();
      auto item = co_await std::move(next_op);
      if (!item || !*item) break;
      {
        std::lock_guard lock(out->mutex);
        const auto& data = (*item)->data;
        out->items.push_back({(*item)->routing_key,
                              std::string(reinterpret_cast<const char*>(data.data()), data.size()),
                              (*item)->properties.delivery_mode});
      }
      auto ack_op = (*item)->acker.ack();
      (void)co_await std::move(ack_op);
    }
  }
  out->ended = true;
}

// Whether `done` holds within `limit`, looking every 10 ms.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

inline const std::string kAddress = "9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin";

// A swap account on Sui with the given status byte.
inline std::vector<std::uint8_t> swap_account(std::uint8_t status) {
  std::vector<std::uint8_t> b(ss::SwapRequest::kSize, 0);
  b[0] = 1;
  b[8] = status;
  b[44] = 101;
  return b;
}

inline ss::PollerMessage claim_message(std::uint32_t retry_count, std::string hash = "tx-hash") {
  ss::PollerMessage m;
  m.transaction_hash = std::move(hash);
  m.type = RequestType::Claim;
  m.request_account_address = kAddress;
  m.request_account_data = swap_account(0);
  m.retry_count = retry_count;
  m.absolute_start_time_ms = 1700000000000;
  return m;
}

inline ss::CompleteData claim_completion() {
  return ss::CompleteClaim{ss::ChainId::Sui, "tx-hash", *orvane_pubkey::Pubkey::from_str(kAddress)};
}

inline Reply orvane_value(Json value) { return Reply::with_result({{"context", {{"slot", 1}}}, {"value", value}}); }

// A poller over `logic`, or null with the failure's detailed text in `failure`.
inline boost::asio::awaitable<std::shared_ptr<common::poller::Poller<FakeLogic>>> make_poller(
    common::poller_config::PollerConfig config, FakeLogic logic, std::shared_ptr<std::string> failure) {
  auto op = common::poller::Poller<FakeLogic>::create(std::move(config), std::move(logic));
  Result<common::poller::Poller<FakeLogic>> made = co_await std::move(op);
  if (!made) {
    *failure = made.error().detailed();
    co_return nullptr;
  }
  co_return std::make_shared<common::poller::Poller<FakeLogic>>(std::move(*made));
}

class PollerBroker : public ::testing::Test {
 protected:
  using TestPoller = common::poller::Poller<FakeLogic>;

  void SetUp() override {
    auto found = poller_testing::broker_env();
    ASSERT_TRUE(found);
    env_ = *found;
    if (own_vhost_) {
      // A virtual host of the test's own, so that its listings show only what the test made.
      vhost_ = poller_testing::unique_name("poller.vhost");
      for (const std::vector<std::string>& args : {std::vector<std::string>{"add_vhost", vhost_},
                                                   {"set_permissions", "-p", vhost_, "guest", ".*", ".*", ".*"}}) {
        auto done = poller_testing::rabbitmqctl(env_, args);
        ASSERT_TRUE(done) << done.error().detailed();
      }
      env_.amqp_url = env_.amqp_url.substr(0, env_.amqp_url.rfind('/') + 1) + vhost_;
    }
    exchange_ = poller_testing::unique_name("poller.requests");
    queue_ = poller_testing::unique_name("poller.q");
    event_exchange_ = poller_testing::unique_name("poller.events");
    event_queue_ = poller_testing::unique_name("poller.eventq");
    request_capture_ = poller_testing::unique_name("poller.capture.requests");
    event_capture_ = poller_testing::unique_name("poller.capture.events");
    // By default the fresh read finds nothing, so the carried copy is used.
    orvane_.on("getAccountInfo", [](const poller_testing::RecordedRequest&) { return orvane_value(nullptr); });
    auto made = platform::async::Runtime::create(4);
    ASSERT_TRUE(made);
    runtime_.emplace(std::move(*made));
    ASSERT_TRUE(runtime_->start());
    ASSERT_TRUE(runtime_->block_on(set_up_captures()));
  }

  void TearDown() override {
    if (!runtime_) return;
    // Deleting the queues ends the poller's consumer and the captures' consumers.
    (void)runtime_->block_on(delete_all());
    EXPECT_TRUE(eventually([&] { return !poller_running_ || poller_done_->load(); }));
    EXPECT_TRUE(eventually([&] { return requests_->ended.load() && events_->ended.load(); }));
    // Delivery tasks still running and the telemetry publisher hold broker connections whose
    // threads complete onto the runtime: it may go only after the last of them has ended.
    EXPECT_TRUE(platform::amqp::wait_for_connection_threads(std::chrono::seconds(15)))
        << platform::amqp::connection_threads() << " connection threads left";
    if (!vhost_.empty()) (void)poller_testing::rabbitmqctl(env_, {"delete_vhost", vhost_});
  }

  common::poller_config::PollerConfig config() const {
    common::poller_config::PollerConfig c;
    c.chain_id = 101;
    c.amqp_url = platform::Secret(env_.amqp_url);
    c.prefetch_count = prefetch_count_;
    c.exchange_name = exchange_;
    c.queue_name = queue_;
    c.fetch_tx_max_retry_count = max_retry_count_;
    c.orvane_rpc_urls = {orvane_.url()};
    c.network = "mainnet";
    c.orvane_rpc_retry_max_attempts = 1;
    c.orvane_rpc_retry_delay = 0;
    c.event_exchange = event_exchange_;
    c.event_queue = event_queue_;
    return c;
  }
  std::string request_queue() const { return queue_ + "_101"; }

  // Starts a poller cycle; a test may start the next one once the last has ended. All cycles
  // share the fixture's permits and give-back ledger, as the service's cycles do.
  void start_poller(FakeLogic logic) {
    auto failure = std::make_shared<std::string>();
    std::shared_ptr<TestPoller> made = runtime_->block_on(make_poller(config(), std::move(logic), failure));
    ASSERT_TRUE(made) << *failure;
    if (!permits_) permits_ = common::poller::work_permits(prefetch_count_);
    if (!give_backs_) give_backs_ = common::poller::give_back_ledger();
    consumer_port_ = made->parts().consumer.channel().connection().local_port();
    poller_running_ = true;
    poller_done_ = std::make_shared<std::atomic<bool>>(false);
    poller_error_ = std::make_shared<std::optional<platform::Error>>();
    boost::asio::co_spawn(runtime_->executor(),
                          run_poller(std::move(made), permits_, give_backs_, poller_done_, poller_error_),
                          boost::asio::detached);
  }

  // Starts a cycle whose logic makes a claim the node takes as submitted, publishes one request,
  // and waits until it is acknowledged with its spans out.
  ::testing::AssertionResult one_submitted_claim_processed(FakeLogic& logic) {
    orvane_.on("submitCrossChainClaim",
               [](const poller_testing::RecordedRequest&) { return orvane_value("Submitted"); });
    logic.state->script = [](const ss::PollerMessage&) { return Result<ss::CompleteData>(claim_completion()); };
    start_poller(logic);
    publish(claim_message(0));
    if (!eventually([&] { return events_->size() >= 6; })) return ::testing::AssertionFailure() << log_.all();
    if (!eventually([&] { return !log_.with("Message processed successfully").empty(); })) {
      return ::testing::AssertionFailure() << log_.all();
    }
    return ::testing::AssertionSuccess();
  }

  // The broker closes the connection of the running cycle's consumer, as an operator would.
  void close_consumer_connection() {
    auto listing = poller_testing::rabbitmqctl(env_, {"list_connections", "pid", "peer_port"});
    ASSERT_TRUE(listing) << listing.error().detailed();
    std::string pid;
    for (const auto& row : poller_testing::rows(*listing)) {
      if (row.size() >= 2 && row[1] == std::to_string(consumer_port_)) pid = row[0];
    }
    ASSERT_FALSE(pid.empty()) << *listing;
    auto closed = poller_testing::rabbitmqctl(env_, {"close_connection", pid, "closed by the test"});
    ASSERT_TRUE(closed) << closed.error().detailed();
  }

  static boost::asio::awaitable<void> run_poller(std::shared_ptr<TestPoller> poller,
                                                 common::poller::WorkPermits permits,
                                                 common::poller::GiveBacks give_backs,
                                                 std::shared_ptr<std::atomic<bool>> done,
                                                 std::shared_ptr<std::optional<platform::Error>> error) {
    auto op = poller->poll(std::move(permits), std::move(give_backs));
    platform::Error e = co_await std::move(op);
    poller.reset();
    error->emplace(std::move(e));
    done->store(true);
  }

  // Publishes `body` to `exchange` with `routing_key`.
  void publish(const std::string& body, std::string exchange, std::string routing_key = "101") {
    auto status = runtime_->block_on(publish_on(env_.amqp_url, std::move(exchange), std::move(routing_key), body));
    ASSERT_TRUE(status) << status.error().detailed();
  }
  void publish(const ss::PollerMessage& message) { publish(message.to_json(), exchange_); }

  // The records of the event exchange, parsed.
  std::vector<Json> spans() const {
    std::vector<Json> out;
    for (const auto& item : events_->snapshot()) out.push_back(Json::parse(item.body));
    return out;
  }
  std::vector<std::string> span_names() const {
    std::vector<std::string> out;
    for (const auto& s : spans()) out.push_back(s["name"].get<std::string>());
    return out;
  }

  // Ready and unacknowledged messages of the poller's request queue.
  // The request queue full at two messages (reject-publish, so requeues are nacked), every claim
  // submitted; the policy's name, for clearing it.
  std::string full_queue_policy() {
    const std::string name = poller_testing::unique_name("poller.full");
    auto set = poller_testing::rabbitmqctl(
        env_, {"set_policy", name, "^" + request_queue() + "$", "{\"max-length\":2,\"overflow\":\"reject-publish\"}",
               "--apply-to", "queues"});
    EXPECT_TRUE(set) << set.error().detailed();
    orvane_.on("submitCrossChainClaim",
               [](const poller_testing::RecordedRequest&) { return orvane_value("Submitted"); });
    return name;
  }

  // With `logic` holding its checks: tx-a and tx-b in work, tx-c and tx-d waiting in the full
  // queue; then the checks go on.
  bool fill_the_full_queue(FakeLogic logic) {
    logic.state->hold = true;
    start_poller(logic);
    publish(claim_message(0, "tx-a"));
    publish(claim_message(0, "tx-b"));
    if (!eventually([&] { return logic.call_count() == 2; })) return false;
    publish(claim_message(0, "tx-c"));
    publish(claim_message(0, "tx-d"));
    if (!eventually([&] { return queue_counts() == std::pair<std::string, std::string>{"2", "2"}; })) return false;
    logic.state->hold = false;
    return true;
  }

  std::pair<std::string, std::string> queue_counts() const {
    auto listing =
        poller_testing::rabbitmqctl(env_, {"list_queues", "name", "messages_ready", "messages_unacknowledged"});
    if (!listing) return {"?", "?"};
    for (const auto& row : poller_testing::rows(*listing)) {
      if (row.size() == 3 && row[0] == request_queue()) return {row[1], row[2]};
    }
    return {"-", "-"};
  }

  // Set by a fixture whose tests list the broker's queues: SetUp then makes a virtual host for
  // the test, which env_.amqp_url names, and TearDown deletes it.
  bool own_vhost_ = false;
  std::string vhost_;
  poller_testing::BrokerEnv env_;
  std::string exchange_, queue_, event_exchange_, event_queue_, request_capture_, event_capture_;
  std::uint32_t max_retry_count_ = 3;
  std::uint16_t prefetch_count_ = 10;
  FakeNode orvane_;
  LogCapture log_;
  std::shared_ptr<Captured> requests_ = std::make_shared<Captured>();
  std::shared_ptr<Captured> events_ = std::make_shared<Captured>();
  std::shared_ptr<std::atomic<bool>> poller_done_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::optional<platform::Error>> poller_error_ = std::make_shared<std::optional<platform::Error>>();
  bool poller_running_ = false;
  common::poller::WorkPermits permits_;
  common::poller::GiveBacks give_backs_;
  std::uint16_t consumer_port_ = 0;
  std::optional<platform::async::Runtime> runtime_;

  // A fanout exchange and a queue bound to it, its messages collected into `out`.
  void capture(const std::string& exchange, const std::string& queue, std::shared_ptr<Captured> out) {
    ASSERT_TRUE(runtime_->block_on(set_up_capture(env_.amqp_url, exchange, queue, std::move(out))));
  }
  static boost::asio::awaitable<bool> set_up_capture(std::string url, std::string exchange, std::string queue,
                                                     std::shared_ptr<Captured> out) {
    AWAIT(handle, AmqpConnection::create(platform::Secret(std::move(url)), std::move(exchange), std::move(queue)));
    if (!handle) co_return false;
    AWAIT(declared, declare(*handle, common::amqp::ExchangeType::Fanout(), ""));
    if (!declared) co_return false;
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(executor, collect(*handle, std::move(out)), boost::asio::detached);
    co_return true;
  }
  static boost::asio::awaitable<bool> drop_exchange(std::string url, std::string exchange) {
    AWAIT(handle, AmqpConnection::create(platform::Secret(std::move(url)), std::nullopt, std::nullopt));
    if (!handle) co_return false;
    AWAIT(channel, handle->get_channel());
    if (!channel) co_return false;
    AWAIT(deleted, channel->exchange_delete(std::move(exchange)));
    co_return deleted.has_value();
  }

  static boost::asio::awaitable<bool> drop_queue(std::string url, std::string queue) {
    AWAIT(handle, AmqpConnection::create(platform::Secret(std::move(url)), std::nullopt, std::nullopt));
    if (!handle) co_return false;
    AWAIT(channel, handle->get_channel());
    if (!channel) co_return false;
    AWAIT(deleted, channel->queue_delete(std::move(queue)));
    co_return deleted.has_value();
  }

 private:
  static boost::asio::awaitable<platform::Status> publish_on(std::string url, std::string exchange,
                                                             std::string routing_key, std::string body) {
    AWAIT(handle, AmqpConnection::create(platform::Secret(std::move(url)), std::move(exchange), std::nullopt));
    if (!handle) co_return platform::fail(handle.error());
    auto op = handle->publish_message(std::move(routing_key), std::string_view(body), common::amqp::BasicProperties{});
    co_return co_await std::move(op);
  }

  static boost::asio::awaitable<platform::Status> declare(const AmqpConnection& handle, common::amqp::ExchangeType type,
                                                          std::string routing_key) {
    AWAIT(exchange, handle.create_exchange(std::move(type), common::amqp::FieldTable{}));
    if (!exchange) co_return exchange;
    AWAIT(queue, handle.create_queue(common::amqp::FieldTable{}));
    if (!queue) co_return queue;
    AWAIT(bound, handle.bind_queue(std::move(routing_key), common::amqp::FieldTable{}));
    co_return bound;
  }

  boost::asio::awaitable<bool> set_up_captures() {
    const auto executor = co_await boost::asio::this_coro::executor;
    AWAIT(requests, AmqpConnection::create(platform::Secret(env_.amqp_url), exchange_, request_capture_));
    AWAIT(events, AmqpConnection::create(platform::Secret(env_.amqp_url), event_exchange_, event_capture_));
    if (!requests || !events) co_return false;
    AWAIT(r, declare(*requests, common::amqp::ExchangeType::Direct(), "101"));
    AWAIT(e, declare(*events, common::amqp::ExchangeType::Fanout(), ""));
    if (!r || !e) {
      ADD_FAILURE() << "declaring the captures failed";
      co_return false;
    }
    boost::asio::co_spawn(executor, collect(*requests, requests_), boost::asio::detached);
    boost::asio::co_spawn(executor, collect(*events, events_), boost::asio::detached);
    co_return true;
  }

  boost::asio::awaitable<bool> delete_all() {
    AWAIT(handle, AmqpConnection::create(platform::Secret(env_.amqp_url), std::nullopt, std::nullopt));
    if (!handle) co_return false;
    // A channel per deletion: the broker closes the channel of one that fails.
    for (const std::string& q : {request_queue(), request_capture_, event_capture_, event_queue_}) {
      AWAIT(channel, handle->get_channel());
      if (!channel) co_return false;
      AWAIT(deleted, channel->queue_delete(q));
      (void)deleted;
    }
    for (const std::string& x : {exchange_, event_exchange_}) {
      AWAIT(channel, handle->get_channel());
      if (!channel) co_return false;
      AWAIT(deleted, channel->exchange_delete(x));
      (void)deleted;
    }
    co_return true;
  }
};

}  // namespace poller_test
