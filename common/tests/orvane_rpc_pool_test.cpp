// The endpoint pool against fake Orvane nodes: construction and discovery, the refresher, the
// account read and the completion submissions.
#include "common/orvane_rpc_pool.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "../src/orvane_rpc_pool_fan_out.hpp"
#include "orvane_pubkey/pubkey.hpp"
#include "orvane_rpc_pool_test_support.hpp"
#include "testing/black_hole.hpp"
#include "testing/child_process.hpp"
#include "testing/http_responder.hpp"

namespace {

using namespace pool_test;
using common::orvane_rpc_pool::detail::LeftoverCalls;
using common::shared_struct::CompleteClaim;
using common::shared_struct::CompleteSwap;
using common::shared_struct::CompleteSweep;
using common::shared_struct::CompleteWithdrawal;
using orvane_cross_chain_primitives::types::chain::ChainId;
using orvane_pubkey::Pubkey;

// A node record of "getClusterNodes"; `rpc` empty leaves the address out.
ordered_json node_record(const std::string& rpc) {
  ordered_json node = {{"pubkey", Pubkey::new_unique().to_string()}, {"gossip", "10.0.0.1:8001"}};
  if (!rpc.empty()) node["rpc"] = rpc;
  return node;
}

std::string loopback(const FakeNode& node) { return "127.0.0.1:" + std::to_string(node.port()); }

// ---- construction ----

TEST_F(PoolTest, MainnetKeepsTheConfiguredListAndContactsNothing) {
  FakeNode seed;
  const std::vector<std::string> configured = {seed.url(), "https://b.example/?a=1", seed.url()};
  {
    auto pool = make_pool(configured, "mainnet", "tok");
    EXPECT_EQ(urls_of(pool), configured);
    // Longer than a refresh period: no refresher either.
    std::this_thread::sleep_for(3 * common::orvane_rpc_pool::REFRESH_INTERVAL);
  }
  EXPECT_EQ(seed.request_count(), 0u);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(PoolTest, RetryDelayNeverWraps) {
  // Near the 64-bit maximum the signed count wrapped to -1 ms.
  const std::chrono::milliseconds year(std::int64_t{365} * 24 * 60 * 60 * 1000);
  EXPECT_EQ(make_pool({}, "mainnet", "", 18446744073709551615ULL, 3).retry_delay(), year);
  EXPECT_EQ(make_pool({}, "mainnet", "", 9223372036854775808ULL, 3).retry_delay(), year);
  EXPECT_EQ(make_pool({}, "mainnet", "", 1234, 3).retry_delay(), std::chrono::milliseconds(1234));
}

TEST_F(PoolTest, OffMainnetTheListIsDiscoveredThroughTheSeedWithoutTheToken) {
  // A network that differs from "mainnet" only in case is not "mainnet".
  for (const std::string network : {"devnet", "Mainnet"}) {
    SCOPED_TRACE(network);
    FakeNode seed, discovered;
    const std::string discovered_rpc = loopback(discovered);
    seed.on("getClusterNodes", [discovered_rpc](const RecordedRequest&) {
      return Reply::with_result(
          ordered_json::array({node_record(discovered_rpc), node_record(""), node_record("[::1]:1")}));
    });
    auto pool = make_pool({seed.url(), "http://ignored.example"}, network, "s3cr3t");
    EXPECT_EQ(urls_of(pool), (std::vector<std::string>{"http://" + discovered_rpc, "http://[::1]:1"}));
    const auto requests = calls(seed, "getClusterNodes");
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().target, "/");
    EXPECT_EQ(requests.front().json["params"], nullptr);

    // Discovered endpoints get the token like configured ones.
    discovered.push("getAccountInfo", in_response(nullptr));
    (void)run(pool.get_request_data(Pubkey::new_unique().to_string()));
    const auto reads = calls(discovered, "getAccountInfo");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].target, "/?token=s3cr3t");
  }
}

TEST_F(PoolTest, AFailedFirstDiscoveryGivesAnEmptyListSilently) {
  FakeNode seed;
  std::atomic<bool> construction_done{false};
  std::atomic<int> answered_during_construction{0};
  seed.on("getClusterNodes", [&](const RecordedRequest&) {
    if (!construction_done) ++answered_during_construction;
    return Reply::with_error(-32000, "node is down");
  });
  auto pool = make_pool({seed.url()}, "devnet");
  const auto warnings_at_return = log_.warnings();
  construction_done = true;
  EXPECT_TRUE(urls_of(pool).empty());
  EXPECT_GE(answered_during_construction.load(), 1);
  // Construction itself logs nothing; only the refresher reports its failures.
  for (const auto& w : warnings_at_return) EXPECT_EQ(w, "Failed to get cluster nodes info from RPC");
  EXPECT_TRUE(eventually([&] { return !log_.warnings().empty(); }));
  EXPECT_EQ(log_.warnings().front(), "Failed to get cluster nodes info from RPC");
}

TEST_F(PoolTest, AnEmptyListOffMainnetHasNoSeedAndNoRefresher) {
  auto pool = make_pool({}, "devnet");
  EXPECT_TRUE(urls_of(pool).empty());
  auto failed = run(pool.get_request_data(Pubkey::new_unique().to_string()));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(log_.lines().empty());
}

// ---- refresher ----

