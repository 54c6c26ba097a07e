// The poller's road for one request, against the real broker, a fake Orvane node and a fake
// chain logic.
#include "poller_support.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

namespace {

using namespace poller_test;

const std::string kRequestText = " for account address: \"" + kAddress + "\" and transaction hash: \"tx-hash\"";

// The spans of one attempt, found by name.
const Json* span_named(const std::vector<Json>& spans, std::string_view name) {
  for (const auto& s : spans) {
    if (s["name"] == name) return &s;
  }
  return nullptr;
}

TEST_F(PollerBroker, ASubmittedCompletionIsAcknowledgedAndItsSpansPublishedInOrder) {
  FakeLogic logic;
  ASSERT_TRUE(one_submitted_claim_processed(logic));
  EXPECT_EQ(logic.call_count(), 1u);
  EXPECT_TRUE(eventually([&] { return queue_counts() == std::pair<std::string, std::string>{"0", "0"}; }));

  // Each record is the compact JSON of the span, its keys in declaration order.
  const auto raw = events_->snapshot();
  for (const auto& item : raw) {
    EXPECT_EQ(item.routing_key, "");
    EXPECT_TRUE(item.body.starts_with("{\"event_payload_publishing_source\":\"DuvuziZedodi\",\"span_id\":"))
        << item.body;
    EXPECT_EQ(Json::parse(item.body).dump(), item.body);
  }

  const std::vector<Json> got = spans();
  ASSERT_EQ(got.size(), 6u) << log_.all();
  // Ending order, seen through the end stamps (batches may reach the broker in any order).
  const std::vector<std::string> order = {"Get request data from Orvane", "Check transaction status",
                                          "Fill complete data",           "Send complete data to Orvane",
                                          "Check and complete request",   "Claim Requested"};
  std::int64_t last_end = 0;
  for (const auto& name : order) {
    const Json* s = span_named(got, name);
    ASSERT_NE(s, nullptr) << name;
    EXPECT_GE((*s)["ended_at_ms"].get<std::int64_t>(), last_end) << name;
    last_end = (*s)["ended_at_ms"].get<std::int64_t>();
    if (name != order.front()) {  // the fresh read finds nothing here
      EXPECT_TRUE((*s)["error"].is_null()) << name << ": " << (*s)["error"];
    }
    EXPECT_EQ((*s)["is_trace_terminating"], name == "Claim Requested") << name;
  }
  EXPECT_EQ((*span_named(got, order.front()))["error"],
            "Error getting request data from Orvane: All RPC endpoints failed to get the request data for account "
            "address: \"" +
                kAddress + "\" for account address: \"" + kAddress + "\"");
  // The tree: root, "Check and complete request" under it, every step under that one.
  const Json& root = *span_named(got, "Claim Requested");
  EXPECT_EQ(root["span_id"], kAddress + "claim");
  EXPECT_TRUE(root["parent_span_id"].is_null());
  EXPECT_EQ(root["attributes"]["done_by"], "sui-poller-service");
  const Json& parent = *span_named(got, "Check and complete request");
  EXPECT_EQ(parent["parent_span_id"], root["span_id"]);
  for (const char* step : {"Get request data from Orvane", "Check transaction status", "Fill complete data",
                           "Send complete data to Orvane"}) {
    EXPECT_EQ((*span_named(got, step))["parent_span_id"], parent["span_id"]) << step;
  }

  EXPECT_EQ(log_.with("INFO common::poller: sui-poller-service initialized").size(), 1u);
  EXPECT_EQ(log_.with("INFO common::poller: Poller Started").size(), 1u);
  EXPECT_EQ(log_.with("Recieve request account address \"" + kAddress + "\" with transaction hash: \"tx-hash\"").size(),
            2u);
  // Only the original publication went through the request exchange.
  EXPECT_EQ(requests_->size(), 1u);
}

TEST_F(PollerBroker, AFailingCheckIsRequeuedWithARaisedCountUntilTheLimitDropsIt) {
  max_retry_count_ = 1;
  FakeLogic logic;
  logic.state->script = [](const ss::PollerMessage&) { return Result<ss::CompleteData>(platform::fail("boom")); };
  start_poller(logic);
  // Whitespace and key order of the body are not kept by the requeue.
  publish(R"({ "retry_count": 0, "transaction_hash": "tx-hash", "type": "Claim",
              "request_account_address": ")" +
              kAddress + R"(", "request_account_data": )" + Json(swap_account(0)).dump() +
              R"(, "absolute_start_time_ms": 1700000000000 })",
          exchange_);

