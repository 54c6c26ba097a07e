// The sweep transaction against fake Orvane nodes: what is sent, how its answers are judged and
// which spans it leaves.
#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/event_wrapper.hpp"
#include "common/orvane_rpc_pool.hpp"
#include "../src/orvane_rpc_pool_fan_out.hpp"
#include "orvane_hash/hash.hpp"
#include "orvane_pubkey/pubkey.hpp"
#include "orvane_rpc_pool_test_support.hpp"
#include "orvane_sdk/signer/keypair.hpp"
#include "platform/async/channel.hpp"
#include "platform/codec/base58.hpp"
#include "platform/codec/base64.hpp"
#include "platform/codec/sodium.hpp"

namespace {

using namespace pool_test;
using common::event_wrapper::EventWrapper;
using common::shared_struct::CompleteClaim;
using common::shared_struct::CompleteSweep;
using common::shared_structs::checkpoint_event_struct::GenericOtelEventPayload;
using orvane_cross_chain_primitives::types::chain::ChainId;
using orvane_pubkey::Pubkey;
using orvane_sdk::signer::keypair::Keypair;
using Bytes = std::vector<std::uint8_t>;

const std::string kHash44 = "0x7f3a9c2b8e1d4f6a5b0c9e8d7f6a5b4c3d2e1f0a9b";  // 44 characters

// Node answers of a sweep's three steps.
Reply blockhash_reply(const orvane_hash::Hash& hash) {
  return in_response({{"blockhash", hash.to_string()}, {"lastValidBlockHeight", 100}});
}

// Answers a send with the signature in the transaction it carries, as a node does.
Reply echo_signature(const RecordedRequest& request) {
  const auto tx = platform::codec::base64_decode(request.json["params"][0].get<std::string>());
  if (!tx || tx->size() < 67) return Reply::with_error(-32602, "bad transaction");
  return Reply::with_result(platform::codec::base58_encode(std::span<const std::uint8_t>(tx->data() + 3, 64)));
}

ordered_json meta(ordered_json err) {
  ordered_json status = err.is_null() ? ordered_json{{"Ok", nullptr}} : ordered_json{{"Err", err}};
  return {{"err", err},         {"status", status},    {"fee", 5000},
          {"preBalances", {1}}, {"postBalances", {1}}, {"computeUnitsConsumed", 300}};
}

Reply found_reply(ordered_json err = nullptr) {
  return Reply::with_result(
      {{"slot", 9}, {"transaction", {"AAAA", "base64"}}, {"meta", meta(std::move(err))}, {"blockTime", nullptr}});
}

// A node that gives a blockhash, takes the transaction and returns it after `misses` lookups.
struct ChainNode {
  orvane_hash::Hash blockhash = orvane_hash::Hash::new_from_array({7, 7, 7});
  std::atomic<int> misses{0};
  ordered_json execution_error = nullptr;
  FakeNode node;  // last: stops before the state its handlers read

  explicit ChainNode(int lookups_before_found = 0) : misses(lookups_before_found) {
    node.on("getLatestBlockhash", [this](const RecordedRequest&) { return blockhash_reply(blockhash); });
    node.on("sendTransaction", echo_signature);
    node.on("getTransaction", [this](const RecordedRequest&) {
      if (misses.fetch_sub(1) > 0) return Reply::with_result(nullptr);
      return found_reply(execution_error);
    });
  }
};

struct SpanRecord {
  std::string name;
  std::optional<std::string> parent;
  std::string id;
  std::optional<std::string> error;
  bool terminating;
};

class SweepTest : public PoolTest {
 protected:
  SweepTest() {
    auto [sender, receiver] = platform::async::unbounded_channel<GenericOtelEventPayload>();
    receiver_.emplace(std::move(receiver));
    GenericOtelEventPayload root;
    root.span_id = "parent-span";
    root.name = "Send complete data to Orvane";
    parent_.emplace(std::move(root), std::move(sender));
  }

  // Runs one sweep, then collects every span record it sent.
  platform::Status sweep(const OrvaneRpcPool& pool, const Pubkey& pda, std::string hash = kHash44) {
    auto result = run(pool.complete_sweep(CompleteSweep{ChainId::Sui, std::move(hash), pda}, *parent_));
    parent_.reset();  // the last sender: the channel drains and ends
    spans_ = run(drain(&*receiver_));
    return result;
  }