// A seed whose next answers the test scripts: a list of rpc addresses, or a failure.
struct ScriptedSeed {
  std::mutex mutex;
  std::optional<std::vector<std::string>> answer;  // none: fail
  FakeNode node;                                   // last, so it stops before the script goes

  ScriptedSeed() {
    node.on("getClusterNodes", [this](const RecordedRequest&) {
      std::lock_guard lock(mutex);
      if (!answer) return Reply::with_status(503);
      ordered_json nodes = ordered_json::array();
      for (const auto& rpc : *answer) nodes.push_back(node_record(rpc));
      return Reply::with_result(nodes);
    });
  }
  void set(std::optional<std::vector<std::string>> next) {
    std::lock_guard lock(mutex);
    answer = std::move(next);
  }
};

TEST_F(PoolTest, TheRefresherReplacesTheWholeListAndKeepsItWhenDiscoveryFails) {
  ScriptedSeed seed;
  seed.set(std::vector<std::string>{"10.0.0.1:1"});
  auto pool = make_pool({seed.node.url()}, "devnet");
  auto copy = pool;  // copies share the list
  EXPECT_EQ(urls_of(pool), std::vector<std::string>{"http://10.0.0.1:1"});

  seed.set(std::vector<std::string>{"10.0.0.2:2", "10.0.0.3:3"});
  EXPECT_TRUE(eventually([&] { return urls_of(copy).size() == 2; }));
  EXPECT_EQ(urls_of(pool), (std::vector<std::string>{"http://10.0.0.2:2", "http://10.0.0.3:3"}));

  log_.clear();
  seed.set(std::nullopt);
  EXPECT_TRUE(eventually([&] { return log_.warnings().size() >= 2; }));
  EXPECT_EQ(urls_of(pool), (std::vector<std::string>{"http://10.0.0.2:2", "http://10.0.0.3:3"}));
  for (const auto& w : log_.warnings()) EXPECT_EQ(w, "Failed to get cluster nodes info from RPC");

  // A discovery without rpc addresses empties the list.
  seed.set(std::vector<std::string>{});
  EXPECT_TRUE(eventually([&] { return urls_of(pool).empty(); }));
}

TEST_F(PoolTest, TheRefresherStopsOnceTheLastCopyOfItsPoolIsGone) {
  ScriptedSeed seed;
  seed.set(std::vector<std::string>{});
  {
    auto pool = make_pool({seed.node.url()}, "devnet");
    auto copy = pool;
    EXPECT_TRUE(eventually([&] { return calls(seed.node, "getClusterNodes").size() >= 3; }));
  }
  // A refresh under way when the pool went may still finish; then nothing more comes.
  std::this_thread::sleep_for(4 * common::orvane_rpc_pool::REFRESH_INTERVAL);
  const auto settled = seed.node.request_count();
  std::this_thread::sleep_for(5 * common::orvane_rpc_pool::REFRESH_INTERVAL);
  EXPECT_EQ(seed.node.request_count(), settled);
}

// ---- get_request_data ----

TEST_F(PoolTest, AnAddressThatIsNoKeyFailsWithoutAskingAnyEndpoint) {
  FakeNode node;
  auto pool = make_pool({node.url()});
  const struct {
    std::string address;
    std::string text;
  } cases[] = {{"0OIl", "Invalid"}, {"1111", "WrongSize"}};
  for (const auto& c : cases) {
    auto result = run(pool.get_request_data(c.address));
    ASSERT_FALSE(result) << c.address;
    EXPECT_EQ(result.error().text(), c.text);
  }
  EXPECT_EQ(node.request_count(), 0u);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(PoolTest, TheFirstEndpointInListOrderWithTheAccountWins) {
  FakeNode failing, empty, holder, faster;
  const std::string address = Pubkey::new_unique().to_string();
  // Slow answers from the earlier endpoints: the order of the list decides, not arrival.
  failing.push("getAccountInfo", Reply::with_error(-32005, "behind").after(std::chrono::milliseconds(150)));
  empty.push("getAccountInfo", in_response(nullptr).after(std::chrono::milliseconds(100)));
  holder.push("getAccountInfo", account_reply({1, 2, 3}).after(std::chrono::milliseconds(50)));
  faster.push("getAccountInfo", account_reply({9}));
  auto pool = make_pool({failing.url(), empty.url(), holder.url(), faster.url()}, "mainnet", "tok");

  auto data = run(pool.get_request_data(address));
  ASSERT_TRUE(data) << data.error().text();
  EXPECT_EQ(*data, (std::vector<std::uint8_t>{1, 2, 3}));
  // Every endpoint was asked, once, with the read's parameters. The last one's call may still be
  // on its way on a loaded machine: the read did not wait for it.
  for (const FakeNode* node : {&failing, &empty, &holder, &faster}) {
    ASSERT_TRUE(eventually([&] { return !calls(*node, "getAccountInfo").empty(); }));
    const auto requests = calls(*node, "getAccountInfo");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/?token=tok");
    EXPECT_EQ(requests[0].json["params"],
              ordered_json::parse(
                  R"([")" + address +
                  R"(",{"encoding":"base64+zstd","dataSlice":null,"commitment":"confirmed","minContextSlot":null}])"));
  }
  // In list order when they come in time; on a loaded machine the head start may end first, and
  // an earlier endpoint's failure is then logged when it comes.
  ASSERT_TRUE(eventually([&] { return log_.warnings().size() >= 2; })) << log_.text();
  auto warnings = log_.warnings();
  ASSERT_EQ(warnings.size(), 2u);
  if (warnings[0].starts_with("No value")) std::swap(warnings[0], warnings[1]);
  EXPECT_EQ(
      warnings[0].rfind(
          "RPC request failed: Error { request: None, kind: RpcError(ForUser(\"AccountNotFound: pubkey=" + address, 0),
      0u)
      << warnings[0];
  EXPECT_EQ(warnings[1], "No value in response for account address: \"" + address + "\"");
}