  ASSERT_TRUE(eventually([&] { return !log_.with("Message retry count exceeded").empty(); })) << log_.all();
  ASSERT_TRUE(eventually([&] { return queue_counts() == std::pair<std::string, std::string>{"0", "0"}; }));
  EXPECT_EQ(logic.call_count(), 2u);  // retry counts 0 and 1; 2 is over the limit

  ASSERT_TRUE(eventually([&] { return requests_->size() == 3; }));
  const auto republished = requests_->snapshot();
  for (std::uint32_t count = 1; count <= 2; ++count) {
    const auto& item = republished[count];
    EXPECT_EQ(item.routing_key, "101");
    EXPECT_EQ(item.delivery_mode, std::optional<std::uint8_t>(2));  // persistent
    ss::PollerMessage expected = claim_message(count);
    EXPECT_EQ(item.body, expected.to_json());
  }

  const std::string processing = "Error processing message: boom" + kRequestText;
  EXPECT_EQ(log_.with("ERROR common::poller: error_message=" + platform::debug_text(processing)).size(), 2u)
      << log_.all();
  for (int count : {1, 2}) {
    const std::string requeued = "Message requeued with retry count: " + std::to_string(count) + kRequestText;
    EXPECT_EQ(log_.with("error_message=" + platform::debug_text(requeued)).size(), 1u) << count;
  }

  ASSERT_TRUE(eventually([&] { return events_->size() >= 11; })) << log_.all();
  std::multiset<std::string> names;
  std::vector<Json> roots;
  for (const auto& s : spans()) {
    names.insert(s["name"].get<std::string>());
    if (s["name"] == "Check transaction status") {
      EXPECT_EQ(s["error"], processing);
    }
    if (s["name"] == "Claim Requested") roots.push_back(s);
  }
  // Two attempts of four spans each, then the dropped one with three.
  EXPECT_EQ(names.count("Get request data from Orvane"), 3u);
  EXPECT_EQ(names.count("Check transaction status"), 2u);
  EXPECT_EQ(names.count("Requeue poller message"), 2u);
  EXPECT_EQ(names.count("Check and complete request"), 3u);
  ASSERT_EQ(roots.size(), 1u);  // only the drop ends the root span
  EXPECT_EQ(roots[0]["error"], "Message retry count exceeded");
  EXPECT_EQ(roots[0]["is_trace_terminating"], true);
  EXPECT_EQ(events_->size(), 11u);
}

