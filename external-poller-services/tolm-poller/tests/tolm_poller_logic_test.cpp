/*
 * Tests TolmPollerLogic, which checks one poller message against Sui. It reads the base58 digest,
 * fetches the transaction block through a SuiApi, retries failed fetches with a doubling delay,
 * and turns a successful block into the partial completion for the request type. ScriptedSui
 * answers from a queue of results, and record_pause collects the requested waits in g_pauses
 * without sleeping. Every step sends a span record into the fixture's channel, and log lines are
 * captured for has_line. LogicOverHttp runs the same logic through the real client, a FakeNode and
 * the default timer.
 */
#include "tolm_poller/tolm_poller_logic.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/codec/base58.hpp"
#include "platform/debug.hpp"
#include "testing/fake_node.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_async.hpp"

namespace {

namespace asio = boost::asio;
namespace ces = common::shared_structs::checkpoint_event_struct;
namespace ss = common::shared_struct;
using common::event_wrapper::EventWrapper;
using Json = nlohmann::ordered_json;
using poller_testing::FakeNode;
using poller_testing::Reply;
using poller_testing::run_async;
using RequestType = common::transaction_execution_struct::TransactionExecutionRequestType;
using platform::Result;
using tolm_poller::sui_client::SuiApi;
using tolm_poller::sui_client::SuiTransactionBlockResponse;
using tolm_poller::tolm_poller_logic::TolmPollerLogic;

const std::string kZeros62(62, '0');
const std::string kContract = "0x" + kZeros62 + "ab";
const std::string kSwapType = kContract + "::liquidity_pool::SwapEvent";
// A base58 account key used as the request account address; Claim and Sweep parse it as a Pubkey.
const std::string kAccount = "9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin";

// Encodes 32 bytes, the digest length the logic demands (see
// UnreadableDigestsFailBeforeAnyRequestOrSpan).
std::string digest_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  bytes[0] = 0x11;
  return platform::codec::base58_encode(bytes);
}
const std::string kDigest = digest_of(7);
// The form in which error texts and log lines name the transaction.
const std::string kLabel = "TransactionDigest(" + kDigest + ")";

Json event(std::string package, std::string type, Json parsed) {
  return Json{{"id", {{"txDigest", kDigest}, {"eventSeq", "0"}}},
              {"packageId", std::move(package)},
              {"transactionModule", "liquidity_pool"},
              {"sender", "0x" + kZeros62 + "99"},
              {"type", std::move(type)},
              {"parsedJson", std::move(parsed)}};
}
// The amount is a JSON string by default, as the logic expects; OutputAmounts shows that a JSON
// number such as 5 is not taken as an amount.
Json swap_event(Json amount = "1000") {
  return event(kContract, kSwapType, Json{{"output_amount", std::move(amount)}});
}

// A transaction-block result as a node sends it; `events` null leaves the member out.
Json block(Json events, std::optional<std::string> status = "success") {
  // With status nullopt the effects member is left out entirely, not just its status.
  Json out = {{"digest", kDigest}};
  if (status) out["effects"] = {{"messageVersion", "v1"}, {"status", {{"status", *status}}}};
  if (!events.is_null()) out["events"] = std::move(events);
  return out;
}

// Answers scripted results, then fails; records every digest asked for.
class ScriptedSui final : public SuiApi {
 public:
  // Results are read later by read_transaction_block, so a malformed JSON result fails exactly as
  // it would through the real client.
  void push(Json result) {
    std::lock_guard lock(mutex_);
    script_.emplace_back(std::move(result));
  }
  void push_failure(std::string text) {
    std::lock_guard lock(mutex_);
    script_.emplace_back(platform::fail(std::move(text)));
  }
  std::vector<std::string> digests() const {
    std::lock_guard lock(mutex_);
    return digests_;
  }

  // Each call first records the digest, then takes the next scripted entry under the lock. Once
  // the queue is empty, every call fails with "node down", which is the text the back-off spans
  // expect. The method is const, so the fields it changes are mutable.
  asio::awaitable<Result<SuiTransactionBlockResponse>> get_transaction_block(std::string digest) const override {
    Result<Json> next = platform::fail("node down");
    {
      std::lock_guard lock(mutex_);
      digests_.push_back(std::move(digest));
      if (!script_.empty()) {
        next = std::move(script_.front());
        script_.pop_front();
      }
    }
    // A scripted failure keeps its own text, which then appears inside the logic's retry messages.
    if (!next) return ready(platform::fail(std::move(next.error())));
    return ready(tolm_poller::sui_client::read_transaction_block(*next));
  }