  static boost::asio::awaitable<std::vector<SpanRecord>> drain(
      platform::async::UnboundedReceiver<GenericOtelEventPayload>* receiver) {
    std::vector<SpanRecord> out;
    for (;;) {
      auto receiving = receiver->recv_many(100);
      auto batch = co_await std::move(receiving);
      if (batch.empty()) break;
      for (auto& r : batch) out.push_back({r.name, r.parent_span_id, r.span_id, r.error, r.is_trace_terminating});
    }
    co_return out;
  }

  std::vector<std::string> span_names() const {
    std::vector<std::string> names;
    for (const auto& s : spans_) names.push_back(s.name);
    return names;
  }

  OrvaneRpcPool pool_on(std::vector<std::string> urls, std::uint64_t retry_delay_ms = 1,
                        std::uint32_t retry_max_attempts = 3) {
    return make_pool(std::move(urls), "mainnet", "", retry_delay_ms, retry_max_attempts, keypair_.to_base58_string());
  }

  Keypair keypair_ = Keypair::generate();
  std::optional<platform::async::UnboundedReceiver<GenericOtelEventPayload>> receiver_;
  std::optional<EventWrapper> parent_;
  std::vector<SpanRecord> spans_;
};

Bytes slice(const Bytes& bytes, std::size_t from, std::size_t count) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
               bytes.begin() + static_cast<std::ptrdiff_t>(from + count));
}

Bytes key_bytes(const Pubkey& key) { return Bytes(key.to_bytes().begin(), key.to_bytes().end()); }

TEST_F(SweepTest, SendsTheSignedUpdateAndLooksItUpUntilTheChainReturnsIt) {
  FakeNode broken;
  broken.fallback([](const RecordedRequest&) { return Reply::with_error(-32000, "node is behind"); });
  ChainNode chain(2);  // found at the third lookup
  auto pool = pool_on({broken.url(), chain.node.url()}, 100);
  const Pubkey pda = Pubkey::new_unique();

  const auto started = std::chrono::steady_clock::now();
  auto result = sweep(pool, pda);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(result) << result.error().text();
  // Two pauses before the third lookup, each the retry delay raised to the 500 ms floor.
  EXPECT_GE(elapsed, std::chrono::milliseconds(2 * 500));

  // The blockhash read uses the client's default commitment.
  const auto blockhash_calls = calls(chain.node, "getLatestBlockhash");
  ASSERT_EQ(blockhash_calls.size(), 1u);
  EXPECT_EQ(blockhash_calls[0].json["params"], ordered_json::parse(R"([{"commitment":"finalized"}])"));

  // The transaction as sent: one signature slot, then the legacy message.
  const auto sends = calls(chain.node, "sendTransaction");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(
      sends[0].json["params"][1],
      ordered_json::parse(
          R"({"skipPreflight":true,"preflightCommitment":"processed","encoding":"base64","maxRetries":null,"minContextSlot":null})"));
  const auto decoded = platform::codec::base64_decode(sends[0].json["params"][0].get<std::string>());
  ASSERT_TRUE(decoded);
  const Bytes& tx = *decoded;
  ASSERT_GE(tx.size(), 67u);
  EXPECT_EQ(slice(tx, 0, 3), (Bytes{1, 0x41, 0x00}));
  const Bytes signature = slice(tx, 3, 64);
  const Bytes message = slice(tx, 67, tx.size() - 67);

  const Pubkey sweeper = keypair_.pubkey();
  Bytes expected = {1, 0, 1, 3};
  for (const Pubkey& key : {sweeper, pda, common::orvane_rpc_pool::bridge_program_id()}) {
    const Bytes k = key_bytes(key);
    expected.insert(expected.end(), k.begin(), k.end());
  }
  expected.insert(expected.end(), chain.blockhash.to_bytes().begin(), chain.blockhash.to_bytes().end());
  // One instruction: program 2, accounts 0 and 1, data 4 then the update (completed, hash).
  const Bytes instruction = {1, 2, 2, 0, 1, 50, 4, 1, 44, 0, 0, 0};
  expected.insert(expected.end(), instruction.begin(), instruction.end());
  expected.insert(expected.end(), kHash44.begin(), kHash44.end());
  EXPECT_EQ(message, expected);

  platform::codec::ensure_sodium();
  EXPECT_EQ(crypto_sign_verify_detached(signature.data(), message.data(), message.size(), sweeper.to_bytes().data()),
            0);

  // Looked up by the signature it was sent with.
  const std::string signature_text = platform::codec::base58_encode(signature);
  const auto lookups = calls(chain.node, "getTransaction");
  ASSERT_EQ(lookups.size(), 3u);
  EXPECT_EQ(
      lookups[0].json["params"],
      ordered_json({signature_text,
                    ordered_json::parse(
                        R"({"encoding":"base64","commitment":"confirmed","maxSupportedTransactionVersion":0})")}));

  // One WARN per endpoint failure, the lookups naming the signature. A step decided by the chain
  // node's answer may see the broken node's failure after it, so the order across steps varies.
  ASSERT_TRUE(eventually([&] { return log_.warnings().size() >= 2u + 5u; })) << log_.text();
  const auto warnings = log_.warnings();
  ASSERT_EQ(warnings.size(), 2u + 5u);
  const auto count = [&warnings](const std::string& prefix) {
    return std::count_if(warnings.begin(), warnings.end(), [&](const std::string& w) { return w.starts_with(prefix); });
  };
  EXPECT_EQ(count("Failed to get latest orvane blockhash due to: RPC response error -32000: node is behind; "), 1);
  EXPECT_EQ(count("Failed to send orvane transaction due to: RPC response error -32000: node is behind; "), 1);
  EXPECT_EQ(count("Failed to get transaction status from Orvane due to: "), 5);
  for (const auto& w : warnings) {
    if (w.starts_with("Failed to get transaction status from Orvane due to: ")) {
      EXPECT_TRUE(w.ends_with(" for hash: " + signature_text)) << w;
    }
  }

  // Four spans: the blockhash span nested in the craft span, the others children of the parent.
  ASSERT_EQ(span_names(), (std::vector<std::string>{"Get latest Orvane blockhash", "Craft sweep transaction",
                                                    "Send Orvane transaction", "Get transaction status from Orvane"}));
  EXPECT_EQ(spans_[0].parent, spans_[1].id);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(spans_[i].parent, "parent-span");
  for (const auto& s : spans_) {
    EXPECT_EQ(s.error, std::nullopt) << s.name;
    EXPECT_FALSE(s.terminating);
  }
}

