// The real tolm-poller program: requests in through the broker, checks on a fake Sui node,
// completions out to a fake Orvane node, telemetry and requeues on the broker.
#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codec/base58.hpp"
#include "poller_support.hpp"
#include "testing/child_process.hpp"

#ifndef TOLM_POLLER_BIN
#error "TOLM_POLLER_BIN must name the program"
#endif

namespace {

using namespace poller_test;

// The program as a child process; its standard output and error are collected until it ends.
class Program {
 public:
  Program(const std::vector<std::string>& args, const std::vector<std::string>& env)
      : child_(TOLM_POLLER_BIN, args, env, [this](std::string_view line, std::int64_t) {
          std::lock_guard lock(mutex_);
          output_.append(line);
          output_.push_back('\n');
        }) {}
  std::string output() const {
    std::lock_guard lock(mutex_);
    return output_;
  }
  std::size_t count(std::string_view text) const {
    const std::string out = output();
    std::size_t n = 0;
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::string output_;
  // Last, so that it goes (and its reader ends) before what the reader writes to.
  poller_testing::ChildProcess child_;
};

std::string digest_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return platform::codec::base58_encode(bytes);
}

const std::string kContract = "0x" + std::string(62, '0') + "ab";

class TolmPollerE2e : public PollerBroker {
 protected:
  void SetUp() override {
    PollerBroker::SetUp();
    sui_.on("rpc.discover", [](const poller_testing::RecordedRequest&) {
      return Reply::with_result(Json{{"info", {{"version", "1.61.2"}}}, {"methods", Json::array()}});
    });
    // A transaction succeeded unless its digest is the failing one.
    sui_.on("sui_getTransactionBlock", [this](const poller_testing::RecordedRequest& r) {
      const std::string digest = r.json["params"][0].get<std::string>();
      return Reply::with_result(
          Json{{"digest", digest},
               {"effects", {{"status", {{"status", digest == failing_ ? "failure" : "success"}}}}},
               {"events", Json::array()}});
    });
    orvane_.on("submitCrossChainClaim",
               [](const poller_testing::RecordedRequest&) { return orvane_value("Submitted"); });
  }
  void TearDown() override {
    program_.reset();
    PollerBroker::TearDown();
  }

  void start_program() {
    const auto c = config();
    program_.emplace(std::vector<std::string>{"token", "mainnet"},
                     std::vector<std::string>{"CHAIN_ID=101", "AMQP_URL=" + c.amqp_url.expose(),
                                              "EXCHANGE_NAME=" + *c.exchange_name, "QUEUE_NAME=" + *c.queue_name,
                                              "EVENT_EXCHANGE=" + c.event_exchange, "EVENT_QUEUE=" + c.event_queue,
                                              "ORVANE_RPC_URLS=" + orvane_.url(), "ORVANE_RPC_RETRY_MAX_ATTEMPTS=1",
                                              "ORVANE_RPC_RETRY_DELAY=0", "FETCH_TX_MAX_RETRY_COUNT=0",
                                              "EXTERNAL_RPC_URL=" + sui_.url(), "EXTERNAL_RPC_RETRY_INITIAL_DELAY=1",
                                              "CONTRACT_ADDRESS=" + kContract, "SPDLOG_LEVEL=info", "NO_COLOR=1"});
  }
  ss::PollerMessage claim(const std::string& digest) {
    ss::PollerMessage m = claim_message(0, digest);
    return m;
  }

  FakeNode sui_;
  std::string failing_ = digest_of(9);
  std::optional<Program> program_;
};

TEST_F(TolmPollerE2e, ARequestFlowsToItsSubmissionAndTelemetry) {
  start_program();
  ASSERT_TRUE(eventually([&] { return program_->count("Poller Started") == 1; })) << program_->output();
  const std::string digest = digest_of(7);
  publish(claim(digest));

  ASSERT_TRUE(eventually([&] { return program_->count("Message processed successfully") == 1; })) << program_->output();
  std::vector<Json> params;
  for (const auto& r : orvane_.requests()) {
    if (r.rpc_method == "submitCrossChainClaim") params.push_back(r.json["params"]);
  }
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(params[0], (Json::array({"101", digest, kAddress})));
  EXPECT_EQ(orvane_.requests()[0].target, "/?token=token");

  const std::vector<std::string> expected = {"Get request data from Orvane", "Check transaction status",
                                             "Fill complete data",           "Send complete data to Orvane",
                                             "Check and complete request",   "Claim Requested"};
  const auto all_seen = [&] {
    const auto names = span_names();
    const std::multiset<std::string> got(names.begin(), names.end());
    return std::all_of(expected.begin(), expected.end(), [&](const std::string& n) { return got.count(n) == 1; });
  };
  EXPECT_TRUE(eventually(all_seen)) << ::testing::PrintToString(span_names());
  for (const auto& s : spans()) {
    if (s["name"] == "Claim Requested") {
      EXPECT_EQ(s["is_trace_terminating"], true);
    }
  }
  EXPECT_TRUE(eventually([&] { return queue_counts() == std::pair<std::string, std::string>{"0", "0"}; }));
  EXPECT_NE(program_->output().find(" INFO common::poller: sui-poller-service initialized"), std::string::npos);
}

TEST_F(TolmPollerE2e, AFailedCheckIsRequeuedAndThenDroppedOverTheLimit) {
  start_program();
  ASSERT_TRUE(eventually([&] { return program_->count("Poller Started") == 1; })) << program_->output();
  publish(claim(failing_));

  ASSERT_TRUE(eventually([&] { return program_->count("Message retry count exceeded") >= 1; })) << program_->output();
  ASSERT_TRUE(eventually([&] { return requests_->size() == 2; }));
  const auto republished = requests_->snapshot();
  EXPECT_EQ(republished[1].routing_key, "101");
  EXPECT_EQ(republished[1].body, claim_message(1, failing_).to_json());
  // The republished copy may be consumed, and dropped, before the first attempt logs its requeue.
  EXPECT_TRUE(eventually([&] { return program_->count("Message requeued with retry count: 1") == 1u; }))
      << program_->output();
  EXPECT_EQ(program_->count("Error processing message: "), 1u);
  for (const auto& r : orvane_.requests()) EXPECT_EQ(r.rpc_method, "getAccountInfo");  // nothing submitted
  EXPECT_TRUE(eventually([&] { return queue_counts() == std::pair<std::string, std::string>{"0", "0"}; }));
}

// Without a broker every cycle fails: each failure is logged and the next cycle waits a second.
TEST(TolmPollerCycles, AFailedCycleIsLoggedAndFollowedByAPause) {
  FakeNode sui;
  sui.on("rpc.discover", [](const poller_testing::RecordedRequest&) {
    return Reply::with_result(Json{{"info", {{"version", "1.61.2"}}}, {"methods", Json::array()}});
  });
  Program program({}, {"CHAIN_ID=101", "QUEUE_NAME=q", "AMQP_URL=amqp://guest:guest@127.0.0.1:1/%2f",
                       "EXTERNAL_RPC_URL=" + sui.url(), "CONTRACT_ADDRESS=" + kContract, "NO_COLOR=1"});
  ASSERT_TRUE(eventually([&] { return program.count(" ERROR tolm_poller: Error: ") >= 1; })) << program.output();
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return program.count(" ERROR tolm_poller: Error: ") >= 2; })) << program.output();
  EXPECT_GE(std::chrono::steady_clock::now() - first, std::chrono::milliseconds(900));
  // Only ERROR records pass without a level filter.
  EXPECT_EQ(program.count(" INFO "), 0u) << program.output();
}

}  // namespace