 private:
  // Wraps a value in a coroutine that finishes without suspending.
  static asio::awaitable<Result<SuiTransactionBlockResponse>> ready(Result<SuiTransactionBlockResponse> r) {
    co_return r;
  }
  mutable std::mutex mutex_;
  mutable std::deque<Result<Json>> script_;
  mutable std::vector<std::string> digests_;
};

// The back-off waits asked for, without waiting.
std::mutex g_pause_mutex;
// Global because record_pause is passed as a plain function pointer and cannot capture a fixture.
// SetUp and the back-off cases clear it before use.
std::vector<std::uint64_t> g_pauses;
// Returns at once, so retries cost no time while each requested delay is still recorded.
asio::awaitable<void> record_pause(std::chrono::milliseconds d) {
  {
    std::lock_guard lock(g_pause_mutex);
    g_pauses.push_back(static_cast<std::uint64_t>(d.count()));
  }
  co_return;
}

struct Logic : ::testing::Test {
  using Channel = std::pair<platform::async::UnboundedSender<ces::GenericOtelEventPayload>,
                            platform::async::UnboundedReceiver<ces::GenericOtelEventPayload>>;

  // EventWrapper sends span records into first, and spans() drains them from second.
  Channel channel = platform::async::unbounded_channel<ces::GenericOtelEventPayload>();
  std::shared_ptr<ScriptedSui> sui = std::make_shared<ScriptedSui>();
  std::optional<poller_testing::LogCapture> log_;

  void SetUp() override {
    {
      std::lock_guard lock(g_pause_mutex);
      g_pauses.clear();
    }
    // Captures log lines at info level and above for the whole test; TearDown drops the capture.
    log_.emplace("info");
  }
  void TearDown() override { log_.reset(); }

  // Defaults to 1000 ms and 3 attempts, uses the recording timer, and sets kContract; a refused
  // contract is reported but the logic is still returned.
  TolmPollerLogic logic(std::uint64_t delay = 1000, std::uint32_t attempts = 3) {
    TolmPollerLogic out(sui, delay, attempts, &record_pause);
    EXPECT_TRUE(out.set_contract_address(kContract));
    return out;
  }

  // Every step span must name "check-span" as its parent, and this check span itself is never
  // sent.
  EventWrapper check_span() {
    ces::GenericOtelEventPayload payload;
    payload.span_id = "check-span";
    payload.name = "Check transaction status";
    return EventWrapper(payload, channel.first);
  }

  static ss::PollerMessage message(RequestType type, std::string hash = kDigest, std::string account = kAccount) {
    return ss::PollerMessage{.transaction_hash = std::move(hash),
                             .orvane_transaction_hash = std::nullopt,
                             .type = type,
                             .request_account_address = std::move(account),
                             .request_account_data = {},
                             .retry_count = 0,
                             .absolute_start_time_ms = 0};
  }

  Result<ss::CompleteData> check(const TolmPollerLogic& l, const ss::PollerMessage& m) {
    // The swap request carries empty bytes. run_async drives process_message to its end.
    return run_async(l.process_message(m, ss::SwapRequest(ss::SwapRequest::Bytes{}), check_span()));
  }
  Result<ss::CompleteData> check(RequestType type) { return check(logic(), message(type)); }

  // Every span record sent so far.
  std::vector<ces::GenericOtelEventPayload> spans() {
    // A marker record goes in after everything already sent. Reading batches of up to 1000 until
    // the marker appears collects exactly the earlier records and never waits on an empty channel.
    ces::GenericOtelEventPayload marker;
    marker.span_id = "marker";
    EXPECT_TRUE(channel.first.send(marker));
    std::vector<ces::GenericOtelEventPayload> out;
    for (;;) {
      auto batch = run_async(channel.second.recv_many(1000));
      for (auto& p : batch) {
        if (p.span_id == "marker") return out;
        out.push_back(std::move(p));
      }
    }
  }

  std::vector<std::string> log_lines() const { return log_->lines(); }
  static std::vector<std::uint64_t> pauses() {
    std::lock_guard lock(g_pause_mutex);
    return g_pauses;
  }
};

