// Requests in work when the broker closes the consumer's connection: the old cycle's tasks leave
// their deliveries to the next cycle, which shares the permits with them.
#include "poller_support.hpp"

#include <map>
#include <ostream>

namespace {

using namespace poller_test;

const std::string kLeft =
    "WARN common::poller: Consumer channel closed, leaving the request to its redelivery for account address: \"" +
    kAddress + "\"";

struct Submissions {
  std::mutex mutex;
  std::map<std::string, int> by_hash;

  std::map<std::string, int> snapshot() {
    std::lock_guard lock(mutex);
    return by_hash;
  }
};

class PollerDrop : public PollerBroker {
 protected:
  void SetUp() override {
    PollerBroker::SetUp();
    orvane_.on("submitCrossChainClaim", [submitted = submitted_](const poller_testing::RecordedRequest& r) {
      std::lock_guard lock(submitted->mutex);
      ++submitted->by_hash[r.json["params"][1].get<std::string>()];
      return orvane_value("Submitted");
    });
  }

  // The running cycle's connection is closed while `in_flight` checks are held; once that cycle
  // has ended, the next one starts, and the checks go on when it holds the redelivered copies.
  void drop_during_checks(const FakeLogic& logic, std::size_t in_flight) {
    ASSERT_TRUE(eventually([&] { return logic.call_count() == in_flight; })) << log_.all();
    close_consumer_connection();
    ASSERT_TRUE(eventually([&] { return poller_done_->load(); }, std::chrono::seconds(30))) << log_.all();
    ASSERT_TRUE(poller_error_->has_value());
    EXPECT_NE((*poller_error_)->text().find("CONNECTION_FORCED"), std::string::npos) << (*poller_error_)->text();
    start_poller(logic);
    ASSERT_TRUE(
        eventually([&] { return queue_counts().second == std::to_string(in_flight); }, std::chrono::seconds(30)))
        << log_.all();
    logic.state->hold = false;
  }

  std::shared_ptr<Submissions> submitted_ = std::make_shared<Submissions>();
};

ss::CompleteData claim_of(const ss::PollerMessage& m) {
  return ss::CompleteClaim{ss::ChainId::Sui, m.transaction_hash, *orvane_pubkey::Pubkey::from_str(kAddress)};
}

struct DropCase {
  const char* name;
  std::uint16_t prefetch;
  int messages;
};

void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

class PollerDropInFlight : public PollerDrop, public ::testing::WithParamInterface<DropCase> {};

// Every request in work at the drop is submitted once, by its redelivered copy only; never more
// than prefetch checks run at once, counting the old cycle's with the new one's.
TEST_P(PollerDropInFlight, EachRequestIsSubmittedOnceAndChecksStayWithinPrefetch) {
  const DropCase c = GetParam();
  prefetch_count_ = c.prefetch;
  FakeLogic logic;
  logic.state->script = [](const ss::PollerMessage& m) { return Result<ss::CompleteData>(claim_of(m)); };
  logic.state->hold = true;
  start_poller(logic);
  for (int i = 0; i < c.messages; ++i) publish(claim_message(0, "tx-" + std::to_string(i)));
  const std::size_t in_flight = std::min<std::size_t>(c.prefetch, c.messages);
  drop_during_checks(logic, in_flight);

  ASSERT_TRUE(eventually([&] { return log_.with("Message processed successfully").size() == std::size_t(c.messages); },
                         std::chrono::seconds(60)))
      << log_.all();
  EXPECT_TRUE(eventually([&] { return queue_counts() == std::pair<std::string, std::string>{"0", "0"}; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::map<std::string, int> expected;
  for (int i = 0; i < c.messages; ++i) expected["tx-" + std::to_string(i)] = 1;
  EXPECT_EQ(submitted_->snapshot(), expected);
  EXPECT_EQ(log_.with(kLeft).size(), in_flight) << log_.all();
  EXPECT_EQ(logic.most_checking(), c.prefetch);
  EXPECT_EQ(logic.call_count(), in_flight + c.messages);
  // The stopped tasks neither requeued nor logged a failure.
  EXPECT_EQ(requests_->size(), std::size_t(c.messages));
  EXPECT_TRUE(log_.with("Error requeuing message").empty()) << log_.all();
  EXPECT_TRUE(log_.with("Error handling delivery result").empty()) << log_.all();
}

INSTANTIATE_TEST_SUITE_P(Drops, PollerDropInFlight,
                         ::testing::Values(DropCase{"OneInFlight", 1, 1}, DropCase{"ThreeOfFiveInFlight", 3, 5}),
                         [](const ::testing::TestParamInfo<DropCase>& test) { return std::string(test.param.name); });

// A failing request caught by the drop is not doubled: the old task republishes nothing, so each
// retry count is checked once after the redelivery, and the limit drops the request once.
TEST_F(PollerDrop, AFailingRequestInFlightIsCheckedOncePerRetryCount) {
  prefetch_count_ = 1;  // the redelivered copy waits for the old task to stop
  max_retry_count_ = 2;
  FakeLogic logic;
  logic.state->script = [](const ss::PollerMessage&) { return Result<ss::CompleteData>(platform::fail("boom")); };
  logic.state->hold = true;
  start_poller(logic);
  publish(claim_message(0));
  drop_during_checks(logic, 1);

  ASSERT_TRUE(eventually([&] { return !log_.with(kLeft).empty(); }, std::chrono::seconds(30))) << log_.all();
  ASSERT_TRUE(eventually([&] { return !log_.with("Message retry count exceeded").empty(); }, std::chrono::seconds(30)))
      << log_.all();
  EXPECT_TRUE(eventually([&] { return queue_counts() == std::pair<std::string, std::string>{"0", "0"}; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::map<std::uint32_t, int> checked;
  for (const auto& m : logic.calls()) ++checked[m.retry_count];
  // Retry count 0 twice: the check the drop interrupted, then its redelivered copy.
  EXPECT_EQ(checked, (std::map<std::uint32_t, int>{{0, 2}, {1, 1}, {2, 1}})) << log_.all();
  EXPECT_EQ(log_.with("Message retry count exceeded").size(), 1u);
  EXPECT_EQ(log_.with(kLeft).size(), 1u) << log_.all();
  EXPECT_EQ(requests_->size(), 4u);  // the original, then retry counts 1 to 3
  EXPECT_EQ(submitted_->snapshot().size(), 0u);
  EXPECT_EQ(logic.most_checking(), 1);
}

}  // namespace