TEST_F(SweepTest, ATransactionExecutedWithAnErrorFailsTheSweep) {
  ChainNode chain;
  chain.execution_error = ordered_json::parse(R"({"InstructionError":[0,{"Custom":6000}]})");
  auto pool = pool_on({chain.node.url()});
  auto result = sweep(pool, Pubkey::new_unique());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text().rfind("Orvane transaction failed with error: Error processing Instruction 0: ", 0),
            0u)
      << result.error().text();
  // The chain's verdict is final: no further lookups.
  EXPECT_EQ(calls(chain.node, "getTransaction").size(), 1u);
  ASSERT_EQ(spans_.size(), 4u);
  EXPECT_EQ(spans_[3].name, "Get transaction status from Orvane");
  EXPECT_EQ(spans_[3].error, result.error().text());
  EXPECT_EQ(log_.warnings(), std::vector<std::string>{result.error().text()});
}

TEST_F(SweepTest, WhenEverySendFailsTheLastEndpointsTextEndsTheSendSpan) {
  ChainNode first, second;
  first.node.on("sendTransaction", [](const RecordedRequest&) { return Reply::with_error(-32002, "first"); });
  second.node.on("sendTransaction", [](const RecordedRequest&) { return Reply::with_error(-32003, "second"); });
  auto pool = pool_on({first.node.url(), second.node.url()});
  auto result = sweep(pool, Pubkey::new_unique());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Failed to send orvane transaction due to: RPC response error -32003: second; ");
  EXPECT_EQ(log_.warnings().size(), 2u);
  // No status span is opened.
  ASSERT_EQ(span_names(), (std::vector<std::string>{"Get latest Orvane blockhash", "Craft sweep transaction",
                                                    "Send Orvane transaction"}));
  EXPECT_EQ(spans_[2].error, result.error().text());
  EXPECT_TRUE(calls(first.node, "getTransaction").empty());
}

TEST_F(SweepTest, WithoutEndpointsTheCraftStepFailsWithAnEmptyText) {
  auto pool = pool_on({});
  auto result = sweep(pool, Pubkey::new_unique());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "");
  ASSERT_EQ(span_names(), (std::vector<std::string>{"Get latest Orvane blockhash", "Craft sweep transaction"}));
  EXPECT_EQ(spans_[0].error, "");
  EXPECT_EQ(spans_[1].error, "");
}