// Substring match, so callers pass the level and logger prefix along with the text.
bool has_line(const std::vector<std::string>& lines, const std::string& level_and_text) {
  for (const auto& l : lines) {
    if (l.find(level_and_text) != std::string::npos) return true;
  }
  return false;
}

// Without a prefix, the 64-digit form is accepted, while 40 or 66 digits are refused. Accepted
// forms are padded with leading zeros and lowercased; for example "0x" + 63 digits gains one
// leading 0. A refusal leaves both the address and the swap suffix empty.
TEST_F(Logic, ContractAddressForms) {
  const std::string digits = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
  std::string lower = digits;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  struct Good {
    std::string text;
    std::string canonical;
  };
  const std::vector<Good> good = {
      {"0x2", "0x" + std::string(63, '0') + "2"},
      {"0x", "0x" + std::string(64, '0')},
      {digits, "0x" + lower},
      {"0x" + digits, "0x" + lower},
      {"0x" + digits.substr(1), "0x0" + lower.substr(1)},
  };
  for (const auto& g : good) {
    TolmPollerLogic l(sui, 1000, 3);
    ASSERT_TRUE(l.set_contract_address(g.text)) << g.text;
    EXPECT_EQ(l.contract_address(), g.canonical) << g.text;
    EXPECT_EQ(l.swap_event_suffix(), "::liquidity_pool::SwapEvent");
  }
  const std::vector<std::string> bad = {
      "",
      digits.substr(0, 40),
      "0x" + digits + "0",
      "0x" + digits + "00",
      "0X" + digits,
      digits + "00",
      "0x2 ",
      " 0x2",
      "0xg",
      digits.substr(1) + "g",
      "0x0x2",
  };
  for (const auto& b : bad) {
    TolmPollerLogic l(sui, 1000, 3);
    auto set = l.set_contract_address(b);
    ASSERT_FALSE(set) << b;
    // The message starts with the input in debug_text form, so a refused address is shown quoted.
    EXPECT_EQ(set.error().text().rfind("Invalid contract address " + platform::debug_text(b) + ": ", 0), 0u)
        << set.error().text();
    EXPECT_EQ(l.contract_address(), "");
    EXPECT_EQ(l.swap_event_suffix(), "");
  }
}

// The queue is consumed in order: five blocks with no events serve the two withdrawals, the claim,
// the sweep and the first swap. The sixth block carries "+000123", which becomes 123. The two
// withdrawals yield different non-default users, and all six fetches ask for kDigest.
TEST_F(Logic, EachRequestTypeYieldsItsPartialCompletion) {
  for (int i = 0; i < 5; ++i) sui->push(block(Json::array()));
  sui->push(block(Json::array({swap_event("+000123")})));
  const auto account = ss::Pubkey::from_str(kAccount).value();

  auto w1 = check(RequestType::Withdrawal);
  auto w2 = check(RequestType::Withdrawal);
  ASSERT_TRUE(w1 && w2);
  const auto& a = std::get<ss::CompleteWithdrawal>(*w1);
  const auto& b = std::get<ss::CompleteWithdrawal>(*w2);
  EXPECT_EQ(a.chain_id, ss::ChainId::Sui);
  EXPECT_EQ(a.transaction_hash, kDigest);
  EXPECT_EQ(a.withdrawal_request_id, "");
  EXPECT_EQ(a.origin_mint, "");
  EXPECT_NE(a.user, ss::Pubkey());
  EXPECT_NE(a.user, b.user);

  auto claim = check(RequestType::Claim);
  ASSERT_TRUE(claim) << claim.error().text();
  EXPECT_EQ(std::get<ss::CompleteClaim>(*claim),
            (ss::CompleteClaim{
                .chain_id = ss::ChainId::Sui, .transaction_hash = kDigest, .request_account_address = account}));

  auto sweep = check(RequestType::Sweep);
  ASSERT_TRUE(sweep) << sweep.error().text();
  EXPECT_EQ(
      std::get<ss::CompleteSweep>(*sweep),
      (ss::CompleteSweep{.chain_id = ss::ChainId::Sui, .transaction_hash = kDigest, .deposit_request_pda = account}));

  // A swap with an empty list is refused; the last scripted block carries the swap event.
  auto empty_swap = check(RequestType::Swap);
  ASSERT_FALSE(empty_swap);
  EXPECT_EQ(empty_swap.error().text(), "No last event found");

  auto swap = check(RequestType::Swap);
  ASSERT_TRUE(swap) << swap.error().text();
  const auto& s = std::get<ss::CompleteSwap>(*swap);
  EXPECT_EQ(s.chain_id, ss::ChainId::Sui);
  EXPECT_EQ(s.transaction_hash, kDigest);
  EXPECT_EQ(s.swap_request_id, "");
  EXPECT_EQ(s.input_mint, "");
  EXPECT_EQ(s.output_mint, "");
  EXPECT_NE(s.user, ss::Pubkey());
  EXPECT_EQ(s.output_amount, ss::U256(std::uint64_t{123}));
  EXPECT_EQ(sui->digests(), std::vector<std::string>(6, kDigest));
}

