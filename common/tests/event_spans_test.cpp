#include <cstdint>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/event_factory.hpp"
#include "common/event_wrapper.hpp"

namespace {

namespace asio = boost::asio;
namespace ces = common::shared_structs::checkpoint_event_struct;
namespace ss = common::shared_struct;
using common::event_factory::EventFactory;
using common::event_wrapper::EventWrapper;
using common::transaction_execution_struct::TransactionExecutionRequestType;
using Channel = std::pair<platform::async::UnboundedSender<ces::GenericOtelEventPayload>,
                          platform::async::UnboundedReceiver<ces::GenericOtelEventPayload>>;

ss::RequestData swap_data(std::uint32_t chain) {
  ss::SwapRequest::Bytes bytes{};
  bytes[0] = 1;
  for (int i = 0; i < 4; ++i) bytes[44 + i] = static_cast<std::uint8_t>(chain >> (8 * i));
  return ss::SwapRequest(bytes);
}

ss::RequestData deposit_data(std::uint32_t chain) {
  ss::DepositRequest::Bytes bytes{};
  for (int i = 0; i < 4; ++i) bytes[232 + i] = static_cast<std::uint8_t>(chain >> (8 * i));
  bytes[44] = 0x77;  // where the other layouts keep their chain id
  return ss::DepositRequest(bytes);
}

ss::PollerMessage message(TransactionExecutionRequestType type) {
  return ss::PollerMessage{
      .transaction_hash = "0xfeed",
      .orvane_transaction_hash = "orvTx",
      .type = type,
      .request_account_address = "9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin",
      .request_account_data = {},
      .retry_count = 0,
      .absolute_start_time_ms = -42,
  };
}

struct Spans : ::testing::Test {
  Channel channel = platform::async::unbounded_channel<ces::GenericOtelEventPayload>();
  EventFactory factory{channel.first, "sui-poller-service", 1};

  platform::Status end(const EventWrapper& span, std::optional<std::string> error, bool terminating) {
    asio::io_context ctx;
    auto fut = asio::co_spawn(ctx, span.end_and_send_event(std::move(error), terminating), asio::use_future);
    ctx.run();
    return fut.get();
  }