// Within the head start the list's order of preference holds: a first endpoint slower than the
// second still decides the read. One judged stuck, here because a call of it is still running
// past the stuck bound, gets no head start: the second endpoint's account decides at once. The
// head start is long beside the first endpoint's lag, so that a loaded machine's delays cannot
// pass for it.
TEST_F(PoolTest, AnEarlierEndpointHasAHeadStartUnlessJudgedStuck) {
  using common::orvane_rpc_pool::detail::HEAD_START;
  using common::orvane_rpc_pool::detail::STUCK_BOUND;
  constexpr std::chrono::milliseconds kLongHeadStart{10000};
  struct Bounds {
    Bounds() { LeftoverCalls::process().set_stuck_bound(std::chrono::milliseconds(50)); }
    ~Bounds() {
      LeftoverCalls::process().set_stuck_bound(STUCK_BOUND);
      LeftoverCalls::process().set_head_start(HEAD_START);
    }
  } bounds;
  for (const bool judged_stuck : {false, true}) {
    SCOPED_TRACE(judged_stuck ? "judged stuck" : "slower");
    FakeNode first, second;
    // Its first call hangs far beyond the HTTP time-out (cut short when the node stops).
    if (judged_stuck) first.push("getAccountInfo", account_reply({1}).after(std::chrono::seconds(60)));
    // Later than the second's, well within the long head start: it wins unless judged stuck.
    const auto delay = std::chrono::milliseconds(judged_stuck ? 3000 : 50);
    first.on("getAccountInfo", [delay](const RecordedRequest&) { return account_reply({1, 1}).after(delay); });
    second.on("getAccountInfo", [](const RecordedRequest&) { return account_reply({2, 2}); });
    auto pool = make_pool({first.url(), second.url()});
    if (judged_stuck) {
      // Decided by the second endpoint once a short head start has passed; the first one's call
      // is left running.
      LeftoverCalls::process().set_head_start(std::chrono::milliseconds(100));
      auto decided = run(pool.get_request_data(Pubkey::new_unique().to_string()));
      ASSERT_TRUE(decided) << decided.error().text();
      EXPECT_EQ(*decided, (std::vector<std::uint8_t>{2, 2}));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    LeftoverCalls::process().set_head_start(kLongHeadStart);
    auto data = run(pool.get_request_data(Pubkey::new_unique().to_string()));
    ASSERT_TRUE(data) << data.error().text();
    const std::vector<std::uint8_t> expected =
        judged_stuck ? std::vector<std::uint8_t>{2, 2} : std::vector<std::uint8_t>{1, 1};
    EXPECT_EQ(*data, expected);
  }
}

TEST_F(PoolTest, AReadWithoutAnyAccountFailsNamingTheAddress) {
  FakeNode null_value, undecodable;
  null_value.on("getAccountInfo", [](const RecordedRequest&) { return in_response(nullptr); });
  undecodable.on("getAccountInfo", [](const RecordedRequest&) {
    return in_response({{"lamports", 1},
                        {"data", {"not zstd", "base64+zstd"}},
                        {"owner", Pubkey().to_string()},
                        {"executable", false},
                        {"rentEpoch", 0}});
  });
  const std::string address = Pubkey::new_unique().to_string();
  const std::string expected =
      "All RPC endpoints failed to get the request data for account address: \"" + address + "\"";

  auto pool = make_pool({null_value.url(), undecodable.url()});
  auto result = run(pool.get_request_data(address));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), expected);
  EXPECT_EQ(log_.warnings(),
            std::vector<std::string>(2, "No value in response for account address: \"" + address + "\""));

  // No endpoint at all: the same failure, nothing logged.
  log_.clear();
  auto none = make_pool({});
  auto empty = run(none.get_request_data(address));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), expected);
  EXPECT_TRUE(log_.warnings().empty());
}

TEST_F(PoolTest, ALongWrongTypedSlotMakesAShortWarning) {
  // 4 Mi U+0085 where the slot's number belongs: quoted whole, the warning's text was 29 MB.
  std::string nel = "\xc2\x85";
  while (nel.size() < (8u << 20)) nel += nel;
  FakeNode node;
  node.push("getAccountInfo", Reply::with_result({{"context", {{"slot", nel}}}, {"value", nullptr}}));
  auto pool = make_pool({node.url()});
  auto read = run(pool.get_request_data(Pubkey::new_unique().to_string()));
  ASSERT_FALSE(read);
  EXPECT_LE(read.error().detailed().size(), 4096u);
  const auto warnings = log_.warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("RPC request failed: ", 0), 0u) << warnings[0].substr(0, 200);
  EXPECT_LE(warnings[0].size(), 8192u);
  EXPECT_NE(warnings[0].find("...(8388608 bytes)"), std::string::npos) << warnings[0].substr(0, 200);
  for (const auto& line : log_.lines()) EXPECT_LE(line.size(), 8192u);
}