// The package id is compared in canonical form, so "0x2" and upper-case "0xAB" match. The type is
// matched on its module and struct prefix, so type arguments, a longer struct name and a type
// address from another package still pass. Only the last event counts, and its parsedJson must be
// a non-empty object.
TEST_F(Logic, SwapEventMatching) {
  const std::string two = "0x" + kZeros62 + "02";
  struct Case {
    const char* name;
    std::string contract;
    Json events;
    std::optional<std::string> error;  // none: the swap yields its amount (1000)
  };
  const Json amount = {{"output_amount", "1000"}};
  const std::vector<Case> cases = {
      {"canonical match", kContract, Json::array({swap_event()}), std::nullopt},
      {"short package id", "0x2", Json::array({event("0x2", "0x2::liquidity_pool::SwapEvent", amount)}), std::nullopt},
      {"upper-case package id", kContract, Json::array({event("0xAB", "0xab::liquidity_pool::SwapEvent", amount)}),
       std::nullopt},
      {"type parameters", kContract,
       Json::array({event(kContract, "0xab::liquidity_pool::SwapEvent<0x2::sui::SUI, 0x3::usdc::USDC>", amount)}),
       std::nullopt},
      {"longer struct name", kContract, Json::array({event(kContract, kSwapType + "V2", amount)}), std::nullopt},
      {"suffix from another package", kContract,
       Json::array({event(kContract, "0x2::liquidity_pool::SwapEvent", amount)}), std::nullopt},
      {"other package", kContract, Json::array({event(two, kSwapType, amount)}), "Not a swap event for tx " + kLabel},
      {"other module", kContract, Json::array({event(kContract, kContract + "::pool::SwapEvent", amount)}),
       "Not a swap event for tx " + kLabel},
      {"earlier swap event only", kContract,
       Json::array({swap_event(), event(kContract, kContract + "::liquidity_pool::DepositEvent", amount)}),
       "Not a swap event for tx " + kLabel},
      {"no events", kContract, Json::array(), "No last event found"},
      {"parsedJson an array", kContract, Json::array({event(kContract, kSwapType, Json::array({1}))}),
       "No parsed data"},
      {"parsedJson a string", kContract, Json::array({event(kContract, kSwapType, "x")}), "No parsed data"},
      {"parsedJson empty", kContract, Json::array({event(kContract, kSwapType, Json::object())}), "No parsed data"},
  };
  for (const auto& c : cases) {
    sui->push(block(c.events));
    TolmPollerLogic l(sui, 1000, 3, &record_pause);
    ASSERT_TRUE(l.set_contract_address(c.contract));
    auto got = check(l, message(RequestType::Swap));
    if (c.error) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(std::get<ss::CompleteSwap>(*got).output_amount, ss::U256(std::uint64_t{1000})) << c.name;
    }
  }
}