// With prefetch 3 the loop takes further deliveries while account reads are pending, yet never
// more than 3 requests are in work (from their account read to their submission) at once.
TEST_F(PollerBroker, AtMostPrefetchRequestsAreInWorkWhileReadsOverlap) {
  prefetch_count_ = 3;
  struct Work {
    std::mutex mutex;
    std::condition_variable overlapped;
    int in_work = 0, most_in_work = 0, reading = 0, most_reading = 0;
  };
  auto work = std::make_shared<Work>();
  orvane_.on("getAccountInfo", [work](const poller_testing::RecordedRequest&) {
    std::unique_lock lock(work->mutex);
    work->most_in_work = std::max(work->most_in_work, ++work->in_work);
    work->most_reading = std::max(work->most_reading, ++work->reading);
    work->overlapped.notify_all();
    // The first reads wait for each other, so the deliveries' arrival times (the publications
    // go out one by one) cannot keep them apart; a service that allowed fewer than 3 at once
    // leaves them waiting to the cap.
    work->overlapped.wait_for(lock, std::chrono::seconds(10), [&] { return work->most_reading >= 3; });
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    lock.lock();
    --work->reading;
    return orvane_value(nullptr);
  });
  orvane_.on("submitCrossChainClaim", [work](const poller_testing::RecordedRequest&) {
    std::lock_guard lock(work->mutex);
    --work->in_work;
    return orvane_value("Submitted");
  });
  FakeLogic logic;
  logic.state->script = [](const ss::PollerMessage&) { return Result<ss::CompleteData>(claim_completion()); };
  start_poller(logic);
  for (int i = 0; i < 9; ++i) publish(claim_message(0, "tx-" + std::to_string(i)));

  ASSERT_TRUE(eventually([&] { return log_.with("Message processed successfully").size() == 9; })) << log_.all();
  EXPECT_TRUE(eventually([&] { return queue_counts() == std::pair<std::string, std::string>{"0", "0"}; }));
  std::lock_guard lock(work->mutex);
  EXPECT_EQ(work->most_in_work, 3);
  EXPECT_EQ(work->most_reading, 3);
  EXPECT_EQ(logic.call_count(), 9u);
}

TEST_F(PollerBroker, UnreadableBodiesAreAcknowledgedAndDropped) {
  FakeLogic logic;
  start_poller(logic);
  const std::vector<std::string> bodies = {
      "not json", std::string("\x7b\xff\x7d"), "",
      R"({"transaction_hash":"h","type":"Claim","request_account_address":"a","request_account_data":[],"absolute_start_time_ms":1})",
      // Readable, but its account bytes decode to no layout.
      claim_message(0).to_json().replace(claim_message(0).to_json().find("[1,"), 3, "[9,")};
  for (const auto& body : bodies) publish(body, exchange_);

  ASSERT_TRUE(eventually([&] { return log_.with("ERROR common::poller: Error parsing message: Some(").size() == 5; }))
      << log_.all();
  ASSERT_TRUE(eventually([&] { return queue_counts() == std::pair<std::string, std::string>{"0", "0"}; }));
  EXPECT_EQ(log_.with("Error parsing message: Some(FromUtf8Error { bytes: [123, 255, 125], error: Utf8Error { "
                      "valid_up_to: 1, error_len: Some(1) } })")
                .size(),
            1u)
      << log_.all();
  EXPECT_EQ(log_.with("Error parsing message: Some(Error(\"missing field `retry_count`\", line: 1, column: ").size(),
            1u)
      << log_.all();
  EXPECT_EQ(logic.call_count(), 0u);
  EXPECT_EQ(events_->size(), 0u);
}

TEST_F(PollerBroker, AHugeWrongTypedValueMakesAShortLineAndTheNextMessageGoesOn) {
  orvane_.on("submitCrossChainClaim", [](const poller_testing::RecordedRequest&) { return orvane_value("Submitted"); });
  FakeLogic logic;
  logic.state->script = [](const ss::PollerMessage&) { return Result<ss::CompleteData>(claim_completion()); };
  start_poller(logic);
  // 16 MiB of U+0085 where a number belongs: quoted whole, then escaped again, it made a line of
  // 58 MB, formed inline in the loop for seconds.
  std::string nel = "\xc2\x85";
  while (nel.size() < (16u << 20)) nel += nel;
  std::string bad = claim_message(0).to_json();
  const std::string retry = "\"retry_count\":0";
  ASSERT_NE(bad.find(retry), std::string::npos);
  bad.replace(bad.find(retry), retry.size(), "\"retry_count\":\"" + nel + "\"");
  publish(bad, exchange_);
  publish(claim_message(0));

  // The two publications take their own ways through the broker, so the small one may come first.
  // Checking and reading 32 MiB takes the sanitizer build seconds, more under a loaded machine.
  const std::string error_line = "Error parsing message: Some(Error(\"invalid type: string \\\"\\\\u{85}";
  ASSERT_TRUE(
      eventually([&] { return !log_.with("Message processed successfully").empty() && !log_.with(error_line).empty(); },
                 std::chrono::seconds(60)))
      << log_.all().substr(0, 4096);
  const auto lines = log_.with(error_line);
  ASSERT_EQ(lines.size(), 1u) << log_.all().substr(0, 4096);
  EXPECT_LT(lines[0].size(), 8192u);
  EXPECT_NE(lines[0].find("\\\"...(16777216 bytes), expected u32\", line: 1, column: "), std::string::npos) << lines[0];
  EXPECT_EQ(logic.call_count(), 1u);
}