TEST_F(PoolTest, TheTokenNeverShowsInWhatThePoolLogsOrReturns) {
  // An endpoint that refuses the connection: its error names the URL the client called.
  const std::string closed_url = "http://127.0.0.1:1/";
  FakeNode refusing;
  refusing.fallback([](const RecordedRequest&) { return Reply::with_status(401); });
  const std::string token = "s3cr3t tok&n";
  auto pool = make_pool({closed_url, refusing.url()}, "mainnet", token);

  const std::string address = Pubkey::new_unique().to_string();
  auto read = run(pool.get_request_data(address));
  ASSERT_FALSE(read);
  auto submitted = run(pool.complete_request(CompleteClaim{ChainId::Sui, "0xabc", Pubkey::new_unique()}));
  ASSERT_FALSE(submitted);

  // Sent percent-encoded as the one "token" parameter.
  ASSERT_FALSE(refusing.requests().empty());
  EXPECT_EQ(refusing.requests().front().target, "/?token=s3cr3t%20tok%26n");
  const auto lines = log_.lines();
  EXPECT_GE(log_.warnings().size(), 2u + 2u * 3u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    EXPECT_EQ(line.find("token"), std::string::npos) << line;
  }
  EXPECT_EQ(read.error().text().find("s3cr3t"), std::string::npos);
  EXPECT_EQ(submitted.error().text().find("s3cr3t"), std::string::npos);
}

// ---- complete_request ----