// An amount is a decimal string with an optional "+" and leading zeros, for example "0012" becomes
// 12. max is the largest value U256 holds, and one more is too large. A number value or a missing
// member gives "No output amount found".
TEST_F(Logic, OutputAmounts) {
  const std::string max = "115792089237316195423570985008687907853269984665640564039457584007913129639935";
  const std::string too_big = "115792089237316195423570985008687907853269984665640564039457584007913129639936";
  struct Case {
    Json amount;  // null: the member is left out
    std::optional<std::string> value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"+5", "5", ""},
      {"0012", "12", ""},
      {max, max, ""},
      {"1e3", std::nullopt, "Invalid output amount \"1e3\" for tx " + kLabel + ": a character is not in the range 0-9"},
      {"-1", std::nullopt, "Invalid output amount \"-1\" for tx " + kLabel + ": a character is not in the range 0-9"},
      {"5 ", std::nullopt, "Invalid output amount \"5 \" for tx " + kLabel + ": a character is not in the range 0-9"},
      {"", std::nullopt, "Invalid output amount \"\" for tx " + kLabel + ": a character is not in the range 0-9"},
      {too_big, std::nullopt,
       "Invalid output amount \"" + too_big + "\" for tx " + kLabel + ": the number is too large for the type"},
      {5, std::nullopt, "No output amount found"},
      {nullptr, std::nullopt, "No output amount found"},
  };
  for (const auto& c : cases) {
    Json parsed = {{"pool", "p"}};
    if (!c.amount.is_null()) parsed["output_amount"] = c.amount;
    sui->push(block(Json::array({event(kContract, kSwapType, parsed)})));
    auto got = check(RequestType::Swap);
    if (c.value) {
      ASSERT_TRUE(got) << c.amount.dump() << ": " << got.error().text();
      EXPECT_EQ(std::get<ss::CompleteSwap>(*got).output_amount.to_string(), *c.value);
    } else {
      ASSERT_FALSE(got) << c.amount.dump();
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

// Every request type fails the same way: a failure status or missing effects give "Transaction
// failed", and missing or null events give "No events found". Both errors are also logged at ERROR
// level.
TEST_F(Logic, FailedOrMissingEffectsAndMissingEventsFailEveryType) {
  for (RequestType type : {RequestType::Swap, RequestType::Withdrawal, RequestType::Claim, RequestType::Sweep}) {
    sui->push(block(Json::array({swap_event()}), "failure"));
    sui->push(block(Json::array({swap_event()}), std::nullopt));
    for (int i = 0; i < 2; ++i) {
      auto got = check(type);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "Transaction failed for tx " + kLabel);
    }
    sui->push(block(nullptr));
    sui->push(Json{{"digest", kDigest}, {"effects", {{"status", {{"status", "success"}}}}}, {"events", nullptr}});
    for (int i = 0; i < 2; ++i) {
      auto got = check(type);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "No events found for tx " + kLabel);
    }
  }
  const auto lines = log_lines();
  EXPECT_TRUE(has_line(lines, "ERROR tolm_poller::tolm_poller_logic: Transaction failed for tx " + kLabel));
  EXPECT_TRUE(has_line(lines, "ERROR tolm_poller::tolm_poller_logic: No events found for tx " + kLabel));
}

// A digest must decode to exactly 32 bytes; "0" is no base58 character. These checks run before
// any fetch or span, so the script and the channel stay empty.
TEST_F(Logic, UnreadableDigestsFailBeforeAnyRequestOrSpan) {
  const std::string short_digest = platform::codec::base58_encode(std::vector<std::uint8_t>(31, 9));
  const std::string long_digest = platform::codec::base58_encode(std::vector<std::uint8_t>(33, 9));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Invalid digest length. Expected 32 bytes"},
      {short_digest, "Invalid digest length. Expected 32 bytes"},
      {long_digest, "Invalid digest length. Expected 32 bytes"},
      {"0x" + kZeros62, "Invalid transaction digest: "},
      {kDigest + "0", "Invalid transaction digest: "},
  };
  for (const auto& [hash, text] : cases) {
    auto got = check(logic(), message(RequestType::Withdrawal, hash));
    ASSERT_FALSE(got) << hash;
    EXPECT_EQ(got.error().text().rfind(text, 0), 0u) << got.error().text();
  }
  EXPECT_TRUE(sui->digests().empty());
  EXPECT_TRUE(spans().empty());
}

// Claim and Sweep parse the account address only after the fetch, so each check still sends two
// spans. Withdrawal ignores the address. s[1] is the claim's check span, which holds the error,
// and s[5] is the withdrawal's check span, which holds none.
TEST_F(Logic, ClaimsAndSweepsNeedAReadableAccountAddress) {
  const std::string text = "Invalid request account address \"not-a-key\" for tx " + kLabel + ": Invalid Base58 string";
  for (RequestType type : {RequestType::Claim, RequestType::Sweep}) {
    sui->push(block(Json::array()));
    auto got = check(logic(), message(type, kDigest, "not-a-key"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), text);
  }
  sui->push(block(Json::array()));
  EXPECT_TRUE(check(logic(), message(RequestType::Withdrawal, kDigest, "not-a-key")));
  const auto s = spans();
  ASSERT_EQ(s.size(), 6u);
  EXPECT_EQ(s[1].error, text);
  EXPECT_EQ(s[5].error, std::nullopt);
}