// A chain that confirms 3 s after the send, under the default settings (retry delay 1 ms, 3
// attempts): the 30 lookups would be spent in 30 ms, but the lookups go on while the
// transaction can still land, so one transaction is sent and found.
TEST_F(SweepTest, ASlowConfirmationIsWaitedForWithOneTransaction) {
  ChainNode chain;
  auto sent_at = std::make_shared<std::atomic<std::int64_t>>(0);
  const auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  chain.node.on("sendTransaction", [sent_at, now_ms](const RecordedRequest& request) {
    sent_at->store(now_ms());
    return echo_signature(request);
  });
  chain.node.on("getTransaction", [sent_at, now_ms](const RecordedRequest&) {
    if (now_ms() - sent_at->load() < 3000) return Reply::with_result(nullptr);
    return found_reply();
  });
  auto pool = pool_on({chain.node.url()}, 1, 3);
  auto result = sweep(pool, Pubkey::new_unique());
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(calls(chain.node, "sendTransaction").size(), 1u);
  // Past its 3 attempts, paused at least 500 ms between lookups: about six misses, then the find
  // (fewer where a loaded machine makes each lookup slow).
  const std::size_t lookups = calls(chain.node, "getTransaction").size();
  EXPECT_GT(lookups, 3u);
  EXPECT_LE(lookups, 8u);
  ASSERT_EQ(spans_.size(), 4u);
  EXPECT_EQ(spans_[3].error, std::nullopt);
}

// The lookups stop once both the attempts (ten per configured attempt) are used up and the
// landing window since the send has passed; the failure text is the last endpoint failure's.
TEST_F(SweepTest, LookupsLastForTheWindowAndAtLeastTenTimesTheAttempts) {
  using std::chrono::milliseconds;
  const struct {
    std::uint32_t attempts;
    milliseconds window;
    std::size_t min_lookups, max_lookups;
  } cases[] = {
      {1, milliseconds(0), 10, 10},  // the attempts outlast the window
      // The window outlasts the attempts: lookups at least 100 ms apart, the second one due well
      // within the window whatever a loaded machine makes each lookup cost.
      {0, milliseconds(1000), 2, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempts);
    SCOPED_TRACE(c.window.count());
    ChainNode chain(1000);  // never found
    auto [sender, receiver] = platform::async::unbounded_channel<GenericOtelEventPayload>();
    receiver_.emplace(std::move(receiver));
    parent_.emplace(GenericOtelEventPayload{}, std::move(sender));
    log_.clear();

    auto pool = pool_on({chain.node.url()}, 1, c.attempts);
    pool.set_sweep_lookup({c.window, milliseconds(100)});
    const auto started = std::chrono::steady_clock::now();
    auto result = sweep(pool, Pubkey::new_unique());
    ASSERT_FALSE(result);
    EXPECT_GE(std::chrono::steady_clock::now() - started, c.window);
    const std::size_t lookups = calls(chain.node, "getTransaction").size();
    EXPECT_GE(lookups, c.min_lookups);
    EXPECT_LE(lookups, c.max_lookups);
    const std::string expected = log_.warnings().back();
    EXPECT_EQ(result.error().text(), expected);
    EXPECT_TRUE(expected.starts_with("Failed to get transaction status from Orvane due to: "));
    ASSERT_EQ(spans_.size(), 4u);
    EXPECT_EQ(spans_[3].error, expected);
  }
}

TEST_F(SweepTest, ASweepKeyThatDoesNotReadFailsBeforeAnythingIsSent) {
  ChainNode chain;
  const std::string bad_key = "4vJ9JU1bJJE96FWSJKvHsmmFADCg4gpZQff4P3bkLKi";  // base58, but not 64 bytes
  auto pool = make_pool({chain.node.url()}, "mainnet", "", 1, 3, bad_key);
  auto result = sweep(pool, Pubkey::new_unique());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text().find(bad_key), std::string::npos);
  EXPECT_EQ(chain.node.request_count(), 0u);
  ASSERT_EQ(span_names(), std::vector<std::string>{"Craft sweep transaction"});
  EXPECT_EQ(spans_[0].error, result.error().text());
}