TEST_F(PoolTest, TheFirstSubmittedAnswerInListOrderEndsTheSubmission) {
  FakeNode duplicate, submitted, later;
  duplicate.fallback([](const RecordedRequest&) { return in_response("Duplicate"); });
  submitted.fallback([](const RecordedRequest&) { return in_response("Submitted"); });
  later.fallback([](const RecordedRequest&) { return in_response("InternalError"); });
  // A long pause would show if the success paused anyway.
  auto pool = make_pool({duplicate.url(), submitted.url(), later.url()}, "mainnet", "", 5000, 3);

  const Pubkey user = Pubkey::new_unique();
  const auto started = std::chrono::steady_clock::now();
  auto result =
      run(pool.complete_request(CompleteSwap{ChainId::Base, "0xhash", "req-1", user, "in-mint", "out-mint",
                                             orvane_cross_chain_primitives::types::u256::U256(std::uint64_t{0})}));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  for (const FakeNode* node : {&duplicate, &submitted, &later}) {
    // The later endpoint's call may still be on its way: the operation did not wait for it.
    ASSERT_TRUE(eventually([&] { return calls(*node, "submitCrossChainCompleteSwap").size() == 1; }));
    const auto requests = calls(*node, "submitCrossChainCompleteSwap");
    EXPECT_EQ(requests[0].json["params"],
              ordered_json({"8453", "0xhash", "req-1", user.to_string(), "in-mint", "out-mint", "0"}));
  }
  // Only the answers of the endpoints listed before the success are judged; the earlier
  // endpoint's may come after the decision.
  ASSERT_TRUE(eventually([&] { return !log_.warnings().empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(log_.warnings(), std::vector<std::string>{"RPC submission on: [" + duplicate.url() +
                                                      "] failed: Duplicate for tx_request hash: \"0xhash\""});
}

// A failure of an endpoint listed before the deciding one that comes after the decision is
// logged once, when its call ends.
TEST_F(PoolTest, AnEarlierEndpointsFailureAfterTheDecisionIsLoggedOnce) {
  using common::orvane_rpc_pool::detail::HEAD_START;
  for (const bool read : {true, false}) {
    SCOPED_TRACE(read ? "read" : "submission");
    FakeNode failing, good;
    // After the decision: the read's comes at the end of the head start, the submission's at once.
    const auto late = HEAD_START + std::chrono::milliseconds(500);
    failing.on("getAccountInfo", [late](const RecordedRequest&) { return in_response(nullptr).after(late); });
    failing.on("submitCrossChainClaim",
               [late](const RecordedRequest&) { return in_response("Duplicate").after(late); });
    good.on("getAccountInfo", [](const RecordedRequest&) { return account_reply({4, 2}); });
    good.on("submitCrossChainClaim", [](const RecordedRequest&) { return in_response("Submitted"); });
    auto pool = make_pool({failing.url(), good.url()});
    log_.clear();

    const std::string address = Pubkey::new_unique().to_string();
    std::string expected;
    if (read) {
      auto data = run(pool.get_request_data(address));
      ASSERT_TRUE(data) << data.error().text();
      EXPECT_EQ(*data, (std::vector<std::uint8_t>{4, 2}));
      expected = "No value in response for account address: \"" + address + "\"";
    } else {
      ASSERT_TRUE(run(pool.complete_request(CompleteClaim{ChainId::Sui, "0xlate", Pubkey::new_unique()})));
      expected = "RPC submission on: [" + failing.url() + "] failed: Duplicate for tx_request hash: \"0xlate\"";
    }
    EXPECT_TRUE(log_.warnings().empty()) << log_.text();
    ASSERT_TRUE(eventually([&] { return !log_.warnings().empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(log_.warnings(), std::vector<std::string>{expected});
  }
}

// The second endpoint accepts connections and never answers. Once the first has answered, the
// list order has decided, so nothing waits for the second's 30-second time-out; it still gets
// every call, and what it might say later is never looked at.
TEST_F(PoolTest, AStuckLaterEndpointDoesNotHoldBackDecidedOperations) {
  FakeNode good;
  good.on("getAccountInfo", [](const RecordedRequest&) { return account_reply({4, 2}); });
  good.on("submitCrossChainClaim", [](const RecordedRequest&) { return in_response("Submitted"); });
  poller_testing::BlackHole stuck;
  auto pool = make_pool({good.url(), stuck.url()}, "mainnet", "", 1, 3);

  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    auto data = run(pool.get_request_data(Pubkey::new_unique().to_string()));
    ASSERT_TRUE(data) << data.error().text();
    EXPECT_EQ(*data, (std::vector<std::uint8_t>{4, 2}));
  }
  ASSERT_TRUE(run(pool.complete_request(CompleteClaim{ChainId::Sui, "0xc", Pubkey::new_unique()})));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(eventually([&] { return stuck.accepted() == 21; })) << stuck.accepted();

  // Hung up on, the stuck endpoint's calls fail now; those failures are discarded unlogged.
  stuck.hang_up();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(log_.warnings().empty()) << log_.text();
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Reads and submissions as the delivery tasks make them, at most `kInWork` at once, against a
// second endpoint that never answers, on `pools` pools one after the other (as poller cycles
// make them), a round of them every stuck bound (shortened here). Once the leftovers of decided
// operations outnumber the operations in work, the oldest of those past the stuck bound are
// cancelled, whichever pool made them, so the descriptors of the process (both ends of every
// loopback connection are in it) and the connections the stuck endpoint holds stay within
// `kInWork` per endpoint, however many operations went by (the first round's calls, made before
// any leftover was stuck, are not cancellable and end at their time-out); each submission still
// reached the stuck endpoint, which the good endpoint waits for before it answers.
class StuckEndpointTest : public PoolTest {
 protected:
  static constexpr std::chrono::milliseconds kStuckBound{50};
  StuckEndpointTest() { LeftoverCalls::process().set_stuck_bound(kStuckBound); }
  ~StuckEndpointTest() override {
    LeftoverCalls::process().set_stuck_bound(common::orvane_rpc_pool::detail::STUCK_BOUND);
  }

  void run_rounds(int pools, int rounds_per_pool) {
    constexpr std::size_t kInWork = 4;
    constexpr std::size_t kEndpoints = 2;
    poller_testing::BlackHole stuck;
    FakeNode good;
    good.on("getAccountInfo", [](const RecordedRequest&) { return account_reply({4, 2}); });
    good.on("submitCrossChainClaim", [&stuck](const RecordedRequest& r) {
      const std::string hash = r.json["params"][1].get<std::string>();
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      auto arrived = [&] {
        for (const auto& bytes : stuck.received()) {
          if (bytes.find("\"" + hash + "\"") != std::string::npos) return true;
        }
        return false;
      };
      while (!arrived() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return in_response("Submitted");
    });
    const std::size_t baseline = open_descriptors();
    const std::size_t bound = baseline + 2 * kInWork * kEndpoints;

    int round = 0;
    for (int made = 0; made < pools; ++made) {
      auto pool = make_pool({good.url(), stuck.url()}, "mainnet", "", 1, 1);
      pool.set_calls_in_work(kInWork);
      for (int in_pool = 1; in_pool <= rounds_per_pool; ++in_pool) {
        ++round;
        std::vector<std::future<platform::Result<std::vector<std::uint8_t>>>> reads;
        for (std::size_t i = 1; i < kInWork; ++i) {
          reads.push_back(boost::asio::co_spawn(
              runtime_.context(), pool.get_request_data(Pubkey::new_unique().to_string()), boost::asio::use_future));
        }
        auto submitted = boost::asio::co_spawn(
            runtime_.context(),
            pool.complete_request(CompleteClaim{ChainId::Sui, "0x" + std::to_string(round), Pubkey::new_unique()}),
            boost::asio::use_future);
        for (auto& read : reads) {
          auto data = read.get();
          ASSERT_TRUE(data) << data.error().text();
        }
        auto done = submitted.get();
        ASSERT_TRUE(done) << done.error().text();
        std::this_thread::sleep_for(kStuckBound + std::chrono::milliseconds(10));
        if (round % 10 == 0) {
          SCOPED_TRACE(round);
          ASSERT_TRUE(eventually([&] { return open_descriptors() <= bound; }))
              << open_descriptors() << " descriptors, " << baseline << " before";
          ASSERT_TRUE(eventually([&] { return stuck.open() <= kInWork * kEndpoints; })) << stuck.open();
        }
      }
    }

    std::size_t submissions = 0;
    for (const auto& bytes : stuck.received()) {
      if (bytes.find("submitCrossChainClaim") != std::string::npos) ++submissions;
    }
    EXPECT_EQ(submissions, static_cast<std::size_t>(round));
    EXPECT_TRUE(log_.warnings().empty()) << log_.text();
  }
};

TEST_F(StuckEndpointTest, AStuckEndpointHoldsNoMoreThanTheCallsInWork) { run_rounds(1, 60); }

// Each poller cycle builds its own pool; the leftovers of the earlier ones still count.
TEST_F(StuckEndpointTest, AStuckEndpointHoldsNoMoreThanTheCallsInWorkAcrossPools) { run_rounds(3, 20); }

TEST_F(PoolTest, EachCompletionKindGoesOutWithItsMethodAndParameters) {
  FakeNode node;
  node.fallback([](const RecordedRequest&) { return in_response("Submitted"); });
  auto pool = make_pool({node.url()});
  const Pubkey key = Pubkey::new_unique();
  ASSERT_TRUE(run(pool.complete_request(CompleteWithdrawal{ChainId::Sui, "0xw", key, "wid", "origin"})));
  ASSERT_TRUE(run(pool.complete_request(CompleteClaim{ChainId::Sui, "0xc", key})));
  const auto requests = node.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].rpc_method, "submitCrossChainCompleteWithdrawal");
  EXPECT_EQ(requests[0].json["params"], ordered_json({"101", "0xw", key.to_string(), "wid", "origin"}));
  EXPECT_EQ(requests[1].rpc_method, "submitCrossChainClaim");
  EXPECT_EQ(requests[1].json["params"], ordered_json({"101", "0xc", key.to_string()}));
}

TEST_F(PoolTest, ASubmissionThatNeverSucceedsMakesEveryAttemptAndPausesAfterEach) {
  FakeNode duplicate, broken;
  duplicate.fallback([](const RecordedRequest&) { return in_response("Duplicate"); });
  broken.fallback([](const RecordedRequest&) { return Reply::with_error(-32603, "internal"); });
  auto pool = make_pool({duplicate.url(), broken.url()}, "mainnet", "", 80, 3);

  const auto started = std::chrono::steady_clock::now();
  auto result = run(pool.complete_request(CompleteClaim{ChainId::Sui, "0xdead", Pubkey::new_unique()}));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "All RPC endpoints failed to submit the request for tx_request hash: \"0xdead\"");
  EXPECT_GE(elapsed, std::chrono::milliseconds(3 * 80));  // three pauses, the last one included
  EXPECT_EQ(calls(duplicate, "submitCrossChainClaim").size(), 3u);
  EXPECT_EQ(calls(broken, "submitCrossChainClaim").size(), 3u);

  const auto warnings = log_.warnings();
  ASSERT_EQ(warnings.size(), 6u);
  for (std::size_t attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(warnings[2 * attempt],
              "RPC submission on: [" + duplicate.url() + "] failed: Duplicate for tx_request hash: \"0xdead\"");
    EXPECT_EQ(warnings[2 * attempt + 1],
              "RPC submission on: [" + broken.url() +
                  "] failed: Error { request: Some(SubmitCrossChainClaim), kind: RpcError(RpcResponseError { code: "
                  "-32603, message: \"internal\", data: Empty }) } for tx_request hash: \"0xdead\"");
  }
}

TEST_F(PoolTest, SubmissionsWithoutAttemptsOrEndpointsFailWithoutCalls) {
  FakeNode node;
  node.fallback([](const RecordedRequest&) { return in_response("Submitted"); });
  const CompleteClaim claim{ChainId::Sui, "0x1", Pubkey::new_unique()};

  auto no_attempts = make_pool({node.url()}, "mainnet", "", 5000, 0);
  const auto started = std::chrono::steady_clock::now();
  auto result = run(no_attempts.complete_request(claim));
  ASSERT_FALSE(result);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));  // no pause either
  EXPECT_EQ(node.request_count(), 0u);

  auto no_endpoints = make_pool({}, "mainnet", "", 1, 3);
  auto empty = run(no_endpoints.complete_request(claim));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "All RPC endpoints failed to submit the request for tx_request hash: \"0x1\"");
  EXPECT_TRUE(log_.warnings().empty());

  // A sweep is never submitted this way.
  auto sweep = run(no_attempts.complete_request(CompleteSweep{ChainId::Sui, "0x2", Pubkey::new_unique()}));
  ASSERT_FALSE(sweep);
  EXPECT_EQ(node.request_count(), 0u);
}

// A submission round that ended without its endpoint judged stuck (its read is held past the
// stuck bound) logs that endpoint's later acceptance once, naming it and the request.
TEST_F(PoolTest, ASubmissionAcceptedAfterItsRoundEndedIsLoggedOnce) {
  auto& leftovers = common::orvane_rpc_pool::detail::LeftoverCalls::process();
  leftovers.set_stuck_bound(std::chrono::milliseconds(100));
  FakeNode refusing, accepting;
  refusing.on("getAccountInfo", [](const RecordedRequest&) { return account_reply({4, 2}); });
  refusing.on("submitCrossChainClaim", [](const RecordedRequest&) { return in_response("Duplicate"); });
  accepting.on("getAccountInfo", [](const RecordedRequest&) {
    return account_reply({4, 2}).after(std::chrono::seconds(3));
  });
  accepting.on("submitCrossChainClaim",
               [](const RecordedRequest&) { return in_response("Submitted").after(std::chrono::milliseconds(200)); });
  auto pool = make_pool({refusing.url(), accepting.url()}, "mainnet", "", 1, 1);
  ASSERT_TRUE(run(pool.get_request_data(Pubkey::new_unique().to_string())));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  log_.clear();

  EXPECT_FALSE(run(pool.complete_request(CompleteClaim{ChainId::Sui, "0xlanded", Pubkey::new_unique()})));
  leftovers.set_stuck_bound(common::orvane_rpc_pool::detail::STUCK_BOUND);
  const std::string accepted =
      "RPC submission on: [" + accepting.url() + "] accepted after its round ended for tx_request hash: \"0xlanded\"";
  ASSERT_TRUE(eventually([&] { return log_.warnings().size() >= 2; })) << log_.text();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(log_.warnings(), (std::vector<std::string>{"RPC submission on: [" + refusing.url() +
                                                           "] failed: Duplicate for tx_request hash: \"0xlanded\"",
                                                       accepted}));
}

// Once an operation is decided, an endpoint listed before the deciding one that answered 429 is
// not sent the call again; its 429 is its failure, logged once.
TEST_F(PoolTest, ADecidedOperationsCallIsNotResentAfter429) {
  for (const bool read : {true, false}) {
    SCOPED_TRACE(read ? "read" : "submission");
    FakeNode limiting, good;
    const Reply too_many = Reply::with_status(429).header("Retry-After", "1");
    limiting.on("getAccountInfo", [too_many](const RecordedRequest&) { return too_many; });
    limiting.on("submitCrossChainClaim", [too_many](const RecordedRequest&) { return too_many; });
    good.on("getAccountInfo", [](const RecordedRequest&) { return account_reply({4, 2}); });
    good.on("submitCrossChainClaim", [](const RecordedRequest&) { return in_response("Submitted"); });
    auto pool = make_pool({limiting.url(), good.url()});
    log_.clear();
    if (read) {
      ASSERT_TRUE(run(pool.get_request_data(Pubkey::new_unique().to_string())));
    } else {
      ASSERT_TRUE(run(pool.complete_request(CompleteClaim{ChainId::Sui, "0x429", Pubkey::new_unique()})));
    }
    ASSERT_TRUE(eventually([&] { return !log_.warnings().empty(); })) << log_.text();
    // Past the pause the 429 asked for, with room for a loaded machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(limiting.request_count(), 1u);
    ASSERT_EQ(log_.warnings().size(), 1u) << log_.text();
    const std::string line = log_.warnings()[0];
    EXPECT_TRUE(line.find("Status(429)") != std::string::npos ||
                line.find("(429 Too Many Requests)") != std::string::npos)
        << line;
  }
}

// A keep-alive node (the fake nodes serve one request per connection) that answers account reads
// and claim submissions after `delay`.
std::unique_ptr<poller_testing::HttpResponder> keep_alive_node(std::chrono::milliseconds delay) {
  const ordered_json account = *account_reply({4, 2}).result;
  auto answer = [account](std::string_view body) {
    const auto request = ordered_json::parse(body);
    ordered_json reply = {{"jsonrpc", "2.0"}};
    reply["result"] =
        request["method"] == "getAccountInfo" ? account : ordered_json{{"context", context()}, {"value", "Submitted"}};
    reply["id"] = request["id"];
    return reply.dump();
  };
  return std::make_unique<poller_testing::HttpResponder>(answer, delay);
}

// One delivery task's share of a backlog: a read and a claim submission per round, each followed
// by `pause` (the task's other work), after `head_start` (so the tasks do not move in step). How
// many of them failed.
boost::asio::awaitable<int> work_through(OrvaneRpcPool pool, std::string name, std::chrono::microseconds head_start,
                                         int rounds, std::chrono::milliseconds pause) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, head_start);
  auto started = timer.async_wait(boost::asio::use_awaitable);
  co_await std::move(started);
  int failed = 0;
  for (int round = 0; round < rounds; ++round) {
    auto reading = pool.get_request_data(Pubkey::new_unique().to_string());
    if (!co_await std::move(reading)) ++failed;
    timer.expires_after(pause);
    auto read_pause = timer.async_wait(boost::asio::use_awaitable);
    co_await std::move(read_pause);
    auto submitting =
        pool.complete_request(CompleteClaim{ChainId::Sui, name + "-" + std::to_string(round), Pubkey::new_unique()});
    if (!co_await std::move(submitting)) ++failed;
    timer.expires_after(pause);
    auto submit_pause = timer.async_wait(boost::asio::use_awaitable);
    co_await std::move(submit_pause);
  }
  co_return failed;
}