// After each failure the delay doubles before the wait, and a doubled delay above 60000 ms ends
// the loop. For example, 1000 waits 2000 through 32000, and then 64000 is refused. Starting at
// 30000 allows exactly 60000, while 30001 already asks for 60002 and so never waits, and huge
// starts never wrap around to a small wait. The attempt limit ends only the zero-delay runs here:
// 4 attempts give 3 zero waits, and 0 attempts still fetch once.
TEST_F(Logic, BackOffDoublesUntilTheDelayCap) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t initial;
    std::uint32_t attempts;
    std::vector<std::uint64_t> waits;
    std::string error;
  };
  const std::string cap = "Retry delay exceeded 1 minute for tx " + kLabel + ". Breaking retry loop";
  const std::vector<Case> cases = {
      {1000, 3, {2000, 4000, 8000, 16000, 32000}, cap},
      {30000, 3, {60000}, cap},
      {30001, 3, {}, cap},
      {kMax, 3, {}, cap},
      {std::uint64_t{1} << 62, 3, {}, cap},
      {1, 3, {2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768}, cap},
      {0, 4, {0, 0, 0}, "Retry attempts exceeded 4 for tx " + kLabel + ". Breaking retry loop"},
      {0, 0, {}, "Retry attempts exceeded 0 for tx " + kLabel + ". Breaking retry loop"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(g_pause_mutex);
      g_pauses.clear();
    }
    auto fresh = std::make_shared<ScriptedSui>();
    TolmPollerLogic l(fresh, c.initial, c.attempts, &record_pause);
    ASSERT_TRUE(l.set_contract_address(kContract));
    auto got = check(l, message(RequestType::Withdrawal));
    ASSERT_FALSE(got) << c.initial;
    EXPECT_EQ(got.error().text(), c.error) << c.initial;
    EXPECT_EQ(pauses(), c.waits) << c.initial;
    // One fetch more than there are waits: the final fetch fails without a wait after it.
    EXPECT_EQ(fresh->digests().size(), c.waits.size() + 1) << c.initial;

    // One fetch span per attempt, and no check span.
    const auto s = spans();
    ASSERT_EQ(s.size(), c.waits.size() + 1) << c.initial;
    for (std::size_t i = 0; i < s.size(); ++i) {
      EXPECT_EQ(s[i].name, "Getting transaction from external chain");
      EXPECT_EQ(s[i].parent_span_id, "check-span");
      EXPECT_FALSE(s[i].is_trace_terminating);
      // Every span but the last reports the failure and its coming wait, and the last one carries
      // the error that ended the loop.
      const std::string expected = i + 1 < s.size()
                                       ? "Error getting tx status for tx " + kLabel +
                                             " due to node down sleeping for " + std::to_string(c.waits[i]) + "ms"
                                       : c.error;
      EXPECT_EQ(s[i].error, expected);
    }
  }
  EXPECT_TRUE(has_line(log_lines(), "ERROR tolm_poller::tolm_poller_logic: Error getting tx status for tx " + kLabel +
                                        " due to node down sleeping for 2000ms"));
}

// Two scripted failures cost waits of 2000 and 4000 ms. The third fetch succeeds, so there are
// three fetch spans, of which only the last is clean, followed by the check span.
TEST_F(Logic, RecoversAfterFailedFetches) {
  sui->push_failure("connection refused");
  sui->push_failure("JSON-RPC error: {\"code\":-32602}");
  sui->push(block(Json::array()));
  auto got = check(RequestType::Sweep);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(pauses(), (std::vector<std::uint64_t>{2000, 4000}));
  const auto s = spans();
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].error, "Error getting tx status for tx " + kLabel + " due to connection refused sleeping for 2000ms");
  EXPECT_EQ(s[2].error, std::nullopt);
  EXPECT_EQ(s[3].name, "Checking transaction status on external chain");
}