  // Everything queued so far, without waiting.
  std::vector<ces::GenericOtelEventPayload> queued() {
    ces::GenericOtelEventPayload marker;
    marker.span_id = "probe";
    auto probe = std::make_unique<EventWrapper>(marker, channel.first);
    EXPECT_TRUE(end(*probe, std::nullopt, false).has_value());
    asio::io_context ctx;
    auto fut = asio::co_spawn(ctx, channel.second.recv_many(1000), asio::use_future);
    ctx.run();
    auto got = fut.get();
    EXPECT_EQ(got.back().span_id, "probe");
    got.pop_back();
    return got;
  }
};

TEST_F(Spans, RootSpanOfASwapAsPublished) {
  const auto root =
      factory.create_event_from_poller_message(message(TransactionExecutionRequestType::Swap), swap_data(101));
  EXPECT_EQ(root.payload().to_json(),
            "{\"event_payload_publishing_source\":\"DuvuziZedodi\","
            "\"span_id\":\"9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFinswap\",\"parent_span_id\":null,"
            "\"started_at_ms\":-42,\"ended_at_ms\":0,\"name\":\"Swap Requested\",\"error\":null,"
            "\"is_trace_terminating\":true,\"attributes\":{\"request_account_address\":"
            "\"9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin\",\"intent\":\"Swap\",\"done_by\":\"sui-poller-service\","
            "\"employee_id\":1,\"orvane_tx_hash\":\"orvTx\",\"external_chain_tx_hash\":\"0xfeed\","
            "\"external_chain_id\":101}}");
  EXPECT_TRUE(queued().empty()) << "making a span sends nothing";
}

TEST_F(Spans, RootNameIdAndIntentFollowTheRequestType) {
  struct Case {
    TransactionExecutionRequestType type;
    std::string word, name, intent;
  };
  const std::vector<Case> cases = {
      {TransactionExecutionRequestType::Swap, "swap", "Swap Requested", "Swap"},
      {TransactionExecutionRequestType::Withdrawal, "withdrawal", "Withdrawal Requested", "Withdrawal"},
      {TransactionExecutionRequestType::Claim, "claim", "Claim Requested", "Claim"},
      {TransactionExecutionRequestType::Sweep, "sweep", "Sweep requested", "Sweep"},
  };
  for (const auto& c : cases) {
    auto msg = message(c.type);
    msg.orvane_transaction_hash = std::nullopt;
    const auto root = factory.create_event_from_poller_message(msg, deposit_data(84532));
    const auto& p = root.payload();
    EXPECT_EQ(p.span_id, msg.request_account_address + c.word);
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ((*p.attributes)["intent"], c.intent);
    EXPECT_TRUE((*p.attributes)["orvane_tx_hash"].is_null());
    EXPECT_EQ((*p.attributes)["external_chain_id"], 84532) << "the deposit layout's own chain id field";
    // Every attempt of the same request gets the same root id.
    EXPECT_EQ(factory.create_event_from_poller_message(msg, swap_data(1)).payload().span_id, p.span_id);
  }
}

TEST_F(Spans, ChildCopiesTheRecordUnderAFreshUuidAndLeavesTheParentAlone) {
  const auto root =
      factory.create_event_from_poller_message(message(TransactionExecutionRequestType::Claim), swap_data(900));
  const auto before = root.payload();
  const std::int64_t earliest = common::event_wrapper::now_utc_ms();
  const auto child = root.create_child_event(ces::EventName::CheckAndCompleteRequest);
  const auto grandchild = child.create_child_event(ces::EventName::CheckTransactionStatus);

  EXPECT_EQ(root.payload(), before);
  const std::regex uuid_v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  for (const auto* span : {&child, &grandchild}) {
    const auto& p = span->payload();
    EXPECT_TRUE(std::regex_match(p.span_id, uuid_v4)) << p.span_id;
    EXPECT_GE(p.started_at_ms, earliest);
    EXPECT_LE(p.started_at_ms, common::event_wrapper::now_utc_ms());
    EXPECT_EQ(p.event_payload_publishing_source, before.event_payload_publishing_source);
    EXPECT_EQ(p.ended_at_ms, 0);
    EXPECT_EQ(p.error, std::nullopt);
    EXPECT_TRUE(p.is_trace_terminating) << "inherited from the root";
    EXPECT_EQ(p.attributes, before.attributes);
  }
  EXPECT_EQ(child.payload().parent_span_id, before.span_id);
  EXPECT_EQ(child.payload().name, "Check and complete request");
  EXPECT_EQ(grandchild.payload().parent_span_id, child.payload().span_id);
  EXPECT_EQ(grandchild.payload().name, "Check transaction status");
  EXPECT_NE(child.payload().span_id,
            root.create_child_event(ces::EventName::CheckAndCompleteRequest).payload().span_id);
  EXPECT_TRUE(queued().empty());
}

TEST_F(Spans, ChildSpanAsPublished) {
  const auto root =
      factory.create_event_from_poller_message(message(TransactionExecutionRequestType::Withdrawal), swap_data(8453));
  const auto child = root.create_child_event(ces::EventName::FillCompleteData);
  ASSERT_TRUE(end(child, "Invalid chain ID", false).has_value());
  const auto sent = queued();
  ASSERT_EQ(sent.size(), 1u);
  const auto& p = sent[0];
  EXPECT_EQ(p.to_json(),
            "{\"event_payload_publishing_source\":\"DuvuziZedodi\",\"span_id\":\"" + child.payload().span_id +
                "\",\"parent_span_id\":\"9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFinwithdrawal\",\"started_at_ms\":" +
                std::to_string(child.payload().started_at_ms) + ",\"ended_at_ms\":" + std::to_string(p.ended_at_ms) +
                ",\"name\":\"Fill complete data\",\"error\":\"Invalid chain ID\",\"is_trace_terminating\":false,"
                "\"attributes\":{\"request_account_address\":\"9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin\","
                "\"intent\":\"Withdrawal\",\"done_by\":\"sui-poller-service\",\"employee_id\":1,"
                "\"orvane_tx_hash\":\"orvTx\",\"external_chain_tx_hash\":\"0xfeed\",\"external_chain_id\":8453}}");
  EXPECT_GE(p.ended_at_ms, child.payload().started_at_ms);
}

TEST_F(Spans, EndingTwiceSendsTwoStampedRecordsAndLeavesTheSpanOpen) {
  const auto root =
      factory.create_event_from_poller_message(message(TransactionExecutionRequestType::Swap), swap_data(101));
  const auto step = root.create_child_event(ces::EventName::RequeuePollerMessage);
  ASSERT_TRUE(end(step, std::nullopt, false).has_value());
  ASSERT_TRUE(end(step, "Message requeued with retry count: 1", true).has_value());
  const EventWrapper copy = step;
  ASSERT_TRUE(end(copy, std::nullopt, false).has_value());

  const auto sent = queued();
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& p : sent) {
    EXPECT_EQ(p.span_id, step.payload().span_id);
    EXPECT_GT(p.ended_at_ms, 0);
  }
  EXPECT_EQ(sent[0].error, std::nullopt);
  EXPECT_FALSE(sent[0].is_trace_terminating);
  EXPECT_EQ(sent[1].error, "Message requeued with retry count: 1");
  EXPECT_TRUE(sent[1].is_trace_terminating);
  EXPECT_EQ(step.payload().ended_at_ms, 0);
  EXPECT_EQ(step.payload().error, std::nullopt);
}

TEST_F(Spans, EndingAfterTheReceiverIsGoneFailsWithChannelClosed) {
  const auto root =
      factory.create_event_from_poller_message(message(TransactionExecutionRequestType::Sweep), deposit_data(101));
  { auto gone = std::move(channel.second); }
  auto status = end(root, std::nullopt, true);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text(), "channel closed");
}

TEST_F(Spans, SpansHoldTheirOwnSharesOfTheChannel) {
  auto child = std::make_unique<EventWrapper>(
      factory.create_event_from_poller_message(message(TransactionExecutionRequestType::Swap), swap_data(101))
          .create_child_event(ces::EventName::CheckAndCompleteRequest));
  // The factory and the test's own sender go; the child alone keeps the channel open.
  { auto gone = std::move(factory.event_sender); }
  { auto gone = std::move(channel.first); }
  ASSERT_TRUE(end(*child, std::nullopt, false).has_value());
  child.reset();

  asio::io_context ctx;
  auto drain = [](platform::async::UnboundedReceiver<ces::GenericOtelEventPayload>& rx)
      -> asio::awaitable<std::pair<std::size_t, std::size_t>> {
    auto first_op = rx.recv_many(10);
    auto first = co_await std::move(first_op);
    auto second_op = rx.recv_many(10);
    auto second = co_await std::move(second_op);
    co_return std::make_pair(first.size(), second.size());
  };
  auto fut = asio::co_spawn(ctx, drain(channel.second), asio::use_future);
  ctx.run();
  EXPECT_EQ(fut.get(), std::make_pair(std::size_t{1}, std::size_t{0}));
}

}  // namespace