// Backlogs of operations in work at once against two healthy endpoints, the second further away
// than the first. Each operation is decided by the first; its call to the second is left running,
// and at a high rate many are at once, far more than the operations in work. None of them is
// stuck, so none is cancelled: the second endpoint answers every call on the connection it came
// on, and opens connections only for the calls it has at once.
TEST_F(PoolTest, AHealthySlowerEndpointKeepsItsConnectionsAndReceivesEveryCall) {
  const struct {
    std::size_t in_work;
    int first_ms, second_ms, pause_ms, rounds;
  } cases[] = {{10, 0, 20, 0, 50}, {10, 0, 50, 0, 50}, {10, 1, 21, 1, 50}, {10, 40, 60, 0, 10},
               {100, 0, 20, 0, 5}, {100, 0, 50, 0, 5}, {100, 50, 80, 0, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.in_work << " in work, " << c.first_ms << " ms and " << c.second_ms << " ms, "
                                      << c.pause_ms << " ms between calls");
    const std::size_t operations = c.in_work * static_cast<std::size_t>(c.rounds) * 2;
    auto first = keep_alive_node(std::chrono::milliseconds(c.first_ms));
    auto second = keep_alive_node(std::chrono::milliseconds(c.second_ms));
    first->record(operations);
    second->record(operations);
    auto pool = make_pool({first->url(), second->url()}, "mainnet", "", 1, 1);
    pool.set_calls_in_work(c.in_work);

    std::vector<std::future<int>> tasks;
    for (std::size_t t = 0; t < c.in_work; ++t) {
      tasks.push_back(boost::asio::co_spawn(
          runtime_.context(),
          work_through(pool, "0xtask" + std::to_string(t), std::chrono::microseconds(40000 * t / c.in_work), c.rounds,
                       std::chrono::milliseconds(c.pause_ms)),
          boost::asio::use_future));
    }
    for (auto& task : tasks) EXPECT_EQ(task.get(), 0);

    // A submission is decided by the first answer to come, so on a loaded machine the first
    // node's call can be the one left running: wait for both nodes.
    EXPECT_TRUE(eventually([&] { return second->served() == operations; })) << second->served();
    EXPECT_TRUE(eventually([&] { return first->served() == operations; })) << first->served();
    EXPECT_EQ(second->cut_off(), 0u);
    EXPECT_EQ(first->cut_off(), 0u);
    // About a connection for each call at once (those on their way in or back, which the node does
    // not see, add some on a loaded machine), not one per call.
    EXPECT_LE(second->accepted(), 2 * second->peak_held() + 10) << second->peak_held() << " at once";
    std::printf(
        "%zu in work, %d ms and %d ms, %d ms between calls: %zu operations, second node %llu connections "
        "for %llu calls at once, %llu cut off\n",
        c.in_work, c.first_ms, c.second_ms, c.pause_ms, operations, static_cast<unsigned long long>(second->accepted()),
        static_cast<unsigned long long>(second->peak_held()), static_cast<unsigned long long>(second->cut_off()));
    for (const auto* node : {first.get(), second.get()}) {
      std::set<std::string> submitted;
      for (const auto& exchange : node->recorded()) {
        const auto request = ordered_json::parse(exchange.body);
        if (request["method"] == "submitCrossChainClaim") submitted.insert(request["params"][1].get<std::string>());
      }
      EXPECT_EQ(submitted.size(), operations / 2);
    }
  }
  EXPECT_TRUE(log_.warnings().empty()) << log_.text();
}