// Each check sends a fetch span and then a check span, so three checks give six spans alternating
// by name. The failed swap's span and log line add the tx label, which the returned error text
// (compare "No last event found" above) leaves out.
TEST_F(Logic, StepSpansAndLogLines) {
  sui->push(block(Json::array({swap_event()})));
  sui->push(block(Json::array({swap_event()})));
  sui->push(block(Json::array()));
  ASSERT_TRUE(check(RequestType::Swap));
  auto withdrawal = check(RequestType::Withdrawal);
  ASSERT_TRUE(withdrawal);
  ASSERT_FALSE(check(RequestType::Swap));

  const auto s = spans();
  ASSERT_EQ(s.size(), 6u);
  const char* names[] = {"Getting transaction from external chain", "Checking transaction status on external chain"};
  for (std::size_t i = 0; i < s.size(); ++i) {
    EXPECT_EQ(s[i].name, names[i % 2]);
    EXPECT_EQ(s[i].parent_span_id, "check-span");
    EXPECT_NE(s[i].span_id, "check-span");
    EXPECT_FALSE(s[i].is_trace_terminating);
    EXPECT_GE(s[i].ended_at_ms, s[i].started_at_ms);
    EXPECT_EQ(s[i].error, i == 5 ? std::optional<std::string>("No last event found for tx " + kLabel) : std::nullopt);
  }
  EXPECT_NE(s[0].span_id, s[1].span_id);

  const auto lines = log_lines();
  const std::string prefix = "tolm_poller::tolm_poller_logic: ";
  EXPECT_TRUE(has_line(lines, " INFO " + prefix + "Recieve tx " + kLabel + " with no errors"));
  EXPECT_TRUE(has_line(lines, " INFO " + prefix + "Sending partial data back to main poller: " +
                                  ss::debug_form(std::get<ss::CompleteWithdrawal>(*withdrawal))));
  EXPECT_TRUE(has_line(lines, "ERROR " + prefix + "No last event found for tx " + kLabel));
  // Only the withdrawal logs "Sending partial data"; the successful swap does not.
  int partial = 0;
  for (const auto& l : lines) partial += l.find("Sending partial data") != std::string::npos;
  EXPECT_EQ(partial, 1);  // none for the swap
}

// The logic, the message and the test's client pointer are all gone before the task runs. The task
// still completes, so process_message keeps its own copies of what it uses.
TEST_F(Logic, TheCheckOwnsWhatItNeeds) {
  sui->push(block(Json::array()));
  std::optional<asio::awaitable<Result<ss::CompleteData>>> task;
  {
    auto l = std::make_unique<TolmPollerLogic>(logic());
    auto m = std::make_unique<ss::PollerMessage>(message(RequestType::Claim));
    task.emplace(l->process_message(*m, ss::SwapRequest(ss::SwapRequest::Bytes{}), check_span()));
  }
  sui.reset();  // the logic's copies keep the client alive
  auto got = run_async(std::move(*task));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(std::get<ss::CompleteClaim>(*got).transaction_hash, kDigest);
}

// Through the real client and the default timer.
struct LogicOverHttp : Logic {
  FakeNode node;

  // Queues a discovery reply so try_create can build the real client; a failure throws and ends
  // the test.
  TolmPollerLogic built(std::uint64_t delay, std::uint32_t attempts) {
    node.push("rpc.discover", Reply::with_result(Json{{"info", {{"version", "1.61.2"}}}, {"methods", Json::array()}}));
    auto made = run_async(TolmPollerLogic::try_create(node.url(), delay, attempts));
    if (!made) throw std::runtime_error(made.error().detailed());
    EXPECT_TRUE(made->set_contract_address(kContract));
    return std::move(*made);
  }
  // Counts only block fetches, leaving out the discovery probe.
  std::size_t fetches() const {
    std::size_t n = 0;
    for (const auto& r : node.requests()) n += r.rpc_method == "sui_getTransactionBlock";
    return n;
  }
};

// A fresh logic has no contract until set_contract_address is called. try_create reports a numeric
// version as an error instead of exiting.
TEST_F(LogicOverHttp, CreateProbesTheNodeAndStartsWithoutAContract) {
  node.push("rpc.discover", Reply::with_result(Json{{"info", {{"version", "1"}}}, {"methods", Json::array()}}));
  auto made = run_async(TolmPollerLogic::try_create(node.url(), 250, 4));
  ASSERT_TRUE(made) << made.error().detailed();
  EXPECT_EQ(made->contract_address(), "");
  EXPECT_EQ(made->swap_event_suffix(), "");
  EXPECT_EQ(made->retry_initial_delay_ms(), 250u);
  ASSERT_EQ(node.request_count(), 1u);
  EXPECT_EQ(node.requests()[0].rpc_method, "rpc.discover");

  // Copies share the one client.
  const TolmPollerLogic copy = *made;
  EXPECT_EQ(copy.sui_client(), made->sui_client());

  node.push("rpc.discover", Reply::with_result(Json{{"info", {{"version", 1}}}, {"methods", Json::array()}}));
  auto refused = run_async(TolmPollerLogic::try_create(node.url(), 250, 4));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Fail parsing server version from rpc.discover endpoint.");
}