TEST_F(PollerBroker, LongFieldsOfReadableClaimsMakeShortLinesAndRecordsInEveryAttempt) {
  orvane_.on("submitCrossChainClaim", [](const poller_testing::RecordedRequest&) { return orvane_value("Submitted"); });
  FakeLogic logic;
  logic.state->script = [](const ss::PollerMessage& m) {
    if (m.transaction_hash.size() > 1024 || m.request_account_address.size() > 1024) {
      return Result<ss::CompleteData>(platform::fail("boom"));
    }
    return Result<ss::CompleteData>(claim_completion());
  };
  start_poller(logic);
  // 1 Mi U+0085, a valid JSON string: quoted whole and escaped twice, it made ERROR lines of
  // 7 MB in each of the four attempts.
  std::string nel = "\xc2\x85";
  while (nel.size() < (2u << 20)) nel += nel;
  ss::PollerMessage long_hash = claim_message(0, nel);
  ss::PollerMessage long_address = claim_message(0);
  long_address.request_account_address = nel;
  publish(long_hash);
  publish(long_address);

  ASSERT_TRUE(
      eventually([&] { return log_.with("Message retry count exceeded").size() == 2; }, std::chrono::seconds(60)))
      << log_.all().substr(0, 4096);
  publish(claim_message(0));
  ASSERT_TRUE(eventually([&] { return !log_.with("Message processed successfully").empty(); }))
      << log_.all().substr(0, 4096);
  // Checked at retry counts 0 to 3; at 4 the limit drops it.
  EXPECT_EQ(logic.call_count(), 2u * 4u + 1u);

  const std::string cut = "\"...(2097152 bytes)";
  for (const auto& line : log_.lines()) EXPECT_LE(line.size(), 64u << 10) << line.substr(0, 512);
  const auto processing = log_.with("Error processing message: boom for account address: ");
  ASSERT_EQ(processing.size(), 2u * 4u);
  for (const auto& line : processing) EXPECT_NE(line.find(cut), std::string::npos) << line.substr(0, 4096);

  // Four spans in each checked attempt, three in the dropped one; then the good claim's.
  ASSERT_TRUE(eventually([&] { return events_->size() >= 2u * 19u + 4u; })) << events_->size();
  for (const auto& item : events_->snapshot()) EXPECT_LE(item.body.size(), 64u << 10) << item.body.substr(0, 512);
}