// ---- descriptors ----

constexpr const char* kDescriptorChild = "POOL_TEST_DESCRIPTOR_CHILD";
constexpr std::size_t kHighPrefetch = 500;

// The child of the test below: the pool, at a prefetch of 500 with a stuck second endpoint, under a
// hard limit of 1,024 descriptors (the common default soft limit). Its exit status is 0 when no
// operation failed.
int run_descriptor_child(const std::string& urls) {
  rlimit limit{1024, 1024};
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    std::puts("cannot lower the descriptor limit");
    return 3;
  }
  const auto comma = urls.find(',');
  auto runtime = platform::async::Runtime::create(4);
  if (!runtime || !runtime->start()) return 4;
  auto pool = runtime->block_on(build({urls.substr(0, comma), urls.substr(comma + 1)}, "", "mainnet", 1, 1, ""));
  pool->set_calls_in_work(kHighPrefetch);
  constexpr int kRounds = 10;
  std::vector<std::future<int>> tasks;
  for (std::size_t t = 0; t < kHighPrefetch; ++t) {
    tasks.push_back(
        boost::asio::co_spawn(runtime->context(),
                              work_through(*pool, "0xtask" + std::to_string(t), std::chrono::microseconds(200 * t),
                                           kRounds, std::chrono::milliseconds(50)),
                              boost::asio::use_future));
  }
  int failed = 0;
  for (auto& task : tasks) failed += task.get();
  std::printf("%d of %zu operations failed\n", failed, kHighPrefetch * kRounds * 2);
  std::fflush(stdout);
  return failed == 0 ? 0 : 1;
}