TEST(LogicDeathTest, CreateEndsTheProcessWhenTheNodeIsUnusable) {
  // The threadsafe style re-runs the test binary for the death test instead of only forking, so
  // the FakeNode and its threads are created inside the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Unlike try_create, create ends the process with status 101 and prints the build error on
  // standard error.
  EXPECT_EXIT(
      {
        FakeNode node;
        node.push("rpc.discover", Reply::with_result(Json{{"info", Json::object()}, {"methods", Json::array()}}));
        (void)run_async(TolmPollerLogic::create(node.url(), 1000, 3));
      },
      ::testing::ExitedWithCode(101),
      "Failed building the Sui client: Fail parsing server version from rpc.discover endpoint\\.");
}

// A 1 ms initial delay means real waits of 2 ms and then 4 ms. The third reply succeeds, so the
// JSON-RPC error and the 502 status are both retried.
TEST_F(LogicOverHttp, RetriesErrorAnswersWithRealWaits) {
  const TolmPollerLogic l = built(1, 3);
  node.push("sui_getTransactionBlock", Reply::with_error(-32602, "Could not find the referenced transaction"));
  node.push("sui_getTransactionBlock", Reply::with_status(502));
  node.push("sui_getTransactionBlock", Reply::with_result(block(Json::array())));
  auto got = check(l, message(RequestType::Withdrawal));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(fetches(), 3u);
  EXPECT_TRUE(has_line(log_lines(), "Error getting tx status for tx " + kLabel +
                                        " due to JSON-RPC error: {\"code\":-32602,\"message\":\"Could not find the "
                                        "referenced transaction\"} sleeping for 2ms"));
  const auto requests = node.requests();
  EXPECT_EQ(requests.back().json["params"][0], kDigest);
}

// With a zero delay the cap never trips, so the attempt limit of 3 ends the loop after exactly
// three fetches.
TEST_F(LogicOverHttp, ZeroDelayStopsAfterTheMaximumAttempts) {
  const TolmPollerLogic l = built(0, 3);
  auto got = check(l, message(RequestType::Claim));  // the node knows no such method: every fetch fails
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "Retry attempts exceeded 3 for tx " + kLabel + ". Breaking retry loop");
  EXPECT_EQ(fetches(), 3u);
}

TEST_F(Logic, WaitingSuspendsOnlyTheCheck) {
  // On one thread: a check that waits 200 ms after its first failure, and one that succeeds at
  // once. Only a wait that leaves the thread free lets the second finish first.
  auto failing_once = std::make_shared<ScriptedSui>();
  failing_once->push_failure("busy");
  failing_once->push(block(Json::array()));
  auto at_once = std::make_shared<ScriptedSui>();
  at_once->push(block(Json::array()));
  // Neither logic gets a contract address, which a Withdrawal does not need. Both use the default
  // timer, so the 200 ms wait is a real one.
  TolmPollerLogic slow(failing_once, 100, 3);
  TolmPollerLogic quick(at_once, 100, 3);

  asio::io_context io;
  std::vector<std::string> finished;
  const auto m = message(RequestType::Withdrawal);
  asio::co_spawn(
      io, slow.process_message(m, ss::SwapRequest(ss::SwapRequest::Bytes{}), check_span()),
      [&](std::exception_ptr, Result<ss::CompleteData> r) { finished.push_back(r ? "slow" : "slow failed"); });
  asio::co_spawn(
      io, quick.process_message(m, ss::SwapRequest(ss::SwapRequest::Bytes{}), check_span()),
      [&](std::exception_ptr, Result<ss::CompleteData> r) { finished.push_back(r ? "quick" : "quick failed"); });
  io.run();
  EXPECT_EQ(finished, (std::vector<std::string>{"quick", "slow"}));
}

}  // namespace