TEST_F(PollerBroker, ARequestFinalOnTheChainIsDroppedWithOnlyItsReadSpan) {
  // The carried copy is open, the chain's copy claimed: the chain's copy decides.
  orvane_.on("getAccountInfo", [](const poller_testing::RecordedRequest&) {
    std::vector<std::uint8_t> packed = swap_account(1);
    return orvane_value({{"lamports", 1},
                         {"data", {platform::codec::base64_encode(packed), "base64"}},
                         {"owner", kAddress},
                         {"executable", false},
                         {"rentEpoch", 0},
                         {"space", packed.size()}});
  });
  FakeLogic logic;
  start_poller(logic);
  publish(claim_message(0));

  ASSERT_TRUE(eventually([&] {
    return !log_.with("error_message=\"Swap request has already been claimed or swapped for account address\"").empty();
  })) << log_.all();
  ASSERT_TRUE(eventually([&] { return queue_counts() == std::pair<std::string, std::string>{"0", "0"}; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(span_names(), std::vector<std::string>{"Get request data from Orvane"});
  EXPECT_TRUE(spans()[0]["error"].is_null());
  EXPECT_EQ(log_.with("Recieve request account address").size(), 1u);
  EXPECT_EQ(logic.call_count(), 0u);
}

// Straight into the queue through the default exchange: no binding of the request exchange
// takes the queue's name as routing key, so the requeue comes back unroutable. The delivery is
// rejected without requeue, with one ERROR line, and the queue's dead-letter policy takes it.
TEST_F(PollerBroker, AnUnroutableRequeueIsRejectedIntoTheDeadLetterQueue) {
  const std::string dead_exchange = poller_testing::unique_name("poller.dlx");
  const std::string dead_queue = poller_testing::unique_name("poller.dlq");
  const std::string policy = poller_testing::unique_name("poller.dead");
  auto dead = std::make_shared<Captured>();
  capture(dead_exchange, dead_queue, dead);
  auto set = poller_testing::rabbitmqctl(
      env_, {"set_policy", policy, "^" + request_queue() + "$", "{\"dead-letter-exchange\":\"" + dead_exchange + "\"}",
             "--apply-to", "queues"});
  ASSERT_TRUE(set) << set.error().detailed();

  FakeLogic logic;
  logic.state->script = [](const ss::PollerMessage&) { return Result<ss::CompleteData>(platform::fail("boom")); };
  start_poller(logic);
  publish(claim_message(0).to_json(), "", request_queue());

  ASSERT_TRUE(eventually([&] { return dead->size() == 1; })) << log_.all();
  EXPECT_EQ(dead->snapshot()[0].body, claim_message(0).to_json());  // as it arrived, count unchanged
  EXPECT_TRUE(eventually([&] { return queue_counts() == std::pair<std::string, std::string>{"0", "0"}; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto errors = log_.with("Error requeuing message: ");
  ASSERT_EQ(errors.size(), 1u) << log_.all();
  EXPECT_NE(errors[0].find("ERROR common::poller: error_message=\"Error requeuing message: publication not confirmed: "
                           "the broker returned it: 312 NO_ROUTE"),
            std::string::npos)
      << errors[0];
  EXPECT_NE(errors[0].find(platform::debug_text(kRequestText).substr(1)), std::string::npos) << errors[0];
  EXPECT_EQ(logic.call_count(), 1u);
  EXPECT_EQ(requests_->size(), 0u);
  const std::vector<Json> recorded = spans();
  const Json* requeue = span_named(recorded, "Requeue poller message");
  ASSERT_NE(requeue, nullptr);
  EXPECT_TRUE((*requeue)["error"].get<std::string>().starts_with("Error requeuing message: ")) << *requeue;

  (void)poller_testing::rabbitmqctl(env_, {"clear_policy", policy});
  EXPECT_TRUE(runtime_->block_on(drop_queue(env_.amqp_url, dead_queue)));
  EXPECT_TRUE(runtime_->block_on(drop_exchange(env_.amqp_url, dead_exchange)));
  EXPECT_TRUE(eventually([&] { return dead->ended.load(); }));
}

const std::string kGivenBack =
    "WARN common::poller: Message not settled, giving the request back for its redelivery for account address: \"" +
    kAddress + "\"";

// A requeue that loses its channel (the request exchange is gone, so the broker closes it) is
// not known to be lost for good, and the delivery, left unacknowledged on the live consumer
// channel, would hold its prefetch slot: it is given back (basic.nack, requeue) after a pause,
// and the broker hands it out again at the same retry count.
TEST_F(PollerBroker, ARequeueOnALostChannelGivesTheDeliveryBack) {
  orvane_.on("submitCrossChainClaim", [](const poller_testing::RecordedRequest&) { return orvane_value("Submitted"); });
  FakeLogic logic;
  auto checks = std::make_shared<std::atomic<int>>(0);
  logic.state->script = [checks](const ss::PollerMessage&) {
    if (++*checks == 1) return Result<ss::CompleteData>(platform::fail("boom"));
    return Result<ss::CompleteData>(claim_completion());
  };
  start_poller(logic);
  ASSERT_TRUE(runtime_->block_on(drop_exchange(env_.amqp_url, exchange_)));
  publish(claim_message(0).to_json(), "", request_queue());

  ASSERT_TRUE(eventually([&] { return log_.with("Message processed successfully").size() == 1; })) << log_.all();
  EXPECT_TRUE(eventually([&] { return queue_counts() == std::pair<std::string, std::string>{"0", "0"}; }));
  const auto logged = log_.with("error_message=\"Error requeuing message: ");
  ASSERT_EQ(logged.size(), 1u) << log_.all();
  EXPECT_NE(logged[0].find("404 NOT_FOUND"), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find(platform::debug_text(kRequestText).substr(1)), std::string::npos) << logged[0];
  // The delivery task logs the returned error once more, after the spans are ended.
  EXPECT_EQ(log_.with("ERROR common::poller: Error requeuing message: Error requeuing message: ").size(), 1u)
      << log_.all();
  EXPECT_EQ(log_.with(kGivenBack).size(), 1u) << log_.all();
  const auto calls = logic.calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& m : calls) EXPECT_EQ(m.retry_count, 0u);
  EXPECT_EQ(requests_->size(), 0u);  // no copy was ever published
}

// The queue is full (max-length 2, overflow reject-publish) while two requests fail: the broker
// refuses both requeues. Left unacknowledged, the two deliveries held both prefetch slots and
// nothing more came. Given back, they free the slots: the waiting requests are handed out and
// the failed ones come back redelivered, at their retry count, and everything gets done.
TEST_F(PollerBroker, RequeuesThatAFullQueueRefusesDoNotHoldThePrefetchSlots) {
  prefetch_count_ = 2;
  const std::string policy = full_queue_policy();
  FakeLogic logic;
  auto failed = std::make_shared<std::set<std::string>>();
  logic.state->script = [failed](const ss::PollerMessage& m) {
    // Called under the logic's lock. The first two requests fail their first check.
    if ((m.transaction_hash == "tx-a" || m.transaction_hash == "tx-b") && failed->insert(m.transaction_hash).second) {
      return Result<ss::CompleteData>(platform::fail("boom"));
    }
    return Result<ss::CompleteData>(
        ss::CompleteClaim{ss::ChainId::Sui, m.transaction_hash, *orvane_pubkey::Pubkey::from_str(kAddress)});
  };
  ASSERT_TRUE(fill_the_full_queue(logic)) << log_.all();

  ASSERT_TRUE(eventually([&] { return log_.with("Message processed successfully").size() == 4; })) << log_.all();
  EXPECT_TRUE(eventually([&] { return queue_counts() == std::pair<std::string, std::string>{"0", "0"}; }));
  EXPECT_EQ(log_.with("error_message=\"Error requeuing message: publication not confirmed: the broker refused it "
                      "(basic.nack)")
                .size(),
            2u)
      << log_.all();
  EXPECT_EQ(log_.with("Message not settled, giving the request back for its redelivery").size(), 2u) << log_.all();
  std::map<std::string, int> checked;
  for (const auto& m : logic.calls()) {
    EXPECT_EQ(m.retry_count, 0u) << m.transaction_hash;
    ++checked[m.transaction_hash];
  }
  EXPECT_EQ(checked, (std::map<std::string, int>{{"tx-a", 2}, {"tx-b", 2}, {"tx-c", 1}, {"tx-d", 1}}));
  (void)poller_testing::rabbitmqctl(env_, {"clear_policy", policy});
}

// As above, but the two at the head never pass their check. A given-back delivery returns to the
// head at its old retry count, so it would take the freed slot again for ever: each refused
// requeue counts as a retry, and the retry limit drops the two; the two behind them get done.
TEST_F(PollerBroker, RequestsThatKeepFailingAtAFullQueueEndAtTheRetryLimit) {
  prefetch_count_ = 2;
  max_retry_count_ = 2;
  const std::string policy = full_queue_policy();
  FakeLogic logic;
  logic.state->script = [](const ss::PollerMessage& m) {
    if (m.transaction_hash == "tx-a" || m.transaction_hash == "tx-b") {
      return Result<ss::CompleteData>(platform::fail("boom"));
    }
    return Result<ss::CompleteData>(
        ss::CompleteClaim{ss::ChainId::Sui, m.transaction_hash, *orvane_pubkey::Pubkey::from_str(kAddress)});
  };
  ASSERT_TRUE(fill_the_full_queue(logic)) << log_.all();

  ASSERT_TRUE(
      eventually([&] { return log_.with("Message processed successfully").size() == 2; }, std::chrono::seconds(20)))
      << log_.all();
  EXPECT_TRUE(eventually([&] { return queue_counts() == std::pair<std::string, std::string>{"0", "0"}; }));
  EXPECT_EQ(log_.with("ERROR common::poller: Message retry count exceeded").size(), 2u) << log_.all();
  // Checked at effective retry counts 0, 1 and 2, each time refused its requeue; then dropped.
  EXPECT_EQ(log_.with("Message not settled, giving the request back for its redelivery").size(), 6u) << log_.all();
  std::map<std::string, int> checked;
  for (const auto& m : logic.calls()) {
    EXPECT_EQ(m.retry_count, 0u) << m.transaction_hash;
    ++checked[m.transaction_hash];
  }
  EXPECT_EQ(checked, (std::map<std::string, int>{{"tx-a", 3}, {"tx-b", 3}, {"tx-c", 1}, {"tx-d", 1}}));

  // Each request's trace ends once: the dropped ones with the retry limit's text.
  ASSERT_TRUE(eventually([&] {
    int roots = 0;
    for (const auto& s : spans()) roots += s["name"] == "Claim Requested";
    return roots == 4;
  })) << log_.all();
  std::map<std::string, std::string> ends;
  for (const auto& s : spans()) {
    if (s["name"] != "Claim Requested") continue;
    EXPECT_EQ(s["is_trace_terminating"], true);
    const std::string hash = s["attributes"]["external_chain_tx_hash"].get<std::string>();
    ends[hash] = s["error"].is_null() ? "" : s["error"].get<std::string>();
  }
  EXPECT_EQ(ends, (std::map<std::string, std::string>{{"tx-a", "Message retry count exceeded"},
                                                      {"tx-b", "Message retry count exceeded"},
                                                      {"tx-c", ""},
                                                      {"tx-d", ""}}));
  (void)poller_testing::rabbitmqctl(env_, {"clear_policy", policy});
}

TEST_F(PollerBroker, TheEndOfTheConsumerStreamEndsTheLoop) {
  FakeLogic logic;
  start_poller(logic);
  auto listing = poller_testing::rabbitmqctl(env_, {"delete_queue", request_queue()});
  ASSERT_TRUE(listing) << listing.error().text();
  ASSERT_TRUE(eventually([&] { return poller_done_->load(); }));
  ASSERT_TRUE(poller_error_->has_value());
  EXPECT_EQ((*poller_error_)->text(), "Connection closed");
  EXPECT_EQ(log_.with("ERROR common::poller: Connection closed").size(), 1u);
}

// The queues of a virtual host of the test's own, as the broker lists them.
class PollerBrokerQueues : public PollerBroker {
 protected:
  PollerBrokerQueues() { own_vhost_ = true; }

  // Name -> "durable auto_delete exclusive".
  std::map<std::string, std::string> queues() const {
    auto listing =
        poller_testing::rabbitmqctl(env_, {"list_queues", "-p", vhost_, "name", "durable", "auto_delete", "exclusive"});
    EXPECT_TRUE(listing) << listing.error().detailed();
    std::map<std::string, std::string> out;
    if (!listing) return out;
    for (const auto& row : poller_testing::rows(*listing)) {
      if (row.size() == 4) out[row[0]] = row[1] + " " + row[2] + " " + row[3];
    }
    return out;
  }
  static std::vector<std::string> server_named(const std::map<std::string, std::string>& queues) {
    std::vector<std::string> out;
    for (const auto& [name, flags] : queues) {
      if (name.starts_with("amq.gen-")) out.push_back(name + " " + flags);
    }
    return out;
  }
};

// An id that no chain has, and one that parses but names no poller service.
TEST_F(PollerBrokerQueues, AnUnknownChainIdFailsTheCycleAndLeavesNothingOnTheBroker) {
  for (std::uint32_t chain_id : {999u, 84532u}) {
    SCOPED_TRACE(chain_id);
    auto c = config();
    c.chain_id = chain_id;
    auto failure = std::make_shared<std::string>();
    EXPECT_EQ(runtime_->block_on(make_poller(c, FakeLogic{}, failure)), nullptr);
    EXPECT_EQ(*failure, "Unknown chain id: " + std::to_string(chain_id));
    const std::string queue = queue_ + "_" + std::to_string(chain_id);
    for (const std::vector<std::string>& listing :
         {std::vector<std::string>{"list_queues", "-p", vhost_, "name"},
          {"list_bindings", "-p", vhost_, "source_name", "destination_name", "routing_key"},
          {"list_consumers", "-p", vhost_, "queue_name"}}) {
      auto listed = poller_testing::rabbitmqctl(env_, listing);
      ASSERT_TRUE(listed) << listed.error().detailed();
      EXPECT_EQ(listed->find(queue), std::string::npos) << listing[0] << ":\n" << *listed;
    }
  }
  EXPECT_TRUE(log_.with("initialized").empty());
}

TEST_F(PollerBrokerQueues, CyclesDeclareANamedEventQueueDurableAndAnEmptyOneNotAtAll) {
  struct Case {
    bool named;
    std::string expected;  // flags of the event queue, or empty for none
  };
  for (const Case& t : {Case{true, "true false false"}, Case{false, ""}}) {
    SCOPED_TRACE(t.named ? "named" : "empty");
    const std::string name = t.named ? poller_testing::unique_name("poller.eventq") : "";
    event_queue_ = name;
    // Cycles that end as a lost connection ends them.
    for (int cycle = 0; cycle < 3; ++cycle) {
      start_poller(FakeLogic{});
      close_consumer_connection();
      ASSERT_TRUE(eventually([&] { return poller_done_->load(); }));
    }
    const auto listed = queues();
    EXPECT_EQ(server_named(listed), std::vector<std::string>{});
    if (t.named) {
      ASSERT_TRUE(listed.contains(name)) << ::testing::PrintToString(listed);
      EXPECT_EQ(listed.at(name), t.expected);
    }
  }
}

TEST_F(PollerBrokerQueues, WithAnEmptyEventQueueSpansReachTheExchangeAndNoQueueIsLeft) {
  event_queue_ = "";
  FakeLogic logic;
  ASSERT_TRUE(one_submitted_claim_processed(logic));
  // The capture's queue is the only one bound to the event exchange; none of the service's own.
  const auto listed = queues();
  EXPECT_EQ(server_named(listed), std::vector<std::string>{});
  EXPECT_EQ(listed.size(), 3u) << ::testing::PrintToString(listed);  // requests, two captures
  EXPECT_TRUE(log_.with("Server returned us a message").empty()) << log_.all();
}

}  // namespace