// The test binary started as that child runs only it, once every static object is made.
class DescriptorChild : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* urls = std::getenv(kDescriptorChild);
    if (urls != nullptr) std::_Exit(run_descriptor_child(urls));
  }
};
[[maybe_unused]] ::testing::Environment* const descriptor_child =
    ::testing::AddGlobalTestEnvironment(new DescriptorChild);

// At a prefetch of 500 a stuck endpoint's leftovers stay within what the limit leaves after the
// calls in work, so under 1,024 descriptors no operation fails.
TEST(PoolDescriptors, AStuckEndpointAtAHighPrefetchLosesNothingUnderTheCommonLimit) {
  // The stuck endpoint holds the child's connections in this process.
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
  poller_testing::BlackHole stuck;
  auto good = keep_alive_node(std::chrono::milliseconds(0));
  std::mutex mutex;
  std::string output;
  {
    poller_testing::ChildProcess child(std::filesystem::read_symlink("/proc/self/exe").string(), {},
                                       {std::string(kDescriptorChild) + "=" + good->url() + "," + stuck.url()},
                                       [&](std::string_view line, std::int64_t) {
                                         std::lock_guard lock(mutex);
                                         output.append(line).push_back('\n');
                                       });
    child.finish(0, std::chrono::seconds(120));
    std::lock_guard lock(mutex);
    EXPECT_EQ(child.how_it_ended(), "exit status 0") << output;
  }
  EXPECT_NE(output.find("0 of 10000 operations failed"), std::string::npos) << output;
  EXPECT_EQ(good->served(), 10000u);
}

}  // namespace