// A first endpoint that accepts a call and never answers it holds no operation: the account read
// is decided by the second endpoint's account once the head start has passed, the submission and
// each sweep step by the second endpoint's success at once. The stuck endpoint gets every call.
TEST_F(SweepTest, AStuckFirstEndpointHoldsNoOperationBeyondTheHeadStart) {
  using common::orvane_rpc_pool::detail::HEAD_START;
  const struct {
    std::string method;  // the call the first endpoint never answers
    bool head_start;
  } cases[] = {{"getAccountInfo", true},
               {"submitCrossChainClaim", false},
               {"getLatestBlockhash", true},
               {"sendTransaction", false},
               {"getTransaction", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    ChainNode stuck, healthy;
    // Far beyond the HTTP time-out; cut short when the node stops.
    stuck.node.on(c.method,
                  [](const RecordedRequest&) { return Reply::with_result(nullptr).after(std::chrono::seconds(60)); });
    healthy.node.on("getAccountInfo", [](const RecordedRequest&) { return account_reply({4, 2}); });
    healthy.node.on("submitCrossChainClaim", [](const RecordedRequest&) { return in_response("Submitted"); });
    auto pool = pool_on({stuck.node.url(), healthy.node.url()});

    const auto started = std::chrono::steady_clock::now();
    if (c.method == "getAccountInfo") {
      auto data = run(pool.get_request_data(Pubkey::new_unique().to_string()));
      ASSERT_TRUE(data) << data.error().text();
      EXPECT_EQ(*data, (Bytes{4, 2}));
    } else if (c.method == "submitCrossChainClaim") {
      auto done = run(pool.complete_request(CompleteClaim{ChainId::Sui, "0xc", Pubkey::new_unique()}));
      ASSERT_TRUE(done) << done.error().text();
    } else {
      auto [sender, receiver] = platform::async::unbounded_channel<GenericOtelEventPayload>();
      receiver_.emplace(std::move(receiver));
      parent_.emplace(GenericOtelEventPayload{}, std::move(sender));
      auto done = sweep(pool, Pubkey::new_unique());
      ASSERT_TRUE(done) << done.error().text();
      ASSERT_EQ(spans_.size(), 4u);
      for (const auto& span : spans_) EXPECT_EQ(span.error, std::nullopt) << span.name;
    }
    // Far under the stuck endpoint's HTTP time-out (30 s), with room for a loaded machine.
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_LT(elapsed, (c.head_start ? HEAD_START : std::chrono::milliseconds(0)) + std::chrono::seconds(3));
    if (c.head_start) {
      EXPECT_GE(elapsed, HEAD_START);
    }
    EXPECT_TRUE(eventually([&] { return calls(stuck.node, c.method).size() == 1; }));
  }
}

// The first endpoint refuses the send at preflight; the second, judged stuck (it holds a read
// past the stuck bound), accepts it a moment later. The send waits for it: one transaction, sent
// and looked up, and no second sweep.
TEST_F(SweepTest, ASendRefusedByOneEndpointWaitsForOneJudgedStuck) {
  auto& leftovers = common::orvane_rpc_pool::detail::LeftoverCalls::process();
  leftovers.set_stuck_bound(std::chrono::milliseconds(100));
  ChainNode refusing, accepting;
  refusing.node.on("getAccountInfo", [](const RecordedRequest&) { return account_reply({4, 2}); });
  refusing.node.on("sendTransaction", [](const RecordedRequest&) {
    return Reply::with_error(-32002, "Transaction simulation failed: Blockhash not found");
  });
  accepting.node.on("getAccountInfo", [](const RecordedRequest&) {
    return account_reply({4, 2}).after(std::chrono::seconds(3));
  });
  accepting.node.on("sendTransaction", [](const RecordedRequest& request) {
    return echo_signature(request).after(std::chrono::milliseconds(200));
  });
  auto pool = pool_on({refusing.node.url(), accepting.node.url()});
  ASSERT_TRUE(run(pool.get_request_data(Pubkey::new_unique().to_string())));  // decided by the first
  std::this_thread::sleep_for(std::chrono::milliseconds(300));                // the second's read is stuck now

  auto done = sweep(pool, Pubkey::new_unique());
  leftovers.set_stuck_bound(common::orvane_rpc_pool::detail::STUCK_BOUND);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(calls(accepting.node, "sendTransaction").size(), 1u);
  EXPECT_EQ(calls(refusing.node, "sendTransaction").size(), 1u);
  // Looked up: whichever endpoint found it first decided, and the other's call may not have
  // reached it yet (or not be sent at all) when the sweep returns.
  EXPECT_FALSE(calls(refusing.node, "getTransaction").empty() && calls(accepting.node, "getTransaction").empty());
  ASSERT_EQ(spans_.size(), 4u);
  for (const auto& span : spans_) EXPECT_EQ(span.error, std::nullopt) << span.name;
}

}  // namespace
